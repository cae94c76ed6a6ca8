// A raw HTTP client for the serve tests: one connection, bytes as they
// are, every wait bounded; for what a ready-made client would hide
// (trickling, not reading, pipelining, broken transfers).
#ifndef QUARN_TESTS_SERVE_RAW_CLIENT_H_
#define QUARN_TESTS_SERVE_RAW_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace quarn_test {

long NowMs();

class Connection {
 public:
  // Connects to 127.0.0.1:`port`, from `from` (another loopback address,
  // for the bounds by address) when given; a small `receive_buffer` makes
  // a slow reader.
  explicit Connection(int port, int receive_buffer = 0,
                      const char* from = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool connected() const { return connected_; }

  // Sends what the peer takes within `timeout_ms`; the bytes it took.
  size_t Send(const std::string& data, int timeout_ms = 5000);
  // Reads until the peer closes, `limit` bytes came, or `timeout_ms`
  // passed; `*closed` tells which.
  std::string Read(int timeout_ms, size_t limit = SIZE_MAX,
                   bool* closed = nullptr);
  // One answer's head and body (by Content-Length), within `timeout_ms`.
  std::string ReadAnswer(int timeout_ms);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The status of an answer that starts "HTTP/1.1 NNN"; 0 otherwise.
int StatusOf(const std::string& answer);

}  // namespace quarn_test

#endif  // QUARN_TESTS_SERVE_RAW_CLIENT_H_
