/*
 * Carries an HTTP request to the process that answers it, and the answer back. One route table
 * ties paths, methods, wire names and answerers together, and both the request writer and reader
 * use it. Parameters travel in the body, the remaining fields in the meta. An answer is bytes, a
 * file or a stream; the last two hand over a descriptor, and a separate message says whether a
 * stream ended complete. Both sides must name the same Answerer, because the allowed headers
 * depend on it.
 */
#include "host/ipc/handoff.h"

#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/ipc/table.h"

namespace quarn_ipc {
namespace {

// Parameters go as the body, each as two little-endian 32-bit lengths and
// the bytes: values may hold any byte (a posted file), which JSON text
// would not carry unchanged.
void PutLength(size_t length, std::string* out) {
  // Lowest byte first: length 300, which is 0x12c, becomes 2c 01 00 00.
  for (int i = 0; i < 4; ++i) {
    out->push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  }
}

bool GetLength(const std::string& in, size_t* at, size_t* length) {
  // `*at` must not be past the end, or the unsigned subtraction would wrap and let the read run
  // outside the string. The loop in DecodeHttpRequest keeps to that.
  if (in.size() - *at < 4) return false;
  *length = 0;
  for (int i = 0; i < 4; ++i) {
    *length |= static_cast<size_t>(static_cast<unsigned char>(in[*at + i]))
               << (8 * i);
  }
  *at += 4;
  return true;
}

// Refusing control characters keeps CR and LF out, so a header value can't end its line and start
// another header. Tab is allowed, and so are bytes from 0x80 up.
bool SafeValue(const std::string& value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A validator worth handing on: entity tags and dates are printable ASCII,
// and one that is not can match none of ours, so it counts as absent. (The
// record's meta is UTF-8 text, which other bytes would break.)
bool AsciiValidator(const std::string& value) {
  for (unsigned char c : value) {
    if (c >= 0x80) return false;
  }
  return SafeValue(value);
}

// Printable ASCII: secrets and addresses, which travel in the meta text.
bool Printable(const std::string& value) {
  // Exactly 256 bytes still pass, and so does an empty string; a space does not. Callers that need
  // a value must test for empty themselves.
  if (value.size() > 256) return false;
  for (unsigned char c : value) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// A route without a row gives "", which matches no name in the table, so DecodeHttpRequest refuses
// it.
const char* RouteName(HandedRequest::Route route) {
  const RouteRow* row = RowOfRoute(route);
  return row != nullptr ? row->name : "";
}

const char* KindName(Answer::Kind kind) {
  switch (kind) {
    case Answer::Kind::kBytes:
      return "bytes";
    case Answer::Kind::kFile:
      return "file";
    case Answer::Kind::kStream:
      return "stream";
  }
  return "";
}

}  // namespace

const std::vector<RouteRow>& HandedRoutes() {
  using R = HandedRequest::Route;
  using H = RouteHandlers;
  // Built once and never changed, so the row pointers returned by the lookups below stay valid.
  // The login rows have no handler, so check for null before calling one. Methods must be
  // separated by exactly a comma and a space, as RouteTakes searches for them that way.
  static const std::vector<RouteRow> routes = {
      {R::kWebApi, "/webapi", "GET, HEAD, POST", Answerer::kWorker, "webapi",
       &H::WebApi},
      {R::kList, "/list", "GET, HEAD", Answerer::kWorker, "list", &H::List},
      {R::kView, "/view", "GET, HEAD", Answerer::kWorker, "view", &H::View},
      {R::kSearch, "/search", "GET, HEAD", Answerer::kWorker, "search",
       &H::Search},
      {R::kHealth, "/healthz", "GET, HEAD", Answerer::kWorker, "health",
       &H::Health},
      {R::kSignIn, "/login", "POST", Answerer::kLogin, "login", nullptr},
      {R::kSignOut, "/logout", "POST", Answerer::kLogin, "logout", nullptr},
  };
  return routes;
}

// The match is exact: "/list" finds its row, "/list/" gives nullptr.
const RouteRow* RouteOfPath(const std::string& path) {
  for (const RouteRow& row : HandedRoutes()) {
    if (path == row.path) return &row;
  }
  return nullptr;
}

const RouteRow* RowOfRoute(HandedRequest::Route route) {
  for (const RouteRow& row : HandedRoutes()) {
    if (row.route == route) return &row;
  }
  return nullptr;
}

bool RouteTakes(const RouteRow& row, const std::string& method) {
  // HEAD is accepted wherever GET is. The commas around both strings make only whole names match:
  // "GET, HEAD" becomes ", GET, HEAD,", where ", GET," is found but ", HE," is not.
  const std::string taken = method == "HEAD" ? "GET" : method;
  const std::string methods = std::string(", ") + row.methods + ",";
  return methods.find(", " + taken + ",") != std::string::npos;
}

bool EncodeHttpRequest(const HandedRequest& request, uint64_t id,
                       Message* message) {
  // A parameter "q" with value "abc" takes 12 bytes: two lengths of 4, then 1 and 3. The size is
  // tested before the message is touched.
  std::string body;
  for (const auto& param : request.params) {
    PutLength(param.first.size(), &body);
    PutLength(param.second.size(), &body);
    body += param.first;
    body += param.second;
  }
  if (body.size() > kMaxHandedParams) return false;
  message->type = Type::kHttpRequest;
  message->id = id;
  message->meta = Json::Value(Json::objectValue);
  message->meta["route"] = RouteName(request.route);
  if (request.head) message->meta["head"] = true;
  if (!request.credential.empty()) {
    // An unprintable credential or address fails the request, while an unusable validator further
    // down is just left out, which costs no more than a full answer.
    if (!Printable(request.credential)) return false;
    message->meta["credential"] = request.credential;
    message->meta["slot"] = static_cast<Json::Int64>(request.slot);
  }
  if (!request.address.empty()) {
    if (!Printable(request.address)) return false;
    message->meta["address"] = request.address;
  }
  if (!request.if_none_match.empty() && AsciiValidator(request.if_none_match)) {
    message->meta["if_none_match"] = request.if_none_match;
  }
  if (!request.if_modified_since.empty() &&
      AsciiValidator(request.if_modified_since)) {
    message->meta["if_modified_since"] = request.if_modified_since;
  }
  message->body = std::move(body);
  return message->body.size() <= kMaxInlineBody;
}

bool DecodeHttpRequest(const Message& message, HandedRequest* request) {
  *request = HandedRequest();
  if (message.type != Type::kHttpRequest || !CheckShape(message) ||
      message.body.size() > kMaxHandedParams) {
    return false;
  }
  const Json::Value& meta = message.meta;
  const Json::Value& route = meta["route"];
  bool known = false;
  for (const RouteRow& row : HandedRoutes()) {
    if (route.asString() == row.name) {
      request->route = row.route;
      known = true;
    }
  }
  if (!known) return false;
  const Json::Value& head = meta["head"];
  if (!head.isNull()) {
    if (!head.isBool()) return false;
    request->head = head.asBool();
  }
  const Json::Value& credential = meta["credential"];
  const Json::Value& slot = meta["slot"];
  // Credential and slot come together or not at all. The credential must not be empty; slot 0 is
  // valid.
  if (!credential.isNull() || !slot.isNull()) {
    if (credential.isNull() || !Printable(credential.asString()) ||
        credential.asString().empty() || slot.isNull() || slot.asInt64() < 0) {
      return false;
    }
    request->credential = credential.asString();
    request->slot = slot.asInt64();
  }
  const Json::Value& address = meta["address"];
  if (!address.isNull()) {
    if (!Printable(address.asString())) return false;
    request->address = address.asString();
  }
  const std::pair<const char*, std::string*> validators[] = {
      {"if_none_match", &request->if_none_match},
      {"if_modified_since", &request->if_modified_since},
  };
  // The sender leaves out validators that fail this test, so one arriving here breaks the format
  // and is refused.
  for (const auto& validator : validators) {
    const Json::Value& value = meta[validator.first];
    if (value.isNull()) continue;
    if (!AsciiValidator(value.asString())) return false;
    *validator.second = value.asString();
  }
  const std::string& body = message.body;
  size_t at = 0;
  // Name size is tested first, so the subtraction in the value test can't wrap. With 10 bytes
  // left, a name of 4 and a value of 7 fail, since 7 > 6. Each round consumes at least the 8
  // length bytes, so the loop ends even on empty pairs. Repeated names are kept in order.
  while (at < body.size()) {
    size_t name_size, value_size;
    if (!GetLength(body, &at, &name_size) ||
        !GetLength(body, &at, &value_size) || name_size > body.size() - at ||
        value_size > body.size() - at - name_size) {
      return false;
    }
    request->params.emplace_back(body.substr(at, name_size),
                                 body.substr(at + name_size, value_size));
    at += name_size + value_size;
  }
  return true;
}

std::string Answer::Header(const char* name) const {
  // The first match wins, whatever its case. A missing header and an empty one both give "".
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name) == 0) return header.second;
  }
  return "";
}

bool AnswerHeaderAllowed(const std::string& name, Answerer answerer) {
  static const char* const kAllowed[] = {
      "Content-Type",     "Content-Disposition",
      "Cache-Control",    "ETag",
      "Last-Modified",    "X-Content-Type-Options",
      "WWW-Authenticate", "Content-Security-Policy",
  };
  // A sign-in's cookie and where it leads, or how long to wait.
  static const char* const kLoginAllowed[] = {"Set-Cookie", "Location",
                                              "Retry-After"};
  // This comparison is case-sensitive, unlike Answer::Header: "ETag" is allowed and "etag" is not.
  for (const char* allowed : kAllowed) {
    if (name == allowed) return true;
  }
  if (answerer == Answerer::kLogin) {
    for (const char* allowed : kLoginAllowed) {
      if (name == allowed) return true;
    }
  }
  return false;
}

bool EncodeAnswer(Answer answer, uint64_t id, Message* message,
                  Answerer answerer) {
  message->type = Type::kHttpReply;
  message->id = id;
  message->meta = Json::Value(Json::objectValue);
  message->meta["status"] = answer.status;
  if (answer.code != 0) message->meta["code"] = answer.code;
  message->meta["kind"] = KindName(answer.kind);
  Json::Value& headers = message->meta["headers"] =
      Json::Value(Json::arrayValue);
  for (const auto& header : answer.headers) {
    // One refused header fails the whole answer instead of being dropped.
    if (!AnswerHeaderAllowed(header.first, answerer) ||
        !SafeValue(header.second)) {
      return false;
    }
    Json::Value pair(Json::arrayValue);
    pair.append(header.first);
    pair.append(header.second);
    headers.append(pair);
  }
  message->fds.clear();
  message->body.clear();
  switch (answer.kind) {
    case Answer::Kind::kBytes:
      return answer.body.size() <= kMaxAnswerBody &&
             AttachBody(std::move(answer.body), message);
    case Answer::Kind::kFile:
      message->meta["size"] = static_cast<Json::Int64>(answer.size);
      // A file needs a descriptor just as a stream does; its size is the only addition.
      [[fallthrough]];
    case Answer::Kind::kStream:
      if (!answer.fd.valid()) return false;
      message->fds.push_back(std::move(answer.fd));
      return true;
  }
  return false;
}

// The message is not const because a file's or stream's descriptor is moved out of it.
bool DecodeAnswer(Message* message, Answer* answer, Answerer answerer) {
  *answer = Answer();
  if (message->type != Type::kHttpReply || !CheckShape(*message)) {
    return false;
  }
  const Json::Value& meta = message->meta;
  const Json::Value& status = meta["status"];
  const Json::Value& kind = meta["kind"];
  const Json::Value& headers = meta["headers"];
  // Interim 1xx statuses are refused along with anything above 599.
  if (status.asInt() < 200 || status.asInt() > 599) return false;
  // A size only for a file, a body descriptor only for bytes.
  if (meta.isMember("size") != (kind.asString() == "file") ||
      (meta.isMember("body_fd") && kind.asString() != "bytes")) {
    return false;
  }
  answer->status = status.asInt();
  answer->code = meta["code"].asInt();  // 0 when absent
  for (const Json::Value& pair : headers) {
    if (!pair.isArray() || pair.size() != 2 || !pair[0].isString() ||
        !pair[1].isString() ||
        !AnswerHeaderAllowed(pair[0].asString(), answerer) ||
        !SafeValue(pair[1].asString())) {
      return false;
    }
    answer->headers.emplace_back(pair[0].asString(), pair[1].asString());
  }
  const std::string kind_name = kind.asString();
  struct stat st;
  if (kind_name == "bytes") {
    answer->kind = Answer::Kind::kBytes;
    if (!TakeBody(*message, kMaxAnswerBody, &answer->body)) {
      return false;
    }
    // A body descriptor was read whole; no other may come along.
    return message->fds.size() == (meta["body_fd"].isNull() ? 0u : 1u);
  }
  // The count is tested before fds[0] is used, and fstat fills `st` for the type tests below: a
  // file must be a regular file, a stream a pipe.
  if (message->fds.size() != 1 || !message->body.empty() ||
      fstat(message->fds[0].get(), &st) != 0) {
    return false;
  }
  if (kind_name == "file") {
    const Json::Value& size = meta["size"];
    if (!S_ISREG(st.st_mode) || size.asInt64() < 0) {
      return false;
    }
    answer->kind = Answer::Kind::kFile;
    answer->size = size.asInt64();
  } else if (kind_name == "stream") {
    if (!S_ISFIFO(st.st_mode)) return false;
    answer->kind = Answer::Kind::kStream;
  } else {
    return false;
  }
  // The descriptor changes owner only after the last check, so on failure it stays with the
  // message. Clearing the list removes the emptied entry.
  answer->fd = std::move(message->fds[0]);
  message->fds.clear();
  return true;
}

// A pipe's reader sees the same end of file whether the writer finished or broke off, so
// `complete` has to be sent separately.
bool EncodeStreamEnd(bool complete, uint64_t id, Message* message) {
  message->type = Type::kHttpStreamEnd;
  message->id = id;
  message->meta = Json::Value(Json::objectValue);
  message->meta["complete"] = complete;
  message->body.clear();
  message->fds.clear();
  return true;
}

// On failure `*complete` is left as it was, so read it only after a true return.
bool DecodeStreamEnd(const Message& message, bool* complete) {
  if (message.type != Type::kHttpStreamEnd || !CheckShape(message)) {
    return false;
  }
  *complete = message.meta["complete"].asBool();
  return true;
}
}  // namespace quarn_ipc
