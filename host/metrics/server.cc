/*
 * Answers HTTP requests on the daemon's own polling thread while the calling thread sleeps until a
 * signal. Each finished request is answered from a fresh rendering of the table, which reaches the
 * handler as the daemon's closure pointer. The signal wakes the caller, which stops the daemon and
 * returns.
 */
#include "host/metrics/server.h"

#include <microhttpd.h>
#include <signal.h>
#include <string.h>

#include <iostream>
#include <string>

#include "host/base/log.h"

namespace quarn_metrics {
namespace {

constexpr char kTextFormat[] = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url,
                  const char* method, const char*, const char*,
                  size_t* upload_size, void** context) {
  // The library calls once with the headers alone, then again. Any non-null marker tells the calls
  // apart; the stored pointer is not used.
  if (*context == nullptr) {  // the header; the body, if any, is not read
    *context = connection;
    return MHD_YES;
  }
  // Zero marks the chunk as consumed; the reply waits for the call that brings no data.
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  const Table* table = static_cast<const Table*>(cls);
  const bool get = strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
  const bool found = strcmp(url, "/metrics") == 0;
  // The path is judged before the method: POST to /other gives 404, POST to /metrics gives 405.
  std::string body = !found ? "not found\n"
                     : !get ? "method not allowed\n"
                            : Render(*table);
  // The body is a local string, so the response needs its own copy.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), &body[0], MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type",
                          found && get ? kTextFormat : "text/plain");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  if (found && !get) MHD_add_response_header(response, "Allow", "GET, HEAD");
  MHD_Result queued = MHD_queue_response(connection,
                                         !found ? 404
                                         : !get ? 405
                                                : 200,
                                         response);
  // Drops only this function's reference; a queued response lives on until sent.
  MHD_destroy_response(response);
  return queued;
}

void Log(void*, const char*, va_list) {}  // a scraper's bad request: nothing

}  // namespace

int RunMetricsServer(int listen_fd, const Table* table) {
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG, 0,
      nullptr, nullptr, &Answer, const_cast<Table*>(table),
      MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_EXTERNAL_LOGGER, &Log,
      nullptr, MHD_OPTION_CONNECTION_LIMIT, 64u, MHD_OPTION_CONNECTION_TIMEOUT,
      10u, MHD_OPTION_END);
  if (daemon == nullptr) {
    quarn::Log() << "the metrics listener did not start";
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  MHD_stop_daemon(daemon);
  return 0;
}

}  // namespace quarn_metrics
