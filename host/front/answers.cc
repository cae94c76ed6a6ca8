// The front's answers: what a worker answered (bytes, a file, a stream),
// the page's own files, the front's refusals, and the access log's line.
#include <stdlib.h>

#include "host/front/front_internal.h"

namespace quarn_front {

MHD_Result Front::Refuse(Request* request, int status, int code,
                         const char* limit, const char* allow) {
  request->code = code;
  if (quarn_metrics::g_slot != nullptr && code == kFrontErrorTooLarge) {
    quarn_metrics::Add(
        quarn_metrics::g_slot->refused[quarn_metrics::BoundOfLimit(limit)]);
  }
  if (request->health) {
    // Nothing about why: the prober needs the status alone.
    static char kDown[] = "unavailable\n";
    MHD_Response* response = BufferResponse(request, sizeof(kDown) - 1, kDown,
                                            MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type",
                            "text/plain; charset=utf-8");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    return Queue(request, 503, response, nullptr);
  }
  Json::Value data;
  if (limit != nullptr) data["limit"] = limit;
  MHD_Response* response =
      BytesResponse(request, ErrorEnvelope(code, data), kJsonType);
  if (response == nullptr) return MHD_NO;
  if (status == 401)
    MHD_add_response_header(response, "WWW-Authenticate", "Bearer");
  if (allow != nullptr) MHD_add_response_header(response, "Allow", allow);
  // Whatever else the client sent is not read; a refusal decided from the
  // header alone leaves the connection as it was.
  const bool header_only = code == kFrontErrorNoToken ||
                           code == kFrontErrorNoRoute ||
                           code == kFrontErrorMethod;
  if (!header_only || request->body_bytes != 0) {
    MHD_add_response_header(response, "Connection", "close");
  }
  return Queue(request, status, response, nullptr);
}

MHD_Response* Front::BytesResponse(Request* request, const std::string& body,
                                   const std::string& type) {
  MHD_Response* response = nullptr;
  const bool varies =
      body.size() >= kMinCompressedBody && CompressibleType(type);
  std::string packed;
  if (varies &&
      AcceptsGzip(MHD_lookup_connection_value(request->mhd, MHD_HEADER_KIND,
                                              "Accept-Encoding")) &&
      Gzip(body, kAnswerGzipLevel, &packed) && packed.size() < body.size()) {
    response = BufferResponse(request, packed.size(), &packed[0],
                              MHD_RESPMEM_MUST_COPY);
    if (response != nullptr) {
      MHD_add_response_header(response, "Content-Encoding", "gzip");
    }
  } else {
    response =
        BufferResponse(request, body.size(), const_cast<char*>(body.data()),
                       MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return nullptr;
  MHD_add_response_header(response, "Content-Type", type.c_str());
  if (varies) MHD_add_response_header(response, "Vary", "Accept-Encoding");
  return response;
}

MHD_Result Front::RefuseWithPage(Request* request) {
  const PageAsset* page = nullptr;
  for (size_t i = 0; i < kPageAssetCount; ++i) {
    if (strcmp(kPageAssets[i].path, kTokenPagePath) == 0)
      page = &kPageAssets[i];
  }
  if (page == nullptr) return Refuse(request, 401, kFrontErrorNoToken, nullptr);
  MHD_Response* response = BufferResponse(
      request, page->size, const_cast<unsigned char*>(page->data),
      MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", page->content_type);
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "WWW-Authenticate", "Bearer");
  // Its one style sheet is inline; its only scripts are its words in the
  // reader's language, which anyone may load.
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; "
                          "style-src 'unsafe-inline'; frame-ancestors 'none'");
  if (request->body_bytes != 0) {
    MHD_add_response_header(response, "Connection", "close");
  }
  return Queue(request, 401, response, nullptr);
}

MHD_Result Front::ServePage(Request* request, const PageAsset& asset,
                            int status) {
  request->page = true;
  // The page's files are compressed once, at their first request.
  const size_t index = static_cast<size_t>(&asset - kPageAssets);
  if (packed_assets_.size() != kPageAssetCount) {
    packed_assets_.assign(kPageAssetCount, std::string());
  }
  std::string& packed = packed_assets_[index];
  const bool varies =
      asset.size >= kMinCompressedBody && CompressibleType(asset.content_type);
  if (varies && packed.empty() &&
      !Gzip(std::string(reinterpret_cast<const char*>(asset.data), asset.size),
            9, &packed)) {
    packed.clear();
  }
  MHD_Response* response;
  if (varies && !packed.empty() &&
      AcceptsGzip(MHD_lookup_connection_value(request->mhd, MHD_HEADER_KIND,
                                              "Accept-Encoding"))) {
    response = BufferResponse(request, packed.size(), &packed[0],
                              MHD_RESPMEM_PERSISTENT);
    if (response != nullptr) {
      MHD_add_response_header(response, "Content-Encoding", "gzip");
    }
  } else {
    response = BufferResponse(request, asset.size,
                              const_cast<unsigned char*>(asset.data),
                              MHD_RESPMEM_PERSISTENT);
  }
  if (response == nullptr) return MHD_NO;
  if (varies) MHD_add_response_header(response, "Vary", "Accept-Encoding");
  MHD_add_response_header(response, "Content-Type", asset.content_type);
  // A file asked for by its current version is kept by the browser: a
  // reload of the page then asks for the page alone, and a new build has
  // new versions. Any other request gets the current bytes, kept nowhere.
  const char* version =
      MHD_lookup_connection_value(request->mhd, MHD_GET_ARGUMENT_KIND, "v");
  const bool current = asset.version != nullptr && asset.version[0] != '\0' &&
                       version != nullptr &&
                       strcmp(version, asset.version) == 0;
  MHD_add_response_header(
      response, "Cache-Control",
      current ? "private, max-age=31536000, immutable" : "no-store");
  MHD_add_response_header(response, "Content-Security-Policy", kPagePolicy);
  const char* query_token =
      MHD_lookup_connection_value(request->mhd, MHD_GET_ARGUMENT_KIND, "token");
  if (query_token != nullptr && (config_.sessions == nullptr ||
                                 request->handed.credential == query_token)) {
    // Lets plain links and <img> tags carry the token without spelling it.
    const std::string& token =
        config_.sessions != nullptr ? request->handed.credential : token_;
    const std::string cookie = std::string(CookieName()) + "=" + token +
                               "; Path=/; HttpOnly; SameSite=Strict" +
                               (config_.tls.empty() ? "" : "; Secure");
    MHD_add_response_header(response, "Set-Cookie", cookie.c_str());
  }
  return Queue(request, status, response, nullptr);
}

MHD_Result Front::Queue(Request* request, int status, MHD_Response* response,
                        const Answer* answer) {
  if (answer != nullptr) {
    for (const auto& header : answer->headers) {
      MHD_add_response_header(response, header.first.c_str(),
                              header.second.c_str());
    }
  }
  // Every answer: nothing is sniffed into a type that could run, the
  // address (which may hold the token) is never sent on as a referrer,
  // and what set no policy of its own runs nothing and is framed nowhere.
  if (MHD_get_response_header(response, "X-Content-Type-Options") == nullptr) {
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  }
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  if (MHD_get_response_header(response, "Content-Security-Policy") == nullptr) {
    MHD_add_response_header(response, "Content-Security-Policy", kAnswerPolicy);
  }
  request->state = Request::State::kAnswered;
  MHD_Result queued = MHD_queue_response(request->mhd, status, response);
  MHD_destroy_response(response);
  Connection* connection = request->connection;
  request->status = status;
  if (queued == MHD_YES) {
    connection->sending = true;
    connection->next_check_ms = 0;  // its window starts at the next tick
  }
  return queued;
}

MHD_Result Front::Respond(Request* request) {
  if (request->failure_status != 0) {
    return Refuse(request, request->failure_status, request->failure_code,
                  nullptr);
  }
  Answer& answer = request->answer;
  MHD_Connection* mhd = request->mhd;
  request->code = answer.code;
  const std::string etag = answer.Header("ETag");
  const std::string last_modified = answer.Header("Last-Modified");
  if (answer.status == 200 && (!etag.empty() || !last_modified.empty()) &&
      NotModified(
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "If-None-Match"),
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND,
                                      "If-Modified-Since"),
          etag, last_modified)) {
    MHD_Response* response =
        BufferResponse(request, 0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    if (!etag.empty()) MHD_add_response_header(response, "ETag", etag.c_str());
    if (!last_modified.empty()) {
      MHD_add_response_header(response, "Last-Modified", last_modified.c_str());
    }
    if (answer.kind == Answer::Kind::kFile) {
      MHD_add_response_header(response, "Accept-Ranges", "bytes");
    }
    // A browser lays these headers over the copy it keeps: a viewed file
    // keeps the policy that lets the page frame it.
    const std::string policy = answer.Header("Content-Security-Policy");
    if (!policy.empty()) {
      MHD_add_response_header(response, "Content-Security-Policy",
                              policy.c_str());
    }
    return Queue(request, 304, response, nullptr);
  }
  MHD_Response* response = nullptr;
  int status = answer.status;
  switch (answer.kind) {
    case Answer::Kind::kBytes: {
      // The envelopes and listings; a thumbnail's type is a picture's, so
      // it goes as it is.
      const std::string type = answer.Header("Content-Type");
      if (CompressibleType(type)) {
        response = BytesResponse(request, answer.body, type);
        // Its own Content-Type is set; the rest of the worker's follow.
        for (auto it = answer.headers.begin(); it != answer.headers.end();) {
          it = strcasecmp(it->first.c_str(), "Content-Type") == 0
                   ? answer.headers.erase(it)
                   : it + 1;
        }
      } else {
        response = BufferResponse(request, answer.body.size(), &answer.body[0],
                                  MHD_RESPMEM_MUST_COPY);
      }
      break;
    }
    case Answer::Kind::kFile:
      if (RespondFile(request, &response, &status) != MHD_YES) return MHD_NO;
      break;
    case Answer::Kind::kStream:
      if (request->head) {
        // The library would end a chunked answer even to a HEAD (and
        // says "Content-Length: 0" to an empty one whatever we ask); the
        // stream is dropped, which tells the worker to stop making it.
        answer.fd.Reset();
        request->reply.Reset();
        response = BufferResponse(request, 0, nullptr, MHD_RESPMEM_PERSISTENT);
        break;
      }
      response = MHD_create_response_from_callback(
          MHD_SIZE_UNKNOWN, kStreamBlock, ReadStream, request, nullptr);
      break;
  }
  if (response == nullptr) return MHD_NO;
  return Queue(request, status, response, &answer);
}

namespace {

// `length` bytes of `fd` from `first`, read whole into the answer; null
// when they could not be.
MHD_Response* SmallFileResponse(int fd, long long first, long long length) {
  char* bytes = static_cast<char*>(malloc(static_cast<size_t>(length)));
  if (bytes == nullptr) return nullptr;
  size_t got = 0;
  while (got < static_cast<size_t>(length)) {
    ssize_t n = pread(fd, bytes + got, static_cast<size_t>(length) - got,
                      static_cast<off_t>(first + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  MHD_Response* response =
      got == static_cast<size_t>(length)
          ? MHD_create_response_from_buffer(got, bytes, MHD_RESPMEM_MUST_FREE)
          : nullptr;
  if (response == nullptr) free(bytes);
  return response;
}

}  // namespace

MHD_Result Front::RespondFile(Request* request, MHD_Response** response,
                              int* status) {
  Answer& answer = request->answer;
  MHD_Connection* mhd = request->mhd;
  const long long size = answer.size;
  long long first = 0, last = size - 1;
  RangeResult range = RangeResult::kWhole;
  const char* header =
      MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Range");
  if (header != nullptr &&
      IfRangeHolds(
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "If-Range"),
          answer.Header("ETag"), answer.Header("Last-Modified"))) {
    range = ParseRange(header, size, &first, &last);
  }
  if (range == RangeResult::kUnsatisfiable) {
    *response = BufferResponse(request, 0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (*response == nullptr) return MHD_NO;
    MHD_add_response_header(*response, "Content-Range",
                            ("bytes */" + std::to_string(size)).c_str());
    *status = 416;
  } else {
    const long long length = size == 0 ? 0 : last - first + 1;
    // A small file goes in one send with the header (one segment, no
    // sendfile and no fstat by the library).
    const bool small =
        length <= static_cast<long long>(kSmallFile) && !request->head;
    if (length == 0) {
      *response = BufferResponse(request, 0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else if (small && config_.tls.empty()) {
      *response = SmallFileResponse(answer.fd.get(), first, length);
    }
    if (length == 0 || *response != nullptr) {
      // Made above.
    } else if (small || !config_.tls.empty()) {
      // No sendfile under TLS: the library would read the file in small
      // blocks, each its own record and send. Large reads fill the
      // connection's buffer instead; the descriptor stays the request's.
      // A small file that read short comes here too: it ends at once as
      // a broken transfer (where sendfile would wait for the socket).
      request->file_offset = first;
      *response = MHD_create_response_from_callback(
          static_cast<uint64_t>(length), small ? kSmallFile : kTlsSendBuffer,
          ReadFile, request, nullptr);
    } else {
      // The library closes the descriptor with the answer.
      *response = MHD_create_response_from_fd_at_offset64(
          static_cast<uint64_t>(length), answer.fd.get(),
          static_cast<int64_t>(first));
      if (*response != nullptr) answer.fd.Release();
    }
    if (*response == nullptr) return MHD_NO;
    request->body_size = length;
    if (range == RangeResult::kPart) {
      *status = 206;
      MHD_add_response_header(
          *response, "Content-Range",
          ("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(size))
              .c_str());
    }
  }
  MHD_add_response_header(*response, "Accept-Ranges", "bytes");
  return MHD_YES;
}

ssize_t Front::ReadFile(void* cls, uint64_t position, char* buffer,
                        size_t max) {
  auto* request = static_cast<Request*>(cls);
  for (;;) {
    ssize_t n = pread(request->answer.fd.get(), buffer, max,
                      static_cast<off_t>(request->file_offset + position));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank under the answer ends it short: broken.
    return n > 0 ? n : MHD_CONTENT_READER_END_WITH_ERROR;
  }
}

ssize_t Front::ReadStream(void* cls, uint64_t, char* buffer, size_t max) {
  auto* request = static_cast<Request*>(cls);
  Front* front = request->connection->front;
  if (request->connection->cut) return MHD_CONTENT_READER_END_WITH_ERROR;
  int fd = request->answer.fd.get();
  while (!request->pipe_eof) {
    ssize_t n = read(fd, buffer, max);
    if (n > 0) {
      request->body_size += n;
      return n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Wait for the worker to write more, without holding the loop.
      front->WatchFd(fd, EPOLLIN | EPOLLONESHOT, &request->pipe_watch,
                     !request->pipe_watched);
      request->pipe_watched = true;
      front->Suspend(request);
      return 0;
    }
    request->pipe_eof = true;  // the end, or a broken pipe
  }
  if (request->stream_end == -1) {
    front->Suspend(request);  // until the worker says how it ended
    return 0;
  }
  // A zip that failed half-way ends without its last chunk, so the client
  // sees a broken transfer rather than a short zip.
  return request->stream_end == 1 ? MHD_CONTENT_READER_END_OF_STREAM
                                  : MHD_CONTENT_READER_END_WITH_ERROR;
}

void Front::LogAccess(Request* request, MHD_Connection* mhd) {
  AccessEntry entry;
  const MHD_ConnectionInfo* peer =
      MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char address[INET6_ADDRSTRLEN] = "-";
  if (peer != nullptr && peer->client_addr != nullptr) {
    const struct sockaddr* sa = peer->client_addr;
    if (sa->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr,
                address, sizeof(address));
    } else if (sa->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr,
                address, sizeof(address));
    }
  }
  entry.client = address;
  entry.when = request->started_at;
  entry.method = request->method;
  entry.target = request->uri;
  entry.version = request->version;
  entry.status = request->status;
  entry.bytes = request->head ? 0 : request->body_size;
  if (const char* referer =
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Referer")) {
    entry.referer = referer;
  }
  if (const char* agent =
          MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "User-Agent")) {
    entry.user_agent = agent;
  }
  for (const auto& param : request->handed.params) {
    if (param.first == "api") entry.api = param.second;
  }
  entry.code = request->code;
  entry.microseconds = NowMicros() - request->started_us;
  std::string line;
  if (access_lines_dropped_ != 0) {
    // What a full pipe cost, said as soon as there is room again.
    line = "# webapi-host: " + std::to_string(access_lines_dropped_) +
           " access log lines left out: the log's writer fell behind\n";
  }
  line += FormatAccessLine(entry);
  // One write of at most PIPE_BUF per line: never mixed with another
  // front's, and never waited for (the pipe is non-blocking; a full one
  // drops the line and counts it).
  for (size_t at = 0; at < line.size();) {
    const size_t end = line.find('\n', at) + 1;
    ssize_t n = write(config_.access_log_fd, line.data() + at, end - at);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(end - at)) {
      ++access_lines_dropped_;
      return;
    }
    if (at == 0 && access_lines_dropped_ != 0 && line[0] == '#') {
      access_lines_dropped_ = 0;
    }
    at = end;
  }
}

}  // namespace quarn_front
