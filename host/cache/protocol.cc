/*
 * Translates the cache's lookups, stores and their replies between plain structs and IPC messages.
 * Each encoder fills in the type and the meta object, and attaches a body where there are
 * thumbnail bytes. Each decoder checks the type and the general shape first, then the rules of the
 * particular result or outcome, and writes to its output only once everything has passed. The
 * names in ResultName and OutcomeName are the strings the decoders compare with, so both sides
 * must change together.
 */
#include "host/cache/protocol.h"

#include <initializer_list>
#include <utility>

#include "host/cache/key.h"
#include "host/ipc/table.h"

namespace quarn_cache {
namespace {

using quarn_ipc::Message;
using quarn_ipc::Type;

// Ten minutes, or 600000 ms. A lookup that asks for 600001 is refused, not shortened.
constexpr uint32_t kMaxWaitMs = 10 * 60 * 1000;

// Refuses names outside the list but does not ask that the listed ones be there; the readers
// called after it find a missing one. So a hit may name "body_fd" or leave it out.
bool OnlyMembers(const Json::Value& meta,
                 std::initializer_list<const char*> allowed) {
  for (const std::string& name : meta.getMemberNames()) {
    bool known = false;
    for (const char* a : allowed) known = known || name == a;
    if (!known) return false;
  }
  return true;
}

bool ReadKey(const Json::Value& meta, std::string* key) {
  const Json::Value& value = meta["key"];
  Key parsed;
  // A missing key reads as null, whose string is empty, and ParseKeyText refuses that. The text is
  // kept rather than the parsed key: each key has one accepted spelling, so comparing texts
  // compares keys.
  if (!ParseKeyText(value.asString(), &parsed)) {
    return false;
  }
  *key = value.asString();
  return true;
}

bool ReadCode(const Json::Value& meta, int* code) {
  const Json::Value& value = meta["code"];
  // isInt comes first, so a missing or non-numeric code is refused before asInt has to convert it.
  // Both bounds are themselves valid codes.
  if (!value.isInt() || value.asInt() < kMinFailureCode ||
      value.asInt() > kMaxFailureCode) {
    return false;
  }
  *code = value.asInt();
  return true;
}

bool ReadContentType(const Json::Value& meta, std::string* content_type) {
  const Json::Value& value = meta["content_type"];
  if (!value.isString() || !ValidContentType(value.asString())) return false;
  *content_type = value.asString();
  return true;
}

// A message without a body has neither inline bytes nor a body descriptor,
// and carries no descriptors at all.
bool NoBody(const Message& message) {
  return message.body.empty() && message.fds.empty() &&
         !message.meta.isMember("body_fd");
}

// The body, and no descriptor besides the one that holds it.
bool ReadBody(const Message& message, uint64_t max_body, std::string* data) {
  // The number of descriptors must match what the meta announces: one with "body_fd", none
  // without. A surplus one fails the whole message.
  size_t expected_fds = message.meta.isMember("body_fd") ? 1 : 0;
  if (message.fds.size() != expected_fds) return false;
  const Json::Value& index = message.meta["body_fd"];
  // "body_fd" is an index into the message's descriptors, and with exactly one of them only 0 can
  // be right.
  if (expected_fds == 1 && (!index.isUInt() || index.asUInt() != 0)) {
    return false;
  }
  return quarn_ipc::TakeBody(message, max_body, data);
}

}  // namespace

// Takes a bare lowercase type such as "image/webp". "image/", "/webp" and "a/b/c" fail on their
// slashes, and "text/html; charset=x" fails on the semicolon, so no parameters, spaces or line
// breaks get through.
bool ValidContentType(const std::string& text) {
  if (text.empty() || text.size() > 64 || text.find('/') == 0) return false;
  size_t slashes = 0;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.' || c == '/';
    if (!ok) return false;
    slashes += c == '/';
  }
  return slashes == 1 && text.back() != '/';
}

bool EncodeLookup(const LookupRequest& request, Message* message) {
  message->type = Type::kCacheLookup;
  message->meta = Json::Value(Json::objectValue);
  message->meta["key"] = request.key;
  message->meta["wait_ms"] = request.wait_ms;
  return true;
}

bool DecodeLookup(const Message& message, LookupRequest* request) {
  const Json::Value& meta = message.meta;
  // CheckShape must run before the conversions: asUInt and asString test no type here, and jsoncpp
  // fails on a value it cannot convert.
  if (message.type != Type::kCacheLookup || !quarn_ipc::CheckShape(message) ||
      meta["wait_ms"].asUInt() > kMaxWaitMs) {
    return false;
  }
  LookupRequest parsed;
  if (!ReadKey(meta, &parsed.key)) return false;
  parsed.wait_ms = meta["wait_ms"].asUInt();
  *request = std::move(parsed);
  return true;
}

namespace {

const char* ResultName(LookupResult result) {
  switch (result) {
    case LookupResult::kHit:
      return "hit";
    case LookupResult::kFailure:
      return "failure";
    case LookupResult::kDecode:
      return "decode";
    case LookupResult::kMiss:
      return "miss";
    case LookupResult::kHeld:
      return "held";
  }
  // Reached only by a value outside the enum. The empty name matches no result, so
  // DecodeLookupReply refuses it.
  return "";
}

const char* OutcomeName(StoreOutcome outcome) {
  switch (outcome) {
    case StoreOutcome::kThumbnail:
      return "thumbnail";
    case StoreOutcome::kFailure:
      return "failure";
    case StoreOutcome::kAbandon:
      return "abandon";
  }
  return "";
}

}  // namespace

bool EncodeLookupReply(const LookupReply& reply, Message* message) {
  message->type = Type::kCacheLookupReply;
  message->meta = Json::Value(Json::objectValue);
  message->meta["result"] = ResultName(reply.result);
  // Drops inline bytes left from an earlier use of the message; NoBody would refuse a "miss" that
  // still carried them.
  message->body.clear();
  if (reply.result == LookupResult::kFailure)
    message->meta["code"] = reply.code;
  // Only a hit has a body, so only a hit can fail to encode, when AttachBody does.
  if (reply.result != LookupResult::kHit) return true;
  message->meta["content_type"] = reply.content_type;
  return quarn_ipc::AttachBody(reply.data, message);
}

bool DecodeLookupReply(const Message& message, uint64_t max_body,
                       LookupReply* reply) {
  const Json::Value& meta = message.meta;
  if (message.type != Type::kCacheLookupReply ||
      !quarn_ipc::CheckShape(message)) {
    return false;
  }
  std::string result = meta["result"].asString();
  LookupReply parsed;
  if (result == "hit") {
    parsed.result = LookupResult::kHit;
    if (!OnlyMembers(meta, {"result", "content_type", "body_fd"}) ||
        !ReadContentType(meta, &parsed.content_type) ||
        !ReadBody(message, max_body, &parsed.data)) {
      return false;
    }
  } else if (result == "failure") {
    parsed.result = LookupResult::kFailure;
    if (!OnlyMembers(meta, {"result", "code"}) || !NoBody(message) ||
        !ReadCode(meta, &parsed.code)) {
      return false;
    }
  } else {
    if (result == "decode") {
      parsed.result = LookupResult::kDecode;
    } else if (result == "miss") {
      parsed.result = LookupResult::kMiss;
    } else if (result == "held") {
      parsed.result = LookupResult::kHeld;
    } else {
      return false;
    }
    // These three results say everything by their name, so a code, a content type or a body beside
    // them makes the reply malformed.
    if (!OnlyMembers(meta, {"result"}) || !NoBody(message)) return false;
  }
  *reply = std::move(parsed);
  return true;
}

bool EncodeStore(const StoreRequest& request, Message* message) {
  message->type = Type::kCacheStore;
  message->meta = Json::Value(Json::objectValue);
  message->meta["key"] = request.key;
  message->meta["outcome"] = OutcomeName(request.outcome);
  message->body.clear();
  switch (request.outcome) {
    case StoreOutcome::kThumbnail:
      message->meta["content_type"] = request.content_type;
      return quarn_ipc::AttachBody(request.data, message);
    case StoreOutcome::kFailure:
      message->meta["code"] = request.code;
      return true;
    case StoreOutcome::kAbandon:
      return true;
  }
  return false;
}

// The key is read before the outcome is looked at because all three need it, "abandon" included:
// it carries nothing else to say which lookup was given up.
bool DecodeStore(const Message& message, uint64_t max_body,
                 StoreRequest* request) {
  const Json::Value& meta = message.meta;
  if (message.type != Type::kCacheStore || !quarn_ipc::CheckShape(message)) {
    return false;
  }
  std::string outcome = meta["outcome"].asString();
  StoreRequest parsed;
  if (!ReadKey(meta, &parsed.key)) return false;
  if (outcome == "thumbnail") {
    parsed.outcome = StoreOutcome::kThumbnail;
    // An empty thumbnail is refused even when the rest is well formed, so a decode that made no
    // bytes has to be sent as a failure or an abandon.
    if (!OnlyMembers(meta, {"key", "outcome", "content_type", "body_fd"}) ||
        !ReadContentType(meta, &parsed.content_type) ||
        !ReadBody(message, max_body, &parsed.data) || parsed.data.empty()) {
      return false;
    }
  } else if (outcome == "failure") {
    parsed.outcome = StoreOutcome::kFailure;
    if (!OnlyMembers(meta, {"key", "outcome", "code"}) || !NoBody(message) ||
        !ReadCode(meta, &parsed.code)) {
      return false;
    }
  } else if (outcome == "abandon") {
    parsed.outcome = StoreOutcome::kAbandon;
    if (!OnlyMembers(meta, {"key", "outcome"}) || !NoBody(message)) {
      return false;
    }
  } else {
    return false;
  }
  *request = std::move(parsed);
  return true;
}

bool EncodeStoreReply(bool stored, Message* message) {
  message->type = Type::kCacheStoreReply;
  message->meta = Json::Value(Json::objectValue);
  message->meta["stored"] = stored;
  return true;
}

// False means the message was malformed; a well-formed refusal to store returns true with
// `*stored` false.
bool DecodeStoreReply(const Message& message, bool* stored) {
  if (message.type != Type::kCacheStoreReply ||
      !quarn_ipc::CheckShape(message)) {
    return false;
  }
  *stored = message.meta["stored"].asBool();
  return true;
}

}  // namespace quarn_cache
