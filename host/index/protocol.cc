/*
 * Packs the index's queries, replies, checks, verdicts and rescan orders into quarn_ipc messages
 * and reads them back. Single figures travel as JSON members of `meta`; the lists of candidates
 * and checks travel as packed binary records in the body, with `count` in `meta` saying how many
 * to expect. A record has no tags or separators, so an encoder and its decoder must agree on every
 * width and on the order of the fields, and have to be changed together. Decoders look at the
 * message type and CheckShape before they touch `meta`. Those for queries, replies and checks fill
 * a local object and move it out only once everything has passed.
 */
#include "host/index/protocol.h"

#include <string.h>

#include <algorithm>
#include <memory>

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

// Appends the low `bytes` bytes of `value`, lowest first, whatever the byte order of the machine:
// 0x0102 in 2 bytes becomes 02 01. Higher bits are dropped without notice, so the width has to
// hold the largest value the field can take.
void PutInt(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// The reverse of PutInt: reads at `*at` and moves it past the field. On false neither `*at` nor
// `*value` has changed. `*at` must not exceed in.size().
bool GetInt(const std::string& in, size_t* at, int bytes, uint64_t* value) {
  // Compares what is left rather than `*at + bytes`, so the sum cannot wrap; the subtraction is
  // unsigned and relies on `*at` lying within the text.
  if (in.size() - *at < static_cast<size_t>(bytes)) return false;
  *value = 0;
  // The cast to unsigned char comes first because a plain char may be signed: 0xFF would otherwise
  // widen to all ones and spoil the higher bytes.
  for (int i = 0; i < bytes; ++i) {
    *value |= static_cast<uint64_t>(static_cast<unsigned char>(in[*at + i]))
              << (8 * i);
  }
  *at += static_cast<size_t>(bytes);
  return true;
}

}  // namespace

// Compares against SortName, so the words are spelled in one place. A new sort has to be added to
// this list as well as to the switch there, or its own name would be refused. `*sort` is left
// alone on false.
bool SortByName(const std::string& name, Sort* sort) {
  for (Sort s : {Sort::kRelevance, Sort::kName, Sort::kMtime, Sort::kSize,
                 Sort::kTaken, Sort::kDuration}) {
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
    case Sort::kTaken:
      return "taken";
    case Sort::kDuration:
      return "duration";
  }
  // Reached only by a value that none of the cases names.
  return "relevance";
}

// A query travels in `meta` alone, with no body.
void EncodeQueryRequest(const QueryRequest& request, Message* message) {
  message->type = Type::kIndexQuery;
  message->meta = Json::Value(Json::objectValue);
  message->meta["q"] = request.q;
  // A negative category means no filter and goes as the empty text, which the decoder turns back
  // into the default of -1.
  message->meta["category"] =
      request.category >= 0 ? CategoryName(request.category) : "";
  message->meta["sort"] = SortName(request.sort);
  message->meta["descending"] = request.descending;
  message->meta["max"] = static_cast<Json::UInt64>(request.max);
  // The pair is sent together or not at all. Its presence is what carries `has_in`, and the
  // decoder refuses one member without the other.
  if (request.has_in) {
    message->meta["in_dev"] = static_cast<Json::UInt64>(request.in_dev);
    message->meta["in_ino"] = static_cast<Json::UInt64>(request.in_ino);
  }
  message->meta["offset"] = static_cast<Json::UInt64>(request.offset);
  message->meta["limit"] = static_cast<Json::UInt64>(request.limit);
  // Left out when false: the decoder reads a missing member as null, and null as false.
  if (request.facets) message->meta["facets"] = true;
}

// The order of the tests matters: jsoncpp raises an error when asked to convert a value of an
// unsuitable type, so the type and CheckShape come before any conversion. A missing number reads
// as 0, which the lower bounds on `max` and `limit` refuse, while an `offset` of 0 is the first
// page.
bool DecodeQueryRequest(const Message& message, QueryRequest* request) {
  const Json::Value& meta = message.meta;
  if (message.type != Type::kIndexQuery || !quarn_ipc::CheckShape(message) ||
      meta["max"].asUInt64() < 1 ||
      meta["max"].asUInt64() > kMaxCandidatesLimit ||
      meta["offset"].asUInt64() > kMaxCandidatesLimit ||
      meta["limit"].asUInt64() < 1 ||
      meta["limit"].asUInt64() > kMaxCandidatesLimit ||
      meta.isMember("in_dev") != meta.isMember("in_ino")) {
    return false;
  }
  // Filled aside, so that a refusal further down leaves `*request` as the caller had it.
  QueryRequest parsed;
  parsed.q = meta["q"].asString();
  if (parsed.q.size() > kMaxQueryBytes) return false;
  const std::string category = meta["category"].asString();
  // An empty category keeps the default -1; a word that CategoryByName does not know refuses the
  // whole request rather than quietly searching everything.
  if (!category.empty()) {
    parsed.category = CategoryByName(category);
    if (parsed.category < 0) return false;
  }
  if (!SortByName(meta["sort"].asString(), &parsed.sort)) return false;
  parsed.descending = meta["descending"].asBool();
  parsed.max = static_cast<size_t>(meta["max"].asUInt64());
  if (meta.isMember("in_dev")) {
    parsed.has_in = true;
    parsed.in_dev = meta["in_dev"].asUInt64();
    parsed.in_ino = meta["in_ino"].asUInt64();
  }
  parsed.offset = static_cast<size_t>(meta["offset"].asUInt64());
  parsed.limit = static_cast<size_t>(meta["limit"].asUInt64());
  parsed.facets = meta["facets"].asBool();
  *request = std::move(parsed);
  return true;
}

namespace {

// The most marks a snippet carries, and the bytes it may take.
constexpr size_t kMaxMarks = 32;
// No UTF-8 sequence is longer than 4 bytes, so this never refuses a snippet that keeps to
// kMaxSnippetUnits. It is a cheap limit to test before the units are counted.
constexpr size_t kMaxSnippetBytes = 4 * kMaxSnippetUnits;

// The UTF-16 length of valid UTF-8; false for anything else.
bool Utf16Units(const std::string& text, int* units) {
  *units = 0;
  // Goes one sequence at a time. A 4-byte sequence lies beyond the 16-bit range and takes a
  // surrogate pair, hence two units: "a", "é" and an emoji are 1 + 2 + 4 bytes but 1 + 1 + 2 = 4
  // units. On false `*units` holds only the count up to the bad byte.
  for (std::string_view rest = text; !rest.empty();) {
    const size_t length = quarn::Utf8SequenceAt(rest);
    if (length == 0) return false;
    *units += length == 4 ? 2 : 1;
    rest.remove_prefix(length);
  }
  return true;
}

// A path beneath the root ("a/b"), never one that climbs out of it; the
// root itself ("") only where `root` allows it.
bool BeneathRoot(const std::string& path, bool root) {
  if (path.empty()) return root;
  // A slash at either end or a doubled one would make an empty component, and a NUL would end the
  // path early for any call that takes a C string.
  if (path.front() == '/' || path.back() == '/' ||
      path.find('\0') != std::string::npos ||
      path.find("//") != std::string::npos) {
    return false;
  }
  // Looks at each component whole, so "a/../b" is refused but "a/..b" is not. For the last
  // component `end` is path.size(), which puts `start` one past it and ends the loop.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The size is tested first, which keeps the walk over the text within `max` bytes. The unit count
// is not needed here.
bool ValidText(const std::string& text, size_t max) {
  int units;
  return text.size() <= max && Utf16Units(text, &units);
}

// Writes each list as an array of [value, count] pairs, for example "years": [[2021, 5], [2019,
// 2]]. Arrays keep the order of the list, which a JSON object keyed by value would lose. All four
// members are written even when a list is empty, because ReadFacets insists on exactly four.
Json::Value FacetsJson(const Facets& facets) {
  Json::Value out(Json::objectValue);
  out["exact"] = facets.exact;
  Json::Value years(Json::arrayValue);
  for (const auto& [year, count] : facets.years) {
    Json::Value pair(Json::arrayValue);
    pair.append(year);
    pair.append(static_cast<Json::UInt64>(count));
    years.append(pair);
  }
  out["years"] = years;
  // Holds pointers, so the loop handles both lists without copying either.
  for (const auto& [name, list] :
       {std::make_pair("cameras", &facets.cameras),
        std::make_pair("artists", &facets.artists)}) {
    Json::Value values(Json::arrayValue);
    for (const auto& [value, count] : *list) {
      Json::Value pair(Json::arrayValue);
      pair.append(value);
      pair.append(static_cast<Json::UInt64>(count));
      values.append(pair);
    }
    out[name] = values;
  }
  return out;
}

// Appends to the lists in `facets`, so they must be empty on entry. After false they may be partly
// filled; DecodeQueryReply then throws away the whole reply.
bool ReadFacets(const Json::Value& in, Facets* facets) {
  // The four named members must be present with the right type, so a size of exactly 4 also rules
  // out any other member.
  if (!in["exact"].isBool() || !in["years"].isArray() ||
      !in["cameras"].isArray() || !in["artists"].isArray() || in.size() != 4) {
    return false;
  }
  facets->exact = in["exact"].asBool();
  for (const Json::Value& pair : in["years"]) {
    // The length of the list is tested before the append: the 20th pair is taken and a 21st
    // refuses the facets.
    if (!pair.isArray() || pair.size() != 2 || !pair[0].isInt() ||
        pair[0].asInt() < 1 || pair[0].asInt() > 9999 || !pair[1].isUInt64() ||
        facets->years.size() == kMaxFacetValues) {
      return false;
    }
    facets->years.emplace_back(pair[0].asInt(), pair[1].asUInt64());
  }
  for (const auto& [name, list] :
       {std::make_pair("cameras", &facets->cameras),
        std::make_pair("artists", &facets->artists)}) {
    // Same shape as the years, but the value is a text that must be non-empty, valid UTF-8 and at
    // most kMaxFacetText bytes.
    for (const Json::Value& pair : in[name]) {
      if (!pair.isArray() || pair.size() != 2 || !pair[0].isString() ||
          pair[0].asString().empty() ||
          !ValidText(pair[0].asString(), kMaxFacetText) ||
          !pair[1].isUInt64() || list->size() == kMaxFacetValues) {
        return false;
      }
      list->emplace_back(pair[0].asString(), pair[1].asUInt64());
    }
  }
  return true;
}

// Gives compact JSON, or "" for nothing to say. A value that is too long or breaks ValidMeta is
// dropped whole, since JSON cut short would not parse and the reader would then refuse the entire
// reply; this way the candidate still arrives, only without its properties.
std::string MetaText(const Json::Value& meta) {
  if (meta.isNull()) return "";
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, meta);
  return text.size() <= kMaxMetaBytes && ValidMeta(meta) ? text : "";
}

// Empty text reads as null, matching what MetaText writes for nothing. After false `*meta` may
// hold something that was parsed but not accepted.
bool ReadMetaText(const std::string& text, Json::Value* meta) {
  if (text.empty()) {
    *meta = Json::Value();
    return true;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // By default the later of two equal keys would win silently, and text after the end of the value
  // would be ignored; this setting and the next make both an error.
  builder["rejectDupKeys"] = true;
  builder["failIfExtra"] = true;
  builder["allowSpecialFloats"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), meta, &errors) &&
         ValidMeta(*meta);
}

}  // namespace

// Applied by MetaText before sending and by ReadMetaText after parsing, so both ends hold to one
// rule: at most 32 members, each name 1 to 32 characters long.
bool ValidMeta(const Json::Value& meta) {
  if (!meta.isObject() || meta.size() > 32) return false;
  for (const std::string& name : meta.getMemberNames()) {
    if (name.empty() || name.size() > 32 ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") !=
            std::string::npos) {
      return false;
    }
    const Json::Value& value = meta[name];
    // Whatever is not a string has to fit a signed 64-bit integer, which rules out null, booleans,
    // fractions, arrays and nested objects.
    if (value.isString() ? !ValidText(value.asString(), kMaxMetaBytes)
                         : !value.isInt64()) {
      return false;
    }
  }
  return true;
}

// Returns what AttachBody returns, so false means the message is not ready to send, although
// `meta` has been filled by then.
bool EncodeQueryReply(const QueryReply& reply, Message* message) {
  message->type = Type::kIndexQueryReply;
  message->meta = Json::Value(Json::objectValue);
  message->meta["code"] = reply.code;
  message->meta["complete"] = reply.complete;
  message->meta["live"] = reply.live;
  // The reason is cut to the 32 bytes that the decoder keeps, and is sent only along with `stale`.
  if (reply.stale) {
    message->meta["stale"] = true;
    message->meta["stale_reason"] = reply.stale_reason.substr(0, 32);
  }
  message->meta["exact"] = reply.exact;
  message->meta["total"] = static_cast<Json::UInt64>(reply.total);
  message->meta["bound"] = static_cast<Json::UInt64>(reply.bound);
  Json::Value counts(Json::arrayValue);
  // All kCategories + 1 figures go out, zeros included, since the decoder finds them by position
  // and checks the length.
  for (uint64_t count : reply.counts) {
    counts.append(static_cast<Json::UInt64>(count));
  }
  message->meta["counts"] = counts;
  message->meta["partial"] = reply.partial;
  if (!reply.reason.empty()) message->meta["reason"] = reply.reason;
  if (reply.has_facets) message->meta["facets"] = FacetsJson(reply.facets);
  message->meta["count"] = static_cast<Json::UInt64>(reply.candidates.size());
  // Each: kind, category + 1, size, mtime, the path's length, the path,
  // then 0 for a name match, or 1 for a content match followed by the
  // file's device and inode, the snippet's length, the snippet, the number
  // of marks and each mark's start and end; then the length of what the
  // file said of itself (JSON, 0: nothing) and that text.
  std::string body;
  for (size_t at = 0; at < reply.candidates.size(); ++at) {
    const Candidate& c = reply.candidates[at];
    PutInt(&body, static_cast<uint64_t>(c.kind), 1);
    // Shifted by one so that -1, no category, fits an unsigned byte: -1 travels as 0 and 2 as 3.
    PutInt(&body, static_cast<uint64_t>(c.category + 1), 1);
    // Signed values go as their two's complement bits, so an mtime of -1 is eight FF bytes and
    // comes back as -1 from the cast in the decoder.
    PutInt(&body, static_cast<uint64_t>(c.size), 8);
    PutInt(&body, static_cast<uint64_t>(c.mtime), 8);
    PutInt(&body, c.path.size(), 2);
    body += c.path;
    PutInt(&body, c.content ? 1 : 0, 1);
    if (c.content) {
      PutInt(&body, c.dev, 8);
      PutInt(&body, c.ino, 8);
      PutInt(&body, c.snippet.size(), 2);
      body += c.snippet;
      // Marks beyond kMaxMarks are left out here, because the decoder refuses a reply that carries
      // more. The cap also keeps the number within its single byte.
      size_t marks = std::min<size_t>(c.marks.size(), kMaxMarks);
      PutInt(&body, marks, 1);
      for (size_t i = 0; i < marks; ++i) {
        PutInt(&body, static_cast<uint64_t>(c.marks[i].first), 2);
        PutInt(&body, static_cast<uint64_t>(c.marks[i].second), 2);
      }
    }
    // `meta` may be shorter than `candidates`; a candidate without an entry is sent as having said
    // nothing, with a length of 0.
    const std::string meta =
        at < reply.meta.size() ? MetaText(reply.meta[at]) : std::string();
    PutInt(&body, meta.size(), 2);
    body += meta;
  }
  return quarn_ipc::AttachBody(std::move(body), message);
}

// Takes the body apart record by record and accepts it only if every field is in range and the
// records use it up exactly. One bad record refuses the whole reply.
bool DecodeQueryReply(const Message& message, QueryReply* reply) {
  const Json::Value& meta = message.meta;
  // The message must bring exactly one descriptor when it names `body_fd` and none otherwise.
  if (message.type != Type::kIndexQueryReply ||
      !quarn_ipc::CheckShape(message) ||
      meta["count"].asUInt64() > kMaxCandidatesLimit ||
      meta["counts"].size() != kCategories + 1 ||
      message.fds.size() != (meta.isMember("body_fd") ? 1u : 0u)) {
    return false;
  }
  // Checked one by one here, since asUInt64 further down raises an error on a value such as a
  // string.
  for (const Json::Value& count : meta["counts"]) {
    if (!count.isUInt64()) return false;
  }
  std::string body;
  if (!quarn_ipc::TakeBody(message, kMaxReplyBody, &body)) return false;
  QueryReply parsed;
  parsed.code = meta["code"].asInt();
  parsed.complete = meta["complete"].asBool();
  parsed.live = meta["live"].asBool();
  parsed.stale = meta.isMember("stale") && meta["stale"].asBool();
  if (parsed.stale) {
    parsed.stale_reason = meta["stale_reason"].asString().substr(0, 32);
    // Only lower-case letters and '_' pass: "disk_full" is kept, while "Disk full" refuses the
    // reply.
    for (char c : parsed.stale_reason) {
      if (!(c == '_' || (c >= 'a' && c <= 'z'))) return false;
    }
  }
  parsed.exact = meta["exact"].asBool();
  parsed.total = meta["total"].asUInt64();
  parsed.bound = meta["bound"].asUInt64();
  // Runs up to and including kCategories, whose slot is the count for "other".
  for (int i = 0; i <= kCategories; ++i) {
    parsed.counts[i] = meta["counts"][i].asUInt64();
  }
  parsed.partial = meta["partial"].asBool();
  parsed.reason = meta["reason"].asString();
  if (meta.isMember("facets")) {
    parsed.has_facets = true;
    if (!ReadFacets(meta["facets"], &parsed.facets)) return false;
  }
  size_t at = 0;
  const uint64_t count = meta["count"].asUInt64();
  // `count` was held to kMaxCandidatesLimit above, which bounds this allocation before any record
  // has been read.
  parsed.candidates.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t kind, category, size, mtime, length;
    // The fixed head of a record is 1 + 1 + 8 + 8 + 2 = 20 bytes, and || reads the fields in
    // exactly that order. `kind` and `category` are bounded before the casts below, and the path
    // must be non-empty and lie wholly within the rest of the body.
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
    if (!BeneathRoot(c.path, false)) return false;
    uint64_t content;
    if (!GetInt(body, &at, 1, &content) || content > 1) return false;
    if (content == 1) {
      uint64_t dev, ino, snippet_length, marks;
      // The length is checked against both the limit and the bytes left before substr, which would
      // otherwise quietly return a shorter text.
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
      // Marks are counted in UTF-16 units, not bytes, and each must be non-empty and end within
      // the snippet: with 10 units, 8 to 10 passes and 8 to 11 does not.
      for (uint64_t m = 0; m < marks; ++m) {
        uint64_t start, end;
        if (!GetInt(body, &at, 2, &start) || !GetInt(body, &at, 2, &end) ||
            start >= end || end > static_cast<uint64_t>(units)) {
          return false;
        }
        c.marks.emplace_back(static_cast<int>(start), static_cast<int>(end));
      }
    }
    uint64_t meta_length;
    Json::Value said;
    if (!GetInt(body, &at, 2, &meta_length) || meta_length > kMaxMetaBytes ||
        body.size() - at < meta_length ||
        !ReadMetaText(body.substr(at, meta_length), &said)) {
      return false;
    }
    at += meta_length;
    // Pushed even when null, so that meta[i] goes on belonging to candidates[i].
    parsed.meta.push_back(std::move(said));
    parsed.candidates.push_back(std::move(c));
  }
  // Bytes left over mean that `count` and the body disagree.
  if (at != body.size()) return false;
  *reply = std::move(parsed);
  return true;
}

// A folder "a" takes 1 + 2 + 1 = 4 bytes, a file "a/b" 1 + 2 + 3 + 16 = 22. The order matters, as
// the verdicts come back by position.
bool EncodeChecks(const std::vector<Check>& checks, Message* message) {
  message->type = Type::kIndexCheck;
  message->meta = Json::Value(Json::objectValue);
  message->meta["count"] = static_cast<Json::UInt64>(checks.size());
  // Each: 0 for a folder or 1 for a file, the path's length and the path,
  // and for a file its device and inode.
  std::string body;
  for (const Check& check : checks) {
    PutInt(&body, check.file ? 1 : 0, 1);
    PutInt(&body, check.path.size(), 2);
    body += check.path;
    if (!check.file) continue;
    PutInt(&body, check.dev, 8);
    PutInt(&body, check.ino, 8);
  }
  return quarn_ipc::AttachBody(std::move(body), message);
}

bool DecodeChecks(const Message& message, std::vector<Check>* checks) {
  const Json::Value& meta = message.meta;
  if (message.type != Type::kIndexCheck || !quarn_ipc::CheckShape(message) ||
      meta["count"].asUInt64() > kMaxChecks ||
      message.fds.size() != (meta.isMember("body_fd") ? 1u : 0u)) {
    return false;
  }
  std::string body;
  // Room for kMaxChecks records with paths of 4096 bytes; the 19 bytes besides are the flag (1),
  // the length (2), the device (8) and the inode (8).
  if (!quarn_ipc::TakeBody(message, kMaxChecks * (4096 + 19), &body)) {
    return false;
  }
  std::vector<Check> parsed;
  size_t at = 0;
  for (uint64_t i = 0; i < meta["count"].asUInt64(); ++i) {
    uint64_t file, length;
    if (!GetInt(body, &at, 1, &file) || file > 1 ||
        !GetInt(body, &at, 2, &length) || body.size() - at < length) {
      return false;
    }
    Check check;
    check.file = file == 1;
    check.path = body.substr(at, length);
    at += length;
    // Only a folder may have the empty path, which stands for the root; a file must have a name.
    if (!BeneathRoot(check.path, !check.file)) return false;
    if (check.file && (!GetInt(body, &at, 8, &check.dev) ||
                       !GetInt(body, &at, 8, &check.ino))) {
      return false;
    }
    parsed.push_back(std::move(check));
  }
  if (at != body.size()) return false;
  *checks = std::move(parsed);
  return true;
}

// One byte a verdict, in the order of the checks, with no count: the side that asked knows how
// many it sent.
void EncodeVerdicts(const std::vector<bool>& verdicts, Message* message) {
  message->type = Type::kIndexVerdicts;
  message->meta = Json::Value(Json::objectValue);
  message->body.clear();
  for (bool verdict : verdicts) message->body += verdict ? '\1' : '\0';
}

// `expected` is the number of checks sent. A verdict is tied to its check by position alone, so a
// reply of any other length is refused.
bool DecodeVerdicts(const Message& message, size_t expected,
                    std::vector<bool>* verdicts) {
  if (message.type != Type::kIndexVerdicts || !quarn_ipc::CheckShape(message) ||
      message.body.size() != expected) {
    return false;
  }
  // Filled in place, so after false it may hold the verdicts before the bad byte and must not be
  // used.
  verdicts->clear();
  for (char c : message.body) {
    if (c != '\0' && c != '\1') return false;
    verdicts->push_back(c == '\1');
  }
  return true;
}

void EncodeRescan(bool full, Message* message, uint64_t root_dev,
                  uint64_t root_ino) {
  message->type = Type::kIndexRescan;
  message->meta = Json::Value(Json::objectValue);
  message->meta["full"] = full;
  // Both members are sent if either is non-zero, as the decoder refuses one without the other.
  if (root_dev != 0 || root_ino != 0) {
    message->meta["root_dev"] = static_cast<Json::UInt64>(root_dev);
    message->meta["root_ino"] = static_cast<Json::UInt64>(root_ino);
  }
}

// The outputs are written only after the checks have passed. Either root pointer may be null, and
// a root that was not sent reads as 0, 0.
bool DecodeRescan(const Message& message, bool* full, uint64_t* root_dev,
                  uint64_t* root_ino) {
  if (message.type != Type::kIndexRescan || !quarn_ipc::CheckShape(message) ||
      message.meta.isMember("root_dev") != message.meta.isMember("root_ino")) {
    return false;
  }
  *full = message.meta["full"].asBool();
  if (root_dev != nullptr) *root_dev = message.meta["root_dev"].asUInt64();
  if (root_ino != nullptr) *root_ino = message.meta["root_ino"].asUInt64();
  return true;
}

void EncodeRescanReply(const RescanReply& reply, Message* message) {
  message->type = Type::kIndexRescanReply;
  message->meta = Json::Value(Json::objectValue);
  message->meta["folders"] = static_cast<Json::UInt64>(reply.folders);
  message->meta["files"] = static_cast<Json::UInt64>(reply.files);
  message->meta["unreadable"] = static_cast<Json::UInt64>(reply.unreadable);
  message->meta["done"] = reply.done;
  if (!reply.root.empty()) message->meta["root"] = reply.root;
  if (reply.other_root) message->meta["other_root"] = true;
}

// Members the encoder leaves out come back as their defaults: a missing `root` as "" and a missing
// `other_root` as false.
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
  reply->root = meta["root"].asString();
  reply->other_root = meta["other_root"].asBool();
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
    // Shares the return below with any value outside the enum.
    case Kind::kOther:
      break;
  }
  return "other";
}

// `kOtherFiles` gathers entries without a category, but only plain files and those of kind kOther,
// so an uncategorised folder or link is not counted there. Any other category is a plain
// comparison.
bool InCategory(Kind kind, int entry_category, int category) {
  if (category == kOtherFiles) {
    return entry_category < 0 && (kind == Kind::kFile || kind == Kind::kOther);
  }
  return entry_category == category;
}

}  // namespace quarn_index
