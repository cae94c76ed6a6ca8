/*
 * Writes the requests and replies of the picture and text decoders into messages, and reads them
 * back with their values checked. A Decode tests the type and CheckShape first, because the later
 * steps index descriptors and convert JSON values, and then applies its own ranges. Request
 * readers fill their output only after the last check. Reply readers reset theirs first and may
 * leave part of it filled when they fail, so only a true return makes the output usable.
 */
#include "host/ipc/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <type_traits>
#include <utility>

#include "host/base/civil_time.h"
#include "host/base/error_codes.h"
#include "host/base/utf8.h"
#include "host/ipc/table.h"

namespace quarn_ipc {
namespace {

// The types a decoder may answer with, and the suffix each goes with.
bool KnownType(const std::string& content_type, const std::string& suffix) {
  return (content_type == "image/jpeg" && suffix == ".jpg") ||
         (content_type == "image/gif" && suffix == ".gif") ||
         (content_type == "image/webp" && suffix == ".webp");
}

// An absent field reads as null, which converts to 0, so a missing budget is refused just like a
// zero one.
bool IsPositive(const Json::Value& value) { return value.asInt64() > 0; }

// The reply reader finds an outcome by comparing names over this list. An outcome added to the
// enum but not here would be written by the sender and refused by the receiver.
const TextOutcome kOutcomes[] = {
    TextOutcome::kText, TextOutcome::kNotDocument, TextOutcome::kDamaged,
    TextOutcome::kTime, TextOutcome::kMemory,      TextOutcome::kFailed,
};

// A document's regular file, as both requests want.
bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// These words go over the wire and are matched back by the same function, so two outcomes must not
// share one. A value outside the enum reads as "failed".
const char* TextOutcomeName(TextOutcome outcome) {
  switch (outcome) {
    case TextOutcome::kText:
      return "text";
    case TextOutcome::kNotDocument:
      return "not_document";
    case TextOutcome::kDamaged:
      return "damaged";
    case TextOutcome::kTime:
      return "time";
    case TextOutcome::kMemory:
      return "memory";
    case TextOutcome::kFailed:
      return "failed";
  }
  return "failed";
}

bool Encode(const DecodeRequest& request, int picture, Message* message) {
  message->type = Type::kDecodeRequest;
  message->meta = Json::Value(Json::objectValue);
  message->meta["edge"] = request.edge;
  message->meta["animate"] = request.animate;
  message->meta["max_bytes"] = static_cast<Json::Int64>(request.max_bytes);
  message->meta["max_ms"] = static_cast<Json::Int64>(request.max_ms);
  message->fds.clear();
  // The message gets its own descriptor, closed on exec, and the caller keeps `picture`. Both
  // still share one file offset, as duplicates do.
  message->fds.emplace_back(fcntl(picture, F_DUPFD_CLOEXEC, 0));
  return message->fds.back().valid();
}

bool Decode(const Message& message, DecodeRequest* request) {
  const Json::Value& meta = message.meta;
  if (message.type != Type::kDecodeRequest || !CheckShape(message) ||
      !IsPositive(meta["max_bytes"]) || !IsPositive(meta["max_ms"])) {
    return false;
  }
  int edge = meta["edge"].asInt();
  if (edge < 1 || edge > kMaxEdge) return false;
  // Taking fds[0] relies on CheckShape having passed above, so this test has to stay after it.
  if (!IsRegularFile(message.fds[0].get())) return false;
  request->edge = edge;
  request->animate = meta["animate"].asBool();
  request->max_bytes = meta["max_bytes"].asInt64();
  request->max_ms = meta["max_ms"].asInt64();
  return true;
}

bool Encode(DecodeReply reply, Message* message) {
  message->type = Type::kDecodeReply;
  message->meta = Json::Value(Json::objectValue);
  message->meta["code"] = reply.code;
  message->fds.clear();
  message->body.clear();
  if (reply.unprepared) message->meta["unprepared"] = true;
  // An error ends here with its code and perhaps the unprepared mark. The reader counts the
  // members of an error reply, so adding another field before this line would make it refuse the
  // reply.
  if (reply.code != 0) return true;
  message->meta["content_type"] = reply.content_type;
  message->meta["suffix"] = reply.suffix;
  return AttachBody(std::move(reply.data), message);
}

bool Decode(const Message& message, DecodeReply* reply) {
  const Json::Value& meta = message.meta;
  *reply = DecodeReply();
  if (message.type != Type::kDecodeReply || !CheckShape(message)) {
    return false;
  }
  int code = meta["code"].asInt();
  if (code != 0) {
    // An error carries nothing else, and only a file manager's code.
    const bool unprepared = meta.isMember("unprepared");
    // The member count keeps out stray fields: code 1500 alone has size 1 and passes, while the
    // same code with a suffix has size 2 and fails. The unprepared mark raises the expected count
    // to 2, but only with the decoder-failed code and only when true.
    if (code < 1000 || code > 1999 || meta.size() != (unprepared ? 2u : 1u) ||
        (unprepared && (code != harbex::kErrorDecoderFailed ||
                        !meta["unprepared"].asBool())) ||
        !message.body.empty() || !message.fds.empty()) {
      return false;
    }
    reply->code = code;
    reply->unprepared = unprepared;
    return true;
  }
  // Type and suffix must match as a pair, so "image/jpeg" with ".gif" is refused. A descriptor may
  // come along only when the meta names body_fd, and then exactly one.
  if (!KnownType(meta["content_type"].asString(), meta["suffix"].asString()) ||
      message.fds.size() != (meta.isMember("body_fd") ? 1u : 0u)) {
    return false;
  }
  std::string data;
  // Code 0 promises a picture, so an empty body is a failure here.
  if (!TakeBody(message, kMaxReplyBody, &data) || data.empty()) {
    return false;
  }
  reply->content_type = meta["content_type"].asString();
  reply->suffix = meta["suffix"].asString();
  reply->data = std::move(data);
  return true;
}

bool Encode(const ExtractRequest& request, int document, Message* message) {
  message->type = Type::kExtractRequest;
  message->meta = Json::Value(Json::objectValue);
  message->meta["max_text_bytes"] =
      static_cast<Json::Int64>(request.max_text_bytes);
  message->meta["max_read_bytes"] =
      static_cast<Json::Int64>(request.max_read_bytes);
  message->meta["max_ms"] = static_cast<Json::Int64>(request.max_ms);
  message->body.clear();
  message->fds.clear();
  message->fds.emplace_back(fcntl(document, F_DUPFD_CLOEXEC, 0));
  return message->fds.back().valid();
}

bool Decode(const Message& message, ExtractRequest* request) {
  const Json::Value& meta = message.meta;
  // The text budget may not pass what a reply may carry: 64 << 20, or 67108864 bytes, is accepted
  // and one byte more is not.
  if (message.type != Type::kExtractRequest || !CheckShape(message) ||
      !IsPositive(meta["max_text_bytes"]) ||
      !IsPositive(meta["max_read_bytes"]) || !IsPositive(meta["max_ms"]) ||
      !IsRegularFile(message.fds[0].get()) ||
      meta["max_text_bytes"].asInt64() > static_cast<int64_t>(kMaxReplyBody)) {
    return false;
  }
  request->max_text_bytes = meta["max_text_bytes"].asInt64();
  request->max_read_bytes = meta["max_read_bytes"].asInt64();
  request->max_ms = meta["max_ms"].asInt64();
  return true;
}

bool CivilTimeSeconds(const std::string& civil, int64_t* seconds) {
  // Writing the parsed time back and comparing it with the input leaves one accepted spelling for
  // each time.
  quarn::CivilTime t;
  // Only the canonical form comes over the wire.
  if (civil.size() != 19 || !quarn::ReadCivilTime(civil, &t) ||
      quarn::CivilTimeText(t) != civil) {
    return false;
  }
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0: "2024-03-05 10:00:00" gives tm_year 124
  // and tm_mon 2.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // With -1, mktime works out itself whether summer time held on that day; 0 would put summer
  // times off by the zone's shift.
  tm.tm_isdst = -1;
  *seconds = static_cast<int64_t>(mktime(&tm));
  return true;
}

namespace {

// The order here must match the pointer list in PropertyText, since one index serves both: 3 is
// "genre" and &properties->genre. A new text has to go into both lists at the same place.
constexpr const char* kPropertyTexts[] = {"title", "artist", "album",
                                          "genre", "codec",  "camera",
                                          "lens",  "author", "taken"};
constexpr int kPropertyTextCount =
    static_cast<int>(sizeof(kPropertyTexts) / sizeof(kPropertyTexts[0]));

std::string* PropertyText(FileProperties* properties, int i) {
  std::string* texts[] = {
      &properties->title, &properties->artist, &properties->album,
      &properties->genre, &properties->codec,  &properties->camera,
      &properties->lens,  &properties->author, &properties->taken};
  return texts[i];
}

// Unknown values are left out, and the reader takes an absent key as unknown. The properties come
// by value because PropertyText needs an object it can point into for writing.
void EncodeProperties(FileProperties properties, Json::Value* meta) {
  (*meta)["properties"] = true;
  for (int i = 0; i < kPropertyTextCount; ++i) {
    const std::string& text = *PropertyText(&properties, i);
    if (!text.empty()) (*meta)[kPropertyTexts[i]] = text;
  }
  // Zero is a valid duration, so only negative values count as unknown; the other numbers start at
  // 1.
  if (properties.duration_seconds >= 0) {
    (*meta)["duration"] = Json::Int64(properties.duration_seconds);
  }
  if (properties.width > 0 && properties.height > 0) {
    (*meta)["width"] = properties.width;
    (*meta)["height"] = properties.height;
  }
  if (properties.year > 0) (*meta)["year"] = properties.year;
  if (properties.track > 0) (*meta)["track"] = properties.track;
  if (properties.orientation > 0) {
    (*meta)["orientation"] = properties.orientation;
  }
  if (properties.pages > 0) (*meta)["pages"] = properties.pages;
}

// A decoder's claims, each within its bounds (a decoder that read a hostile
// file is not trusted further than its answer's shape).
bool DecodeProperties(const Json::Value& meta, FileProperties* properties) {
  if (!meta["properties"].asBool()) return false;
  for (int i = 0; i < kPropertyTextCount; ++i) {
    if (!meta.isMember(kPropertyTexts[i])) continue;
    const std::string text = meta[kPropertyTexts[i]].asString();
    // EncodeProperties omits empty texts, so a key that is present with "" breaks the format and
    // fails the whole reply.
    if (text.empty() || text.size() > kMaxPropertyBytes ||
        !quarn::IsValidUtf8(text)) {
      return false;
    }
    *PropertyText(properties, i) = text;
  }
  // The seconds are worked out on the receiving side from the checked text; without a `taken` they
  // stay -1.
  if (!properties->taken.empty() &&
      !CivilTimeSeconds(properties->taken, &properties->taken_seconds)) {
    return false;
  }
  // An absent key passes and leaves the field at -1. The cast to the field's own type comes after
  // the range test, so it can't cut a large number down to a plausible one: orientation 9 is
  // refused, not stored.
  auto number = [&](const char* key, int64_t lo, int64_t hi, auto* out) {
    if (!meta.isMember(key)) return true;
    const int64_t v = meta[key].asInt64();
    if (v < lo || v > hi) return false;
    *out = static_cast<std::remove_pointer_t<decltype(out)>>(v);
    return true;
  };
  if (meta.isMember("width") != meta.isMember("height")) return false;
  return number("duration", 0, kMaxPropertySeconds,
                &properties->duration_seconds) &&
         number("width", 1, 65536, &properties->width) &&
         number("height", 1, 65536, &properties->height) &&
         number("year", 1, 9999, &properties->year) &&
         number("track", 1, 99999, &properties->track) &&
         number("orientation", 1, 8, &properties->orientation) &&
         number("pages", 1, kMaxPropertyPages, &properties->pages);
}

}  // namespace

bool Encode(ExtractReply reply, Message* message) {
  message->type = Type::kExtractReply;
  message->meta = Json::Value(Json::objectValue);
  message->meta["outcome"] = TextOutcomeName(reply.outcome);
  message->fds.clear();
  message->body.clear();
  // Properties are dropped for the other outcomes, because the reader refuses a reply that pairs
  // them with damaged, memory or failed.
  if (reply.has_properties && (reply.outcome == TextOutcome::kNotDocument ||
                               reply.outcome == TextOutcome::kText ||
                               reply.outcome == TextOutcome::kTime)) {
    EncodeProperties(reply.properties, &message->meta);
  }
  if (reply.outcome != TextOutcome::kText &&
      reply.outcome != TextOutcome::kTime) {
    return true;
  }
  message->meta["format"] = reply.format;
  message->meta["truncated"] = reply.truncated;
  return AttachBody(std::move(reply.text), message);
}

bool Decode(const Message& message, int64_t max_text_bytes,
            ExtractReply* reply) {
  const Json::Value& meta = message.meta;
  *reply = ExtractReply();
  if (message.type != Type::kExtractReply || !CheckShape(message)) {
    return false;
  }
  const std::string name = meta["outcome"].asString();
  bool known = false;
  TextOutcome outcome = TextOutcome::kFailed;
  for (TextOutcome candidate : kOutcomes) {
    if (name == TextOutcomeName(candidate)) {
      known = true;
      outcome = candidate;
    }
  }
  if (!known) return false;
  // These outcomes carry no text, so a body or descriptor is refused. Without properties the
  // outcome must be the only member; with them it must be kNotDocument.
  if (outcome != TextOutcome::kText && outcome != TextOutcome::kTime) {
    if (!message.body.empty() || !message.fds.empty()) return false;
    if (meta.isMember("properties")) {
      if (outcome != TextOutcome::kNotDocument ||
          !DecodeProperties(meta, &reply->properties)) {
        return false;
      }
      reply->has_properties = true;
    } else if (meta.size() != 1) {
      return false;
    }
    reply->outcome = outcome;
    return true;
  }
  if (meta.isMember("properties")) {
    if (!DecodeProperties(meta, &reply->properties)) return false;
    reply->has_properties = true;
  }
  // An absent member is null, neither string nor bool, so both fields are required here.
  if (!meta["format"].isString() || !meta["truncated"].isBool() ||
      message.fds.size() != (meta.isMember("body_fd") ? 1u : 0u)) {
    return false;
  }
  const std::string format = meta["format"].asString();
  // One to 16 letters a to z: "docx" passes, "PDF" and "mp3" do not.
  if (format.empty() || format.size() > 16) return false;
  for (char c : format) {
    if (c < 'a' || c > 'z') return false;
  }
  std::string text;
  // `max_text_bytes` must not be negative, since the cast to size_t would turn -1 into the largest
  // possible limit. Unlike picture data, an empty text is not refused by this function.
  if (!TakeBody(message, static_cast<size_t>(max_text_bytes), &text) ||
      !quarn::IsValidUtf8(text)) {
    return false;
  }
  reply->outcome = outcome;
  reply->format = format;
  reply->truncated = meta["truncated"].asBool();
  reply->text = std::move(text);
  return true;
}

}  // namespace quarn_ipc
