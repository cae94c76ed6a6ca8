// The thumbnail API's work: one picture opened beneath the root as the
// current identity and handed, as that open descriptor, to a decoder
// process, which shrinks and encodes it. No picture is decoded here.
#ifndef HOST_FILEMANAGER_THUMBNAIL_H_
#define HOST_FILEMANAGER_THUMBNAIL_H_

#include <json/json.h>
#include <time.h>

#include <string>

#include "host/cache/client.h"
#include "host/decoder/client.h"
#include "share.h"

namespace harbex {

struct Thumbnail {
  std::string data;  // the encoded picture
  std::string content_type;
  // The picture's name with the extension of what it became ("a.gif" gives
  // "a.jpg" when still); ThumbnailFromDescriptor sets the extension alone.
  std::string filename;
  // The validators, known from the source's fstat before any decode: the
  // cache key's ETag and the source's modification time.
  std::string etag;
  struct timespec mtime = {0, 0};
  // The source's quarn_cache::SourceStamp.
  std::string source_stamp;
  // The request's validators matched: nothing was decoded or looked up,
  // and data, content_type and filename are empty.
  bool not_modified = false;
};

// The longest edge for "small", "medium" or "large"; 0 for anything else.
int EdgeForSize(const std::string& size);

// What the request that asks for a thumbnail says besides its parameters
// (from its QELD::RequestContext).
struct ThumbnailRequest {
  // Readable or hung up once the client has left (-1: never); a decode in
  // progress for it is then abandoned.
  int client_gone_fd = -1;
  // The client's If-None-Match and If-Modified-Since (empty: absent).
  std::string if_none_match;
  std::string if_modified_since;
};

// Checks `params` ({"path": string, "size": "small"|"medium"|"large",
// "animate": optional bool, default true}) and makes the thumbnail of that
// file, opened under the current identity, from `cache` (null: no cache)
// or else through `decoder`. When the request's validators show the
// client's copy current, answers not_modified without either. False, with
// `*failure` set, when it cannot.
bool MakeThumbnail(const Share& share, quarn_decoder::DecoderClient* decoder,
                   const Json::Value& params, const ThumbnailRequest& request,
                   Thumbnail* thumbnail, Failure* failure,
                   quarn_cache::Client* cache = nullptr);

// The same for a file already open for reading: fits it into `edge` x `edge`
// pixels, never enlarging; keeps the frames of an animated GIF or WebP when
// `animate`; abandons the decode once `client_gone_fd` (-1: none) is
// readable. False, with `*code` set to an ErrorCode, when it cannot; a
// decoder's failure is also logged.
bool ThumbnailFromDescriptor(quarn_decoder::DecoderClient* decoder, int fd,
                             int edge, bool animate, int client_gone_fd,
                             Thumbnail* thumbnail, int* code);

}  // namespace harbex

#endif  // HOST_FILEMANAGER_THUMBNAIL_H_
