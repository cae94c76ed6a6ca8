/*
 * Turns serve's command line, configuration file and environment into a running server. ParseArgs
 * fills one ServeArgs through the option rows and works out the defaults that depend on other
 * options. SetUpWorkers and SetUpListening then move the result into a ServeSetup: account,
 * tokens, root, certificate and open sockets. SetUpReloads comes after them because it copies
 * values they fill in, and the finished setup is handed to the Supervisor, which starts and runs
 * the processes. Everything that can be refused is checked before that start, and the address is
 * printed only once the start has succeeded.
 */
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
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/base/log.h"
#include "host/base/options.h"
#include "host/base/parse.h"
#include "host/cache/options.h"
#include "host/commands/config_file.h"
#include "host/commands/options.h"
#include "host/decoder/options.h"
#include "host/front/front.h"
#include "host/front/tls.h"
#include "host/http/rules.h"
#include "host/index/options.h"
#include "host/ipc/control.h"
#include "host/ipc/handoff.h"
#include "host/ipc/table.h"
#include "host/login/login_process.h"
#include "host/login/session_table.h"
#include "host/runner/module_runner.h"
#include "host/supervisor/supervisor.h"
#include "host/worker/worker.h"
#include "host/worker/zip_slots.h"

namespace quarn_host {

using quarn_runner::HostOptions;
using quarn_runner::RealUserName;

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

// What the option rows write into. The rows hold pointers to these fields, so an instance must
// stay where it is for as long as its rows are used. SetUpReloads also uses fresh instances to
// read the token file without touching the running values.
struct ServeArgs {
  HostOptions host;
  std::vector<std::string> listen;  // 127.0.0.1:5080 when none is given
  std::string user;
  std::string token;
  std::string token_file;  // read again on SIGHUP
  std::string tls_cert, tls_key;
  std::string tls_priorities = quarn_front::kDefaultTlsPriorities;
  std::vector<std::string> server_names;
  bool self_signed = false;
  std::string state_dir;
  bool insecure_http = false;
  std::string access_log;
  std::string metrics_listen;
  // --token-file's "TOKEN USER" lines: tokens that act for their own user.
  std::vector<std::pair<std::string, std::string>> user_tokens;
  bool login = false;  // --login, or root without --user
  quarn_login::LoginConfig login_config;
  int64_t max_sessions = static_cast<int64_t>(quarn_login::kDefaultCapacity);
  std::string config;
  // 0 here and in `fronts` means not given, as their rows take values from 1 up; ParseArgs puts
  // the real number in.
  int workers = 0;
  int fronts = 0;
  quarn_front::FrontLimits limits;
  quarn_index::IndexOptions index;
  size_t max_zips = quarn_worker::kDefaultMaxZips;
  size_t max_zips_per_client = quarn_worker::kDefaultMaxZipsPerClient;
};

// Makes 128 random bits into 32 hex digits, which ValidToken accepts. Throws when the kernel gives
// no random bytes, so that no weaker token is used in their place.
std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked for, so it is called
  // until the buffer is full.
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("no random bytes for the token");
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // The high four bits come first: the byte 0xa7 gives "a7".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

int DefaultWorkers() {
  cpu_set_t set;
  // The affinity mask counts the cores this process may run on, which can be fewer than the
  // machine has, for example under taskset. The count is capped at kMaxWorkers.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count < kMaxWorkers ? count : kMaxWorkers;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 && online < kMaxWorkers ? static_cast<int>(online) : 1;
}

// A quarter of the cores, at least 2, and never more than the workers that
// could ask at once: each decoder is a process of its own with the image
// library's pages, and a thumbnail is made once and then served from the
// cache.
int DefaultDecoders(int workers) {
  // With 32 cores and 32 workers this gives 8 decoders; with 4 cores and 4 workers a quarter is 1,
  // raised to 2; with a single worker it is 1, as the number of workers is the upper bound.
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  const int quarter = online > 0 ? static_cast<int>(online / 4) : 1;
  return std::min(workers, std::max(2, quarter));
}

// The letters, digits and four marks are those a URL takes without escaping, so SayServing can put
// the token into the address as it is. An empty token is not valid.
bool ValidToken(const std::string& token) {
  return !token.empty() &&
         token.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
             "0123456789-._~") == std::string::npos;
}

// The first line's token, or (as many as it holds) "TOKEN USER" lines, each
// a token that acts for its own user; blank lines and lines starting with
// "#" are skipped.
bool ReadTokenFile(const std::string& path, ServeArgs* args,
                   std::string* error) {
  // The "e" closes the file on exec, so a program started meanwhile does not inherit the open
  // token file.
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) {
    *error = "cannot read --token-file " + path + ": " + strerror(errno);
    return false;
  }
  char line[512];
  int number = 0;
  bool ok = true;
  // Both are emptied first, so the file's contents replace the tokens held before and do not add
  // to them.
  args->token.clear();
  args->user_tokens.clear();
  // Records the first refusal with its line number and, through `ok`, ends the loop.
  auto refuse = [&](const std::string& why) {
    *error =
        "--token-file " + path + " line " + std::to_string(number) + ": " + why;
    ok = false;
  };
  while (ok && fgets(line, sizeof(line), file) != nullptr) {
    ++number;
    std::string text = line;
    // Takes off a carriage return as well, so files with Windows line ends read the same.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos || text[start] == '#') continue;
    // Without a blank after the token, gap is npos and the length below is so large that substr
    // takes the rest of the line. For "abc alice" start is 0 and gap is 3, which gives "abc" and
    // then "alice".
    size_t gap = text.find_first_of(" \t", start);
    std::string token = text.substr(start, gap - start);
    std::string user;
    if (gap != std::string::npos) {
      size_t from = text.find_first_not_of(" \t", gap);
      if (from != std::string::npos) {
        // Blanks at the end are cut off. One inside the name stays, so "abc alice bob" gives the
        // user "alice bob", which the next check refuses.
        user = text.substr(from, text.find_last_not_of(" \t") + 1 - from);
      }
    }
    if (!ValidToken(token) || user.find_first_of(" \t") != std::string::npos) {
      refuse("not TOKEN or TOKEN USER");
    } else if (!user.empty()) {
      args->user_tokens.emplace_back(token, user);
    } else if (!args->token.empty()) {
      refuse("a second token without a user");
    } else {
      args->token = token;
    }
  }
  fclose(file);
  // A file with nothing but blank lines and comments is an error, so that an emptied file is not
  // taken for a valid one.
  if (ok && args->token.empty() && args->user_tokens.empty()) {
    *error = "--token-file " + path + " holds no token";
    ok = false;
  }
  return ok;
}

// Token slots beyond those the first start needs, for tokens a SIGHUP
// adds to the token file.
constexpr size_t kSpareTokenSlots = 64;

// The tokens of `args` as (secret, account): a bare token acts for
// `starter`, a TOKEN USER line for its user. False, with `*error` set, for
// an account that does not exist or may not be served.
bool TokensOf(const ServeArgs& args, const std::string& starter,
              std::vector<std::pair<std::string, std::string>>* tokens,
              std::string* error) {
  tokens->clear();
  if (!args.token.empty()) {
    // ParseArgs checks only a token that counts as given on the command line or in the
    // configuration file; here a bare token is checked wherever it came from.
    if (!ValidToken(args.token)) {
      *error = "the token takes letters, digits and -._~ only";
      return false;
    }
    tokens->emplace_back(args.token, starter);
  }
  for (const auto& user_token : args.user_tokens) {
    // Accounts are looked up at each reading, so a reload also notices a user who has been removed
    // since.
    if (getpwnam(user_token.second.c_str()) == nullptr) {
      *error = "--token-file names no such user: " + user_token.second;
      return false;
    }
    // Without root the processes cannot take on another account, so a line may name only the
    // starter.
    if (geteuid() != 0 && user_token.second != starter) {
      *error = "only root can serve for another user than " + starter;
      return false;
    }
    tokens->push_back(user_token);
  }
  return true;
}

// The rows of serve's options, into `args`.
std::vector<quarn::OptionRow> ServeOptionRows(ServeArgs* args) {
  // The rows below write the limits straight into args->limits, which SetUpWorkers and
  // RunServeCommand pass on later.
  quarn_front::FrontLimits* limits = &args->limits;
  std::vector<quarn::OptionRow> rows = {
      quarn::Path("config", &args->config, "FILE", "a file",
                  "options from FILE, one \"option = value\" a line (the "
                  "command line wins)"),
      ModuleRow(&args->host),
      RootRow(&args->host),
      quarn::Texts("listen", &args->listen, "ADDR:PORT", "an address and port",
                   "where to listen, repeatable; [::1]:PORT for IPv6, "
                   "[::]:PORT for both families, port 0 for any free port; "
                   "beyond the loopback only with TLS or --insecure-http")
          .Default("127.0.0.1:5080"),
      quarn::Path("tls-cert", &args->tls_cert, "FILE", "a file",
                  "serve HTTPS with this certificate chain (PEM)")
          .Sighup(),
      quarn::Path("tls-key", &args->tls_key, "FILE", "a file",
                  "the certificate's private key (PEM)")
          .Sighup(),
      quarn::Text("tls-priorities", &args->tls_priorities, "TEXT",
                  "a GnuTLS priority string",
                  "what TLS handshakes may agree on (versions, ciphers), "
                  "as a GnuTLS priority string")
          .Default(quarn_front::kDefaultTlsPriorities),
      quarn::Flag("self-signed", &args->self_signed, true,
                  "serve HTTPS with a key and certificate made on the first "
                  "start and kept in the state folder"),
      quarn::Path("state-dir", &args->state_dir, "DIR", "a folder",
                  "the host's state folder (absolute)")
          .Default("/var/lib/webapi-host as root, else "
                   "$XDG_STATE_HOME/webapi-host")
          .Take([args](const std::string& path, std::string* error) {
            // A relative path would depend on the folder the server happens to be started in. The
            // check replaces the plain storing of the value, so the path is set by hand once it
            // passes.
            if (path.empty() || path[0] != '/') {
              *error = "--state-dir is not an absolute path: " + path;
              return false;
            }
            args->state_dir = path;
            return true;
          }),
      quarn::Flag("insecure-http", &args->insecure_http, true,
                  "allow plain HTTP beyond the loopback"),
      quarn::Text("metrics-listen", &args->metrics_listen, "ADDR:PORT",
                  "an address and port",
                  "serve /metrics (Prometheus text format, no token) there "
                  "only"),
      quarn::Path("access-log", &args->access_log, "FILE", "a file",
                  "one line a request (combined format, then the API, the "
                  "code, the time in microseconds) into FILE, - for stdout; "
                  "SIGUSR1 opens it again"),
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
                  "the access token, from the first line of FILE; or lines "
                  "TOKEN USER, each a token that acts for its own user")
          .Take([args](const std::string& path, std::string* error) {
            // The path is kept for SIGHUP and the file is read at once, so an unreadable or
            // malformed one refuses the option itself. The tokens it holds replace those set
            // before.
            args->token_file = path;
            return ReadTokenFile(path, args, error);
          })
          .Sighup(),
      quarn::Flag("login", &args->login, true,
                  "sign in with the machine's accounts through PAM; each "
                  "session acts for its own account (needs root)")
          .Default("on as root without --user"),
      quarn::Texts("server-name", &args->server_names, "NAME",
                   "a name, NAME:PORT or an origin",
                   "a name the server is reached by besides its addresses, "
                   "repeatable (NAME:PORT, or https://NAME[:PORT] behind a "
                   "proxy); the sign-in form counts only from the server's "
                   "own origins")
          .Default("its listening addresses; all the machine's and "
                   "localhost when it listens on all of them"),
      quarn::Text("pam-service", &args->login_config.pam_service, "NAME",
                  "a PAM service name", "the PAM service that checks sign-ins"),
      quarn::Seconds("session-idle", &args->login_config.session_idle_ms,
                     "a session ends when unused this long"),
      quarn::Seconds("session-max", &args->login_config.session_max_ms,
                     "a session ends this long after its sign-in, used or not"),
      quarn::Count("max-sessions", &args->max_sessions, 1, 1 << 20,
                   "sessions kept at once; a sign-in beyond them ends the "
                   "session unused longest of the account that holds the "
                   "most"),
      quarn::SecondsUpTo(
          "account-check", &args->login_config.account_check_ms, 60,
          "how often PAM's account stage is asked again for each "
          "account that holds a session (at most a minute); a refused "
          "account's sessions end"),
      quarn::SecondsUpTo(
          "refusal-time", &args->login_config.refusal_ms, 10,
          "a refused sign-in is answered no sooner than this after it "
          "came, nor sooner than a quarter more than the slowest recent "
          "check of an account the machine has"),
      quarn::Count("max-sessions-per-user",
                   &args->login_config.max_sessions_per_user, 1, 1 << 20,
                   "sessions one account keeps at once; its sign-in beyond "
                   "them ends its own session unused longest"),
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
                   "decoder processes at most, each started when a picture "
                   "waits and the others are busy")
          .Default("a quarter of the cores, at least 2, at most the workers"),
      quarn::Seconds("decoder-idle", &args->host.decoders.on_demand.idle_ms,
                     "a decoder with no picture to decode for this long "
                     "leaves, giving its memory back"),
  };
  // The true adds --no-thumbnail-cache to the shared picture rows.
  quarn::AddRows(&rows, PictureOptionRows(&args->host, true));
  quarn::AddRows(&rows, quarn_index::SearchOptionRows(&args->index, true));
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
          quarn::Count("max-zips", &args->max_zips, 1, 4096,
                       "zips being written at once, in all; over it 503"),
          quarn::Count("max-zips-per-client", &args->max_zips_per_client, 1,
                       4096,
                       "zips being written at once for one address; over "
                       "it 503"),
          quarn::Seconds("health-timeout", &limits->health_timeout_ms,
                         "how long /healthz waits for a worker to answer its "
                         "probe; over it 503"),
      });
  return rows;
}

// False, with `*error` set, for anything that keeps the server from
// starting; `*usage` then tells whether the command line was at fault.
bool ParseArgs(int argc, char** argv, ServeArgs* args, bool* help, bool* usage,
               std::string* error) {
  // Set before the rows are read, so that --root or the configuration file can replace it.
  args->host.root = SampleShare();
  const std::vector<quarn::OptionRow> rows = ServeOptionRows(args);
  quarn::ReadResult read;
  *usage = true;
  if (!quarn::ReadOptions(argc, argv, rows, quarn::Operands::kAnywhere, &read,
                          error)) {
    return false;
  }
  // Help returns before the configuration file is read and the checks are made, so it works even
  // when those would fail.
  if (read.help) {
    *help = true;
    return true;
  }
  if (!read.operands.empty()) {
    *error = "unexpected argument " + read.operands[0];
    return false;
  }
  // `read.given` holds the command line's options, which the file may not replace, and afterwards
  // also those the file set. The checks on `given` below therefore treat an option from the file
  // like one typed. A bad file is not reported as a usage error, since the command line itself was
  // in order.
  if (!args->config.empty() &&
      !ApplyConfigFile(args->config, rows, &read.given, error)) {
    *usage = false;
    return false;
  }
  // True when exactly one of the two is empty.
  if (args->tls_cert.empty() != args->tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  // Looking at the certificate alone is enough, as the check above has made sure that the key
  // comes with it.
  if (args->self_signed && !args->tls_cert.empty()) {
    *error = "--self-signed or --tls-cert, not both";
    return false;
  }
  // The names are parsed here only to refuse a bad one at the start; the result is dropped and the
  // front gets the names as they were typed.
  for (const std::string& name : args->server_names) {
    quarn_http::Origin origin;
    if (!quarn_http::ParseServerName(name, "http", 1, &origin, error)) {
      return false;
    }
  }
  std::string priorities_error;
  // Tried once now, so that a mistyped string is refused as a usage error before any process is
  // started.
  if (!quarn_front::CheckTlsPriorities(args->tls_priorities,
                                       &priorities_error)) {
    *error =
        "--tls-priorities is not a GnuTLS priority string: " + priorities_error;
    return false;
  }
  // The default is filled in only after reading, so that it does not stand beside an address that
  // was given.
  if (args->listen.empty()) args->listen.push_back("127.0.0.1:5080");
  *usage = false;
  // A token file of TOKEN USER lines alone gives no token of its own.
  const bool token_given =
      read.given.count("token") != 0 ||
      (read.given.count("token-file") != 0 && !args->token.empty());
  // An empty --token is refused here, because ValidToken rejects an empty string; without this
  // check it would be replaced by a random token and the mistake would go unnoticed.
  if (token_given && !ValidToken(args->token)) {
    *error = "the token takes letters, digits and -._~ only";
    return false;
  }
  if (!ResolveHostOptions(&args->host, error)) return false;
  // The workers are settled first because the other two numbers depend on them: 16 workers get 4
  // fronts by default, 2 workers get 2.
  if (args->workers == 0) args->workers = DefaultWorkers();
  if (args->fronts == 0) args->fronts = std::min(args->workers, kDefaultFronts);
  // Asks whether the option was given and does not look at the value, as the field may hold a
  // default of its own.
  if (read.given.count("decoders") == 0) {
    args->host.decoders.on_demand.decoders = DefaultDecoders(args->workers);
  }
  // Root serving without --user signs the machine's accounts in.
  if (geteuid() == 0 && read.given.count("user") == 0) args->login = true;
  if (args->login && geteuid() != 0) {
    *error = "--login needs root: the workers act for every account";
    return false;
  }
  // Reached with both only when --login was asked for, since the line that turns it on for root
  // needs --user to be absent.
  if (args->login && read.given.count("user") != 0) {
    *error = "--login and --user exclude each other";
    return false;
  }
  // Signing in, a token is only what the starter gives.
  if (args->token.empty() && !args->login && args->user_tokens.empty()) {
    // Made only when nothing else lets anyone in: no given token, no sign-in and no TOKEN USER
    // lines.
    args->token = RandomToken();
  }
  return true;
}

// The login user: the one who started the server, or --user for root.
bool ResolveUser(ServeArgs* args, quarn_worker::WorkerConfig* config,
                 std::string* error) {
  // Settles which account the workers act for and stores its ids in `config`. args->user is filled
  // in as well when it was empty.
  std::string self;
  if (!RealUserName(&self, error)) return false;
  if (args->user.empty()) args->user = self;
  errno = 0;
  struct passwd* pw = getpwnam(args->user.c_str());
  if (pw == nullptr) {
    *error = "no such user: " + args->user;
    return false;
  }
  // Compared by uid, so another name for the same account is accepted.
  if (geteuid() != 0 && pw->pw_uid != geteuid()) {
    *error = "only root can serve for another user than " + self;
    return false;
  }
  config->user = args->user;
  config->uid = pw->pw_uid;
  config->gid = pw->pw_gid;
  // Only root serving an ordinary account needs this: a server started without root already has
  // just that user's rights, and uid 0 has nothing to be limited to.
  config->list_as_user = geteuid() == 0 && pw->pw_uid != 0;
  return true;
}

// The page's address for a listening socket.
std::string UrlOf(int fd, bool tls) {
  struct sockaddr_storage bound = {};
  socklen_t length = sizeof(bound);
  // Asks the kernel for the address actually bound, so a socket opened with port 0 shows the port
  // that was picked.
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length);
  char text[INET6_ADDRSTRLEN] = "";
  if (bound.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    // An IPv6 address goes in brackets, as its own colons would otherwise run into the port.
    return std::string(tls ? "https://[" : "http://[") + text +
           "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  auto* in4 = reinterpret_cast<struct sockaddr_in*>(&bound);
  inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text));
  return std::string(tls ? "https://" : "http://") + text + ":" +
         std::to_string(ntohs(in4->sin_port));
}

bool Loopback(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const struct sockaddr_in*>(address);
    return (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) &&
           in6->sin6_addr.s6_addr[12] == 127;
  }
  // Any other address family counts as beyond the loopback, which is the stricter answer.
  return false;
}

// Binds and listens; the one line of `*error` says why not. Beyond the
// loopback only with TLS or `insecure` (the token would cross the network
// in clear).
int Listen(const std::string& listen, bool tls, bool insecure, std::string* url,
           std::string* error) {
  std::string host, port;
  if (!listen.empty() && listen[0] == '[') {
    // For "[::1]:5080" the "]:" is at 4, so the host is "::1" and the port "5080". The brackets
    // are dropped because getaddrinfo takes the bare address.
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
  // Only a number is taken, not a service name such as "http"; 0 lets the kernel choose a free
  // port.
  if (!quarn::ParseInteger(port, 0, 65535, &port_number)) {
    *error = "--listen has no port number: " + listen;
    return -1;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  // The host may be a name. Only the first address found is used below, even when the name has
  // several.
  int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    *error = "cannot listen on " + listen + ": " + gai_strerror(status);
    return -1;
  }
  // Frees the address list on each return below.
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> list(
      found, freeaddrinfo);
  // Judged by the resolved address and not by the text, so "localhost" passes when it resolves to
  // the loopback, and a name that leads elsewhere is refused.
  if (!tls && !insecure && !Loopback(found->ai_addr)) {
    *error = "refusing to listen on " + listen +
             " without TLS: the token would cross the network in clear "
             "(--tls-cert and --tls-key, or --self-signed; --insecure-http "
             "to do it anyway)";
    return -1;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "cannot listen on " + listen + ": " + strerror(errno);
    return -1;
  }
  int on = 1;
  // Lets a restarted server bind its port again while connections of the last run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (found->ai_family == AF_INET6) {
    // [::] takes both families, whatever the system's default.
    const auto* in6 =
        reinterpret_cast<const struct sockaddr_in6*>(found->ai_addr);
    // A particular IPv6 address stays IPv6 only. The option has to be set before bind to have an
    // effect.
    int v6only = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  // The leading :: is needed because the parameter `listen` hides the system call of that name.
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(fd, 1024) != 0) {
    *error = "cannot listen on " + listen + ": " + strerror(errno);
    // Closed only after the message is made, since close may change errno.
    close(fd);
    return -1;
  }
  *url = UrlOf(fd, tls);
  return fd;
}

// The sockets systemd passed (socket activation), in place of --listen;
// false with `*error` when one is not a listening TCP socket, or is
// beyond the loopback without TLS or `insecure`.
bool InheritedSockets(bool tls, bool insecure, std::vector<int>* fds,
                      std::vector<std::string>* urls, std::string* error) {
  // The argument 1 removes systemd's variables from the environment, so that child processes do
  // not take the sockets for their own. Without socket activation the count is 0, the loop does
  // not run and the lists stay empty.
  const int count = sd_listen_fds(1);
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    struct sockaddr_storage bound;
    socklen_t length = sizeof(bound);
    // Asks for a stream socket that is already listening. The address family is checked apart,
    // because a listening Unix socket would pass the first test.
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) !=
            0 ||
        (bound.ss_family != AF_INET && bound.ss_family != AF_INET6)) {
      *error = "the socket systemd passed as descriptor " + std::to_string(fd) +
               " is not a listening TCP socket";
      return false;
    }
    // The same rule as in Listen, so socket activation is no way around the need for TLS.
    if (!tls && !insecure &&
        !Loopback(reinterpret_cast<struct sockaddr*>(&bound))) {
      *error = "refusing to serve " + UrlOf(fd, false) +
               " (from systemd) without TLS: the token would cross the "
               "network in clear (--tls-cert and --tls-key, or "
               "--self-signed; --insecure-http to do it anyway)";
      return false;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fds->push_back(fd);
    // With at least one address here, SetUpListening leaves --listen aside.
    urls->push_back(UrlOf(fd, tls));
  }
  return true;
}

// The host's state folder: /var/lib/webapi-host as root, else under
// $XDG_STATE_HOME (or ~/.local/state).
std::string DefaultStateDir() {
  if (geteuid() == 0) return "/var/lib/webapi-host";
  const char* xdg = getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored, as the state folder has to be an absolute path.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/webapi-host";
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    // Without a usable HOME, as can happen for a service, the account's home folder from the user
    // database is taken.
    struct passwd* pw = getpwuid(geteuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  // An empty result means that no folder could be found; SelfSignedIdentity then asks for
  // --state-dir.
  if (home == nullptr || home[0] != '/') return "";
  return std::string(home) + "/.local/state/webapi-host";
}

// Makes `path` and its parents, mode 0700 for the ones it makes.
bool MakeFolders(const std::string& path, std::string* error) {
  // Stops at each slash and at the end: "/a/b" makes "/a" at 2 and "/a/b" at 4. Starting at 1
  // skips the root's own slash.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    // A folder that is already there keeps its mode and owner; only the ones made here get 0700.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make " + part + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

// Writes to a temporary name beside the target and renames it into place, so `path` holds either
// what it held before or the whole new text, even if the process is stopped midway.
bool WriteNewFile(const std::string& path, const std::string& text,
                  std::string* error) {
  const std::string temporary = path + ".new";
  // Readable by its owner alone from the moment it is made, as the text may be a private key.
  int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure too, and fsync puts the text on the disk before the rename
  // makes it visible.
  bool ok = fd >= 0 &&
            write(fd, text.data(), text.size()) ==
                static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// --self-signed: the key and certificate kept in the state folder, made on
// the first start for this host's names and the listening addresses.
bool SelfSignedIdentity(ServeArgs* args, quarn_front::TlsPem* pem,
                        std::string* error) {
  // The folder is worked out only here, so a start without --self-signed does not fail for want of
  // a home folder.
  if (args->state_dir.empty()) args->state_dir = DefaultStateDir();
  if (args->state_dir.empty()) {
    *error = "no home folder for the state folder; give --state-dir";
    return false;
  }
  const std::string dir = args->state_dir + "/tls";
  // These replace the empty option values, so SetUpReloads reads the same two files again on
  // SIGHUP and SayServing can name the certificate.
  args->tls_cert = dir + "/self-signed.crt";
  args->tls_key = dir + "/self-signed.key";
  // An existing certificate is used as it is. Its names were fixed when it was made, so an address
  // added to --listen later is not among them.
  if (access(args->tls_cert.c_str(), F_OK) == 0) {
    return quarn_front::ReadTlsPem(args->tls_cert, args->tls_key, pem, error);
  }
  std::vector<std::string> names;
  char host[256] = "";
  // One byte is held back so that the zeroed buffer still ends in a NUL when the name is cut
  // short.
  if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') {
    names.push_back(host);
  }
  for (const char* name : {"localhost", "127.0.0.1", "::1"}) {
    names.push_back(name);
  }
  for (const std::string& listen : args->listen) {
    // "[::1]:5080" is cut at its last colon to "[::1]" and then loses its brackets, giving "::1",
    // the form the fixed names above use.
    std::string address = listen.substr(0, listen.rfind(':'));
    if (!address.empty() && address[0] == '[') {
      address = address.substr(1, address.size() - 2);
    }
    // The wildcard addresses are left out because no client connects to a server under them, and
    // an address already in the list is not added twice.
    if (address != "0.0.0.0" && address != "::" &&
        std::find(names.begin(), names.end(), address) == names.end()) {
      names.push_back(address);
    }
  }
  // The key is written before the certificate. The check above looks for the certificate only, so
  // a start that stops between the two writes makes a new pair next time and does not find a
  // certificate without its key.
  if (!MakeFolders(dir, error) ||
      !quarn_front::MakeSelfSigned(names, pem, error) ||
      !WriteNewFile(args->tls_key, pem->key, error) ||
      !WriteNewFile(args->tls_cert, pem->cert, error)) {
    return false;
  }
  return true;
}

}  // namespace

CommandDoc ServeDoc() {
  // Kept for the life of the process, since the rows returned point into it. It is separate from
  // the ServeArgs of a run, so the help does not show values from the command line.
  static ServeArgs* defaults = new ServeArgs;  // the rows point into it
  return {kUsage, ServeOptionRows(defaults)};
}

namespace {

// The account served, its tokens, the root and the zips' table: what the
// workers are started with.
bool SetUpWorkers(ServeArgs* args, quarn_supervisor::ServeSetup* setup,
                  std::string* error) {
  // Comes first because the tokens below need the name of the account that a bare token acts for.
  if (!ResolveUser(args, &setup->worker, error)) return false;
  // Every token, and every session to come, with the account it acts for.
  std::vector<std::pair<std::string, std::string>> tokens;
  if (!TokensOf(*args, setup->worker.user, &tokens, error)) return false;
  // The table is made by the supervisor once the processes that must not
  // see it (the decoders, the keeper, the indexer) are started.
  setup->tokens = tokens;
  // The number of slots is fixed at the start: with 3 tokens there are 67, so a reload can bring
  // in up to 64 more.
  setup->token_slots = tokens.size() + kSpareTokenSlots;
  setup->max_sessions = static_cast<size_t>(args->max_sessions);
  setup->sign_in = args->login;
  setup->login = args->login_config;
  // Opened once here and handed on as a descriptor, so it goes on meaning the same folder even if
  // the path is renamed later.
  setup->worker.root_fd =
      open(args->host.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (setup->worker.root_fd < 0) {
    *error = "cannot open --root " + args->host.root + ": " + strerror(errno);
    return false;
  }
  // A stream's writer waits for the front at most as long as the front
  // lets a reader stall, and a little more.
  setup->worker.stall_timeout_ms = args->limits.min_rate_window_ms + 10 * 1000;
  // Shared by every worker, and so by all their zips' writers.
  quarn::UniqueFd zip_slots = quarn_worker::CreateZipSlots(args->max_zips);
  if (!zip_slots.valid()) {
    *error = std::string("cannot make the table of zips in flight: ") +
             strerror(errno);
    return false;
  }
  // Gives up ownership to the setup, which holds a plain number; otherwise the descriptor would be
  // closed when this function returns.
  setup->worker.zip_slots = zip_slots.Release();
  setup->worker.max_zips = args->max_zips;
  setup->worker.max_zips_per_client = args->max_zips_per_client;
  setup->worker.search_max_candidates = args->index.max_candidates;
  return true;
}

// The certificate, the listening sockets (systemd's, else --listen's) and
// the metrics' socket; `*urls` and `*metrics_url` say where they listen.
bool SetUpListening(ServeArgs* args, quarn_supervisor::ServeSetup* setup,
                    std::vector<std::string>* urls, std::string* metrics_url,
                    std::string* error) {
  // Refers to the setup's own certificate, so filling it in here also gives it to the fronts. It
  // has to be loaded before the sockets are opened, because whether it is empty decides which
  // addresses may be served and whether the URLs say https.
  quarn_front::TlsPem& tls = setup->front.tls;
  if (args->self_signed) {
    if (!SelfSignedIdentity(args, &tls, error)) {
      *error = "--self-signed: " + *error;
      return false;
    }
  } else if (!args->tls_cert.empty() &&
             !quarn_front::ReadTlsPem(args->tls_cert, args->tls_key, &tls,
                                      error)) {
    return false;
  }
  // Tried first; what it puts into `urls` decides below whether --listen is used at all.
  if (!InheritedSockets(!tls.empty(), args->insecure_http, &setup->listen_fds,
                        urls, error)) {
    return false;
  }
  // Sockets from systemd replace --listen.
  for (const std::string& listen :
       urls->empty() ? args->listen : std::vector<std::string>()) {
    std::string url;
    int fd = Listen(listen, !tls.empty(), args->insecure_http, &url, error);
    // One address that cannot be listened on stops the start; the server does not run with only
    // some of them.
    if (fd < 0) return false;
    setup->listen_fds.push_back(fd);
    urls->push_back(url);
  }
  if (!args->metrics_listen.empty()) {
    // It says no secret: plain HTTP wherever it is asked to listen.
    setup->metrics_listen_fd =
        Listen(args->metrics_listen, false, true, metrics_url, error);
    if (setup->metrics_listen_fd < 0) {
      *error = "--metrics-listen: " + *error;
      return false;
    }
  }
  return true;
}

// SIGHUP reads the token file and the certificate again; what does not
// read keeps what was.
void SetUpReloads(const ServeArgs& args, quarn_supervisor::ServeSetup* setup) {
  // The values are copied into the function, so a later SIGHUP does not depend on `args`. The
  // certificate paths are final only after SetUpListening, which fills them in for --self-signed,
  // and the starter's name only after SetUpWorkers.
  setup->reload = [token_file = args.token_file, cert = args.tls_cert,
                   key = args.tls_key, starter = setup->worker.user](
                      quarn_ipc::Reload* reload, std::string* error) {
    if (!token_file.empty()) {
      // Read into a fresh ServeArgs and checked in full first, so a broken file leaves the running
      // tokens untouched.
      ServeArgs read;
      std::vector<std::pair<std::string, std::string>> tokens;
      if (!ReadTokenFile(token_file, &read, error) ||
          !TokensOf(read, starter, &tokens, error)) {
        return false;
      }
      // Empty when the file holds only TOKEN USER lines; those reach the token table through
      // reload_tokens.
      reload->token = read.token;
    }
    if (!cert.empty()) {
      quarn_front::TlsPem pem;
      // The key is read together with the certificate, so the two are replaced as a pair.
      if (!quarn_front::ReadTlsPem(cert, key, &pem, error)) return false;
      reload->cert_pem = pem.cert;
      reload->key_pem = pem.key;
    }
    return true;
  };
  setup->reload_tokens =
      [token_file = args.token_file, starter = setup->worker.user](
          std::vector<std::pair<std::string, std::string>>* tokens,
          std::string* error) {
        // Without a token file there is nothing to read again; false is returned with no message.
        if (token_file.empty()) return false;
        ServeArgs read;
        // `tokens` is filled only when the file could be read, and TokensOf checks the accounts
        // again.
        return ReadTokenFile(token_file, &read, error) &&
               TokensOf(read, starter, tokens, error);
      };
}

// Where it serves and for whom, once every worker has loaded the module.
void SayServing(const ServeArgs& args, const std::vector<std::string>& urls,
                const std::string& fingerprint, const std::string& metrics_url,
                const std::string& user) {
  for (const std::string& url : urls) {
    // With sign-in the plain address is enough; otherwise the token goes into the URL, so that
    // opening the printed line is all a user has to do. Each line is flushed, so a program reading
    // the output through a pipe gets it at once.
    std::cout << url << (args.login ? "/" : "/?token=" + args.token)
              << std::endl;
  }
  if (!fingerprint.empty()) {
    std::cout << "TLS certificate " << args.tls_cert << ", SHA-256 "
              << fingerprint << std::endl;
  }
  if (!metrics_url.empty()) {
    std::cout << "metrics on " << metrics_url << "/metrics" << std::endl;
  }
  if (args.login) {
    std::cout << "serving " << args.host.root
              << " for the machine's accounts (sign in through PAM service "
              << args.login_config.pam_service << ") with " << args.workers
              << " workers; Ctrl-C stops" << std::endl;
  } else {
    std::cout << "serving " << args.host.root << " for " << user << " with "
              << args.workers << " workers; Ctrl-C stops" << std::endl;
  }
  // Under systemd (Type=notify): every worker has loaded the module.
  sd_notifyf(0, "READY=1\nSTATUS=serving %s with %d workers",
             args.host.root.c_str(), args.workers);
}

}  // namespace

int RunServeCommand(int argc, char** argv) {
  ServeArgs args;
  bool help = false;
  bool usage = false;
  std::string error;
  // For failures that the command's help would not explain: the message alone is logged, without
  // the hint to try --help.
  auto fail = [&](const std::string& message) {
    quarn::Log() << message;
    return kServeNotStarted;
  };
  if (!ParseArgs(argc, argv, &args, &help, &usage, &error)) {
    // ParseArgs tells through `usage` whether the command line was at fault, and only then is the
    // hint printed. The exit status is the same both ways.
    if (!usage) return fail(error);
    PrintUsageError("serve", error);
    return kServeNotStarted;
  }
  if (help) {
    std::cout << CommandHelp(ServeDoc());
    return 0;
  }
  quarn_supervisor::ServeSetup setup;
  std::vector<std::string> urls;
  std::string metrics_url;
  // The order matters: the account and tokens are settled before any port is opened, so a wrong
  // user name or token fails without the server having listened.
  if (!SetUpWorkers(&args, &setup, &error) ||
      !SetUpListening(&args, &setup, &urls, &metrics_url, &error)) {
    return fail(error);
  }
  // Has to follow the two calls above, as it copies the certificate paths and the account they
  // settled.
  SetUpReloads(args, &setup);
  setup.access_log = args.access_log;
  setup.host = args.host;
  // This is the starter's own token; it is empty when only sign-in or TOKEN USER lines let anyone
  // in.
  setup.front.token = args.token;
  setup.front.limits = args.limits;
  setup.front.tls_priorities = args.tls_priorities;
  setup.front.server_names = args.server_names;
  // The connection limits are for all fronts together: they share their
  // counts (host/front/connection_counts.h).
  setup.index = args.index;
  setup.workers = args.workers;
  setup.fronts = args.fronts;
  // Copied out, as is the fingerprint below, because `setup` is moved into the supervisor and may
  // not be read afterwards.
  const std::string user = setup.worker.user;
  const std::string fingerprint =
      setup.front.tls.empty()
          ? ""
          : quarn_front::TlsFingerprint(setup.front.tls.cert);
  quarn_ipc::SetOwnParty(quarn_ipc::Party::kSupervisor);
  quarn_supervisor::Supervisor supervisor(std::move(setup));
  // The address is printed only after this has succeeded, so whoever waits for that line can
  // connect at once.
  if (!supervisor.Start(&error)) return fail(error);
  SayServing(args, urls, fingerprint, metrics_url, user);
  supervisor.Run();
  return 0;
}

}  // namespace quarn_host
