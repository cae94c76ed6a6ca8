#include "host/commands/serve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "host/base/options.h"
#include "host/base/parse.h"
#include "host/cache/options.h"
#include "host/commands/options.h"
#include "host/decoder/options.h"
#include "host/front/front.h"
#include "host/front/protocol.h"
#include "host/supervisor/supervisor.h"
#include "host/worker/module_runner.h"
#include "host/worker/worker.h"

namespace quarn_host {
namespace {

constexpr char kUsage[] =
    "usage: webapi-host serve [OPTION]...\n"
    "Serves the module on a local web server over a folder, with a page\n"
    "that browses it.";
constexpr int kMaxWorkers = 256;
constexpr int kMaxFronts = 64;
// One front sends some GB/s with sendfile; a few keep large downloads from
// being bound by one core.
constexpr int kDefaultFronts = 4;
// Where the token may come from instead of the command line, which `ps`
// shows to every user.
constexpr char kTokenVariable[] = "WEBAPI_HOST_TOKEN";

struct ServeArgs {
  HostOptions host;
  std::string listen = "127.0.0.1:5080";
  std::string user;
  std::string token;
  int workers = 0;
  int fronts = 0;
  quarn_front::FrontLimits limits;
};

std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("no random bytes for the token");
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

int DefaultWorkers() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count < kMaxWorkers ? count : kMaxWorkers;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 && online < kMaxWorkers ? static_cast<int>(online) : 1;
}

bool ValidToken(const std::string& token) {
  return !token.empty() &&
         token.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
             "0123456789-._~") == std::string::npos;
}

bool ReadTokenFile(const std::string& path, std::string* token,
                   std::string* error) {
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) {
    *error = std::string("cannot read --token-file ") + path + ": " +
             strerror(errno);
    return false;
  }
  char line[256] = "";
  bool got = fgets(line, sizeof(line), file) != nullptr;
  fclose(file);
  *token = got ? line : "";
  while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) {
    token->pop_back();
  }
  return true;
}

// The rows of serve's options, into `args`.
std::vector<quarn::OptionRow> ServeOptionRows(ServeArgs* args) {
  quarn_front::FrontLimits* limits = &args->limits;
  std::vector<quarn::OptionRow> rows = {
      ModuleRow(&args->host),
      RootRow(&args->host),
      quarn::Text("listen", &args->listen, "ADDR:PORT", "an address and port",
                  "where to listen; [::1]:PORT for IPv6, port 0 for any free "
                  "port"),
      quarn::Text("user", &args->user, "NAME", "a user name",
                  "the login user every request acts for; another user than "
                  "yourself only as root")
          .Default("the user who started it"),
      quarn::Text("token", &args->token, "TOKEN", "a token",
                  "the access token (letters, digits, -._~); visible to ps, "
                  "so prefer --token-file or the variable")
          .Default("random at each start")
          .Env(kTokenVariable),
      quarn::Path("token-file", &args->token, "FILE", "a file",
                  "the access token, from the first line of FILE")
          .Take([args](const std::string& path, std::string* error) {
            return ReadTokenFile(path, &args->token, error);
          }),
      quarn::Count("workers", &args->workers, 1, kMaxWorkers,
                   "worker processes")
          .Default("the number of cores"),
      quarn::Count("fronts", &args->fronts, 1, kMaxFronts,
                   "front processes (they share the port)")
          .Default("as many as workers, at most " +
                   std::to_string(kDefaultFronts)),
      // Only serve keeps a pool of decoders; their other options are shared.
      quarn::Count("decoders", &args->host.decoders.on_demand.decoders, 1,
                   quarn_decoder::kMaxDecoders,
                   "decoder processes, started before the first request")
          .Default("one per worker"),
  };
  quarn::AddRows(&rows, PictureOptionRows(&args->host, true));
  quarn::AddRows(
      &rows,
      {
          quarn::Seconds("header-timeout", &limits->header_timeout_ms,
                         "the whole first request of a connection, from its "
                         "accept; over it 408"),
          quarn::Seconds("idle-timeout", &limits->idle_timeout_ms,
                         "keep-alive: the whole next request, from the end "
                         "of the last answer"),
          quarn::Bytes("max-header-line", &limits->max_header_line, 1,
                       16 * 1024,
                       "the request line and any one header line; over it "
                       "414 or 431"),
          quarn::Bytes("max-header-bytes", &limits->max_header_bytes, 1,
                       256 * 1024, "the whole header; over it 431"),
          quarn::Count("max-params", &limits->max_params, 1, 1000,
                       "header fields; query and form parameters; over it "
                       "431, 414 or 413"),
          // The parameters go to a worker in one record, beside the URL's.
          quarn::Bytes("max-body", &limits->max_body, 1, 96 * 1024,
                       "a request body; over it 413"),
          quarn::Bytes("min-rate", &limits->min_rate, 1, 1 << 30,
                       "the bytes per second a client must take an answer "
                       "at, or the connection is cut"),
          quarn::Seconds("min-rate-window", &limits->min_rate_window_ms,
                         "the time --min-rate is averaged over"),
          quarn::Count("max-connections", &limits->max_connections, 1, 1 << 20,
                       "open connections in all; new ones beyond are closed"),
          quarn::Count("max-connections-per-client",
                       &limits->max_connections_per_client, 1, 1 << 20,
                       "open connections from one address"),
          quarn::Seconds("worker-timeout", &limits->worker_timeout_ms,
                         "from handing a request on to a worker's answer; "
                         "over it 503"),
      });
  return rows;
}

// False, with `*error` set, for anything that keeps the server from
// starting; `*usage` then tells whether the command line was at fault.
bool ParseArgs(int argc, char** argv, ServeArgs* args, bool* help, bool* usage,
               std::string* error) {
  args->host.root = SampleShare();
  const std::vector<quarn::OptionRow> rows = ServeOptionRows(args);
  quarn::ReadResult read;
  *usage = true;
  if (!quarn::ReadOptions(argc, argv, rows, quarn::Operands::kAnywhere, &read,
                          error)) {
    return false;
  }
  if (read.help) {
    *help = true;
    return true;
  }
  if (!read.operands.empty()) {
    *error = "unexpected argument " + read.operands[0];
    return false;
  }
  *usage = false;
  const bool token_given =
      read.given.count("token") != 0 || read.given.count("token-file") != 0;
  if (token_given && !ValidToken(args->token)) {
    *error = "the token takes letters, digits and -._~ only";
    return false;
  }
  if (!ResolveHostOptions(&args->host, error)) return false;
  if (args->workers == 0) args->workers = DefaultWorkers();
  if (args->fronts == 0) args->fronts = std::min(args->workers, kDefaultFronts);
  if (read.given.count("decoders") == 0) {
    args->host.decoders.on_demand.decoders = args->workers;
  }
  if (args->token.empty()) args->token = RandomToken();
  return true;
}

// The login user: the one who started the server, or --user for root.
bool ResolveUser(ServeArgs* args, quarn_worker::WorkerConfig* config,
                 std::string* error) {
  std::string self;
  if (!RealUserName(&self, error)) return false;
  if (args->user.empty()) args->user = self;
  errno = 0;
  struct passwd* pw = getpwnam(args->user.c_str());
  if (pw == nullptr) {
    *error = "no such user: " + args->user;
    return false;
  }
  if (geteuid() != 0 && pw->pw_uid != geteuid()) {
    *error = "only root can serve for another user than " + self;
    return false;
  }
  config->user = args->user;
  config->uid = pw->pw_uid;
  config->gid = pw->pw_gid;
  config->list_as_user = geteuid() == 0 && pw->pw_uid != 0;
  return true;
}

// Binds and listens; the one line of `*error` says why not.
int Listen(const std::string& listen, std::string* url, std::string* error) {
  std::string host, port;
  if (!listen.empty() && listen[0] == '[') {
    size_t close = listen.find("]:");
    if (close == std::string::npos) {
      *error = "--listen is not ADDR:PORT: " + listen;
      return -1;
    }
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      *error = "--listen is not ADDR:PORT: " + listen;
      return -1;
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  int64_t port_number = 0;
  if (!quarn::ParseInteger(port, 0, 65535, &port_number)) {
    *error = "--listen has no port number: " + listen;
    return -1;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    *error = "cannot listen on " + listen + ": " + gai_strerror(status);
    return -1;
  }
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> list(
      found, freeaddrinfo);
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "cannot listen on " + listen + ": " + strerror(errno);
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(fd, 1024) != 0) {
    *error = "cannot listen on " + listen + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  struct sockaddr_storage bound;
  socklen_t length = sizeof(bound);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length);
  char text[INET6_ADDRSTRLEN] = "";
  int bound_port = 0;
  if (bound.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    bound_port = ntohs(in6->sin6_port);
    *url = std::string("http://[") + text + "]:" + std::to_string(bound_port);
  } else {
    auto* in4 = reinterpret_cast<struct sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text));
    bound_port = ntohs(in4->sin_port);
    *url = std::string("http://") + text + ":" + std::to_string(bound_port);
  }
  return fd;
}

}  // namespace

int RunServeCommand(int argc, char** argv) {
  ServeArgs args;
  bool help = false;
  bool usage = false;
  std::string error;
  auto fail = [&](const std::string& message) {
    std::cerr << "webapi-host serve: " << message << "\n";
    return kServeNotStarted;
  };
  if (!ParseArgs(argc, argv, &args, &help, &usage, &error)) {
    if (!usage) return fail(error);
    PrintUsageError("serve", error);
    return kServeNotStarted;
  }
  if (help) {
    ServeArgs defaults;
    std::cout << CommandHelp(kUsage, ServeOptionRows(&defaults));
    return 0;
  }
  quarn_supervisor::ServeSetup setup;
  if (!ResolveUser(&args, &setup.worker, &error)) return fail(error);
  setup.worker.root_fd =
      open(args.host.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (setup.worker.root_fd < 0) {
    return fail("cannot open --root " + args.host.root + ": " +
                strerror(errno));
  }
  // A stream's writer waits for the front at most as long as the front
  // lets a reader stall, and a little more.
  setup.worker.stall_timeout_ms = args.limits.min_rate_window_ms + 10 * 1000;
  std::string url;
  setup.listen_fd = Listen(args.listen, &url, &error);
  if (setup.listen_fd < 0) return fail(error);
  setup.host = args.host;
  setup.front.token = args.token;
  setup.front.limits = args.limits;
  // The connection limits are for all fronts together.
  quarn_front::FrontLimits& limits = setup.front.limits;
  const unsigned fronts = static_cast<unsigned>(args.fronts);
  limits.max_connections = (limits.max_connections + fronts - 1) / fronts;
  limits.max_connections_per_client =
      (limits.max_connections_per_client + fronts - 1) / fronts;
  setup.workers = args.workers;
  setup.fronts = args.fronts;
  const std::string user = setup.worker.user;

  quarn_supervisor::Supervisor supervisor(std::move(setup));
  if (!supervisor.Start(&error)) return fail(error);
  std::cout << url << "/?token=" << args.token << std::endl;
  std::cout << "serving " << args.host.root << " for " << user << " with "
            << args.workers << " workers; Ctrl-C stops" << std::endl;
  supervisor.Run();
  return 0;
}

}  // namespace quarn_host
