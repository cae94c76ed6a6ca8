/*
 * Turns a request's path and size into a shrunken picture, or into an answer that the client's
 * copy is still current. MakeThumbnail checks the parameters, opens the file, derives the cache
 * key and validators from that open descriptor's stat, and only then asks the cache. The cache is
 * given a callback that runs ThumbnailFromDescriptor on the same descriptor, so key and decode
 * refer to one opened file. The download name comes last, because its extension depends on the
 * content type that came back.
 */
#include "thumbnail.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "harbex.h"
#include "host/base/log.h"
#include "host/cache/key.h"
#include "host/http/rules.h"

namespace harbex {

namespace {

// Cuts at the last dot only, so "a.tar.gz" gives "a.tar"; a name whose only dot leads it, such as
// ".png", is kept whole.
std::string Stem(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The extension a thumbnail of `content_type` is saved with.
const char* SuffixFor(const std::string& content_type) {
  if (content_type == "image/gif") return ".gif";
  if (content_type == "image/webp") return ".webp";
  return ".jpg";
}

}  // namespace

int EdgeForSize(const std::string& size) {
  if (size == "small") return 256;
  if (size == "medium") return 512;
  if (size == "large") return 1024;
  return 0;
}

bool ThumbnailFromDescriptor(quarn_decoder::DecoderClient* decoder, int fd,
                             int edge, bool animate, int client_gone_fd,
                             Thumbnail* thumbnail, int* code) {
  // Nothing to decode: not a picture, told without a decoder (and
  // remembered as any such answer is).
  struct stat st;
  // A failed fstat is not an error here: the descriptor then goes on to the decoder, whose reply
  // decides.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    *code = kErrorNotAnImage;
    return false;
  }
  quarn_ipc::DecodeReply reply;
  std::string why;
  decoder->Decode(fd, edge, animate, client_gone_fd, &reply, &why);
  // The message only causes a log line; success or failure rests on reply.code alone.
  if (!why.empty()) {
    errno = 0;  // the decoder's failure, not one of this process's calls
    QUARN_SYSTEM_LOG(kError)
        << "thumbnail failed: " << why << " [code: " << reply.code << "]";
  }
  if (reply.code != 0) {
    *code = reply.code;
    return false;
  }
  thumbnail->data = std::move(reply.data);
  thumbnail->content_type = reply.content_type;
  thumbnail->filename = reply.suffix;
  return true;
}

bool MakeThumbnail(const Share& share, quarn_decoder::DecoderClient* decoder,
                   const Json::Value& params, const ThumbnailRequest& request,
                   Thumbnail* thumbnail, Failure* failure,
                   quarn_cache::Client* cache) {
  *failure = {};
  // isObject comes first because looking up a key in a non-object value is an error in JsonCpp. A
  // missing "path" or "size" reads as null and so fails isString.
  if (!params.isObject() || !params["path"].isString() ||
      !params["size"].isString() ||
      (params.isMember("animate") && !params["animate"].isBool())) {
    *failure = {kErrorBadParameter, ""};
    return false;
  }
  std::string path = params["path"].asString();
  int edge = EdgeForSize(params["size"].asString());
  std::vector<std::string> components;
  if (edge == 0 || !SplitPlatformPath(path, &components)) {
    *failure = {kErrorBadParameter, edge == 0 ? "" : path};
    return false;
  }
  bool animate = params.get("animate", true).asBool();

  OpenedFile file;
  if (!share.ResolveAndOpen(path, &file, failure)) {
    // Only the code changes; the path to blame stays as the open set it. A folder opens
    // successfully and is turned away by the next check.
    if (failure->code == kErrorNotAFile) failure->code = kErrorNotAnImage;
    return false;
  }
  if (!S_ISREG(file.st.st_mode)) {
    *failure = {kErrorNotAnImage, path};
    return false;
  }
  // Decided from the descriptor opened as the user, before any decode or
  // cache read: a 304 costs one open and one fstat.
  const quarn_cache::Key key =
      quarn_cache::KeyFromStat(file.st, static_cast<uint32_t>(edge), animate);
  thumbnail->etag = quarn_cache::ETagForKey(key);
  thumbnail->mtime = file.st.st_mtim;
  thumbnail->source_stamp = quarn_cache::SourceStamp(file.st);
  const std::string& if_none_match = request.if_none_match;
  const std::string& if_modified_since = request.if_modified_since;
  // An empty header text is passed as null, so that it counts as absent.
  if (quarn_http::NotModified(
          if_none_match.empty() ? nullptr : if_none_match.c_str(),
          if_modified_since.empty() ? nullptr : if_modified_since.c_str(),
          thumbnail->etag, quarn_cache::LastModifiedForKey(key))) {
    thumbnail->not_modified = true;
    return true;
  }
  const int fd = file.fd.get();
  const int gone = request.client_gone_fd;
  // Captures the bare descriptor number, which `file` owns, so the callback must not run after
  // this function returns.
  quarn_cache::DecodeFn decode = [decoder, fd, edge, animate, gone](
                                     std::string* content_type,
                                     std::string* data, int* code) {
    Thumbnail made;
    if (!ThumbnailFromDescriptor(decoder, fd, edge, animate, gone, &made,
                                 code)) {
      return false;
    }
    *content_type = std::move(made.content_type);
    *data = std::move(made.data);
    return true;
  };
  int code = 0;
  if (!quarn_cache::GetThumbnail(cache, key, decode, &thumbnail->content_type,
                                 &thumbnail->data, &code)) {
    *failure = {code, path};
    return false;
  }
  // back() on an empty vector is undefined, hence the fallback name.
  std::string name = components.empty() ? "thumbnail" : components.back();
  // "photo.png" returned as image/jpeg becomes "photo.jpg".
  thumbnail->filename = Stem(name) + SuffixFor(thumbnail->content_type);
  return true;
}

}  // namespace harbex
