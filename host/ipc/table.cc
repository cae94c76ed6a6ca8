/*
 * Holds the fixed list of records the processes may exchange and checks a received record against
 * it. MakeTable builds the rows, MessageTable keeps one copy of them, and ShapeOf finds the row
 * for a type. CheckShape then compares the record with that row in a fixed order: type, receiver,
 * members, descriptors, body. The first mismatch ends the check with a sentence for the caller.
 * The one piece of changeable state is this process's own party; until SetOwnParty is called, the
 * receiver test is skipped.
 */
#include "host/ipc/table.h"

namespace quarn_ipc {
namespace {

// Names for Member's bare bool, so that a row reads without looking up the struct. Optional only
// lets a member be absent; when present it must still be of its kind.
constexpr bool kRequired = true;
constexpr bool kOptional = false;

// The body's descriptor, for rows whose body may be too large to go inline.
constexpr Member kBodyFd = {"body_fd", Kind::kUInt, kOptional};

// Fields go by position, in Shape's order: type, name, senders, receivers, members, least and most
// descriptors, inline body, answer. Swapping neighbours of the same type, such as senders with
// receivers or the two counts, still compiles but changes which records pass. The name is put into
// CheckShape's refusals after the article "a".
std::vector<Shape> MakeTable() {
  // The first two rows show a pair: a decode request brings exactly 1 descriptor and no inline
  // bytes, and names kDecodeReply as its answer; that reply brings 0 or 1 descriptors. Each row
  // listing kBodyFd has a minimum of 0, a maximum of 1 and inline bytes allowed, so a sender can
  // choose either form for each record. Raising the minimum there would refuse the inline form.
  return {
      {Type::kDecodeRequest,
       "decode request",
       Party::kWorker | Party::kCommand,
       Party::kDecoder,
       {{"edge", Kind::kInt, kRequired},
        {"animate", Kind::kBool, kRequired},
        {"max_bytes", Kind::kInt64, kRequired},
        {"max_ms", Kind::kInt64, kRequired}},
       1,  // the picture
       1,
       false,
       Type::kDecodeReply},
      {Type::kDecodeReply,
       "decode reply",
       Party::kDecoder,
       Party::kWorker | Party::kCommand,
       {{"code", Kind::kInt, kRequired},
        {"content_type", Kind::kString, kOptional},
        {"suffix", Kind::kString, kOptional},
        {"unprepared", Kind::kBool, kOptional},
        kBodyFd},
       0,
       1,
       true,
       Type::kInvalid},
      {Type::kExtractRequest,
       "extract request",
       Party::kIndexer | Party::kCommand,
       Party::kDecoder,
       {{"max_text_bytes", Kind::kInt64, kRequired},
        {"max_read_bytes", Kind::kInt64, kRequired},
        {"max_ms", Kind::kInt64, kRequired}},
       1,  // the document
       1,
       false,
       Type::kExtractReply},
      {Type::kExtractReply,
       "extract reply",
       Party::kDecoder,
       Party::kIndexer | Party::kCommand,
       {{"outcome", Kind::kString, kRequired},
        {"format", Kind::kString, kOptional},
        {"truncated", Kind::kBool, kOptional},
        kBodyFd,
        // What the file said of itself (a sound, a video, a picture with
        // not_document; a document with text or time).
        {"properties", Kind::kBool, kOptional},
        {"title", Kind::kString, kOptional},
        {"artist", Kind::kString, kOptional},
        {"album", Kind::kString, kOptional},
        {"genre", Kind::kString, kOptional},
        {"codec", Kind::kString, kOptional},
        {"duration", Kind::kInt64, kOptional},
        {"width", Kind::kInt, kOptional},
        {"height", Kind::kInt, kOptional},
        {"year", Kind::kInt, kOptional},
        {"track", Kind::kInt, kOptional},
        {"camera", Kind::kString, kOptional},
        {"lens", Kind::kString, kOptional},
        {"author", Kind::kString, kOptional},
        {"taken", Kind::kString, kOptional},
        {"orientation", Kind::kInt, kOptional},
        {"pages", Kind::kInt, kOptional}},
       0,
       1,
       true,  // the text
       Type::kInvalid},
      {Type::kHttpRequest,
       "HTTP request",
       Party::kFront,
       Party::kWorker | Party::kLogin,
       {{"route", Kind::kString, kRequired},
        // A HEAD: no stream is started for its answer.
        {"head", Kind::kBool, kOptional},
        {"if_none_match", Kind::kString, kOptional},
        {"if_modified_since", Kind::kString, kOptional},
        // A signed-in session's credential and its slot in the table.
        {"credential", Kind::kString, kOptional},
        {"slot", Kind::kInt64, kOptional},
        {"address", Kind::kString, kOptional}},  // the client's
       0,
       0,
       true,  // the parameters
       Type::kHttpReply},
      {Type::kHttpReply,
       "HTTP reply",
       Party::kWorker | Party::kLogin,
       Party::kFront,
       {{"status", Kind::kInt, kRequired},
        {"code", Kind::kInt, kOptional},  // the error's, for the access log
        {"kind", Kind::kString, kRequired},
        {"headers", Kind::kArray, kRequired},
        {"size", Kind::kInt64, kOptional},
        kBodyFd},
       0,  // bytes inline
       1,  // a body memfd, the open file or the stream's pipe
       true,
       Type::kInvalid},
      {Type::kHttpStreamEnd,
       "HTTP stream end",
       Party::kZipWriter | Party::kWorker,
       Party::kFront,
       {{"complete", Kind::kBool, kRequired}},
       0,
       0,
       false,
       Type::kInvalid},
      {Type::kCacheLookup,
       "cache lookup",
       Party::kWorker | Party::kCommand | Party::kSupervisor,
       Party::kKeeper,
       {{"key", Kind::kString, kRequired}, {"wait_ms", Kind::kUInt, kRequired}},
       0,
       0,
       false,
       Type::kCacheLookupReply},
      {Type::kCacheLookupReply,
       "cache lookup reply",
       Party::kKeeper,
       Party::kWorker | Party::kCommand | Party::kSupervisor,
       {{"result", Kind::kString, kRequired},
        {"code", Kind::kInt, kOptional},
        {"content_type", Kind::kString, kOptional},
        kBodyFd},
       0,
       1,
       true,
       Type::kInvalid},
      {Type::kCacheStore,
       "cache store",
       Party::kWorker | Party::kCommand,
       Party::kKeeper,
       {{"key", Kind::kString, kRequired},
        {"outcome", Kind::kString, kRequired},
        {"code", Kind::kInt, kOptional},
        {"content_type", Kind::kString, kOptional},
        kBodyFd},
       0,
       1,
       true,
       Type::kCacheStoreReply},
      {Type::kCacheStoreReply,
       "cache store reply",
       Party::kKeeper,
       Party::kWorker | Party::kCommand,
       {{"stored", Kind::kBool, kRequired}},
       0,
       0,
       false,
       Type::kInvalid},
      {Type::kFrontReload,
       "front reload",
       Party::kSupervisor,
       Party::kFront,
       {{"token", Kind::kString, kRequired},
        {"cert_size", Kind::kUInt64, kRequired}},
       0,
       0,
       true,  // the certificate chain and key
       Type::kInvalid},
      {Type::kLogFile,
       "access log file",
       Party::kSupervisor,
       Party::kLogWriter,
       {},
       1,  // the log file, newly opened
       1,
       false,
       Type::kInvalid},
      {Type::kIndexQuery,
       "index query",
       Party::kWorker | Party::kCommand,
       Party::kIndexer,
       {{"q", Kind::kString, kRequired},
        {"category", Kind::kString, kRequired},
        {"sort", Kind::kString, kRequired},
        {"descending", Kind::kBool, kRequired},
        {"max", Kind::kUInt64, kRequired},
        {"in_dev", Kind::kUInt64, kOptional},
        {"in_ino", Kind::kUInt64, kOptional},
        {"offset", Kind::kUInt64, kRequired},
        {"limit", Kind::kUInt64, kRequired},
        {"facets", Kind::kBool, kOptional}},
       0,
       0,
       false,
       Type::kIndexQueryReply},
      {Type::kIndexQueryReply,
       "index query reply",
       Party::kIndexer,
       Party::kWorker | Party::kCommand,
       {{"code", Kind::kInt, kRequired},
        {"complete", Kind::kBool, kRequired},
        {"live", Kind::kBool, kRequired},
        {"stale", Kind::kBool, kOptional},
        {"stale_reason", Kind::kString, kOptional},
        {"exact", Kind::kBool, kRequired},
        {"total", Kind::kUInt64, kRequired},
        {"bound", Kind::kUInt64, kRequired},
        {"counts", Kind::kArray, kRequired},
        {"partial", Kind::kBool, kRequired},
        {"reason", Kind::kString, kOptional},
        {"facets", Kind::kObject, kOptional},
        {"count", Kind::kUInt64, kRequired},
        kBodyFd},
       0,
       1,
       true,  // the page's candidates
       Type::kInvalid},
      // Through the index folder's socket, a connection of its own.
      {Type::kIndexRescan,
       "index rescan",
       Party::kCommand,
       Party::kIndexer,
       {{"full", Kind::kBool, kRequired},
        {"root_dev", Kind::kUInt64, kOptional},
        {"root_ino", Kind::kUInt64, kOptional}},
       0,
       0,
       false,
       Type::kInvalid},
      {Type::kIndexRescanReply,
       "index rescan reply",
       Party::kIndexer,
       Party::kCommand,
       {{"folders", Kind::kUInt64, kRequired},
        {"files", Kind::kUInt64, kRequired},
        {"unreadable", Kind::kUInt64, kRequired},
        {"done", Kind::kBool, kRequired},
        {"root", Kind::kString, kOptional},
        {"other_root", Kind::kBool, kOptional}},
       0,
       0,
       false,
       Type::kInvalid},
      // On a query's reply socket, while it is answered.
      {Type::kIndexCheck,
       "index check",
       Party::kIndexer,
       Party::kWorker | Party::kCommand,
       {{"count", Kind::kUInt64, kRequired}, kBodyFd},
       0,
       1,
       true,  // the checks
       Type::kInvalid},
      {Type::kIndexVerdicts,
       "index verdicts",
       Party::kWorker | Party::kCommand,
       Party::kIndexer,
       {},
       0,
       0,
       true,  // a byte a check
       Type::kInvalid},
      {Type::kWorkerSettings,
       "worker settings",
       Party::kSupervisor,
       Party::kWorker,
       {{"supervisor", Kind::kInt, kRequired},
        {"user", Kind::kString, kRequired},
        {"uid", Kind::kUInt, kRequired},
        {"gid", Kind::kUInt, kRequired},
        {"list_as_user", Kind::kBool, kRequired},
        {"session_idle_ms", Kind::kInt64, kRequired},
        {"search_max_candidates", Kind::kUInt64, kRequired},
        {"stall_timeout_ms", Kind::kInt, kRequired},
        {"max_zips", Kind::kUInt64, kRequired},
        {"max_zips_per_client", Kind::kUInt64, kRequired},
        {"zip_program", Kind::kString, kRequired},
        {"module_path", Kind::kString, kRequired},
        {"root", Kind::kString, kRequired},
        {"record_only", Kind::kBool, kRequired},
        {"decode_max_bytes", Kind::kInt64, kRequired},
        {"decode_max_ms", Kind::kInt64, kRequired},
        {"decode_max_text_bytes", Kind::kInt64, kRequired},
        {"metrics_slot", Kind::kInt, kRequired},
        {"busy_slot", Kind::kInt, kRequired}},
       0,
       0,
       false,
       Type::kInvalid},
      {Type::kWorkerFds,
       "worker descriptors",
       Party::kSupervisor,
       Party::kWorker,
       {{"names", Kind::kArray, kRequired}},
       1,
       kMaxFds,
       false,
       Type::kInvalid},
  };
}

// Numbers are judged by value and range. JsonCpp's integer tests also accept a real number without
// a fraction, so 2.0 passes as kInt and 2.5 does not; 3000000000 is too large for kInt but passes
// as kUInt, kInt64 and kUInt64. A JSON null is not a bool, number or string here, so an optional
// member of those kinds is left out when it has no value.
bool OfKind(const Json::Value& value, Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return value.isBool();
    case Kind::kInt:
      return value.isInt();
    case Kind::kInt64:
      return value.isInt64();
    // A negative number fails here, which is what lets CheckShape call asUInt on body_fd without
    // testing it again.
    case Kind::kUInt:
      return value.isUInt();
    case Kind::kUInt64:
      return value.isUInt64();
    case Kind::kString:
      return value.isString();
    case Kind::kArray:
      return value.isArray();
    case Kind::kObject:
      return value.isObject();
  }
  // Reached only for a number outside the enumerators, which then matches no value, so the record
  // is refused.
  return false;
}

// Returns false in every case, so that a check can report and leave in one statement. With a null
// `why` the text is dropped.
bool Refuse(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return false;
}

}  // namespace

// There is no default case, so a compiler that warns of unhandled enumerators points here when a
// party is added.
const char* PartyName(Party party) {
  switch (party) {
    case Party::kFront:
      return "front";
    case Party::kWorker:
      return "worker";
    case Party::kDecoder:
      return "decoder";
    case Party::kKeeper:
      return "keeper";
    case Party::kSupervisor:
      return "supervisor";
    case Party::kIndexer:
      return "indexer";
    case Party::kCommand:
      return "command";
    case Party::kLogWriter:
      return "access log writer";
    case Party::kLogin:
      return "login process";
    case Party::kZipWriter:
      return "zip writer";
  }
  // For a number that is no party: empty rather than null, because callers append the result to a
  // std::string.
  return "";
}

// Bit i stands for the party numbered i, as PartySet's constructor shifts it. Worker (1) and
// command (6) make 2 + 64 = 66, which reads "worker or command". The order is the enum's, not that
// of the row: kZipWriter | kWorker reads "worker or zip writer".
std::string PartySet::Names() const {
  std::string names;
  // 32 is the width of `bits_` on the usual platforms; a party numbered 32 or higher would not fit
  // the set.
  for (unsigned i = 0; i < 32; ++i) {
    if ((bits_ & (1u << i)) == 0) continue;
    if (!names.empty()) names += " or ";
    names += PartyName(static_cast<Party>(i));
  }
  return names;
}

namespace {

// This process's party, when it said it; -1 until then.
int g_own_party = -1;

}  // namespace

// A plain int without a lock, so it is to be set before other threads check records. A forked
// child starts with a copy of its parent's value and would be held to the parent's rows until it
// calls this itself.
void SetOwnParty(Party party) { g_own_party = static_cast<int>(party); }

// Built on the first call, once even if several threads arrive together, and not changed
// afterwards. Pointers to its rows, as ShapeOf hands out, therefore stay valid while the program
// runs.
const std::vector<Shape>& MessageTable() {
  static const std::vector<Shape> table = MakeTable();
  return table;
}

// A plain scan in which the first match wins, so a second row for the same type would have no
// effect. No row has the type kInvalid, so a record of that type is refused as unknown.
const Shape* ShapeOf(Type type) {
  for (const Shape& shape : MessageTable()) {
    if (shape.type == type) return &shape;
  }
  return nullptr;
}

// Reads the message without changing it and closes none of its descriptors, so after a refusal
// they are still the caller's to deal with. Passing covers the shape alone: a string member may
// hold any text and a number any value of its kind, which is left to the reader of that type.
bool CheckShape(const Message& message, std::string* why) {
  const Shape* shape = ShapeOf(message.type);
  if (shape == nullptr) {
    // Without a row there is no name to give, so the type's number goes into the text.
    return Refuse(why, "a record of unknown type " +
                           std::to_string(static_cast<unsigned>(message.type)));
  }
  // Copied into a std::string so that the concatenations below work; two C strings cannot be
  // joined with +.
  const std::string name = shape->name;
  // Tested before the members, so a record that went to the wrong process is reported as that and
  // not as some odd member. A decode reply reaching the decoder gives "a decode reply for the
  // worker or command, not the decoder".
  if (g_own_party >= 0 &&
      !shape->receivers.Has(static_cast<Party>(g_own_party))) {
    return Refuse(why, "a " + name + " for the " + shape->receivers.Names() +
                           ", not the " +
                           PartyName(static_cast<Party>(g_own_party)));
  }
  const Json::Value& meta = message.meta;
  // Needed even for rows without members, such as the access log file: their meta must be an empty
  // object. It also has to come before getMemberNames, which JsonCpp allows only on an object or
  // null.
  if (!meta.isObject()) return Refuse(why, "a " + name + " without meta");
  // Goes through what the record carries, so that extra members are caught; the loop over the row
  // further down catches absent ones. Both are needed. A sender's new member must be in the row
  // first, or receivers refuse the whole record.
  for (const std::string& member : meta.getMemberNames()) {
    const Member* known = nullptr;
    for (const Member& m : shape->members) {
      if (member == m.name) known = &m;
    }
    if (known == nullptr) {
      return Refuse(why, "a " + name + " with the unknown member " + member);
    }
    // The later use of body_fd as a number relies on this having passed.
    if (!OfKind(meta[member], known->kind)) {
      return Refuse(why,
                    "a " + name + " whose " + member + " is of the wrong kind");
    }
  }
  // Presence is enough here, since the kind of each member present was tested above.
  for (const Member& m : shape->members) {
    if (m.required && !meta.isMember(m.name)) {
      return Refuse(why, "a " + name + " without " + m.name);
    }
  }
  // The reply socket must be off the list by now. If it were still there, a decode request would
  // count 2 descriptors against a maximum of 1 and be refused.
  const size_t fds = message.fds.size();
  if (fds < shape->min_fds || fds > shape->max_fds) {
    return Refuse(
        why, "a " + name + " with " + std::to_string(fds) + " descriptors");
  }
  // Only an unexpected body is refused. A row that allows inline bytes does not demand them, so an
  // empty body passes for every row.
  if (!message.body.empty() && !shape->body) {
    return Refuse(why, "a " + name + " with a body");
  }
  // body_fd is an index into the record's descriptors. With 1 descriptor only 0 passes; with none
  // even 0 is refused, since 0 >= 0. Inline bytes beside it are refused as well, so a reader never
  // has two bodies to choose from.
  if (meta.isMember("body_fd") &&
      (meta["body_fd"].asUInt() >= fds || !message.body.empty())) {
    return Refuse(why, "a " + name + " whose body_fd names no descriptor");
  }
  return true;
}

}  // namespace quarn_ipc
