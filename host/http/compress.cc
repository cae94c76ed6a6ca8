/*
 * Decides whether a body may be sent gzipped and does the compression. AcceptsGzip reads the
 * client's header, CompressibleType looks at the answer's type, and Gzip produces the bytes in one
 * zlib call; the three share no state.
 */
#include "host/http/compress.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <zlib.h>

namespace quarn_http {
namespace {

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

bool AcceptsGzip(const char* accept_encoding) {
  if (accept_encoding == nullptr) return false;
  const std::string header = accept_encoding;
  bool gzip = false, star = false;
  // Tells "gzip refused" from "gzip not mentioned". An explicit entry beats the wildcard:
  // "gzip;q=0, *" gives false, while "br, *;q=0.5" gives true.
  bool gzip_named = false;
  size_t at = 0;
  while (at <= header.size()) {
    size_t comma = header.find(',', at);
    if (comma == std::string::npos) comma = header.size();
    const std::string item = header.substr(at, comma - at);
    at = comma + 1;
    const size_t semicolon = item.find(';');
    const std::string name = Trim(item.substr(0, semicolon));
    // A missing quality counts as 1. One that is not a number is read by strtod as 0, which
    // refuses the coding.
    double quality = 1;
    if (semicolon != std::string::npos) {
      const std::string param = Trim(item.substr(semicolon + 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') &&
          param[1] == '=') {
        quality = strtod(param.c_str() + 2, nullptr);
      }
    }
    if (strcasecmp(name.c_str(), "gzip") == 0 ||
        strcasecmp(name.c_str(), "x-gzip") == 0) {
      gzip_named = true;
      gzip = quality > 0;
    } else if (name == "*") {
      star = quality > 0;
    }
  }
  return gzip_named ? gzip : star;
}

bool CompressibleType(const std::string& content_type) {
  static const char* const kTypes[] = {
      "application/json",       "text/html",  "text/css", "text/javascript",
      "application/javascript", "text/plain",
  };
  for (const char* type : kTypes) {
    // The type must end there or be followed by ";": "text/html; charset=utf-8" matches,
    // "text/html2" does not.
    const size_t length = strlen(type);
    if (content_type.size() >= length &&
        strncasecmp(content_type.c_str(), type, length) == 0 &&
        (content_type.size() == length || content_type[length] == ';')) {
      return true;
    }
  }
  return false;
}

// `in` and `*out` must be different strings, as `*out` is resized before `in` is read.
bool Gzip(const std::string& in, int level, std::string* out) {
  z_stream stream = {};
  // 16 + the window's bits: a gzip header and trailer, not zlib's.
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  // deflateBound is the worst case for this input, so a single Z_FINISH call has enough room and
  // no loop is needed. The string is then cut to what was written.
  out->resize(deflateBound(&stream, in.size()));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
  stream.avail_out = static_cast<uInt>(out->size());
  const int result = deflate(&stream, Z_FINISH);
  out->resize(stream.total_out);
  deflateEnd(&stream);
  // Any other result means the stream was not finished, and *out must not be used.
  return result == Z_STREAM_END;
}

}  // namespace quarn_http
