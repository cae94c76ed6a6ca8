#include "host/commands/serve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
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

#include "host/base/parse.h"
#include "host/cache/options.h"
#include "host/decoder/options.h"
#include "host/front/front.h"
#include "host/front/protocol.h"
#include "host/commands/options.h"
#include "host/worker/module_runner.h"
#include "host/supervisor/supervisor.h"
#include "host/worker/worker.h"

namespace quarn_host {
namespace {

constexpr char kUsage[] =
    "usage: webapi-host serve [--module FILE] [--root DIR] "
    "[--listen ADDR:PORT]\n"
    "                         [--user NAME] [--token TOKEN | --token-file "
    "FILE]\n"
    "                         [--workers N] [--fronts N] [--header-timeout S]\n"
    "                         [--idle-timeout S]"
    "\n"
    "                         [--max-header-line BYTES] [--max-header-bytes "
    "BYTES]\n"
    "                         [--max-params N] [--max-body BYTES] "
    "[--min-rate BYTES]\n"
    "                         [--min-rate-window S] [--max-connections N]\n"
    "                         [--max-connections-per-client N] "
    "[--worker-timeout S]\n"
    "                         [--decoders N] [decoder options]\n"
    "decoder options:\n";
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
  bool decoders_given = false;  // else one decoder per worker
  quarn_front::FrontLimits limits;
};

bool ParsePositive(const char* text, int max, int* value) {
  errno = 0;
  char* end = nullptr;
  long number = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || number < 1 || number > max) {
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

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

bool ReadTokenFile(const char* path, std::string* token, std::string* error) {
  FILE* file = fopen(path, "re");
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

// Seconds, fractions allowed, as milliseconds.
bool ParseSeconds(const char* text, int* ms) {
  int64_t milliseconds = 0;
  if (!quarn::ParseSeconds(text, &milliseconds)) return false;
  *ms = static_cast<int>(milliseconds);  // at most a day
  return true;
}

bool ParseCount(const char* text, size_t max, size_t* value) {
  errno = 0;
  char* end = nullptr;
  unsigned long long number = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' ||
      number < 1 || number > max) {
    return false;
  }
  *value = static_cast<size_t>(number);
  return true;
}

bool ParseArgs(int argc, char** argv, ServeArgs* args, bool* help,
               std::string* error) {
  enum {
    kTokenFile = 256,
    kHeaderTimeout,
    kIdleTimeout,
    kMaxHeaderLine,
    kMaxHeaderBytes,
    kMaxParams,
    kMaxBody,
    kMinRate,
    kMinRateWindow,
    kMaxConnections,
    kMaxPerClient,
    kWorkerTimeout,
    kFronts,
  };
  static const std::vector<struct option> kOptions = WithPictureOptions({
      {"module", required_argument, nullptr, 'm'},
      {"root", required_argument, nullptr, 'r'},
      {"listen", required_argument, nullptr, 'l'},
      {"user", required_argument, nullptr, 'u'},
      {"token", required_argument, nullptr, 't'},
      {"token-file", required_argument, nullptr, kTokenFile},
      {"workers", required_argument, nullptr, 'w'},
      {"fronts", required_argument, nullptr, kFronts},
      {"header-timeout", required_argument, nullptr, kHeaderTimeout},
      {"idle-timeout", required_argument, nullptr, kIdleTimeout},
      {"max-header-line", required_argument, nullptr, kMaxHeaderLine},
      {"max-header-bytes", required_argument, nullptr, kMaxHeaderBytes},
      {"max-params", required_argument, nullptr, kMaxParams},
      {"max-body", required_argument, nullptr, kMaxBody},
      {"min-rate", required_argument, nullptr, kMinRate},
      {"min-rate-window", required_argument, nullptr, kMinRateWindow},
      {"max-connections", required_argument, nullptr, kMaxConnections},
      {"max-connections-per-client", required_argument, nullptr, kMaxPerClient},
      {"worker-timeout", required_argument, nullptr, kWorkerTimeout},
      {"help", no_argument, nullptr, 'h'},
      // Only serve keeps a pool of decoders; their other options are shared.
      {"decoders", required_argument, nullptr, quarn_decoder::kOptionDecoders},
  });
  args->host.root = SampleShare();
  quarn_front::FrontLimits& limits = args->limits;
  bool token_given = false;
  opterr = 0;
  optind = 1;
  int option;
  auto bad = [&](const char* name, const char* what) {
    *error = std::string("--") + name + " is not " + what + ": " + optarg;
    return false;
  };
  size_t count = 0;
  while ((option = getopt_long(argc, argv, "h", kOptions.data(), nullptr)) !=
         -1) {
    switch (option) {
      case 'm':
        args->host.module_path = optarg;
        break;
      case 'r':
        args->host.root = optarg;
        break;
      case 'l':
        args->listen = optarg;
        break;
      case 'u':
        args->user = optarg;
        break;
      case 't':
        args->token = optarg;
        token_given = true;
        break;
      case kTokenFile:
        if (!ReadTokenFile(optarg, &args->token, error)) return false;
        token_given = true;
        break;
      case 'w':
        if (!ParsePositive(optarg, kMaxWorkers, &args->workers)) {
          *error = "--workers is not a number from 1 to " +
                   std::to_string(kMaxWorkers) + ": " + optarg;
          return false;
        }
        break;
      case kFronts:
        if (!ParsePositive(optarg, kMaxFronts, &args->fronts)) {
          *error = "--fronts is not a number from 1 to " +
                   std::to_string(kMaxFronts) + ": " + optarg;
          return false;
        }
        break;
      case kHeaderTimeout:
        if (!ParseSeconds(optarg, &limits.header_timeout_ms)) {
          return bad("header-timeout", "a number of seconds");
        }
        break;
      case kIdleTimeout:
        if (!ParseSeconds(optarg, &limits.idle_timeout_ms)) {
          return bad("idle-timeout", "a number of seconds");
        }
        break;
      case kMinRateWindow:
        if (!ParseSeconds(optarg, &limits.min_rate_window_ms)) {
          return bad("min-rate-window", "a number of seconds");
        }
        break;
      case kWorkerTimeout:
        if (!ParseSeconds(optarg, &limits.worker_timeout_ms)) {
          return bad("worker-timeout", "a number of seconds");
        }
        break;
      case kMaxHeaderLine:
        if (!ParseCount(optarg, 16 * 1024, &limits.max_header_line)) {
          return bad("max-header-line", "a size in bytes up to 16 KiB");
        }
        break;
      case kMaxHeaderBytes:
        if (!ParseCount(optarg, 256 * 1024, &limits.max_header_bytes)) {
          return bad("max-header-bytes", "a size in bytes up to 256 KiB");
        }
        break;
      case kMaxParams:
        if (!ParseCount(optarg, 1000, &limits.max_params)) {
          return bad("max-params", "a number from 1 to 1000");
        }
        break;
      case kMaxBody:
        // The parameters go to a worker in one record, beside the URL's.
        if (!ParseCount(optarg, 96 * 1024, &limits.max_body)) {
          return bad("max-body", "a size in bytes up to 96 KiB");
        }
        break;
      case kMinRate:
        if (!ParseCount(optarg, 1 << 30, &limits.min_rate)) {
          return bad("min-rate", "a number of bytes per second");
        }
        break;
      case kMaxConnections:
        if (!ParseCount(optarg, 1 << 20, &count)) {
          return bad("max-connections", "a number");
        }
        limits.max_connections = static_cast<unsigned>(count);
        break;
      case kMaxPerClient:
        if (!ParseCount(optarg, 1 << 20, &count)) {
          return bad("max-connections-per-client", "a number");
        }
        limits.max_connections_per_client = static_cast<unsigned>(count);
        break;
      case 'h':
        *help = true;
        return true;
      default:
        if (TakePictureOption(option, optarg, &args->host, error)) {
          args->decoders_given |= option == quarn_decoder::kOptionDecoders;
          break;
        }
        if (error->empty()) *error = BadOption(argv);
        return false;
    }
  }
  if (optind != argc) {
    *error = std::string("unexpected argument ") + argv[optind];
    return false;
  }
  if (!token_given) {
    if (const char* from_environment = getenv(kTokenVariable)) {
      args->token = from_environment;
      token_given = true;
    }
  }
  if (token_given && !ValidToken(args->token)) {
    *error = "the token takes letters, digits and -._~ only";
    return false;
  }
  if (!ResolveHostOptions(&args->host, error)) return false;
  if (args->workers == 0) args->workers = DefaultWorkers();
  if (args->fronts == 0) args->fronts = std::min(args->workers, kDefaultFronts);
  if (!args->decoders_given) {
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
  int port_number = 0;
  if (port != "0" && !ParsePositive(port.c_str(), 65535, &port_number)) {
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
  std::string error;
  auto fail = [&](const std::string& message) {
    std::cerr << "webapi-host serve: " << message << "\n";
    return kServeNotStarted;
  };
  if (!ParseArgs(argc, argv, &args, &help, &error)) {
    return fail(error + "\n" + kUsage + quarn_decoder::kDecoderUsage +
                quarn_cache::kCacheUsage);
  }
  if (help) {
    std::cout << kUsage << quarn_decoder::kDecoderUsage
              << quarn_cache::kCacheUsage;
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
