// The first bytes of a file against a kind's magic, for the sniffers of the
// picture and the text decoders.
#ifndef QUARN_HOST_THUMBNAILER_MAGIC_H_
#define QUARN_HOST_THUMBNAILER_MAGIC_H_

#include <stddef.h>
#include <string.h>

namespace quarn_thumbnailer {

// Whether the `length` bytes of `magic` stand at `offset` of the `size`
// bytes of `data`.
inline bool MagicAt(const unsigned char* data, size_t size, size_t offset,
                    const char* magic, size_t length) {
  return size >= offset && size - offset >= length &&
         memcmp(data + offset, magic, length) == 0;
}

// The same for a literal, without its closing NUL.
template <size_t N>
bool MagicAt(const unsigned char* data, size_t size, size_t offset,
             const char (&magic)[N]) {
  return MagicAt(data, size, offset, magic, N - 1);
}

}  // namespace quarn_thumbnailer

#endif  // QUARN_HOST_THUMBNAILER_MAGIC_H_
