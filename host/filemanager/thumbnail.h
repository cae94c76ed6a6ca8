// The thumbnail API's work: one picture opened beneath the root, checked
// against the pixel limit, shrunk and encoded in memory.
#ifndef HOST_FILEMANAGER_THUMBNAIL_H_
#define HOST_FILEMANAGER_THUMBNAIL_H_

#include <json/json.h>

#include <string>

#include "share.h"

namespace harbex {

struct Thumbnail {
  std::string data;  // the encoded picture
  std::string content_type;
  // The picture's name with the extension of what it became ("a.gif" gives
  // "a.jpg" when still); ThumbnailFromDescriptor sets the extension alone.
  std::string filename;
};

// Starts the image library once per process (any thread) and keeps it to
// `threads` worker threads and no operation cache, so that no descriptor
// outlives a request. False when the library cannot start.
bool InitImageLibrary(int threads = 1);

// The longest edge for "small", "medium" or "large"; 0 for anything else.
int EdgeForSize(const std::string& size);

// Checks `params` ({"path": string, "size": "small"|"medium"|"large",
// "animate": optional bool, default true}) and makes the thumbnail of that
// file, opened under the current identity. False, with `*failure` set,
// when it cannot.
bool MakeThumbnail(const Share& share, const Json::Value& params,
                   Thumbnail* thumbnail, Failure* failure);

// The same for a file already open for reading: fits it into `edge` x `edge`
// pixels, never enlarging; keeps the frames of an animated GIF or WebP when
// `animate`. False, with `*code` set to an ErrorCode, when it cannot.
bool ThumbnailFromDescriptor(int fd, int edge, bool animate,
                             Thumbnail* thumbnail, int* code);

}  // namespace harbex

#endif  // HOST_FILEMANAGER_THUMBNAIL_H_
