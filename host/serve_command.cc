/*
 * Runs a server as one supervising parent and a set of forked workers that share its listening
 * socket. Startup goes from arguments to user, root folder and socket, then blocks signals, starts
 * the decoders and last the workers, because each fork copies the state built so far. The parent
 * then loops on signals with a one-second limit, reaping what ended and starting replacements. A
 * worker's exit status is how it tells the parent why it ended. On SIGINT or SIGTERM the workers
 * are stopped before the decoders.
 */
#include "host/serve_command.h"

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

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "host/decoder/options.h"
#include "host/decoder/pool.h"
#include "host/host_options.h"
#include "host/http_front.h"
#include "host/request_runner.h"

namespace quarn_host {
namespace {

constexpr char kUsage[] =
    "usage: webapi-host serve [--module FILE] [--root DIR] "
    "[--listen ADDR:PORT]\n"
    "                         [--user NAME] [--token TOKEN] [--workers N]\n"
    "                         [--decoders N] [decoder options]\n"
    "decoder options:\n";
// Bounds both --workers and the count taken from the CPU set.
constexpr int kMaxWorkers = 256;
// How long workers get to finish what they serve once asked to stop.
constexpr int kStopGraceMs = 3000;

// Zero workers, an empty user or an empty token means "not given". ParseArgs fills in the workers
// and the token, ResolveUser the user.
struct ServeArgs {
  HostOptions host;
  std::string listen = "127.0.0.1:5080";
  std::string user;
  std::string token;
  int workers = 0;
  bool decoders_given = false;  // else one decoder per worker
};

// Accepts a whole decimal number from 1 to `max` and leaves `*value` alone otherwise. "12x" fails
// because parsing stops at the x, "" because no digit was read, and "0" because it is below 1.
bool ParsePositive(const char* text, int max, int* value) {
  // strtol does not clear errno on success, so an older error would look like an overflow.
  errno = 0;
  char* end = nullptr;
  long number = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || number < 1 || number > max) {
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

// Makes 32 hex digits from 16 random bytes; throws when the system gives none.
std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the rest is asked for again.
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("no random bytes for the token");
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  // High half first: the byte 0xa7 gives "a" (10) and then "7". The bytes are unsigned, so the
  // shift always yields an index from 0 to 15.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Prefers the CPUs this process may run on to those the machine has: bound to 2 of 16 CPUs, it
// gets 2 workers.
int DefaultWorkers() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count < kMaxWorkers ? count : kMaxWorkers;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 && online < kMaxWorkers ? static_cast<int>(online) : 1;
}

// Reads the options, then fills in what was left out. With --help it returns true at once, with
// `*help` set and nothing after that option read or resolved. On false, `*error` holds the message
// for the user.
bool ParseArgs(int argc, char** argv, ServeArgs* args, bool* help,
               std::string* error) {
  static const struct option kOptions[] = {
      {"module", required_argument, nullptr, 'm'},
      {"root", required_argument, nullptr, 'r'},
      {"listen", required_argument, nullptr, 'l'},
      {"user", required_argument, nullptr, 'u'},
      {"token", required_argument, nullptr, 't'},
      {"workers", required_argument, nullptr, 'w'},
      {"help", no_argument, nullptr, 'h'},
      // The decoders (host/decoder/options.h).
      {"decoders", required_argument, nullptr, quarn_decoder::kOptionDecoders},
      {"decoder-user", required_argument, nullptr,
       quarn_decoder::kOptionDecoderUser},
      {"decode-memory", required_argument, nullptr,
       quarn_decoder::kOptionDecodeMemory},
      {"decoder-address-space", required_argument, nullptr,
       quarn_decoder::kOptionDecoderAddressSpace},
      {"decode-time", required_argument, nullptr,
       quarn_decoder::kOptionDecodeTime},
      {nullptr, 0, nullptr, 0},
  };
  // Set before the options are read, so that --root replaces it.
  args->host.root = SampleShare();
  // Silences getopt's own messages; the text in `*error` is printed instead.
  opterr = 0;
  optind = 1;
  int option;
  while ((option = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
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
        // These characters need no escaping in a URL, and the token is printed inside one at
        // startup.
        if (args->token.empty() ||
            args->token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                "0123456789-._~") != std::string::npos) {
          *error = "--token takes letters, digits and -._~ only";
          return false;
        }
        break;
      case 'w':
        if (!ParsePositive(optarg, kMaxWorkers, &args->workers)) {
          *error = "--workers is not a number from 1 to " +
                   std::to_string(kMaxWorkers) + ": " + optarg;
          return false;
        }
        break;
      case 'h':
        *help = true;
        return true;
      default:
        // Options not handled above are offered to the decoder's parser. If it declines one
        // without an error of its own, the option is unknown or lacks its argument.
        if (quarn_decoder::TakeDecoderOption(option, optarg,
                                             &args->host.decoders, error)) {
          args->decoders_given |= option == quarn_decoder::kOptionDecoders;
          break;
        }
        if (!error->empty()) return false;
        *error = optopt != 0
                     ? std::string("bad option -") + static_cast<char>(optopt)
                     : std::string("bad option ") + argv[optind - 1];
        return false;
    }
  }
  // getopt_long moves plain arguments behind the options, so anything left here was not an option.
  if (optind != argc) {
    *error = std::string("unexpected argument ") + argv[optind];
    return false;
  }
  if (!ResolveHostOptions(&args->host, error)) return false;
  // The worker count must be settled before the decoders take it as their default: --workers 4
  // without --decoders gives 4 decoders.
  if (args->workers == 0) args->workers = DefaultWorkers();
  if (!args->decoders_given)
    args->host.decoders.on_demand.decoders = args->workers;
  if (args->token.empty()) args->token = RandomToken();
  return true;
}

// The login user: the one who started the server, or --user for root.
bool ResolveUser(ServeArgs* args, FrontConfig* config, std::string* error) {
  std::string self;
  if (!RealUserName(&self, error)) return false;
  if (args->user.empty()) args->user = self;
  errno = 0;
  struct passwd* pw = getpwnam(args->user.c_str());
  if (pw == nullptr) {
    *error = "no such user: " + args->user;
    return false;
  }
  // Compares ids, not names, so another name for the caller's own uid is accepted without root.
  if (geteuid() != 0 && pw->pw_uid != geteuid()) {
    *error = "only root can serve for another user than " + self;
    return false;
  }
  config->user = args->user;
  config->uid = pw->pw_uid;
  config->gid = pw->pw_gid;
  // True only when root serves for a user who is not root.
  config->list_as_user = geteuid() == 0 && pw->pw_uid != 0;
  return true;
}

// Binds and listens; the one line of `*error` says why not.
int Listen(const std::string& listen, std::string* url, std::string* error) {
  std::string host, port;
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:5080" splits into "::1"
  // and "5080". Without them the last colon separates the two.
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
  // Port 0 lets the kernel choose a port. It is let through first because ParsePositive refuses 0.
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
  // Frees the address list on every return below. Only its first entry is tried.
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> list(
      found, freeaddrinfo);
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "cannot listen on " + listen + ": " + strerror(errno);
    return -1;
  }
  int on = 1;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // The parameter `listen` hides the system call, hence the `::`.
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(fd, 1024) != 0) {
    *error = "cannot listen on " + listen + ": " + strerror(errno);
    // Closed only after the message is built, since close may change errno.
    close(fd);
    return -1;
  }
  // Asks which address was really bound, so that the URL shows the kernel's choice when the port
  // was 0.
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

// The parent's whole state. A forked worker gets its own copy, so what a worker needs must be set
// before StartWorker. `old_mask` is the signal mask from before the parent blocked its signals,
// and `workers` holds exactly the workers not yet reaped.
struct Supervisor {
  ServeArgs args;
  FrontConfig config;
  int listen_fd = -1;
  sigset_t old_mask;
  std::map<pid_t, time_t> workers;  // pid to start time
  std::unique_ptr<quarn_decoder::DecoderPool> decoders;
};

// In the child: load the module, report on `ready_fd`, serve. Never returns.
[[noreturn]] void RunWorker(Supervisor* supervisor, int ready_fd) {
  // Default actions are restored before the mask is, so a stop signal already pending ends the
  // child as soon as it is unblocked.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  sigprocmask(SIG_SETMASK, &supervisor->old_mask, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A supervisor that died before the prctl call sends no signal; the changed parent pid shows it.
  if (getppid() != supervisor->config.supervisor) _exit(kWorkerStopped);
  supervisor->decoders->ForgetInChild();  // a worker keeps the queue only
  // One image-library thread: any other thread would run under the
  // request's identity too.
  setenv("VIPS_CONCURRENCY", "1", 1);
  std::string error;
  std::unique_ptr<Host> host = Host::Create(supervisor->args.host, &error);
  if (host == nullptr) {
    // At startup the parent reads the reason from the pipe and reports it. A replacement worker
    // has no pipe (-1) and prints the reason itself.
    if (ready_fd >= 0) {
      ssize_t ignored = write(ready_fd, error.data(), error.size());
      (void)ignored;
    } else {
      std::cerr << "webapi-host serve: " << error << "\n";
    }
    _exit(kWorkerCannotStart);
  }
  if (ready_fd >= 0) close(ready_fd);  // closed without a word: ready
  // _exit flushes no streams, so it is done by hand. It also skips the exit handlers and static
  // destructors copied from the parent.
  std::cout.flush();
  _exit(
      ServeConnections(supervisor->config, host.get(), supervisor->listen_fd));
}

// Starts one worker. With `wait_ready`, returns only once it loaded the
// module; false, with `*error`, when it could not.
bool StartWorker(Supervisor* supervisor, bool wait_ready, std::string* error) {
  // Stays -1 without `wait_ready`, which tells RunWorker that nobody is reading.
  int fds[2] = {-1, -1};
  if (wait_ready && pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot start a worker: ") + strerror(errno);
    return false;
  }
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start a worker: ") + strerror(errno);
    if (wait_ready) {
      close(fds[0]);
      close(fds[1]);
    }
    return false;
  }
  if (pid == 0) {
    if (wait_ready) close(fds[0]);
    RunWorker(supervisor, fds[1]);
  }
  // Recorded before the wait below, so that StopWorkers also finds a worker that failed to load.
  supervisor->workers[pid] = time(nullptr);
  if (!wait_ready) return true;
  // While the parent kept its own copy of the write end, the read below would never see the end of
  // the pipe.
  close(fds[1]);
  std::string message;
  char buffer[512];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Any text on the pipe is the reason for a failure; an end without text means ready.
  if (!message.empty()) {
    *error = message;
    return false;
  }
  return true;
}

// Reaps every child that ended: workers and, as subreaper, the orphaned
// post-action children of requests. Returns the workers that ended.
std::map<pid_t, int> Reap(Supervisor* supervisor) {
  std::map<pid_t, int> ended;
  // Several children that end close together may raise a single SIGCHLD, so one call takes all
  // there are. waitpid gives 0 while the rest still run and -1 when none is left.
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    // The erase both tests for a worker and forgets it, which makes room for a replacement.
    if (supervisor->workers.erase(pid) != 0) {
      ended[pid] = status;
    } else if (supervisor->decoders) {
      supervisor->decoders->OnChildEnded(pid, status);
    }
  }
  return ended;
}

// Asks every worker to end, looks every 20 ms whether they have, and kills those left after the
// grace period. Returns with `workers` empty unless waiting itself fails.
void StopWorkers(Supervisor* supervisor) {
  for (const auto& worker : supervisor->workers) kill(worker.first, SIGTERM);
  struct timespec start;
  // The monotonic clock does not jump when the system time is set.
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    Reap(supervisor);
    if (supervisor->workers.empty()) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 10.9 s to 12.1 s it is 2000 - 800 = 1200 ms.
    long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 +
                      (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed_ms >= kStopGraceMs) break;
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  for (const auto& worker : supervisor->workers) kill(worker.first, SIGKILL);
  while (!supervisor->workers.empty()) {
    int status;
    pid_t pid = waitpid(-1, &status, 0);
    // An interrupted wait is tried again; any other error means there is no child to wait for.
    if (pid < 0 && errno != EINTR) break;
    if (pid > 0) supervisor->workers.erase(pid);
  }
}

std::string Describe(int status) {
  // Tested first, because an exit status means something only for a process that exited by itself.
  if (WIFSIGNALED(status)) {
    return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  }
  int code = WEXITSTATUS(status);
  if (code == kWorkerIdentityLost) return "lost its identity";
  if (code == kWorkerListenFailed) return "stopped accepting connections";
  if (code == kWorkerCannotStart) return "could not load the module";
  return "exited with status " + std::to_string(code);
}

}  // namespace

// Returns 0 for --help and after an ordinary stop, or kServeNotStarted when any step before
// serving fails.
int RunServeCommand(int argc, char** argv) {
  Supervisor supervisor;
  bool help = false;
  std::string error;
  auto fail = [&](const std::string& message) {
    std::cerr << "webapi-host serve: " << message << "\n";
    return kServeNotStarted;
  };
  if (!ParseArgs(argc, argv, &supervisor.args, &help, &error)) {
    return fail(error + "\n" + kUsage + quarn_decoder::kDecoderUsage);
  }
  if (help) {
    std::cout << kUsage << quarn_decoder::kDecoderUsage;
    return 0;
  }
  if (!ResolveUser(&supervisor.args, &supervisor.config, &error)) {
    return fail(error);
  }
  supervisor.config.token = supervisor.args.token;
  supervisor.config.root_fd = open(supervisor.args.host.root.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (supervisor.config.root_fd < 0) {
    return fail("cannot open --root " + supervisor.args.host.root + ": " +
                strerror(errno));
  }
  std::string url;
  supervisor.listen_fd = Listen(supervisor.args.listen, &url, &error);
  if (supervisor.listen_fd < 0) return fail(error);

  // Orphaned grandchildren (the module's post-action children) come to us,
  // and are reaped, rather than to whatever init this machine runs.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  // Blocked before the first fork, so that a signal arriving during startup stays pending until
  // the loop below takes it.
  sigprocmask(SIG_BLOCK, &signals, &supervisor.old_mask);
  // Each worker compares its parent's pid with this one, so it must be set before they are forked.
  supervisor.config.supervisor = getpid();

  // Decoders first: workers send them pictures from their first request.
  supervisor.args.host.decoders.on_demand.login_uid = supervisor.config.uid;
  supervisor.decoders = quarn_decoder::DecoderPool::Create(
      supervisor.args.host.decoders.on_demand, &error);
  if (!supervisor.decoders || !supervisor.decoders->Start(&error)) {
    return fail(error);
  }
  // Set before the workers start, since each builds its host from its copy of these options.
  supervisor.args.host.decoders.queue = supervisor.decoders->queue();

  // Each worker must have loaded the module before the next is started, so the URL below is
  // printed only once all are ready.
  for (int i = 0; i < supervisor.args.workers; ++i) {
    if (!StartWorker(&supervisor, true, &error)) {
      StopWorkers(&supervisor);
      return fail(error);
    }
  }
  std::cout << url << "/?token=" << supervisor.args.token << std::endl;
  std::cout << "serving " << supervisor.args.host.root << " for "
            << supervisor.config.user << " with " << supervisor.args.workers
            << " workers; Ctrl-C stops" << std::endl;

  // Zero lies far enough back for the first replacement to start without delay.
  time_t last_failed_start = 0;
  for (;;) {
    struct timespec timeout = {1, 0};
    // Gives -1 after a second without a signal; the round still runs, which is what gives a
    // delayed restart its next chance.
    int signal_number = sigtimedwait(&signals, nullptr, &timeout);
    if (signal_number == SIGINT || signal_number == SIGTERM) break;
    for (const auto& ended : Reap(&supervisor)) {
      std::cerr << "webapi-host serve: worker " << ended.first << " "
                << Describe(ended.second) << "\n";
      // Only a worker that could not start delays the next one; one that ended otherwise is
      // replaced in this same round. After a failure in second 100, nothing is started before
      // second 101.
      if (WIFEXITED(ended.second) &&
          WEXITSTATUS(ended.second) == kWorkerCannotStart) {
        last_failed_start = time(nullptr);
      }
    }
    supervisor.decoders->Replenish();
    // Replace the ended; slowly while they cannot even start.
    while (static_cast<int>(supervisor.workers.size()) <
               supervisor.args.workers &&
           time(nullptr) - last_failed_start >= 1) {
      // Does not wait for the module to load, so the loop goes on handling signals. A load failure
      // comes back later as an exit status.
      if (!StartWorker(&supervisor, false, &error)) {
        std::cerr << "webapi-host serve: " << error << "\n";
        break;
      }
    }
  }
  // Closes the parent's copy only; each worker has its own until it ends.
  close(supervisor.listen_fd);
  StopWorkers(&supervisor);
  // After the workers, which may need a decoder for the requests they are finishing.
  supervisor.decoders->Stop();
  Reap(&supervisor);
  std::cerr << "webapi-host serve: stopped\n";
  return 0;
}

}  // namespace quarn_host
