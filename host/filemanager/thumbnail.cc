#include "thumbnail.h"

#include <syslog.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "harbex.h"

namespace harbex {

namespace {

// One request at a time per process: the identity is the process's too.
int g_client_gone_fd = -1;

std::string Stem(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

void SetClientGoneDescriptor(int fd) { g_client_gone_fd = fd; }

int EdgeForSize(const std::string& size) {
  if (size == "small") return 256;
  if (size == "medium") return 512;
  if (size == "large") return 1024;
  return 0;
}

bool ThumbnailFromDescriptor(quarn_decoder::DecoderClient* decoder, int fd,
                             int edge, bool animate, Thumbnail* thumbnail,
                             int* code) {
  quarn_decoder::DecodeReply reply;
  std::string why;
  decoder->Decode(fd, edge, animate, g_client_gone_fd, &reply, &why);
  if (!why.empty()) {
    syslog(LOG_ERR, "%s:%d (%d, %d) thumbnail failed: %s [code: %d]", __FILE__,
           __LINE__, static_cast<int>(getpid()), static_cast<int>(geteuid()),
           why.c_str(), reply.code);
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
                   const Json::Value& params, Thumbnail* thumbnail,
                   Failure* failure) {
  *failure = {};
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
    if (failure->code == kErrorNotAFile) failure->code = kErrorNotAnImage;
    return false;
  }
  if (!S_ISREG(file.st.st_mode)) {
    *failure = {kErrorNotAnImage, path};
    return false;
  }
  int code = 0;
  if (!ThumbnailFromDescriptor(decoder, file.fd.get(), edge, animate, thumbnail,
                               &code)) {
    *failure = {code, path};
    return false;
  }
  std::string name = components.empty() ? "thumbnail" : components.back();
  thumbnail->filename = Stem(name) + thumbnail->filename;
  return true;
}

}  // namespace harbex
