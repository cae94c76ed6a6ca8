// Outside bytes into serve, at both places they enter: the front's HTTP
// side, and the worker's reader of what the front hands it.
//
// Input: the bytes of one client connection, served by the front (in a
// thread of its own, on a loopback socket) with a worker behind it (in
// another thread, on the real queue socket) running the module and the
// file manager over a small share. An input that starts with "\0REC" is
// instead one record from the front to a worker (what follows the
// prefix), handed straight to the worker's request reader.
//
// What must hold for any bytes: the front always answers or closes, never
// with a server error; a request without the token is refused; no byte of
// the file beside the share root ever reaches the client; and whatever a
// worker answers a record with is an answer the front accepts. Forks are
// made up and the identity switch goes to the current user, as in the
// module's own target.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/front/front.h"
#include "host/front/page_assets.h"
#include "host/http/status.h"
#include "host/ipc/handoff.h"
#include "host/ipc/message.h"
#include "host/runner/module_runner.h"
#include "host/worker/worker.h"
#include "qeld/env.h"
#include "qeld/syslog_capture.h"

namespace quarn_front {

// The page itself is not under test; one small stand-in asset replaces
// the compiled-in files.
namespace {
constexpr unsigned char kPage[] = "<!doctype html><title>fuzz</title>";
}  // namespace
extern const PageAsset kPageAssets[] = {
    {"/", "text/html; charset=utf-8", kPage, sizeof(kPage) - 1, nullptr},
};
extern const size_t kPageAssetCount = 1;

}  // namespace quarn_front

namespace {

constexpr char kToken[] = "fuzz-token";
// Only the file outside the root holds this; no answer may carry it.
constexpr char kSecret[] = "OUTSIDE-THE-ROOT-7f3a";
constexpr int kGraceMs = 30;
constexpr int kAnswerTimeoutMs = 20000;

// Whether `text` holds the secret, looked for out of the fuzzer's sight:
// compared through the C library (or with coverage on), the secret would be
// learnt from the comparison and put into a request, and an answer that
// names what was asked for (a refused path) would look like a leak.
__attribute__((no_sanitize("coverage"))) bool HoldsSecret(
    const std::string& text) {
  const char* bytes = text.data();
  const size_t length = sizeof(kSecret) - 1;
  for (size_t at = 0; at + length <= text.size(); ++at) {
    size_t same = 0;
    while (same < length && bytes[at + same] == kSecret[same]) ++same;
    if (same == length) return true;
  }
  return false;
}

void Die(const char* what, const std::string& detail) {
  fprintf(stderr, "%s: %s (%s)\n", what, detail.c_str(), strerror(errno));
  abort();
}

std::string CurrentUser() {
  struct passwd* pw = getpwuid(geteuid());
  if (pw == nullptr) Die("no account for the effective uid", "");
  return pw->pw_name;
}

class FuzzEnv : public qeld::EnvWrapper {
 public:
  explicit FuzzEnv(std::string user)
      : EnvWrapper(qeld::Env::Default()), user_(std::move(user)) {}
  int IsAdminGroupMember(const std::string&) override { return 0; }
  bool ResetCredentials(const std::string& name) override {
    FUZZ_CHECK(name == user_);
    return EnvWrapper::ResetCredentials(name);
  }
  pid_t Fork(int) override { return 4242; }

 private:
  std::string user_;
};

void WriteFile(const std::string& path, const std::string& content) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) Die("create", path);
  fwrite(content.data(), 1, content.size(), file);
  fclose(file);
}

void MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) Die("mkdir", path);
}

std::string g_top;

void RemoveTree() {
  std::error_code ignored;
  if (!g_top.empty()) std::filesystem::remove_all(g_top, ignored);
}

// The share: a text file, a tiny picture and its cover, a folder, and
// links that lead out of it towards the file with the secret.
std::string BuildShare() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/quarn-http-fuzz-XXXXXX";
  std::vector<char> top(pattern.begin(), pattern.end());
  top.push_back('\0');
  if (mkdtemp(top.data()) == nullptr) Die("mkdtemp", pattern);
  g_top = top.data();
  atexit(RemoveTree);
  const std::string root = g_top + "/root";
  WriteFile(g_top + "/secret.txt", std::string(kSecret) + "\n");
  MakeDir(root);
  MakeDir(root + "/music");
  MakeDir(root + "/music/album");
  WriteFile(root + "/a.txt", "0123456789abcdef\n");
  // A 2x2 grey picture in the plainest format the image library reads.
  const std::string picture =
      std::string("P5\n2 2\n255\n") + "\x10\x40\x80\xff";
  WriteFile(root + "/music/album/01 intro.pgm", picture);
  WriteFile(root + "/music/album/cover.jpg", picture);
  if (symlink((g_top + "/secret.txt").c_str(), (root + "/esc_abs").c_str()) !=
          0 ||
      symlink("../secret.txt", (root + "/esc_rel").c_str()) != 0 ||
      symlink("..", (root + "/music/up").c_str()) != 0 ||
      symlink("../..", (root + "/music/album/out").c_str()) != 0) {
    Die("symlink", root);
  }
  return root;
}

int g_port = 0;

// Sends `data` on a new connection and reads the reply until the worker
// closes it.
std::string Exchange(const uint8_t* data, size_t size) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket", "");
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(g_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address),
              sizeof(address)) != 0) {
    Die("connect", std::to_string(g_port));
  }
  // Written whole before reading: the socket's buffers hold far more than
  // an input's bytes.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the worker may close before reading it all
    sent += static_cast<size_t>(n);
  }
  // Connections are kept alive: read until the answers pause, then end
  // the input (the front closes on that) and take what is left.
  std::string reply;
  char buffer[1 << 14];
  bool ended = false;
  long waited_ms = 0;
  for (;;) {
    struct pollfd poll_fd = {fd, POLLIN, 0};
    int ready = poll(&poll_fd, 1, ended ? 1000 : kGraceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (!ended) {
        shutdown(fd, SHUT_WR);
        ended = true;
        continue;
      }
      waited_ms += 1000;
      if (waited_ms >= kAnswerTimeoutMs) {
        Die("the front neither answered nor closed", "");
      }
      continue;
    }
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed (a reset after an unread request counts)
    reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

int StatusOf(const std::string& reply) {
  // "HTTP/1.1 200 OK\r\n"
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12) return -1;
  return atoi(reply.substr(9, 3).c_str());
}

quarn_worker::WorkerConfig g_worker;
// Never destroyed: the front's and the worker's threads run until the
// process is gone.
quarn_runner::Host* g_host = nullptr;
quarn::UniqueFd& g_queue_front = *new quarn::UniqueFd;
quarn::UniqueFd& g_queue_worker = *new quarn::UniqueFd;

// One record to the worker, through the queue it reads; what it answers
// must be an answer the front takes.
void ServeRecord(const uint8_t* data, size_t size) {
  quarn_ipc::Message request;
  if (!quarn_ipc::Decode(reinterpret_cast<const char*>(data), size, &request)) {
    return;
  }
  quarn_ipc::HandedRequest handed;
  const bool readable = quarn_ipc::DecodeHttpRequest(request, &handed);
  quarn::UniqueFd mine, theirs;
  if (!quarn_ipc::MakeSocketPair(&mine, &theirs)) Die("socketpair", "");
  request.fds.push_back(std::move(theirs));
  const quarn_ipc::Deadline deadline =
      quarn_ipc::Deadline::In(kAnswerTimeoutMs);
  FUZZ_CHECK(quarn_ipc::Send(g_queue_front.get(), request, deadline) ==
             quarn_ipc::Status::kOk);
  request.fds.clear();
  quarn_ipc::Message reply;
  quarn_ipc::Status status = quarn_ipc::Receive(mine.get(), &reply, deadline);
  if (!readable) {
    // A record the reader refused gets no answer at all.
    FUZZ_CHECK(status == quarn_ipc::Status::kClosed);
    return;
  }
  FUZZ_CHECK(status == quarn_ipc::Status::kOk);
  quarn_ipc::Answer answer;
  FUZZ_CHECK(quarn_ipc::DecodeAnswer(&reply, &answer));
  FUZZ_CHECK(answer.status < 500);
  FUZZ_CHECK(
      HoldsSecret(std::string(reinterpret_cast<const char*>(data), size)) ||
      !HoldsSecret(answer.body));
  if (answer.kind == quarn_ipc::Answer::Kind::kStream) {
    char chunk[1 << 14];
    while (read(answer.fd.get(), chunk, sizeof(chunk)) > 0) {
    }
    bool complete = false;
    FUZZ_CHECK(quarn_ipc::Receive(mine.get(), &reply, deadline) ==
               quarn_ipc::Status::kOk);
    FUZZ_CHECK(quarn_ipc::DecodeStreamEnd(reply, &complete));
  }
  // The worker is done with it once it closed its end.
  FUZZ_CHECK(quarn_ipc::Receive(mine.get(), &reply, deadline) ==
             quarn_ipc::Status::kClosed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qeld::SetSyslogForwarding(false);
  static quarn_front::FrontConfig front;
  static FuzzEnv env(CurrentUser());
  qeld::SetEnv(&env);

  const std::string root = BuildShare();
  quarn_runner::HostOptions options;
  options.module_path = QUARN_FUZZ_MODULE_PATH;
  options.root = root;
  std::string error;
  g_host = quarn_runner::Host::Create(options, &error).release();
  if (g_host == nullptr) Die("the host does not start", error);

  front.token = kToken;
  g_worker.user = CurrentUser();
  g_worker.uid = geteuid();
  g_worker.gid = getegid();
  g_worker.root_fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_worker.root_fd < 0) Die("open", root);
  g_worker.stall_timeout_ms = 2000;

  int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listen_fd < 0 ||
      bind(listen_fd, reinterpret_cast<struct sockaddr*>(&address),
           sizeof(address)) != 0 ||
      listen(listen_fd, 16) != 0 ||
      getsockname(listen_fd, reinterpret_cast<struct sockaddr*>(&address),
                  &length) != 0) {
    Die("listen on the loopback", "");
  }
  g_port = ntohs(address.sin_port);
  if (!quarn_ipc::MakeSocketPair(&g_queue_front, &g_queue_worker)) {
    Die("socketpair", "");
  }
  int stop_fd = eventfd(0, EFD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);
  // Both loops end only with the process.
  std::thread([listen_fd, stop_fd] {
    int status =
        quarn_front::RunFront(front, listen_fd, g_queue_front.get(), stop_fd);
    Die("the front stopped serving", std::to_string(status));
  }).detach();
  std::thread([] {
    int status =
        quarn_worker::ServeRequests(g_worker, g_host, g_queue_worker.get());
    Die("the worker stopped serving", std::to_string(status));
  }).detach();
  return 0;
}

// The status an error envelope's code goes out with; -1 for no envelope.
int EnvelopeStatus(const std::string& reply) {
  const size_t body = reply.find("\r\n\r\n");
  const size_t code =
      reply.find("\"code\":", body == std::string::npos ? 0 : body);
  if (body == std::string::npos || code == std::string::npos) return -1;
  return quarn_http::StatusOfCode(atoi(reply.c_str() + code + 7));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kRecord[] = {'\0', 'R', 'E', 'C'};
  if (size >= sizeof(kRecord) && memcmp(data, kRecord, sizeof(kRecord)) == 0) {
    ServeRecord(data + sizeof(kRecord), size - sizeof(kRecord));
    return 0;
  }
  const std::string reply = Exchange(data, size);
  static const bool show = getenv("QUARN_FUZZ_SHOW") != nullptr;
  if (show) fprintf(stderr, "reply: %s\n", reply.c_str());
  if (reply.empty()) return 0;  // closed without an answer: a bad request
  const int status = StatusOf(reply);
  FUZZ_CHECK(status >= 100 && status <= 599);
  // 505 is the library's answer to an HTTP version it does not speak; any
  // other 5xx must be a failure the envelope names (a decoder that could
  // not run, an I/O error), with its code's status.
  FUZZ_CHECK(status < 500 || status == 505 || EnvelopeStatus(reply) == status);
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A request that spells the secret out may hear it named back.
  FUZZ_CHECK(HoldsSecret(text) || !HoldsSecret(reply));
  // Without the token (spelt out, or percent-encoded in the query) every
  // answer is a refusal: the token check's 401, or the library's own 4xx
  // for bytes that are no request at all.
  if (text.find(kToken) == std::string::npos &&
      text.find('%') == std::string::npos) {
    FUZZ_CHECK(status >= 400);
    FUZZ_CHECK(reply.find(reinterpret_cast<const char*>(quarn_front::kPage)) ==
               std::string::npos);
  }
  return 0;
}
