// Raw request bytes sent to the serve worker's HTTP side: the token check,
// the page, the folder listing and the /webapi route through the module and
// the file manager over a small share.
//
// Input: the bytes of one connection, as a client writes them. The worker
// serves them on its own thread from a loopback socket, exactly as it
// serves a real client; the reply is read whole before the next input.
//
// What must hold for any bytes: the worker always answers or closes, never
// with a server error; a request without the token is refused; and no byte
// of the file beside the share root ever reaches the client. Forks are
// made up and the identity switch goes to the current user, as in the
// module's own target.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/http_front.h"
#include "host/page_assets.h"
#include "host/request_runner.h"
#include "qeld/env.h"
#include "qeld/syslog_capture.h"

namespace quarn_host {

// The page itself is not under test; one small stand-in asset replaces
// the compiled-in files.
namespace {
constexpr unsigned char kPage[] = "<!doctype html><title>fuzz</title>";
}  // namespace
extern const PageAsset kPageAssets[] = {
    {"/", "text/html; charset=utf-8", kPage, sizeof(kPage) - 1},
};
extern const size_t kPageAssetCount = 1;

}  // namespace quarn_host

namespace {

constexpr char kToken[] = "fuzz-token";
// Only the file outside the root holds this; no answer may carry it.
constexpr char kSecret[] = "OUTSIDE-THE-ROOT-7f3a";
constexpr int kGraceMs = 30;
constexpr int kAnswerTimeoutMs = 20000;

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
  // The library drops its answer when it sees the client's side closed,
  // so the write side stays open while a whole request is answered. A
  // request still incomplete after a short grace gets the end of input, or
  // it would hold the worker until its read timeout.
  struct pollfd poll_fd = {fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&poll_fd, 1, kGraceMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[1 << 14];
  for (;;) {
    poll_fd = {fd, POLLIN, 0};
    ready = poll(&poll_fd, 1, kAnswerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) Die("the worker neither answered nor closed", "");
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qeld::SetSyslogForwarding(false);
  static quarn_host::FrontConfig config;
  static FuzzEnv env(CurrentUser());
  qeld::SetEnv(&env);

  const std::string root = BuildShare();
  quarn_host::HostOptions options;
  options.module_path = QUARN_FUZZ_MODULE_PATH;
  options.root = root;
  std::string error;
  static std::unique_ptr<quarn_host::Host> host =
      quarn_host::Host::Create(options, &error);
  if (host == nullptr) Die("the host does not start", error);

  config.token = kToken;
  config.user = CurrentUser();
  config.uid = geteuid();
  config.gid = getegid();
  config.root_fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (config.root_fd < 0) Die("open", root);
  config.supervisor = getppid();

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
  // The worker's loop ends only with the process.
  std::thread([listen_fd] {
    int status = quarn_host::ServeConnections(config, host.get(), listen_fd);
    Die("the worker stopped serving", std::to_string(status));
  }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply = Exchange(data, size);
  static const bool show = getenv("QUARN_FUZZ_SHOW") != nullptr;
  if (show) fprintf(stderr, "reply: %s\n", reply.c_str());
  if (reply.empty()) return 0;  // closed without an answer: a bad request
  const int status = StatusOf(reply);
  FUZZ_CHECK(status >= 100 && status <= 599);
  FUZZ_CHECK(status < 500);
  FUZZ_CHECK(reply.find(kSecret) == std::string::npos);
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Without the token (spelt out, or percent-encoded in the query) every
  // answer is a refusal: the token check's 401, or the library's own 4xx
  // for bytes that are no request at all.
  if (text.find(kToken) == std::string::npos &&
      text.find('%') == std::string::npos) {
    FUZZ_CHECK(status >= 400);
    FUZZ_CHECK(reply.find(reinterpret_cast<const char*>(quarn_host::kPage)) ==
               std::string::npos);
  }
  return 0;
}
