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
#include "text.h"

namespace {

bool ValidUtf8(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t size = text.size();
  for (size_t i = 0; i < size;) {
    unsigned char b = p[i];
    size_t length = b < 0x80                   ? 1
                    : (b >= 0xC2 && b <= 0xDF) ? 2
                    : (b >= 0xE0 && b <= 0xEF) ? 3
                    : (b >= 0xF0 && b <= 0xF4) ? 4
                                               : 0;
    if (length == 0 || i + length > size) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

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
  FUZZ_CHECK(ValidUtf8(result.text));
  bool has_text = result.outcome == text_extract::Outcome::kText ||
                  result.outcome == text_extract::Outcome::kTime;
  FUZZ_CHECK(has_text || result.text.empty());
  FUZZ_CHECK(!has_text || !result.format.empty());
  FUZZ_CHECK(lseek(fd, 0, SEEK_CUR) == 3);
  close(fd);
  return 0;
}
