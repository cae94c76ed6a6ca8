/*
 * Turns index queries, rescans and their replies into IPC messages and back, and holds the small
 * name and category rules that go with them. Single values travel as JSON in the message's meta,
 * while the candidates of a query reply are packed into one little-endian body that AttachBody and
 * TakeBody carry. The body has no field names, so EncodeQueryReply and DecodeQueryReply must agree
 * on order and widths and change together. The decoders write to the caller's object only after
 * their checks have passed, so a refused message leaves it as it was.
 */
#include "host/index/protocol.h"

#include <string.h>

#include <algorithm>

#include "host/base/utf8.h"
#include "host/index/contents.h"
#include "host/index/query.h"
#include "host/index/text.h"
#include "host/ipc/table.h"

namespace quarn_index {
namespace {

using quarn_ipc::Message;
using quarn_ipc::Type;

// The largest candidate list a reply may carry: each is a path of at most
// 4096 bytes and 18 bytes besides, but most are far shorter.
constexpr size_t kMaxReplyBody = 256u << 20;

// Appends the low `bytes` bytes of the value, lowest first, whatever the machine's byte order: 300
// in two bytes becomes 0x2C 0x01. Higher bits are dropped without notice, so the field must be
// wide enough for the value.
void PutInt(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// The reverse of PutInt; on false neither `*at` nor `*value` has changed. `*at` must not lie past
// the end of `in`, since the unsigned subtraction would wrap to a huge number and the length check
// would pass.
bool GetInt(const std::string& in, size_t* at, int bytes, uint64_t* value) {
  if (in.size() - *at < static_cast<size_t>(bytes)) return false;
  *value = 0;
  for (int i = 0; i < bytes; ++i) {
    *value |= static_cast<uint64_t>(static_cast<unsigned char>(in[*at + i]))
              << (8 * i);
  }
  *at += static_cast<size_t>(bytes);
  return true;
}

}  // namespace

// Compares with what SortName returns, so the spellings stand in one place. A new Sort has to be
// added to this list as well, or its name is refused when a request is decoded.
bool SortByName(const std::string& name, Sort* sort) {
  for (Sort s : {Sort::kRelevance, Sort::kName, Sort::kMtime, Sort::kSize}) {
    if (name == SortName(s)) {
      *sort = s;
      return true;
    }
  }
  return false;
}

const char* SortName(Sort sort) {
  switch (sort) {
    case Sort::kRelevance:
      return "relevance";
    case Sort::kName:
      return "name";
    case Sort::kMtime:
      return "mtime";
    case Sort::kSize:
      return "size";
  }
  return "relevance";
}

void EncodeQueryRequest(const QueryRequest& request, Message* message) {
  message->type = Type::kIndexQuery;
  message->meta = Json::Value(Json::objectValue);
  message->meta["q"] = request.q;
  // No category filter (-1) goes out as an empty string, for which the decoder leaves its own
  // default of -1 alone.
  message->meta["category"] =
      request.category >= 0 ? CategoryName(request.category) : "";
  message->meta["sort"] = SortName(request.sort);
  message->meta["descending"] = request.descending;
  message->meta["max"] = static_cast<Json::UInt64>(request.max);
  if (request.has_in) {
    message->meta["in_dev"] = static_cast<Json::UInt64>(request.in_dev);
    message->meta["in_ino"] = static_cast<Json::UInt64>(request.in_ino);
  }
  message->meta["snippets"] = static_cast<Json::UInt64>(request.snippets);
}

bool DecodeQueryRequest(const Message& message, QueryRequest* request) {
  const Json::Value& meta = message.meta;
  // The || stops at a wrong type or shape before the numbers are read, because jsoncpp's asUInt64
  // fails hard on a value it cannot convert. A max of 0 is refused, as is one above
  // kMaxCandidatesLimit.
  if (message.type != Type::kIndexQuery || !quarn_ipc::CheckShape(message) ||
      meta["max"].asUInt64() < 1 ||
      meta["max"].asUInt64() > kMaxCandidatesLimit ||
      meta.isMember("in_dev") != meta.isMember("in_ino")) {
    return false;
  }
  QueryRequest parsed;
  parsed.q = meta["q"].asString();
  if (parsed.q.size() > kMaxQueryBytes) return false;
  const std::string category = meta["category"].asString();
  if (!category.empty()) {
    parsed.category = CategoryByName(category);
    if (parsed.category < 0) return false;
  }
  if (!SortByName(meta["sort"].asString(), &parsed.sort)) return false;
  parsed.descending = meta["descending"].asBool();
  parsed.max = static_cast<size_t>(meta["max"].asUInt64());
  // The pair's presence is the flag: has_in itself is not sent, and one half without the other was
  // refused above.
  if (meta.isMember("in_dev")) {
    parsed.has_in = true;
    parsed.in_dev = meta["in_dev"].asUInt64();
    parsed.in_ino = meta["in_ino"].asUInt64();
  }
  // Optional: without it the default in QueryRequest stands.
  if (meta.isMember("snippets")) {
    if (meta["snippets"].asUInt64() > kMaxSnippets) return false;
    parsed.snippets = static_cast<size_t>(meta["snippets"].asUInt64());
  }
  *request = std::move(parsed);
  return true;
}

namespace {

// The most marks a snippet carries, and the bytes it may take.
constexpr size_t kMaxMarks = 32;
// Four bytes a unit is a generous bound: a three-byte character is one UTF-16 unit and a four-byte
// one is two. It lets the decoder refuse a long snippet before copying and counting it.
constexpr size_t kMaxSnippetBytes = 4 * kMaxSnippetUnits;

// The UTF-16 length of valid UTF-8; false for anything else.
bool Utf16Units(const std::string& text, int* units) {
  *units = 0;
  for (std::string_view rest = text; !rest.empty();) {
    // A four-byte sequence lies above U+FFFF and takes a surrogate pair; shorter ones take one
    // unit. So "aé" followed by a four-byte character counts 1 + 1 + 2 = 4.
    const size_t length = quarn::Utf8SequenceAt(rest);
    if (length == 0) return false;
    *units += length == 4 ? 2 : 1;
    rest.remove_prefix(length);
  }
  return true;
}

}  // namespace

bool EncodeQueryReply(const QueryReply& reply, Message* message) {
  message->type = Type::kIndexQueryReply;
  message->meta = Json::Value(Json::objectValue);
  message->meta["code"] = reply.code;
  message->meta["complete"] = reply.complete;
  message->meta["live"] = reply.live;
  message->meta["exact"] = reply.exact;
  message->meta["count"] = static_cast<Json::UInt64>(reply.candidates.size());
  // Each: kind, category + 1, size, mtime, the path's length, the path,
  // then 0 for a name match, or 1 for a content match followed by the
  // file's device and inode, the snippet's length, the snippet, the number
  // of marks and each mark's start and end.
  std::string body;
  for (const Candidate& c : reply.candidates) {
    PutInt(&body, static_cast<uint64_t>(c.kind), 1);
    // Shifted by one so that -1, no category, fits an unsigned byte as 0.
    PutInt(&body, static_cast<uint64_t>(c.category + 1), 1);
    PutInt(&body, static_cast<uint64_t>(c.size), 8);
    PutInt(&body, static_cast<uint64_t>(c.mtime), 8);
    PutInt(&body, c.path.size(), 2);
    body += c.path;
    PutInt(&body, c.content ? 1 : 0, 1);
    if (!c.content) continue;
    PutInt(&body, c.dev, 8);
    PutInt(&body, c.ino, 8);
    PutInt(&body, c.snippet.size(), 2);
    body += c.snippet;
    // Marks past the limit are left out, the first ones kept, because the decoder refuses the
    // whole reply when a snippet claims more.
    size_t marks = std::min<size_t>(c.marks.size(), kMaxMarks);
    PutInt(&body, marks, 1);
    for (size_t i = 0; i < marks; ++i) {
      PutInt(&body, static_cast<uint64_t>(c.marks[i].first), 2);
      PutInt(&body, static_cast<uint64_t>(c.marks[i].second), 2);
    }
  }
  return quarn_ipc::AttachBody(std::move(body), message);
}

bool DecodeQueryReply(const Message& message, QueryReply* reply) {
  const Json::Value& meta = message.meta;
  // Exactly one descriptor must come with a message that names a body_fd, and none with one that
  // does not.
  if (message.type != Type::kIndexQueryReply ||
      !quarn_ipc::CheckShape(message) ||
      meta["count"].asUInt64() > kMaxCandidatesLimit ||
      message.fds.size() != (meta.isMember("body_fd") ? 1u : 0u)) {
    return false;
  }
  std::string body;
  if (!quarn_ipc::TakeBody(message, kMaxReplyBody, &body)) return false;
  QueryReply parsed;
  parsed.code = meta["code"].asInt();
  parsed.complete = meta["complete"].asBool();
  parsed.live = meta["live"].asBool();
  parsed.exact = meta["exact"].asBool();
  size_t at = 0;
  const uint64_t count = meta["count"].asUInt64();
  // The reservation is bounded, as a count above kMaxCandidatesLimit was refused before the body
  // was taken.
  parsed.candidates.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t kind, category, size, mtime, length;
    // The reads advance `at` one after another, so their order here is the layout. GetInt never
    // moves `at` past the end, which keeps the subtraction in the last test from wrapping.
    if (!GetInt(body, &at, 1, &kind) || !GetInt(body, &at, 1, &category) ||
        !GetInt(body, &at, 8, &size) || !GetInt(body, &at, 8, &mtime) ||
        !GetInt(body, &at, 2, &length) || kind > 3 || category > 4 ||
        length == 0 || body.size() - at < length) {
      return false;
    }
    Candidate c;
    c.kind = static_cast<Kind>(kind);
    c.category = static_cast<int>(category) - 1;
    c.size = static_cast<int64_t>(size);
    c.mtime = static_cast<int64_t>(mtime);
    c.path = body.substr(at, length);
    at += length;
    // A path beneath the root, never one that climbs out of it.
    if (c.path.front() == '/' || c.path.back() == '/' ||
        c.path.find('\0') != std::string::npos ||
        c.path.find("//") != std::string::npos) {
      return false;
    }
    // Checks the path one component at a time: "a/../b" is refused for its middle part, while
    // "..a" is an ordinary name. The last part sets start to size + 1, which ends the loop.
    for (size_t start = 0; start <= c.path.size();) {
      size_t end = c.path.find('/', start);
      if (end == std::string::npos) end = c.path.size();
      std::string part = c.path.substr(start, end - start);
      if (part == "." || part == "..") return false;
      start = end + 1;
    }
    uint64_t content;
    if (!GetInt(body, &at, 1, &content) || content > 1) return false;
    if (content == 1) {
      uint64_t dev, ino, snippet_length, marks;
      if (!GetInt(body, &at, 8, &dev) || !GetInt(body, &at, 8, &ino) ||
          !GetInt(body, &at, 2, &snippet_length) ||
          snippet_length > kMaxSnippetBytes ||
          body.size() - at < snippet_length) {
        return false;
      }
      c.content = true;
      c.dev = dev;
      c.ino = ino;
      c.snippet = body.substr(at, snippet_length);
      at += snippet_length;
      int units = 0;
      if (!Utf16Units(c.snippet, &units) || units > kMaxSnippetUnits ||
          !GetInt(body, &at, 1, &marks) || marks > kMaxMarks) {
        return false;
      }
      for (uint64_t m = 0; m < marks; ++m) {
        uint64_t start, end;
        // Marks count UTF-16 units, not bytes, and must be non-empty and inside the snippet: with
        // 10 units, 4 to 10 passes, while 4 to 4 and 9 to 11 are refused.
        if (!GetInt(body, &at, 2, &start) || !GetInt(body, &at, 2, &end) ||
            start >= end || end > static_cast<uint64_t>(units)) {
          return false;
        }
        c.marks.emplace_back(static_cast<int>(start), static_cast<int>(end));
      }
    }
    parsed.candidates.push_back(std::move(c));
  }
  // Bytes left over mean that the count and the body disagree, so the reply is refused.
  if (at != body.size()) return false;
  *reply = std::move(parsed);
  return true;
}

void EncodeRescan(bool full, Message* message) {
  message->type = Type::kIndexRescan;
  message->meta = Json::Value(Json::objectValue);
  message->meta["full"] = full;
}

bool DecodeRescan(const Message& message, bool* full) {
  if (message.type != Type::kIndexRescan || !quarn_ipc::CheckShape(message)) {
    return false;
  }
  *full = message.meta["full"].asBool();
  return true;
}

void EncodeRescanReply(const RescanReply& reply, Message* message) {
  message->type = Type::kIndexRescanReply;
  message->meta = Json::Value(Json::objectValue);
  message->meta["folders"] = static_cast<Json::UInt64>(reply.folders);
  message->meta["files"] = static_cast<Json::UInt64>(reply.files);
  message->meta["unreadable"] = static_cast<Json::UInt64>(reply.unreadable);
  message->meta["done"] = reply.done;
}

bool DecodeRescanReply(const Message& message, RescanReply* reply) {
  const Json::Value& meta = message.meta;
  if (message.type != Type::kIndexRescanReply ||
      !quarn_ipc::CheckShape(message)) {
    return false;
  }
  reply->folders = meta["folders"].asUInt64();
  reply->files = meta["files"].asUInt64();
  reply->unreadable = meta["unreadable"].asUInt64();
  reply->done = meta["done"].asBool();
  return true;
}

// Defined here rather than beside the store, which the searching side
// does not link.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kFile:
      return "file";
    case Kind::kFolder:
      return "folder";
    case Kind::kLink:
      return "link";
    case Kind::kOther:
      break;
  }
  return "other";
}

// Whether an entry belongs to the category asked for. kOtherFiles is no stored category: it stands
// for files and special files that have none, so folders and links stay out of it. Store::Search
// writes the same test in SQL, and the two must stay alike.
bool InCategory(Kind kind, int entry_category, int category) {
  if (category == kOtherFiles) {
    return entry_category < 0 && (kind == Kind::kFile || kind == Kind::kOther);
  }
  return entry_category == category;
}

}  // namespace quarn_index
