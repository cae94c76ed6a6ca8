// The listing's order parameters (sort, offset, limit) and the natural
// order of names: any text either parses to a page inside its bounds or is
// refused, and the order is a strict weak order (a sort and a heap with
// anything less are undefined); and each name made fit for JSON is valid
// UTF-8, unchanged when it was, one U+FFFD for each bad byte otherwise.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/base/utf8.h"
#include "host/filemanager/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines: sort, offset, limit, then names.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += static_cast<char>(data[i]);
    }
  }
  while (lines.size() < 3) lines.emplace_back();
  harbex::ListOrder order;
  if (harbex::ParseListOrder(lines[0], lines[1], lines[2], &order)) {
    FUZZ_CHECK(order.offset <= harbex::kMaxListOffset);
    FUZZ_CHECK(order.limit >= 1 && order.limit <= harbex::kMaxListedEntries);
  }
  std::vector<std::string> names(lines.begin() + 3, lines.end());
  if (names.size() > 8) names.resize(8);
  for (const std::string& name : names) {
    bool valid = false;
    const std::string fit = quarn::ValidUtf8(name, &valid);
    bool again = false;
    FUZZ_CHECK(quarn::ValidUtf8(fit, &again) == fit && again);
    FUZZ_CHECK(valid == (fit == name));
    FUZZ_CHECK(fit.size() >= name.size() && fit.size() <= 3 * name.size());
  }
  using harbex::NaturalLess;
  for (const std::string& a : names) {
    FUZZ_CHECK(!NaturalLess(a, a));
    for (const std::string& b : names) {
      const bool ab = NaturalLess(a, b);
      FUZZ_CHECK(!(ab && NaturalLess(b, a)));
      // Different names never compare equal.
      FUZZ_CHECK(a == b || ab || NaturalLess(b, a));
      for (const std::string& c : names) {
        if (ab && NaturalLess(b, c)) FUZZ_CHECK(NaturalLess(a, c));
      }
    }
  }
  return 0;
}
