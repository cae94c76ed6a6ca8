// The front's access callback: every request's bounds, its credentials,
// its route, and the sign-in hand-off to the login process.
#include "host/front/front_internal.h"

namespace quarn_front {

MHD_Result Front::Access(void* cls, MHD_Connection* mhd, const char* url,
                         const char* method, const char* version,
                         const char* upload_data, size_t* upload_data_size,
                         void** request_context) {
  Front* front = static_cast<Front*>(cls);
  auto* request = static_cast<Request*>(*request_context);
  if (request == nullptr) {
    Connection* connection = ConnectionOf(mhd);
    if (connection == nullptr) return MHD_NO;
    request = new Request(connection, mhd);
    *request_context = request;
    request->uri = std::move(connection->uri);
    connection->uri.clear();
    request->method = method;
    request->version = version != nullptr ? version : "";
    connection->in_request = true;
    connection->request = request;
    front->WatchHeader(connection, false);
    request->head = strcmp(method, "HEAD") == 0;
    // Cut by the front while the library had the header read already (a
    // refusal of the raw bytes): nothing of it goes on.
    if (connection->cut) return MHD_NO;
    // Framed two ways, a request could be read one way here and another
    // by a proxy in front: refused, and the connection closed, so nothing
    // after it is read as a request of its own. Over plain HTTP the raw
    // header was checked already (PeekHeader); under TLS only what the
    // library made of it is there to check.
    if (AmbiguousFraming(mhd)) {
      return front->Refuse(request, 400, kHostErrorBadRequest, "framing");
    }
    // An answer queued now would be "early" to the library, which then
    // closes the connection; without a body, wait for its next call.
    if (strcmp(method, "POST") != 0) {
      request->deferred = true;
      return MHD_YES;
    }
    return front->Begin(request, url, method);
  }
  if (request->deferred) {
    if (*upload_data_size != 0) {  // a body nobody reads, within the bound
      request->body_bytes += *upload_data_size;
      *upload_data_size = 0;
      return request->body_bytes > front->config_.limits.max_body ? MHD_NO
                                                                  : MHD_YES;
    }
    request->deferred = false;
    return front->Begin(request, url, method);
  }
  if (request->state != Request::State::kReading) {
    // Called again once resumed: the answer (or the front's own) is in.
    return request->have_answer || request->failure_status != 0
               ? front->Respond(request)
               : MHD_YES;
  }
  if (*upload_data_size != 0) {
    request->body_bytes += *upload_data_size;
    // An endless or oversized body is never read to its end: the
    // connection goes.
    if (request->body_bytes > front->config_.limits.max_body) return MHD_NO;
    if (request->post != nullptr && request->refused == nullptr &&
        MHD_post_process(request->post, upload_data, *upload_data_size) !=
            MHD_YES &&
        request->refused == nullptr) {
      request->refused = "form";
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (request->refused != nullptr) {
    // Too many fields, or a form the library could not read.
    return strcmp(request->refused, "parameters") == 0
               ? front->Refuse(request, 413, kFrontErrorTooLarge, "parameters")
               : front->Refuse(request, StatusOfCode(kHostErrorBadRequest),
                               kHostErrorBadRequest, nullptr);
  }
  front->Hand(request);
  return MHD_YES;
}

namespace {

struct FramingScan {
  int lengths = 0;
  int encodings = 0;
  bool odd = false;  // a name with a space or tab, or a coding not chunked
};

MHD_Result ScanFraming(void* cls, MHD_ValueKind, const char* key,
                       size_t key_size, const char* value, size_t value_size) {
  auto* scan = static_cast<FramingScan*>(cls);
  const std::string name(key, key_size);
  // The library keeps what came before the colon, a space too, and joins
  // a folded line onto the name before it ("Transfer-Encodingchunked").
  static const char kToken[] =
      "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyz"
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (name.empty() || name.find_first_not_of(kToken) != std::string::npos) {
    scan->odd = true;
  }
  for (const char* framing : {"Content-Length", "Transfer-Encoding"}) {
    const size_t size = strlen(framing);
    if (name.size() > size && strncasecmp(name.c_str(), framing, size) == 0) {
      scan->odd = true;
    }
  }
  if (strcasecmp(name.c_str(), "Content-Length") == 0) ++scan->lengths;
  if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
    ++scan->encodings;
    // The only coding a request may have here; a folded line reads as
    // more words after it.
    if (value == nullptr || value_size != 7 ||
        strncasecmp(value, "chunked", 7) != 0) {
      scan->odd = true;
    }
  }
  return MHD_YES;
}

}  // namespace

bool AmbiguousFraming(MHD_Connection* mhd) {
  FramingScan scan;
  MHD_get_connection_values_n(mhd, MHD_HEADER_KIND, ScanFraming, &scan);
  return scan.odd || scan.lengths > 1 || scan.encodings > 1 ||
         (scan.lengths != 0 && scan.encodings != 0);
}

namespace {

// Counts header fields and finds one longer than a line may be.
struct HeaderScan {
  size_t max_line;
  size_t count = 0;
  bool long_line = false;
};

MHD_Result ScanHeader(void* cls, MHD_ValueKind, const char*, size_t key_size,
                      const char*, size_t value_size) {
  auto* scan = static_cast<HeaderScan*>(cls);
  ++scan->count;
  if (key_size + 2 + value_size > scan->max_line) scan->long_line = true;
  return MHD_YES;
}

MHD_Result CollectArgument(void* cls, MHD_ValueKind, const char* key,
                           size_t key_size, const char* value,
                           size_t value_size) {
  auto* params = static_cast<quarn_ipc::Pairs*>(cls);
  std::string name(key, key_size);
  if (name == "token") return MHD_YES;
  params->emplace_back(std::move(name), value != nullptr
                                            ? std::string(value, value_size)
                                            : std::string());
  return MHD_YES;
}

}  // namespace

MHD_Result Front::Begin(Request* request, const char* url, const char* method) {
  MHD_Result refused;
  if (OverBounds(request, method, &refused)) return refused;
  const bool get = strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
  const bool post = strcmp(method, "POST") == 0;
  const std::string path = url;
  if (get && path == "/healthz") return BeginHealth(request);
  // Signing in needs no credential (and may replace one).
  if (config_.sign_in && path == "/login") {
    return BeginSignIn(request, post, false);
  }
  if (!Known(request)) return RefuseStranger(request, path, get);
  return Route(request, path, get, post);
}

bool Front::OverBounds(Request* request, const char* method,
                       MHD_Result* refused) {
  const FrontLimits& limits = config_.limits;
  MHD_Connection* mhd = request->mhd;
  // The library has held the header within its pool, these give each
  // bound its own answer.
  if (request->connection->uri_size + strlen(method) + 10 >
      limits.max_header_line) {
    *refused = Refuse(request, 414, kFrontErrorTooLarge, "request_line");
    return true;
  }
  HeaderScan scan{limits.max_header_line};
  MHD_get_connection_values_n(mhd, MHD_HEADER_KIND, ScanHeader, &scan);
  const MHD_ConnectionInfo* size =
      MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (scan.long_line) {
    *refused = Refuse(request, 431, kFrontErrorTooLarge, "header_line");
    return true;
  }
  if (scan.count > limits.max_params ||
      (size != nullptr && size->header_size > limits.max_header_bytes)) {
    *refused = Refuse(request, 431, kFrontErrorTooLarge, "header");
    return true;
  }
  MHD_get_connection_values_n(mhd, MHD_GET_ARGUMENT_KIND, CollectArgument,
                              &request->handed.params);
  if (request->handed.params.size() > limits.max_params) {
    *refused = Refuse(request, 414, kFrontErrorTooLarge, "parameters");
    return true;
  }
  return false;
}

MHD_Result Front::BeginHealth(Request* request) {
  // Without the token: a probe through a worker, with a deadline of its
  // own, answers whether requests are served; nothing else is read.
  request->health = true;
  request->handed = HandedRequest();
  request->handed.route = HandedRequest::Route::kHealth;
  Hand(request);
  request->deadline_ms = NowMs() + config_.limits.health_timeout_ms;
  return MHD_YES;
}

bool Front::Known(Request* request) {
  MHD_Connection* mhd = request->mhd;
  Credentials offered;
  offered.query_token =
      MHD_lookup_connection_value(mhd, MHD_GET_ARGUMENT_KIND, "token");
  offered.authorization =
      MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Authorization");
  offered.cookie = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Cookie");
  offered.sec_fetch_site =
      MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Sec-Fetch-Site");
  offered.cookie_name = CookieName();
  if (offered.sec_fetch_site == nullptr && offered.cookie != nullptr) {
    // No browser's word on where it came from: an Origin must be ours.
    const char* origin =
        MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Origin");
    offered.foreign_origin = origin != nullptr && !OwnOrigin(origin);
  }
  return config_.sessions != nullptr ? Identify(request, offered)
                                     : CarriesToken(offered, token_);
}

MHD_Result Front::RefuseStranger(Request* request, const std::string& path,
                                 bool get) {
  if (config_.sign_in && get) {
    // The sign-in form, and the files it needs.
    for (size_t i = 0; i < kPageAssetCount; ++i) {
      const PageAsset& asset = kPageAssets[i];
      if (path == "/" && strcmp(asset.path, "/login.html") == 0) {
        return ServePage(request, asset, 401);
      }
      if (path == asset.path && (strcmp(asset.path, "/login.js") == 0 ||
                                 strcmp(asset.path, "/login.css") == 0 ||
                                 strcmp(asset.path, "/favicon.svg") == 0)) {
        return ServePage(request, asset);
      }
    }
  }
  // The words of the sign-in and token pages (i18n.js and its catalogs
  // under /lang/) are for anyone.
  if (get && (path == "/i18n.js" || path.compare(0, 6, "/lang/") == 0)) {
    for (size_t i = 0; i < kPageAssetCount; ++i) {
      if (path == kPageAssets[i].path)
        return ServePage(request, kPageAssets[i]);
    }
  }
  // A person at the page's address without the token is told how to
  // get in; everything else gets the envelope.
  if (get && path == "/") return RefuseWithPage(request);
  return Refuse(request, StatusOfCode(kFrontErrorNoToken), kFrontErrorNoToken,
                nullptr);
}

MHD_Result Front::Route(Request* request, const std::string& path, bool get,
                        bool post) {
  MHD_Connection* mhd = request->mhd;
  if (config_.sign_in && path == "/logout") {
    return BeginSignIn(request, post, true);
  }
  if (path == "/session" && get) return AnswerSession(request);
  if (get) {
    for (size_t i = 0; i < kPageAssetCount; ++i) {
      if (path == kPageAssets[i].path)
        return ServePage(request, kPageAssets[i]);
    }
  }
  // The health probe and signing in were taken before the credential.
  const quarn_ipc::RouteRow* row = quarn_ipc::RouteOfPath(path);
  if (row == nullptr || row->answerer != Answerer::kWorker ||
      row->route == HandedRequest::Route::kHealth) {
    return Refuse(request, StatusOfCode(kFrontErrorNoRoute), kFrontErrorNoRoute,
                  nullptr);
  }
  if (!(get && quarn_ipc::RouteTakes(*row, "GET")) &&
      !(post && quarn_ipc::RouteTakes(*row, "POST"))) {
    return Refuse(request, StatusOfCode(kFrontErrorMethod), kFrontErrorMethod,
                  nullptr, row->methods);
  }
  request->handed.head = request->head;
  request->handed.route = row->route;
  if (const char* tag =
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "If-None-Match")) {
    request->handed.if_none_match = tag;
  }
  if (const char* since = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND,
                                                      "If-Modified-Since")) {
    request->handed.if_modified_since = since;
  }
  if (post) {
    const char* length =
        MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Content-Length");
    if (length != nullptr &&
        strtoull(length, nullptr, 10) > config_.limits.max_body) {
      return Refuse(request, 413, kFrontErrorTooLarge, "body");
    }
    // Other bodies are read (within the bound) and not used.
    request->post =
        MHD_create_post_processor(mhd, 16 * 1024, PostField, request);
    return MHD_YES;
  }
  Hand(request);
  return MHD_YES;
}

MHD_Result Front::PostField(void* cls, MHD_ValueKind, const char* key,
                            const char*, const char*, const char*,
                            const char* data, uint64_t offset, size_t size) {
  auto* request = static_cast<Request*>(cls);
  quarn_ipc::Pairs& params = request->handed.params;
  std::string name = key != nullptr ? key : "";
  // A long value comes in pieces.
  if (offset != 0 && !params.empty() && params.back().first == name) {
    params.back().second.append(data, size);
    return MHD_YES;
  }
  if (params.size() >= request->connection->front->config_.limits.max_params) {
    request->refused = "parameters";
    return MHD_NO;
  }
  // The token counts only in the query or the header, checked before the
  // body is read; a form field of that name is dropped, as in the query.
  if (name == "token") return MHD_YES;
  params.emplace_back(std::move(name), std::string(data, size));
  return MHD_YES;
}

bool Front::Identify(Request* request, const Credentials& offered) {
  const std::vector<quarn_http::OfferedSecret> secrets = OfferedSecrets(
      offered, quarn_login::SessionCookieName(!config_.tls.empty()));
  // The server sets one session cookie, for the whole host: a second one
  // with another value was set by someone else (a page of another port
  // of this host, or for a longer path), and whichever came first would
  // decide the account. Neither counts then.
  const std::string* session = nullptr;
  bool two_sessions = false;
  for (const quarn_http::OfferedSecret& offer : secrets) {
    if (!offer.session) continue;
    if (session != nullptr && *session != offer.secret) two_sessions = true;
    session = &offer.secret;
  }
  for (const quarn_http::OfferedSecret& offer : secrets) {
    if (offer.session && two_sessions) continue;
    quarn_login::Entry entry;
    if (!config_.sessions->Find(offer.secret, config_.session_idle_ms,
                                &entry) ||
        entry.token == offer.session) {
      continue;  // none, or a session's secret where tokens go (or back)
    }
    config_.sessions->Touch(entry.slot);
    request->handed.credential = offer.secret;
    request->handed.slot = static_cast<long long>(entry.slot);
    return true;
  }
  return false;
}

// The client's address as text, for the bounds kept by address.
std::string ClientAddress(MHD_Connection* mhd) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "unknown";
  char text[INET6_ADDRSTRLEN] = "unknown";
  const struct sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET,
              &reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr,
              text, sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6,
              &reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr,
              text, sizeof(text));
  }
  return text;
}

// A sign-in or sign-out form counts only from the page itself: browsers
// mark their own requests (Sec-Fetch-Site) and send Origin with every
// POST, so another site's form is told apart. The Origin must be one of
// the server's own, never judged by the request's Host: a name that an
// attacker's DNS points at this address (rebinding) sends its own Host.
const char* Front::NotFromThePage(MHD_Connection* mhd) {
  const char* site =
      MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Sec-Fetch-Site");
  if (site != nullptr && strcmp(site, "same-origin") != 0) return "cross-site";
  const char* origin =
      MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Origin");
  return OwnOrigin(origin) ? nullptr : "origin";
}

bool Front::OwnOrigin(const char* text) {
  quarn_http::Origin origin;
  if (text == nullptr || !quarn_http::ParseOrigin(text, &origin)) {
    return false;
  }
  for (const quarn_http::Origin& named : named_origins_) {
    if (named == origin) return true;
  }
  if (origin.scheme != (config_.tls.empty() ? "http" : "https") ||
      origin.port != listen_port_) {
    return false;
  }
  for (const std::string& host : OwnHosts()) {
    if (host == origin.host) return true;
  }
  return false;
}

namespace {

std::string AddressText(const struct sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET,
              &reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr,
              text, sizeof(text));
    return text;
  }
  if (address->sa_family == AF_INET6) {
    const struct in6_addr& in6 =
        reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      inet_ntop(AF_INET, &in6.s6_addr[12], text, sizeof(text));
      return text;
    }
    inet_ntop(AF_INET6, &in6, text, sizeof(text));
    return std::string("[") + text + "]";
  }
  return "";
}

}  // namespace

std::vector<std::string> Front::OwnHosts() const {
  std::vector<std::string> hosts;
  const auto* address = reinterpret_cast<const struct sockaddr*>(&listen_addr_);
  bool any = false, loopback = false;
  if (address->sa_family == AF_INET) {
    const in_addr_t ip = ntohl(
        reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr.s_addr);
    any = ip == INADDR_ANY;
    loopback = (ip >> 24) == 127;
  } else if (address->sa_family == AF_INET6) {
    const struct in6_addr& in6 =
        reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr;
    any = IN6_IS_ADDR_UNSPECIFIED(&in6);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6) ||
               (IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127);
  }
  if (!any) {
    hosts.push_back(AddressText(address));
  } else {
    // Every address of the machine, as it is now.
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        std::string text = AddressText(i->ifa_addr);
        if (!text.empty()) hosts.push_back(std::move(text));
      }
      freeifaddrs(list);
    }
  }
  if (any || loopback) hosts.push_back("localhost");
  return hosts;
}

MHD_Result Front::BeginSignIn(Request* request, bool post, bool sign_out) {
  if (!post) {
    return Refuse(request, StatusOfCode(kFrontErrorMethod), kFrontErrorMethod,
                  nullptr, "POST");
  }
  if (const char* reason = NotFromThePage(request->mhd)) {
    Json::Value data;
    data["reason"] = reason;
    MHD_Response* response = BytesResponse(
        request, ErrorEnvelope(kFrontErrorNoToken, data), kJsonType);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Connection", "close");
    return Queue(request, 403, response, nullptr);
  }
  request->handed.route =
      sign_out ? HandedRequest::Route::kSignOut : HandedRequest::Route::kSignIn;
  request->handed.address = ClientAddress(request->mhd);
  // The form's fields only: a password never comes in an address.
  request->handed.params.clear();
  if (!sign_out) {
    request->handed.credential.clear();
    request->handed.slot = -1;
  }
  const char* length = MHD_lookup_connection_value(
      request->mhd, MHD_HEADER_KIND, "Content-Length");
  if (length != nullptr &&
      strtoull(length, nullptr, 10) > config_.limits.max_body) {
    return Refuse(request, 413, kFrontErrorTooLarge, "body");
  }
  request->post =
      MHD_create_post_processor(request->mhd, 16 * 1024, PostField, request);
  if (request->post == nullptr) {
    // Not a form (no or another content type): nothing to sign in with.
    if (sign_out) {
      Hand(request);
      return MHD_YES;
    }
    return Refuse(request, 400, kHostErrorBadRequest, nullptr);
  }
  return MHD_YES;
}

MHD_Result Front::AnswerSession(Request* request) {
  quarn_login::Entry entry;
  Json::Value data(Json::objectValue);
  if (config_.sessions->FindAt(static_cast<size_t>(request->handed.slot),
                               request->handed.credential, INT64_MAX, &entry)) {
    data["user"] = entry.user;
    data["session"] = !entry.token;
  }
  data["sign_in"] = config_.sign_in;
  Json::Value out(Json::objectValue);
  out["success"] = true;
  out["data"] = data;
  MHD_Response* response = BytesResponse(request, JsonText(out), kJsonType);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Cache-Control", "no-store");
  return Queue(request, 200, response, nullptr);
}

void Front::SendToLogin(Request* request) {
  Suspend(request);
  Message message;
  UniqueFd mine, theirs;
  bool encoded =
      quarn_ipc::EncodeHttpRequest(request->handed, request->id, &message);
  // The password leaves the front's memory with the record.
  for (auto& param : request->handed.params) {
    explicit_bzero(&param.second[0], param.second.size());
  }
  request->handed.params.clear();
  if (!encoded || config_.login_fd < 0 ||
      !quarn_ipc::MakeSocketPair(&mine, &theirs)) {
    explicit_bzero(&message.body[0], message.body.size());
    Fail(request, kFrontErrorNoWorker);
    return;
  }
  message.fds.push_back(std::move(theirs));
  quarn_ipc::Status status =
      quarn_ipc::Send(config_.login_fd, message, Deadline::In(0));
  explicit_bzero(&message.body[0], message.body.size());
  if (status != quarn_ipc::Status::kOk) {
    Fail(request, kFrontErrorNoWorker);
    return;
  }
  request->state = Request::State::kAtWorker;
  request->reply = std::move(mine);
  WatchFd(request->reply.get(), EPOLLIN, &request->reply_watch, true);
}

}  // namespace quarn_front
