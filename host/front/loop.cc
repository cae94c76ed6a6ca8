// The front's event loop: the library's daemon and the listening socket
// under one epoll, the queue to the workers and their replies, the ticks
// that enforce every time bound, and each connection's lifecycle.
#include <stddef.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "host/base/log.h"
#include "host/front/front_internal.h"
#include "host/ipc/control.h"

namespace quarn_front {

void Front::Log(void* cls, const char* format, va_list args) {
  // One line per malformed request or failed handshake: a client can make
  // many, so at most kLibraryLines in each window, then a count.
  Front* front = static_cast<Front*>(cls);
  const int64_t now = NowMs();
  if (now - front->log_window_start_ms_ >= kLibraryLogWindowMs) {
    if (front->log_dropped_ != 0) {
      quarn::Log() << front->log_dropped_
                   << " more messages of the HTTP library left out";
    }
    front->log_window_start_ms_ = now;
    front->log_lines_ = 0;
    front->log_dropped_ = 0;
  }
  if (front->log_lines_ >= kLibraryLines) {
    ++front->log_dropped_;
    return;
  }
  ++front->log_lines_;
  char line[512];
  vsnprintf(line, sizeof(line), format, args);
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  quarn::Log() << text;
}

void* Front::UriLog(void*, const char* uri, MHD_Connection* mhd) {
  if (Connection* connection = ConnectionOf(mhd)) {
    connection->uri_size = strlen(uri);
    connection->uri = uri;
  }
  return nullptr;
}

void Front::Notify(void* cls, MHD_Connection* mhd, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  Front* front = static_cast<Front*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* connection = new Connection;
    connection->front = front;
    connection->fd = info != nullptr ? info->connect_fd : -1;
    connection->waiting_since_ms = NowMs();
    front->connections_.push_front(connection);
    if (quarn_metrics::g_slot != nullptr) {
      quarn_metrics::g_slot->connections_open.fetch_add(1);
    }
    connection->position = front->connections_.begin();
    *socket_context = connection;
    connection->entry = front->pending_entry_;
    front->pending_entry_ = -1;
    // Under TLS the socket carries records, not the header: the library
    // alone reads it (its memory pool holds the largest header allowed).
    if (connection->fd >= 0 && front->config_.tls.empty()) {
      front->WatchFd(connection->fd, EPOLLIN, &connection->watch, true);
      connection->armed = true;
      front->PeekHeader(connection);  // the library reads it next
    }
    return;
  }
  auto* connection = static_cast<Connection*>(*socket_context);
  if (connection == nullptr) return;
  if (connection->fd >= 0) {
    epoll_ctl(front->epoll_fd_, EPOLL_CTL_DEL, connection->fd, nullptr);
  }
  front->connections_.erase(connection->position);
  if (quarn_metrics::g_slot != nullptr) {
    quarn_metrics::g_slot->connections_open.fetch_sub(1);
  }
  if (connection->entry >= 0) {
    front->counts_->Give(front->slot_, connection->entry);
  }
  delete connection;
  *socket_context = nullptr;
  front->UpdateAccepting();
}

void Front::Completed(void* cls, MHD_Connection* mhd, void** request_context,
                      MHD_RequestTerminationCode) {
  Front* front = static_cast<Front*>(cls);
  auto* request = static_cast<Request*>(*request_context);
  if (request == nullptr) return;
  *request_context = nullptr;
  Connection* connection = ConnectionOf(mhd);
  if (front->config_.access_log_fd >= 0) front->LogAccess(request, mhd);
  if (quarn_metrics::Slot* slot = quarn_metrics::g_slot) {
    const int route = quarn_metrics::RouteOf(request->uri, request->page);
    quarn_metrics::Add(
        slot->requests[route][quarn_metrics::StatusIndex(request->status)]);
    slot->duration[route].Observe(NowMicros() - request->started_us);
    if (!request->head && request->body_size > 0) {
      quarn_metrics::Add(slot->sent_bytes[route],
                         static_cast<uint64_t>(request->body_size));
    }
  }
  if (connection != nullptr) {
    connection->in_request = false;
    connection->sending = false;
    connection->first = false;
    connection->request = nullptr;
    connection->waiting_since_ms = NowMs();
    connection->header = HeaderWatch();
    if (!front->config_.tls.empty()) {
      connection->header.active = false;
    } else if (!connection->cut) {
      // The socket is watched only when the next header is not already
      // in whole (as a quick client's often is).
      front->PeekHeader(connection);
      if (connection->header.active) front->Arm(connection, true);
    }
  }
  front->at_worker_.erase(request);
  for (auto it = front->pending_.begin(); it != front->pending_.end(); ++it) {
    if (*it == request) {
      front->pending_.erase(it);
      break;
    }
  }
  delete request;  // closes the reply socket and the pipe, so the worker
                   // sees the client gone
}

void Front::Hand(Request* request) {
  request->state = Request::State::kQueued;
  request->id = next_id_++;
  request->deadline_ms = NowMs() + config_.limits.worker_timeout_ms;
  at_worker_.insert(request);
  const quarn_ipc::RouteRow* row = quarn_ipc::RowOfRoute(request->handed.route);
  if (row != nullptr && row->answerer == Answerer::kLogin) {
    SendToLogin(request);
    return;
  }
  // A worker bounds zips by address.
  if (request->handed.route == HandedRequest::Route::kWebApi) {
    request->handed.address = ClientAddress(request->mhd);
  }
  pending_.push_back(request);
  Suspend(request);
  FlushQueue();
}

void Front::FlushQueue() {
  while (!pending_.empty()) {
    Request* request = pending_.front();
    Message message;
    UniqueFd mine, theirs;
    if (!quarn_ipc::EncodeHttpRequest(request->handed, request->id, &message) ||
        !quarn_ipc::MakeSocketPair(&mine, &theirs)) {
      pending_.pop_front();
      Fail(request, kFrontErrorNoWorker);
      continue;
    }
    message.fds.push_back(std::move(theirs));
    quarn_ipc::Status status =
        quarn_ipc::Send(queue_fd_, message, Deadline::In(0));
    if (status == quarn_ipc::Status::kTimeout) break;  // the queue is full
    pending_.pop_front();
    if (status != quarn_ipc::Status::kOk) {
      Fail(request, kFrontErrorNoWorker);
      continue;
    }
    request->state = Request::State::kAtWorker;
    request->reply = std::move(mine);
    WatchFd(request->reply.get(), EPOLLIN, &request->reply_watch, true);
  }
  const bool want_out = !pending_.empty();
  if (want_out != queue_watched_for_out_) {
    queue_watched_for_out_ = want_out;
    WatchFd(queue_fd_, want_out ? static_cast<uint32_t>(EPOLLOUT) : 0u,
            &queue_watch_, false);
  }
}

void Front::OnReply(Request* request) {
  Message message;
  quarn_ipc::Status status =
      quarn_ipc::Receive(request->reply.get(), &message, Deadline::In(0));
  if (status == quarn_ipc::Status::kTimeout) return;
  // The first record is the answer; for a stream, the next one its end
  // (which may come before the library has even asked for the answer).
  if (!request->have_answer) {
    at_worker_.erase(request);
    const quarn_ipc::RouteRow* row =
        quarn_ipc::RowOfRoute(request->handed.route);
    const bool login = row != nullptr && row->answerer == Answerer::kLogin;
    if (status != quarn_ipc::Status::kOk ||
        !quarn_ipc::DecodeAnswer(
            &message, &request->answer,
            login ? Answerer::kLogin : Answerer::kWorker)) {
      quarn::Log() << "a worker "
                   << (status == quarn_ipc::Status::kOk
                           ? "answered with a malformed record"
                           : "ended without answering");
      request->reply.Reset();
      Fail(request, kFrontErrorWorkerDied);
      return;
    }
    request->have_answer = true;
    // Only a stream has more to say.
    if (request->answer.kind != Answer::Kind::kStream) request->reply.Reset();
    Resume(request);
    return;
  }
  // A stream's end, or the worker gone before saying it.
  bool complete = false;
  request->stream_end = status == quarn_ipc::Status::kOk &&
                        quarn_ipc::DecodeStreamEnd(message, &complete) &&
                        complete;
  request->reply.Reset();
  if (request->pipe_eof && request->suspended) Resume(request);
}

void Front::OnControl() {
  Message message;
  quarn_ipc::Status status =
      quarn_ipc::Receive(config_.control_fd, &message, Deadline::In(0));
  if (status == quarn_ipc::Status::kTimeout) return;
  quarn_ipc::Reload reload;
  if (status != quarn_ipc::Status::kOk) {
    // The supervisor is gone; its stop signal follows.
    WatchFd(config_.control_fd, 0, &control_watch_, false);
    return;
  }
  // No token is what a front that finds every secret in the session table
  // is handed (sign-in without tokens); without the table it would let
  // anyone in.
  if (!quarn_ipc::DecodeReload(message, &reload) ||
      (reload.token.empty() && config_.sessions == nullptr)) {
    quarn::Log() << "a malformed reload";
    return;
  }
  token_ = reload.token;
  if (!config_.tls.empty() && !reload.cert_pem.empty()) {
    std::string error;
    if (!UseTlsIdentity({reload.cert_pem, reload.key_pem}, &error)) {
      quarn::Log() << "the new certificate is not used: " << error;
    }
  }
}

void Front::Fail(Request* request, int code) {
  at_worker_.erase(request);
  request->failure_status = StatusOfCode(code);
  request->failure_code = code;
  Resume(request);
}

void Front::Suspend(Request* request) {
  if (request->suspended) return;
  request->suspended = true;
  MHD_suspend_connection(request->mhd);
}

void Front::Resume(Request* request) {
  if (!request->suspended) return;
  request->suspended = false;
  MHD_resume_connection(request->mhd);
}

void Front::WatchFd(int fd, uint32_t events, Watch* watch, bool add) {
  struct epoll_event event = {};
  event.events = events;
  event.data.ptr = watch;
  if (epoll_ctl(epoll_fd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) !=
      0) {
    quarn::Log() << "epoll_ctl: " << strerror(errno);
  }
}

void Front::Cut(Connection* connection, bool reset) {
  if (connection->cut) return;
  connection->cut = true;
  if (reset) {
    // Closed with nothing lingering: the kernel sends an RST and frees the
    // send queue at once, whenever the library closes the socket.
    struct linger linger = {1, 0};
    setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
  }
  shutdown(connection->fd, SHUT_RDWR);
  if (connection->request != nullptr && connection->request->suspended &&
      connection->request->state == Request::State::kAnswered) {
    Resume(connection->request);  // the stream's reader ends it
  }
}

void Front::WatchHeader(Connection* connection, bool on) {
  if (!config_.tls.empty()) {  // never watched (Notify)
    connection->header.active = false;
    return;
  }
  connection->header.active = on;
  Arm(connection, on);
}

void Front::Arm(Connection* connection, bool on) {
  if (connection->armed == on || connection->fd < 0) return;
  connection->armed = on;
  WatchFd(connection->fd, on ? static_cast<uint32_t>(EPOLLIN) : 0u,
          &connection->watch, false);
}

namespace {

// How far the application (the library) has read the socket's stream: its
// bytes received less those still queued. False when the socket is no TCP.
bool ReadPosition(int fd, uint64_t* position) {
  int queued = 0;
  struct tcp_info info;
  socklen_t length = sizeof(info);
  // Queued first: a segment arriving in between makes the position look
  // further on, so that nothing is ever counted twice.
  if (ioctl(fd, FIONREAD, &queued) != 0 ||
      getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(struct tcp_info, tcpi_bytes_received) +
                   sizeof(info.tcpi_bytes_received)) {
    return false;
  }
  *position = info.tcpi_bytes_received - static_cast<uint64_t>(queued);
  return true;
}

}  // namespace

namespace {

// What one byte of a header does to the watch of it.
struct ByteVerdict {
  bool whole = false;             // the header is complete
  const char* refused = nullptr;  // the bound it broke, if any
  int status = 0;                 // and the status that answers it
};

// Counts one byte of the header as the library will store it: lines and
// their lengths, the query's parameters, the fields, and the cookies'
// records, each checked against `limits` as it comes.
ByteVerdict CountHeaderByte(char c, const FrontLimits& limits,
                            HeaderWatch* header) {
  static const char kCookie[] = "cookie:";
  const size_t cookie_length = sizeof(kCookie) - 1;
  ByteVerdict verdict;
  ++header->bytes;
  if (!header->framing.Feed(c)) {
    verdict.refused = "framing";
    verdict.status = 400;
    return verdict;
  }
  if (c == '\n') {
    if (header->line == 0 && !header->first_line) {
      verdict.whole = true;
      return verdict;
    }
    header->first_line = false;
    header->line = 0;
    return verdict;
  }
  if (c != '\r') {
    if (header->first_line) {
      // The library splits the query at each '&', a record each.
      if ((c == '?' && header->query == 0) ||
          (c == '&' && header->query == 1)) {
        header->query = 1;
        ++header->params;
        ++header->records;
      } else if (c == ' ' && header->query == 1) {
        header->query = 2;
      }
    } else {
      if (header->line == 0) {
        ++header->fields;
        ++header->records;
        header->cookie = 0;
      }
      if (header->cookie >= 0 &&
          static_cast<size_t>(header->cookie) < cookie_length) {
        header->cookie =
            tolower(static_cast<unsigned char>(c)) == kCookie[header->cookie]
                ? header->cookie + 1
                : -1;
        if (static_cast<size_t>(header->cookie) == cookie_length) {
          ++header->records;           // the first cookie
          header->cookie_bytes += 16;  // its copy's end and alignment
        }
      } else if (static_cast<size_t>(header->cookie) == cookie_length) {
        ++header->cookie_bytes;
        if (c == ';' || c == ',') ++header->records;
      }
    }
    ++header->line;
  }
  if (header->line > limits.max_header_line) {
    verdict.refused = header->first_line ? "request_line" : "header_line";
    verdict.status = header->first_line ? 414 : 431;
  } else if (header->params > limits.max_params + 1) {
    // The token aside, as the parameters are counted once the header is
    // in.
    verdict.refused = "parameters";
    verdict.status = 414;
  } else if (header->bytes > limits.max_header_bytes ||
             header->fields > limits.max_params ||
             header->bytes + header->cookie_bytes +
                     header->records * kRecordBytes >
                 limits.max_header_bytes + kRecordRoom) {
    verdict.refused = "header";
    verdict.status = 431;
  }
  return verdict;
}

// The answer to a header refused before the library stores it.
std::string HeaderRefusal(const char* refused, int status) {
  Json::Value data;
  data["limit"] = refused;
  const std::string body = ErrorEnvelope(
      status == 400 ? kHostErrorBadRequest : kFrontErrorTooLarge, data);
  const char* reason = status == 400   ? " Bad Request"
                       : status == 414 ? " URI Too Long"
                                       : " Request Header Fields Too Large";
  return std::string("HTTP/1.1 ") + std::to_string(status) + reason +
         "\r\nConnection: close\r\nX-Content-Type-Options: nosniff"
         "\r\nReferrer-Policy: no-referrer\r\nContent-Type: " +
         kJsonType + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

void Front::PeekHeader(Connection* connection) {
  HeaderWatch& header = connection->header;
  if (!header.active || connection->cut || !config_.tls.empty()) return;
  const FrontLimits& limits = config_.limits;
  // A peek starts where the library stopped reading: what it left of an
  // earlier peek is skipped.
  uint64_t position = 0;
  size_t counted = 0;
  if (header.positioned) {
    header.positioned = ReadPosition(connection->fd, &position);
    if (header.positioned && header.counted_to > position) {
      counted = static_cast<size_t>(header.counted_to - position);
    }
  }
  // One byte past the header's bound tells it is over.
  const size_t want = std::min(
      limits.max_header_bytes + 1 - header.bytes + counted, peeked_size_);
  ssize_t n =
      recv(connection->fd, peeked_.get(), want, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) {
    // The end of the connection, or an error: the library's to handle.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      WatchHeader(connection, false);
    }
    return;
  }
  ByteVerdict verdict;
  for (ssize_t i = static_cast<ssize_t>(std::min<size_t>(counted, n)); i < n;
       ++i) {
    verdict = CountHeaderByte(peeked_[i], limits, &header);
    if (verdict.whole) {
      WatchHeader(connection, false);
      return;
    }
    if (verdict.refused != nullptr) break;
  }
  if (verdict.refused == nullptr) {
    // More of the header is to come; the library may leave some of what
    // was peeked for later.
    if (!header.positioned) {
      header.positioned = ReadPosition(connection->fd, &position);
    }
    header.counted_to = position + static_cast<uint64_t>(n);
    return;
  }
  const std::string answer = HeaderRefusal(verdict.refused, verdict.status);
  ssize_t ignored = send(connection->fd, answer.data(), answer.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)ignored;
  WatchHeader(connection, false);
  Cut(connection);
}

void Front::Tick() {
  const int64_t now = NowMs();
  const FrontLimits& limits = config_.limits;
  for (Connection* connection : connections_) {
    if (connection->cut) continue;
    // A request is read whole (its body too) within the bound, counted
    // from when the connection began to wait for it.
    const bool reading =
        !connection->in_request ||
        (connection->request != nullptr &&
         connection->request->state == Request::State::kReading);
    if (reading) {
      const int64_t allowed =
          connection->first ? limits.header_timeout_ms : limits.idle_timeout_ms;
      if (now - connection->waiting_since_ms < allowed) continue;
      // Nothing of an answer has been sent on it yet.
      if (connection->first || connection->in_request) {
        static const char kTimeout[] =
            "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n";
        ssize_t ignored = send(connection->fd, kTimeout, sizeof(kTimeout) - 1,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored;
      }
      if (quarn_metrics::g_slot != nullptr) {
        quarn_metrics::Add(
            quarn_metrics::g_slot->refused[quarn_metrics::kBoundHeaderTimeout]);
      }
      Cut(connection);
      continue;
    }
    if (!connection->sending || now < connection->next_check_ms) continue;
    struct tcp_info info;
    socklen_t length = sizeof(info);
    if (getsockopt(connection->fd, IPPROTO_TCP, TCP_INFO, &info, &length) !=
        0) {
      continue;  // not TCP: no rate to measure
    }
    const uint64_t wanted = limits.min_rate *
                            static_cast<uint64_t>(limits.min_rate_window_ms) /
                            1000;
    if (connection->next_check_ms != 0 &&
        info.tcpi_bytes_acked - connection->acked_at_check < wanted) {
      quarn::Log() << "a client read below " << limits.min_rate
                   << " bytes/s; its connection is cut";
      if (quarn_metrics::g_slot != nullptr) {
        quarn_metrics::Add(
            quarn_metrics::g_slot->refused[quarn_metrics::kBoundMinRate]);
      }
      Cut(connection, true);
      continue;
    }
    connection->acked_at_check = info.tcpi_bytes_acked;
    connection->next_check_ms = now + limits.min_rate_window_ms;
  }
  for (auto it = at_worker_.begin(); it != at_worker_.end();) {
    Request* request = *it++;
    if (now < request->deadline_ms) continue;
    quarn::Log() << "no worker answered within " << limits.worker_timeout_ms
                 << " ms";
    for (auto p = pending_.begin(); p != pending_.end(); ++p) {
      if (*p == request) {
        pending_.erase(p);
        break;
      }
    }
    request->reply.Reset();
    if (quarn_metrics::g_slot != nullptr && !request->health) {
      quarn_metrics::Add(
          quarn_metrics::g_slot->refused[quarn_metrics::kBoundWorkerTimeout]);
    }
    Fail(request, kFrontErrorNoWorker);
  }
}

bool Front::Start(int listen_fd, int stop_fd) {
  const FrontLimits& limits = config_.limits;
  const bool tls = !config_.tls.empty();
  if (tls) {
    std::string error;
    if (!UseTlsIdentity(config_.tls, &error)) {
      quarn::Log() << error;
      return false;
    }
  }
  // Under TLS a file is not sent with sendfile but read into the
  // connection's memory and encrypted from there: room for large records.
  const size_t pool =
      limits.max_header_bytes + kPoolSlack + (tls ? kTlsSendBuffer : 0);
  peeked_size_ = limits.max_header_bytes + 1;
  peeked_.reset(new char[peeked_size_]);
  // The identity comes from a callback, so a reload replaces it for the
  // next handshakes without a restart.
  MHD_OptionItem tls_options[] = {
      {MHD_OPTION_HTTPS_CERT_CALLBACK, 0,
       reinterpret_cast<void*>(&RetrieveTlsIdentity)},
      {MHD_OPTION_HTTPS_PRIORITIES, 0,
       const_cast<char*>(config_.tls_priorities.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  MHD_OptionItem* tls_end = tls_options + 2;
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG |
          MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET | (tls ? MHD_USE_TLS : 0),
      0, nullptr, nullptr, &Front::Access, this, MHD_OPTION_EXTERNAL_LOGGER,
      &Front::Log, this, MHD_OPTION_ARRAY, tls ? tls_options : tls_end,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, pool,
      // Its read buffer grows at each read while the pool has room; what
      // a read leaves of a peek, PeekHeader does not count again.
      MHD_OPTION_CONNECTION_MEMORY_INCREMENT,
      static_cast<size_t>(limits.max_header_bytes + 1),
      // The bounds on connections are the shared counts' (Accept).
      MHD_OPTION_CONNECTION_LIMIT, limits.max_connections,
      // Timeouts are the front's own: the library's is per read.
      MHD_OPTION_CONNECTION_TIMEOUT, 0u,
      // SIGPIPE is ignored (RunFront), which lets the library use sendfile.
      MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_NOTIFY_COMPLETED,
      &Front::Completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Front::Notify,
      this, MHD_OPTION_URI_LOG_CALLBACK, &Front::UriLog, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    quarn::Log() << "the HTTP library did not start";
    return false;
  }
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (info == nullptr || epoll_fd_ < 0) return false;
  WatchFd(info->epoll_fd, EPOLLIN, &daemon_watch_, true);
  WatchFd(queue_fd_, 0, &queue_watch_, true);
  stop_fd_ = stop_fd;
  WatchFd(stop_fd, EPOLLIN, &stop_watch_, true);
  if (config_.control_fd >= 0) {
    WatchFd(config_.control_fd, EPOLLIN, &control_watch_, true);
  }
  listen_fd_ = listen_fd;
  socklen_t length = sizeof(listen_addr_);
  if (getsockname(listen_fd, reinterpret_cast<struct sockaddr*>(&listen_addr_),
                  &length) == 0) {
    if (listen_addr_.ss_family == AF_INET) {
      listen_port_ =
          ntohs(reinterpret_cast<struct sockaddr_in*>(&listen_addr_)->sin_port);
    } else if (listen_addr_.ss_family == AF_INET6) {
      listen_port_ = ntohs(
          reinterpret_cast<struct sockaddr_in6*>(&listen_addr_)->sin6_port);
    }
  }
  for (const std::string& name : config_.server_names) {
    quarn_http::Origin origin;
    std::string error;
    if (quarn_http::ParseServerName(name, tls ? "https" : "http", listen_port_,
                                    &origin, &error)) {
      named_origins_.push_back(origin);
    }
  }
  // Every front reads it: one that lost the race must not block.
  fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  counts_ = config_.counts;
  slot_ = config_.counts_slot;
  UpdateAccepting();
  counts_->Serving(slot_);
  return true;
}

void Front::UpdateAccepting() {
  if (listen_fd_ < 0 || epoll_fd_ < 0) return;
  // Only a front that holds the fewest takes the next one: no front ever
  // holds two while another holds none.
  const bool want = !stopping_ && counts_->Held(slot_) <= counts_->Fewest();
  if (want == accepting_) return;
  if (want) {
    counts_->StartAccepting(slot_);
  } else if (stopping_) {
    counts_->Leave(slot_);
  } else if (!counts_->HandOff(slot_)) {
    return;  // no other front would take a new connection now
  }
  accepting_ = want;
  if (want) {
    // One front woken per connection, not all of them: each arrival wakes
    // another, and what a front that hands off leaves queued goes to the
    // next look of those that hold the fewest. Woken all at once, the
    // fronts let the library answer an over-long header with its own 431
    // now and then, before the front's count of it refused it.
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &accept_watch_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &event);
  } else {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  }
}

void Front::Accept() {
  const FrontLimits& limits = config_.limits;
  for (int i = 0; i < 16 && accepting_; ++i) {
    struct sockaddr_storage address;
    socklen_t length = sizeof(address);
    int fd = accept4(listen_fd_, reinterpret_cast<struct sockaddr*>(&address),
                     &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;  // another front took it, or none is left
    const int entry = counts_->Take(
        slot_, reinterpret_cast<struct sockaddr*>(&address), length,
        limits.max_connections, limits.max_connections_per_client);
    if (entry < 0) {
      close(fd);  // over a bound: closed at once
      continue;
    }
    pending_entry_ = entry;
    if (MHD_add_connection(daemon_, fd,
                           reinterpret_cast<struct sockaddr*>(&address),
                           length) != MHD_YES) {
      // The library closed it; counted only if it never started.
      if (pending_entry_ == entry) counts_->Give(slot_, entry);
    }
    pending_entry_ = -1;
    UpdateAccepting();
  }
}

void Front::Run(int stop_grace_ms) {
  int64_t next_tick = NowMs() + kTickMs;
  int64_t stop_by = 0;
  struct epoll_event events[64];
  for (;;) {
    int64_t now = NowMs();
    if (stopping_) {
      bool busy = false;
      for (Connection* connection : connections_) {
        busy = busy || connection->in_request;
      }
      if (!busy || now >= stop_by) break;
    }
    int timeout = static_cast<int>(next_tick > now ? next_tick - now : 0);
    // A front that stopped taking connections looks again soon while
    // connections come and go: once the others hold as many, it takes its
    // turn (nothing else wakes it). An idle server sleeps till its ticks.
    if (counts_->Changes() != counts_changes_) {
      counts_changes_ = counts_->Changes();
      counts_changed_ms_ = now;
    }
    if (!accepting_ && !stopping_ && timeout > kAcceptRecheckMs &&
        now - counts_changed_ms_ < kAcceptRecheckForMs) {
      timeout = kAcceptRecheckMs;
    }
    MHD_UNSIGNED_LONG_LONG library_timeout;
    if (MHD_get_timeout(daemon_, &library_timeout) == MHD_YES &&
        library_timeout < static_cast<MHD_UNSIGNED_LONG_LONG>(timeout)) {
      timeout = static_cast<int>(library_timeout);
    }
    int n = epoll_wait(epoll_fd_, events, 64, timeout);
    if (n < 0 && errno != EINTR) {
      quarn::Log() << "epoll_wait: " << strerror(errno);
      break;
    }
    for (int i = 0; i < n; ++i) {
      Watch* watch = static_cast<Watch*>(events[i].data.ptr);
      switch (watch->kind) {
        case Watch::kDaemon:
          break;  // MHD_run below
        case Watch::kQueue:
          FlushQueue();
          break;
        case Watch::kStop:
          if (!stopping_) {
            stopping_ = true;
            stop_by = NowMs() + stop_grace_ms;
            UpdateAccepting();  // no new connection is taken
            close(listen_fd_);
            listen_fd_ = -1;
            WatchFd(stop_fd_, 0, &stop_watch_, false);
          }
          break;
        case Watch::kReply:
          if (watch->request->reply.valid()) OnReply(watch->request);
          break;
        case Watch::kPipe:
          Resume(watch->request);
          break;
        case Watch::kClient:
          PeekHeader(watch->connection);
          break;
        case Watch::kControl:
          OnControl();
          break;
        case Watch::kAccept:
          Accept();
          break;
      }
    }
    // Only here may the library end requests (and free them): no event
    // of this round refers to one that is gone. While it has more to do
    // at once (the next step of an answer, the next request already in),
    // it runs again before the next wait, a few times at most so that
    // the workers' replies are not kept waiting.
    MHD_run(daemon_);
    for (int again = 0; again < kLibraryRunsAtOnce; ++again) {
      MHD_UNSIGNED_LONG_LONG due;
      if (MHD_get_timeout(daemon_, &due) != MHD_YES || due != 0) break;
      MHD_run(daemon_);
    }
    if (NowMs() >= next_tick) {
      Tick();
      next_tick = NowMs() + kTickMs;
    }
    UpdateAccepting();  // the other fronts' counts may have changed too
  }
  // Every suspended connection must be resumed before the library stops.
  for (Connection* connection : connections_) {
    if (connection->request != nullptr) {
      connection->cut = true;
      connection->request->failure_status = StatusOfCode(kFrontErrorNoWorker);
      connection->request->failure_code = kFrontErrorNoWorker;
      Resume(connection->request);
    }
  }
  MHD_run(daemon_);
}

int RunFront(const FrontConfig& config, int listen_fd, int queue_fd,
             int stop_fd, int stop_grace_ms) {
  quarn::SetLogName("webapi-host serve: front");
  // A client gone mid-answer is an error from send or sendfile, not a
  // signal.
  signal(SIGPIPE, SIG_IGN);
  // Every connection, reply socket and pipe is a descriptor.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Alone, the front counts its own connections.
  std::unique_ptr<ConnectionCounts> own;
  FrontConfig counted = config;
  if (counted.counts == nullptr) {
    own = ConnectionCounts::Create(1, config.limits.max_connections);
    if (own == nullptr) return 1;
    own->Open(0);
    counted.counts = own.get();
    counted.counts_slot = 0;
  }
  auto front = std::make_unique<Front>(counted, queue_fd);
  if (!front->Start(listen_fd, stop_fd)) return 1;
  front->Run(stop_grace_ms);
  return 0;
}

}  // namespace quarn_front
