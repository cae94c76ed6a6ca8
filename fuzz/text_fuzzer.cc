// File bytes through the text extraction: sniffing the first bytes, then
// whatever the format's reader makes of the rest (poppler, libarchive's zip
// reader and libxml2 on the parts, libxml2's HTML parser, GMime, uchardet
// and ICU's converters).
//
// Input: the whole file, served from an anonymous file as the indexer hands
// over a descriptor. Whatever comes back must be valid UTF-8 within the
// text budget, a format only with text, and the descriptor's offset must be
// where it was.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "host/base/utf8.h"
#include "text.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(text_extract::Init());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("text-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
  FUZZ_CHECK(lseek(fd, 3, SEEK_SET) == 3);

  text_extract::Limits limits;
  limits.max_text_bytes = 64 * 1024;
  limits.max_read_bytes = 16 << 20;
  limits.max_ms = 5000;
  text_extract::Result result;
  text_extract::Extract(fd, limits, &result);
  FUZZ_CHECK(static_cast<int64_t>(result.text.size()) <= limits.max_text_bytes);
  FUZZ_CHECK(quarn::IsValidUtf8(result.text));
  bool has_text = result.outcome == text_extract::Outcome::kText ||
                  result.outcome == text_extract::Outcome::kTime;
  FUZZ_CHECK(has_text || result.text.empty());
  FUZZ_CHECK(!has_text || !result.format.empty());
  FUZZ_CHECK(lseek(fd, 0, SEEK_CUR) == 3);
  close(fd);
  return 0;
}
