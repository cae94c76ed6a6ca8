// Plain text in any encoding: a byte-order mark, then the zero bytes of
// UTF-16, then valid UTF-8, then the detector (uchardet) says which; ICU's
// converters turn it into UTF-8. (The C library's iconv would load its
// converters from disk on first use, which the lockdown forbids; ICU's are
// in its data library, and those likely to be needed are opened by Init.)
#include <string.h>
#include <uchardet.h>
#include <unicode/ucnv.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/thumbnailer/magic.h"
#include "internal.h"

namespace text_extract {
namespace {

// Bytes looked at to tell the encoding.
constexpr size_t kSampleBytes = 64 * 1024;
// Bytes read and converted at a time.
constexpr size_t kChunkBytes = 64 * 1024;

std::mutex g_mutex;  // the cache and the detector (tests run readers at once)

// Converters by the name asked for, opened once and kept.
std::map<std::string, UConverter*>& Converters() {
  static auto* converters = new std::map<std::string, UConverter*>;
  return *converters;
}

UConverter* ConverterLocked(const std::string& name) {
  auto& converters = Converters();
  auto found = converters.find(name);
  if (found != converters.end()) return found->second;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) converter = nullptr;
  converters[name] = converter;
  return converter;
}

uchardet_t Detector() {
  static uchardet_t detector = uchardet_new();
  return detector;
}

bool ValidUtf8(const unsigned char* p, size_t size, bool complete) {
  size_t i = 0;
  while (i < size) {
    unsigned char b = p[i];
    size_t length = b < 0x80                   ? 1
                    : (b >= 0xC2 && b <= 0xDF) ? 2
                    : (b >= 0xE0 && b <= 0xEF) ? 3
                    : (b >= 0xF0 && b <= 0xF4) ? 4
                                               : 0;
    if (length == 0) return false;
    if (i + length > size) return !complete;  // cut at the sample's end
    for (size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    if (length == 3 &&
        ((b == 0xE0 && p[i + 1] < 0xA0) || (b == 0xED && p[i + 1] >= 0xA0))) {
      return false;
    }
    if (length == 4 &&
        ((b == 0xF0 && p[i + 1] < 0x90) || (b == 0xF4 && p[i + 1] >= 0x90))) {
      return false;
    }
    i += length;
  }
  return true;
}

// Converts from `from` to `to` (both reset first) in pieces, each handed
// to `out` as it comes, which says whether to go on; `flush` ends the
// input.
class Conversion {
 public:
  Conversion(UConverter* from, UConverter* to,
             std::function<bool(std::string_view)> out)
      : from_(from), to_(to), out_(std::move(out)) {
    ucnv_reset(from_);
    ucnv_reset(to_);
    pivot_source_ = pivot_target_ = pivot_;
  }
  void Feed(const char* data, size_t size, bool flush) {
    const char* source = data;
    const char* limit = data + size;
    char out[16 * 1024];
    for (;;) {
      char* target = out;
      UErrorCode status = U_ZERO_ERROR;
      ucnv_convertEx(to_, from_, &target, out + sizeof(out), &source, limit,
                     pivot_, &pivot_source_, &pivot_target_,
                     pivot_ + kPivotUnits, first_, flush, &status);
      first_ = false;
      bool more = out_(std::string_view(out, target - out));
      if (status != U_BUFFER_OVERFLOW_ERROR || !more) return;
    }
  }

 private:
  static constexpr int kPivotUnits = 1024;
  UConverter* from_;
  UConverter* to_;
  std::function<bool(std::string_view)> out_;
  UChar pivot_[kPivotUnits];
  UChar* pivot_source_;
  UChar* pivot_target_;
  bool first_ = true;
};

// Bytes that never occur in text (escape stays: ISO-2022 and coloured logs
// use it).
bool IsBinaryByte(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' &&
         c != 0x1B;
}

}  // namespace

bool InitConverters() {
  static const char* const kLikely[] = {
      "UTF-8",        "UTF-16LE",     "UTF-16BE",     "UTF-32LE",
      "UTF-32BE",     "US-ASCII",     "ISO-8859-1",   "ISO-8859-2",
      "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-5",   "ISO-8859-6",
      "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-9",   "ISO-8859-10",
      "ISO-8859-13",  "ISO-8859-15",  "ISO-8859-16",  "windows-1250",
      "windows-1251", "windows-1252", "windows-1253", "windows-1254",
      "windows-1255", "windows-1256", "windows-1257", "windows-1258",
      "windows-874",  "KOI8-R",       "KOI8-U",       "IBM866",
      "IBM852",       "IBM855",       "macintosh",    "x-mac-cyrillic",
      "Shift_JIS",    "EUC-JP",       "ISO-2022-JP",  "GB18030",
      "GBK",          "GB2312",       "Big5",         "EUC-TW",
      "EUC-KR",       "ISO-2022-KR",  "ISO-2022-CN",  "TIS-620",
  };
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const char* name : kLikely) {
    if (ConverterLocked(name) == nullptr && strcmp(name, "UTF-8") == 0) {
      return false;
    }
  }
  // The detector's tables, and one run through it.
  uchardet_t detector = Detector();
  if (detector == nullptr) return false;
  const char kSample[] =
      "caf\xE9 cr\xE8me br\xFB"
      "l\xE9"
      "e";
  uchardet_reset(detector);
  uchardet_handle_data(detector, kSample, sizeof(kSample) - 1);
  uchardet_data_end(detector);
  return true;
}

std::string DetectCharset(const char* data, size_t size) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  if (ValidUtf8(bytes, size, true)) return "UTF-8";
  std::lock_guard<std::mutex> lock(g_mutex);
  uchardet_t detector = Detector();
  uchardet_reset(detector);
  uchardet_handle_data(detector, data, size);
  uchardet_data_end(detector);
  const char* charset = uchardet_get_charset(detector);
  return charset ? charset : "";
}

namespace {

std::function<bool(std::string_view)> ToSink(Sink* sink) {
  return [sink](std::string_view piece) {
    sink->AppendPiece(piece);
    return !sink->stop();
  };
}

}  // namespace

bool AppendConverted(const char* charset, const char* data, size_t size,
                     Sink* sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  UConverter* from = ConverterLocked(charset);
  UConverter* to = ConverterLocked("UTF-8");
  if (from == nullptr || to == nullptr) return false;
  Conversion conversion(from, to, ToSink(sink));
  conversion.Feed(data, size, true);
  return true;
}

bool ConvertToUtf8(const char* charset, const char* data, size_t size,
                   std::string* utf8) {
  utf8->clear();
  std::lock_guard<std::mutex> lock(g_mutex);
  UConverter* from = ConverterLocked(charset);
  UConverter* to = ConverterLocked("UTF-8");
  if (from == nullptr || to == nullptr) return false;
  Conversion conversion(from, to, [utf8](std::string_view piece) {
    utf8->append(piece);
    return true;
  });
  conversion.Feed(data, size, true);
  return true;
}

void ExtractPlain(int fd, Sink* sink, Result* result) {
  std::vector<char> sample(kSampleBytes);
  ssize_t got = ReadAt(fd, sample.data(), sample.size(), 0);
  if (got <= 0) {
    result->outcome = got == 0 ? Outcome::kNotDocument : Outcome::kDamaged;
    return;
  }
  const unsigned char* head = reinterpret_cast<unsigned char*>(sample.data());
  size_t size = static_cast<size_t>(got);
  bool whole = size < kSampleBytes;
  std::string charset;
  int64_t offset = 0;
  auto at = [&](const char* magic, size_t length) {
    return quarn_thumbnailer::MagicAt(head, size, 0, magic, length);
  };
  if (at("\xEF\xBB\xBF", 3)) {
    charset = "UTF-8";
    offset = 3;
  } else if (at("\xFF\xFE\0\0", 4)) {
    charset = "UTF-32LE";
    offset = 4;
  } else if (at("\0\0\xFE\xFF", 4)) {
    charset = "UTF-32BE";
    offset = 4;
  } else if (at("\xFF\xFE", 2)) {
    charset = "UTF-16LE";
    offset = 2;
  } else if (at("\xFE\xFF", 2)) {
    charset = "UTF-16BE";
    offset = 2;
  } else {
    size_t even = 0, odd = 0, binary = 0;
    for (size_t i = 0; i < size; ++i) {
      if (head[i] == 0) {
        (i % 2 ? odd : even) += 1;
      } else if (IsBinaryByte(head[i])) {
        ++binary;
      }
    }
    size_t pairs = size / 2;
    if (even + odd > 0) {
      // UTF-16 without a mark: mostly Latin text has a zero in every other
      // byte, and never two in a row.
      if (odd * 10 >= pairs * 3 && even * 50 <= pairs) {
        charset = "UTF-16LE";
      } else if (even * 10 >= pairs * 3 && odd * 50 <= pairs) {
        charset = "UTF-16BE";
      } else {
        result->outcome = Outcome::kNotDocument;
        return;
      }
    } else if (binary * 100 > size) {
      result->outcome = Outcome::kNotDocument;
      return;
    } else if (ValidUtf8(head, size, whole)) {
      charset = "UTF-8";
    } else {
      charset = DetectCharset(sample.data(), size);
      if (charset.empty()) {
        result->outcome = Outcome::kNotDocument;
        return;
      }
    }
  }
  result->format = "text";
  std::unique_lock<std::mutex> lock(g_mutex);
  UConverter* from = ConverterLocked(charset);
  UConverter* to = ConverterLocked("UTF-8");
  if (from == nullptr || to == nullptr) {
    result->format.clear();
    result->outcome = Outcome::kNotDocument;
    return;
  }
  Conversion conversion(from, to, ToSink(sink));
  std::vector<char> chunk(kChunkBytes);
  for (;;) {
    ssize_t n = ReadAt(fd, chunk.data(), chunk.size(), offset);
    if (n < 0) {
      result->outcome = Outcome::kDamaged;
      return;
    }
    bool last = n == 0 || !sink->Read(n);
    conversion.Feed(chunk.data(), static_cast<size_t>(n), last);
    offset += n;
    if (last || sink->stop()) break;
  }
  result->outcome = Outcome::kText;
}

}  // namespace text_extract
