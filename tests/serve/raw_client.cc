/*
 * Talks to a server on the loopback address over one plain TCP socket, with explicit deadlines on
 * sending and reading. The constructor connects and records the outcome, Send and Read move raw
 * bytes, and ReadAnswer builds on Read to collect one HTTP answer. Deadlines come from one
 * monotonic clock, and a timeout shows as a short count or a partial string rather than an error,
 * so callers compare what they got with what they expected.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace quarn_test {

// Milliseconds from a monotonic clock, so a change of the system time cannot stretch or cut a
// deadline. Only differences between two calls mean anything.
long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

Connection::Connection(int port, int receive_buffer, const char* from) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    // The local port stays 0, so the kernel picks a free one and only the source address is fixed.
    bind(fd_, reinterpret_cast<struct sockaddr*>(&local), sizeof(local));
  }
  // Set before connect, because the receive window offered to the peer is settled during the
  // handshake.
  if (receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
               sizeof(receive_buffer));
  }
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(fd_, reinterpret_cast<struct sockaddr*>(&address),
                       sizeof(address)) == 0;
}

Connection::~Connection() { close(fd_); }

size_t Connection::Send(const std::string& data, int timeout_ms) {
  size_t sent = 0;
  long deadline = NowMs() + timeout_ms;
  while (sent < data.size() && NowMs() < deadline) {
    struct pollfd p = {fd_, POLLOUT, 0};
    // Waits in slices of 100 ms so that the loop looks at the deadline again while the peer takes
    // nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP)) break;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    ssize_t n = send(fd_, data.data() + sent, data.size() - sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

std::string Connection::Read(int timeout_ms, size_t limit, bool* closed) {
  std::string out;
  long deadline = NowMs() + timeout_ms;
  char buffer[1 << 16];
  if (closed != nullptr) *closed = false;
  while (out.size() < limit) {
    long left = deadline - NowMs();
    if (left <= 0) break;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n =
        recv(fd_, buffer, std::min(sizeof(buffer), limit - out.size()), 0);
    // Both an orderly close and a receive error count as closed; running into the limit or the
    // deadline leaves `*closed` false.
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string Connection::ReadAnswer(int timeout_ms) {
  std::string out;
  long deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = out.find("Content-Length: ");
      size_t length =
          at != std::string::npos && at < end ? atol(&out[at + 16]) : 0;
      // The answer is whole once the head, its 4-byte blank line and the body are in: with `end`
      // at 40 and a Content-Length of 5, that is 49 bytes. Without the header in that exact
      // spelling the length is 0 and the head alone suffices. Bytes of a following answer that
      // have already arrived are returned too.
      if (out.size() >= end + 4 + length) return out;
    }
    bool closed = false;
    // Without a limit, Read gathers for the full 50 ms unless the peer closes, so an answer on a
    // connection kept open takes at least that long.
    out += Read(50, SIZE_MAX, &closed);
    if (closed) break;
  }
  return out;
}

int StatusOf(const std::string& answer) {
  // atoi stops at the space after the number: "HTTP/1.1 404 Not Found" gives 404.
  return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(&answer[9]) : 0;
}

}  // namespace quarn_test
