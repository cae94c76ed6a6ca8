/*
 * Turns decode requests and replies into IPC messages and back: the small fields travel as JSON in
 * `meta`, the picture to decode as a descriptor, the decoded one as the body. The Make functions
 * fill a message for the sender. The Read functions check the type, the kinds of the fields and
 * their ranges, and refuse the whole message when one is wrong.
 */
#include "host/decoder/protocol.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace quarn_decoder {
namespace {

// The types a decoder may answer with, and the suffix each goes with.
bool KnownType(const std::string& content_type, const std::string& suffix) {
  // The two must match: "image/jpeg" with ".gif" is refused, though each is known alone.
  return (content_type == "image/jpeg" && suffix == ".jpg") ||
         (content_type == "image/gif" && suffix == ".gif") ||
         (content_type == "image/webp" && suffix == ".webp");
}

bool IsPositiveInt64(const Json::Value& value) {
  return value.isInt64() && value.asInt64() > 0;
}

}  // namespace

bool MakeRequestMessage(const DecodeRequest& request, int picture,
                        quarn_ipc::Message* message) {
  message->type = quarn_ipc::Type::kDecodeRequest;
  message->meta = Json::Value(Json::objectValue);
  message->meta["edge"] = request.edge;
  message->meta["animate"] = request.animate;
  message->meta["max_bytes"] = static_cast<Json::Int64>(request.max_bytes);
  message->meta["max_ms"] = static_cast<Json::Int64>(request.max_ms);
  message->fds.clear();
  // A duplicate, so that the message can close its descriptor while the caller keeps `picture`.
  // When fcntl fails, its -1 makes valid() false below.
  message->fds.emplace_back(fcntl(picture, F_DUPFD_CLOEXEC, 0));
  return message->fds.back().valid();
}

bool ReadRequestMessage(const quarn_ipc::Message& message,
                        DecodeRequest* request) {
  const Json::Value& meta = message.meta;
  // The object check comes before the lookups, as jsoncpp cannot look up names in other kinds of
  // value. Exactly four members, with all four found by name, leaves no room for an unknown one.
  if (message.type != quarn_ipc::Type::kDecodeRequest || !meta.isObject() ||
      meta.size() != 4 || !meta["edge"].isInt() || !meta["animate"].isBool() ||
      !IsPositiveInt64(meta["max_bytes"]) || !IsPositiveInt64(meta["max_ms"]) ||
      !message.body.empty() || message.fds.size() != 1) {
    return false;
  }
  int edge = meta["edge"].asInt();
  if (edge < 1 || edge > kMaxEdge) return false;
  struct stat st;
  if (fstat(message.fds[0].get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  // Filled in only after the last check, so a refused message leaves `request` as it was.
  request->edge = edge;
  request->animate = meta["animate"].asBool();
  request->max_bytes = meta["max_bytes"].asInt64();
  request->max_ms = meta["max_ms"].asInt64();
  return true;
}

bool MakeReplyMessage(DecodeReply reply, quarn_ipc::Message* message) {
  message->type = quarn_ipc::Type::kDecodeReply;
  message->meta = Json::Value(Json::objectValue);
  message->meta["code"] = reply.code;
  message->fds.clear();
  message->body.clear();
  // An error goes out as its code alone: ReadReplyMessage refuses one with more members, a body or
  // descriptors.
  if (reply.code != 0) return true;
  message->meta["content_type"] = reply.content_type;
  message->meta["suffix"] = reply.suffix;
  return quarn_ipc::AttachBody(std::move(reply.data), message);
}

bool ReadReplyMessage(const quarn_ipc::Message& message, DecodeReply* reply) {
  const Json::Value& meta = message.meta;
  *reply = DecodeReply();
  if (message.type != quarn_ipc::Type::kDecodeReply || !meta.isObject() ||
      !meta["code"].isInt()) {
    return false;
  }
  int code = meta["code"].asInt();
  if (code != 0) {
    // An error carries nothing else, and only a file manager's code.
    if (code < 1000 || code > 1999 || meta.size() != 1 ||
        !message.body.empty() || !message.fds.empty()) {
      return false;
    }
    reply->code = code;
    return true;
  }
  if (!meta["content_type"].isString() || !meta["suffix"].isString() ||
      !KnownType(meta["content_type"].asString(), meta["suffix"].asString())) {
    return false;
  }
  std::string data;
  // A success without picture bytes is refused too, and `reply` still holds only its defaults
  // then.
  if (!quarn_ipc::TakeBody(message, kMaxReplyBody, &data) || data.empty()) {
    return false;
  }
  reply->content_type = meta["content_type"].asString();
  reply->suffix = meta["suffix"].asString();
  reply->data = std::move(data);
  return true;
}

}  // namespace quarn_decoder
