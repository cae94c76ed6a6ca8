// Compressing an answer's body for a client that accepts it: which
// answers qualify, whether the client takes gzip, and the gzip itself
// (zlib). Files, zips and thumbnails are never compressed: they are sent
// from a descriptor or a pipe, are compressed already, or both.
#ifndef QUARN_HOST_HTTP_COMPRESS_H_
#define QUARN_HOST_HTTP_COMPRESS_H_

#include <stddef.h>

#include <string>

namespace quarn_http {

// Below this a body gains less than gzip's own overhead and time.
constexpr size_t kMinCompressedBody = 1024;

// True when `accept_encoding` (the header's value; null when absent)
// names gzip (or "*") with a quality above zero.
bool AcceptsGzip(const char* accept_encoding);

// True for the content types worth compressing: JSON, HTML, CSS,
// JavaScript, plain text.
bool CompressibleType(const std::string& content_type);

// `level` is zlib's, 1 (fast) to 9 (small). False only when zlib fails.
bool Gzip(const std::string& in, int level, std::string* out);

}  // namespace quarn_http

#endif  // QUARN_HOST_HTTP_COMPRESS_H_
