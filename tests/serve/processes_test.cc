// Each process of a running server, from /proc, against its row of the
// table of process kinds: its account, capabilities, no_new_privs, system
// call filter, dumpable and core limit, and every descriptor it holds (its
// kind and access mode; for the memfds their mode and seals). A process of
// no kind, or a descriptor no row names, fails.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/kcmp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/base/process_kinds.h"
#include "server_process.h"
#include "testing/child_wait.h"
#include "testing/nss_accounts.h"
#include "testing/proc_view.h"
#include "testing/service_accounts.h"
#include "testing/temp_dir.h"

namespace quarn_test {
namespace {

namespace fs = std::filesystem;
using qeld_testing::Descriptor;
using qeld_testing::DescriptorsOf;
using qeld_testing::ProcFile;
using qeld_testing::StatusField;
using quarn::HeldFd;
using quarn::ProcessKind;

constexpr char kToken[] = "processes-token-4711";
constexpr char kService[] = "quarn-processes";

std::string AccessName(int access) {
  return access == O_RDONLY ? "r" : access == O_WRONLY ? "w" : "rw";
}

std::string Comm(pid_t pid) {
  std::string comm = ProcFile(pid, "comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Whether `pid`, a process of root's, is dumpable: /proc shows it by the
// owner of its files only for other accounts' processes. The kernel lets
// a process of the same ids look into a dumpable one, and into one that
// is not only with CAP_SYS_PTRACE in effect: a child without it (kept as
// permitted, as the kernel asks of a prober of a process with every
// capability) compares its memory with the process's (kcmp), which is
// refused exactly when that is not dumpable. False when the probe could
// not be made.
bool RootsProcessIsDumpable(pid_t pid, bool* dumpable) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(2);
    data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
    if (syscall(SYS_capset, &header, data) != 0) _exit(2);
    if (syscall(SYS_kcmp, getpid(), pid, KCMP_VM, 0, 0) >= 0) _exit(0);
    _exit(errno == EPERM ? 1 : 2);
  }
  int status = 0;
  if (!qeld_testing::WaitForExit(child, 10000, &status) || !WIFEXITED(status) ||
      WEXITSTATUS(status) > 1) {
    return false;
  }
  *dumpable = WEXITSTATUS(status) == 0;
  return true;
}

// The server and every process below it.
std::vector<pid_t> TreeOf(pid_t root) {
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t child : ChildrenOf(tree[i])) tree.push_back(child);
  }
  return tree;
}

uint64_t Hex(const std::string& text) {
  return text.empty() ? 0 : strtoull(text.c_str(), nullptr, 16);
}

// The hard core limit, from /proc/PID/limits ("unlimited" as -1).
long HardCoreLimit(pid_t pid) {
  std::istringstream limits(ProcFile(pid, "limits"));
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream words(line.substr(18));
    std::string soft, hard;
    words >> soft >> hard;
    return hard == "unlimited" ? -1 : atol(hard.c_str());
  }
  return -2;
}

// The names in the environment `pid` was started with.
std::vector<std::string> EnvironmentNames(pid_t pid) {
  std::vector<std::string> names;
  std::istringstream environment(ProcFile(pid, "environ"));
  std::string entry;
  while (std::getline(environment, entry, '\0')) {
    names.push_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

// What `pid` holds from descriptor 3 on that its row does not name, and
// what the row hands it that it lacks; with the memfds' modes and seals.
// `used` names the kIfUsed descriptors that this server's options call for
// (all of them here).
std::string DescriptorMismatch(pid_t pid, const ProcessKind& row) {
  std::ostringstream out;
  std::map<const HeldFd*, int> count;
  // The test accounts' files, which nss_wrapper holds open in any process
  // that looked an account up.
  const std::string wrapper =
      fs::path(WrapperEnvironment()["NSS_WRAPPER_PASSWD"]).parent_path();
  for (const Descriptor& fd : DescriptorsOf(pid)) {
    if (fd.fd <= 2) continue;
    if (!wrapper.empty() && fd.target.rfind(wrapper + "/", 0) == 0) continue;
    const HeldFd* match = nullptr;
    for (const HeldFd& held : row.fds) {
      if (held.kind != fd.kind || held.access != fd.access) continue;
      // One of each, unless any number; a second goes to a later entry.
      if (!(held.how & quarn::kMany) && count[&held] > 0) continue;
      match = &held;
      break;
    }
    if (match == nullptr) {
      out << " fd " << fd.fd << " " << fd.target << " ("
          << AccessName(fd.access) << ") is not in the row;";
      continue;
    }
    ++count[match];
    if (fd.kind.rfind("memfd:", 0) == 0) {
      struct stat st;
      const std::string path =
          "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd.fd);
      const int copy = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const int seals = copy >= 0 ? fcntl(copy, F_GET_SEALS) : -1;
      if (copy >= 0) close(copy);
      if (stat(path.c_str(), &st) != 0) continue;
      // Writable by design: reopened under each request's identity.
      const bool shared =
          fd.kind == quarn::kZipSlotsMemfd || fd.kind == quarn::kMetricsMemfd;
      if (!shared && ((st.st_mode & 07777) != 0600 || st.st_uid != 0)) {
        out << " " << fd.kind << " has mode " << std::oct
            << (st.st_mode & 07777) << std::dec << " and owner " << st.st_uid
            << ";";
      }
      const int sized = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
      if ((fd.kind == quarn::kSessionsMemfd ||
           fd.kind == quarn::kActivityMemfd) &&
          seals != sized) {
        out << " " << fd.kind << " has seals " << seals << ";";
      }
    }
  }
  // A memfd its row hands it read-only is mapped so too, descriptor closed
  // or not.
  std::istringstream maps(ProcFile(pid, "maps"));
  for (std::string line; std::getline(maps, line);) {
    std::istringstream words(line);
    std::string range, perms, offset, device, inode, path;
    words >> range >> perms >> offset >> device >> inode >> path;
    if (path.rfind("/memfd:", 0) != 0 || perms.find('w') == std::string::npos) {
      continue;
    }
    bool handed = false, read_only = true;
    for (const HeldFd& held : row.fds) {
      if (held.kind != path.substr(1)) continue;
      handed = true;
      read_only = read_only && held.access == O_RDONLY;
    }
    if (handed && read_only) {
      out << " " << path.substr(1) << " is mapped writable;";
    }
  }
  for (const HeldFd& held : row.fds) {
    if (!(held.how & quarn::kOwn) && count[&held] == 0 &&
        // A zip writer's slot is held only until its claim is made.
        !(held.how & (quarn::kIfUsed | quarn::kClosedOnceMapped |
                      quarn::kClosedOnceRead))) {
      out << " lacks " << held.what << " (" << held.kind << ");";
    }
  }
  if (!out.str().empty()) {
    out << " it holds:";
    for (const Descriptor& fd : DescriptorsOf(pid)) {
      out << " " << fd.fd << "=" << fd.target << "(" << AccessName(fd.access)
          << ")";
    }
  }
  return out.str();
}

// The docs' table of processes, as the table of kinds makes it.
std::string ProcessesTable() {
  std::ostringstream out;
  out << "| Process | Program | Runs as | Capabilities | Lockdown | "
         "Handed at its start | Replaced |\n"
      << "|---|---|---|---|---|---|---|\n";
  for (const ProcessKind& kind : quarn::ProcessKinds()) {
    out << "| `" << kind.name << "`: " << kind.role << " | "
        << (kind.program ? std::string("`") + kind.program + "`"
                         : std::string("a fork of the supervisor"))
        << " | "
        << (kind.runs == quarn::Runs::kStarter ? std::string("the starter")
            : kind.runs == quarn::Runs::kService
                ? std::string("`") + kind.account + "`"
                : std::string("the login user"))
        << " | "
        << (kind.capabilities == quarn::kStartersCapabilities ? "the starter's"
            : kind.capabilities == quarn::kDacReadSearch ? "CAP_DAC_READ_SEARCH"
                                                         : "none")
        << " | ";
    std::vector<std::string> lockdown;
    const quarn::Lockdown& row = kind.lockdown;
    if (row.flags & quarn::kNoNewPrivs) lockdown.push_back("no_new_privs");
    if (row.seccomp != quarn::SystemCallList::kNone) {
      lockdown.push_back(std::string("seccomp: the ") +
                         quarn_lockdown::SystemCallListName(row.seccomp) +
                         " list");
    }
    if (row.landlock)
      lockdown.push_back(std::string("Landlock: ") + row.landlock);
    if (row.flags & quarn::kNotDumpable) lockdown.push_back("not dumpable");
    if (row.flags & quarn::kNoCore) lockdown.push_back("no core");
    for (size_t i = 0; i < lockdown.size(); ++i) {
      out << (i ? ", " : "") << lockdown[i];
    }
    if (lockdown.empty()) out << "-";
    out << " | ";
    bool first = true;
    for (const HeldFd& fd : kind.fds) {
      if (fd.how & quarn::kOwn) continue;
      out << (first ? "" : "; ") << fd.what << " ("
          << (fd.access == O_RDONLY   ? "r"
              : fd.access == O_WRONLY ? "w"
                                      : "rw")
          << (fd.how & quarn::kIfUsed ? ", with its option" : "")
          << (fd.how & quarn::kClosedOnceMapped ? ", closed once mapped" : "")
          << (fd.how & quarn::kClosedOnceRead ? ", closed once read" : "")
          << ")";
      first = false;
    }
    out << " | " << kind.restart << " |\n";
  }
  return out.str();
}

TEST(ProcessesTest, TheDocsTableIsTheTableOfKinds) {
  std::ifstream in(kShare + "/../../docs/processes.md");
  std::stringstream docs;
  docs << in.rdbuf();
  const std::string table = ProcessesTable();
  EXPECT_NE(docs.str().find(table), std::string::npos)
      << "docs/processes.md should hold, as it is:\n"
      << table;
}

// The pauses the supervisor takes from the rows are the ones their words
// in the docs say, up to each ceiling.
TEST(ProcessesTest, TheRestartPoliciesAreTheRowsWords) {
  const struct {
    const char* kind;
    std::vector<int64_t> pauses_ms;  // after 0, 1, 2 ... ends too soon
  } cases[] = {
      {"webapi-worker", {0, 1000, 2000, 4000, 8000, 16000, 32000, 32000}},
      {"webapi-index", {1000, 2000, 4000, 8000, 16000, 32000, 64000, 64000}},
      {"webapi-cache", {2000, 4000, 8000, 16000, 32000, 60000, 60000}},
      {"webapi-front", {0, 0}},
      {"webapi-log", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const quarn::RestartPolicy& policy =
        quarn::FindProcessKind(c.kind)->replace;
    for (size_t failures = 0; failures < c.pauses_ms.size(); ++failures) {
      EXPECT_EQ(quarn::RestartPause(policy, static_cast<int>(failures)),
                c.pauses_ms[failures])
          << failures;
    }
  }
  EXPECT_EQ(quarn::FindProcessKind("webapi-front")->replace.min_gap_ms, 1000);
  EXPECT_EQ(quarn::FindProcessKind("webapi-metrics")->replace.min_gap_ms, 5000);
}

// A name is taken whole or by a prefix that ends in '_', and PAM's only by
// the kind that runs PAM.
TEST(ProcessesTest, AKindTakesOnlyTheNamesItsRowAllows) {
  const struct {
    const char* kind;
    const char* name;
    bool taken;
  } cases[] = {
      {"webapi-front", "TZ", true},
      {"webapi-front", "LC_ALL", true},
      {"webapi-front", "LC_", false},
      {"webapi-front", "LANGX", false},
      {"webapi-front", "UID_WRAPPER", true},
      {"webapi-front", "UID_WRAPPER_ROOT", true},
      {"webapi-front", "UID_WRAPPERX", false},
      {"webapi-front", "LD_PRELOAD", true},
      {"webapi-front", "LD_LIBRARY_PATH", false},
      {"webapi-front", "HOME", false},
      {"webapi-front", "PAM_WRAPPER", false},
      {"webapi-login", "PAM_WRAPPER", true},
      {"webapi-cache", "PAM_WRAPPER", false},
      {"thumbnailer", "VIPSHOME", true},
      {"webapi-worker", "VIPSHOME", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarn::KindTakesVariable(*quarn::FindProcessKind(c.kind), c.name),
              c.taken)
        << c.kind << " " << c.name;
  }
  char tz[] = "TZ=UTC", none[] = "LANG", secret[] = "SECRET=x",
       lang[] = "LANG=C.UTF-8";
  char* const from[] = {tz, none, secret, lang, nullptr};
  EXPECT_EQ(
      quarn::KindEnvironment(*quarn::FindProcessKind("webapi-front"), from),
      (std::vector<std::string>{"TZ=UTC", "LANG=C.UTF-8"}));
}

// The unit keeps the capabilities the table says the starter needs.
TEST(ProcessesTest, TheUnitsCapabilitiesAreTheTables) {
  std::ifstream in(kShare + "/../../packaging/systemd/webapi-host.service");
  std::string line, bounding;
  while (std::getline(in, line)) {
    if (line.rfind("CapabilityBoundingSet=", 0) == 0)
      bounding = line.substr(22);
  }
  std::string expected;
  for (const quarn::StarterCapability& cap : quarn::kStarterCapabilities) {
    expected += (expected.empty() ? "" : " ") + std::string(cap.name);
  }
  EXPECT_EQ(bounding, expected);
}

// The two that were forks closing a list of what not to keep held the
// zip slots, the metrics table and the main port's socket.
TEST(ProcessesTest, TheLogWriterAndTheMetricsHoldOnlyTheirOwn) {
  qeld_testing::TempDir dir("processes");
  ServerProcess server({"--token", kToken, "--workers", "2", "--access-log",
                        dir.path() + "/access.log", "--metrics-listen",
                        "127.0.0.1:0"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  for (const char* name : {"webapi-log", "webapi-metrics"}) {
    SCOPED_TRACE(name);
    const std::vector<pid_t> found = ChildrenNamedOnce(server.pid(), name, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(DescriptorMismatch(found[0], *quarn::FindProcessKind(name)), "");
  }
}

// Everything a server runs at once: signing in, TLS, the metrics, the
// access log, search, a decoder that made a thumbnail and a zip whose
// reader takes it slowly.
TEST(ProcessesTest, EveryProcessHoldsWhatItsRowSaysAndNoMore) {
  if (geteuid() != 0) GTEST_SKIP() << "the kinds have accounts as root only";
  if (access(PAM_WRAPPER_LIBRARY, R_OK) != 0 ||
      access(PAM_MATRIX_MODULE, R_OK) != 0) {
    GTEST_SKIP() << "pam_wrapper is missing (package libpam-wrapper)";
  }
  uid_t user_uid = 0;
  if (!TestAccountIds(qeld_testing::kUser, &user_uid)) {
    GTEST_SKIP() << "nss_wrapper's test accounts are missing";
  }
  qeld_testing::EnsureServiceAccounts();
  qeld_testing::TempDir temp("processes");
  const fs::path dir = temp.path();
  const fs::path share = dir / "share";
  fs::create_directories(share / "folder");
  fs::copy_file(kShare + "/photos/harbour.jpg", share / "pic.jpg");
  {
    // Random bytes do not compress: the zip stays in flight for as long as
    // its reader is slow.
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(8 << 20, '\0');
    random.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    std::ofstream(share / "folder/big.bin", std::ios::binary) << bytes;
  }
  fs::create_directories(dir / "services");
  std::ofstream(dir / "passdb") << "";
  std::ofstream(dir / "services" / kService)
      << "auth required " PAM_MATRIX_MODULE " passdb=" << (dir / "passdb")
      << "\naccount required " PAM_MATRIX_MODULE " passdb=" << (dir / "passdb")
      << "\n";
  std::ofstream(dir / "tokens") << kToken << " " << qeld_testing::kUser << "\n";
  std::map<std::string, std::string> env = WrapperEnvironment();
  env["LD_PRELOAD"] += ":" PAM_WRAPPER_LIBRARY;
  env["PAM_WRAPPER"] = "1";
  env["PAM_WRAPPER_SERVICE_DIR"] = dir / "services";
  // What no kind takes: a secret, the loader's, PAM's for all but one.
  env["PROCESSES_TEST_SECRET"] = "do not pass on";
  env["LD_BIND_NOW"] = "1";
  env["PAM_PROCESSES_TEST"] = "for the login process alone";
  std::unique_ptr<ServerProcess> started;
  {
    // The server's, not the clients'.
    ScopedEnvironment scoped(env);
    started = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--login", "--pam-service", kService, "--root", share, "--workers", "2",
        "--fronts", "1", "--token-file", dir / "tokens", "--self-signed",
        "--metrics-listen", "127.0.0.1:0", "--access-log", dir / "access.log",
        "--search-index", dir / "index"});
  }
  ServerProcess& server = *started;
  ASSERT_TRUE(server.started()) << server.Stderr();
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string thumbnail =
      base +
      "/webapi?api=QELD.Quarn.File.Thumbnail&version=1&method=get&"
      "full_path=%22%2Fpic.jpg%22&token=" +
      kToken;
  Finished decoded =
      RunToEnd({"/usr/bin/curl", "-skf", "-o", "/dev/null", thumbnail}, 20000);
  ASSERT_EQ(decoded.exit_status, 0) << decoded.err << server.Stderr();
  // A zip read at 4 KiB/s, in a process of its own.
  const std::string zip = base +
                          "/webapi?api=QELD.Quarn.File&version=1&method=get&"
                          "path=%5B%22%2Ffolder%22%5D&token=" +
                          kToken;
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    execl("/usr/bin/curl", "curl", "-sk", "--limit-rate", "4k", "-o",
          "/dev/null", zip.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<pid_t> tree;
  std::set<std::string> seen;
  // Every kind of the table runs in this server.
  std::set<std::string> wanted;
  for (const ProcessKind& kind : quarn::ProcessKinds()) {
    wanted.insert(kind.name);
  }
  // A program locks itself down a moment after its start (the zip writer
  // once it has read its job, whose pipe it closes then): each is looked
  // at once its filter is in place, or once the wait is over.
  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i) {
    usleep(50 * 1000);
    tree = TreeOf(server.pid());
    seen.clear();
    settled = true;
    for (pid_t pid : tree) {
      const std::string name = Comm(pid);
      seen.insert(name);
      const ProcessKind* row = quarn::FindProcessKind(name);
      if (row != nullptr &&
          row->lockdown.seccomp != quarn::SystemCallList::kNone &&
          StatusField(pid, "Seccomp") != "2") {
        settled = false;
      }
    }
    settled = settled && seen == wanted;
  }
  EXPECT_EQ(seen, wanted);
  const uint64_t starters_caps = Hex(StatusField(server.pid(), "CapEff"));
  for (pid_t pid : tree) {
    const std::string name = Comm(pid);
    SCOPED_TRACE(name + " " + std::to_string(pid));
    const ProcessKind* row = quarn::FindProcessKind(name);
    if (row == nullptr) {
      // A module's post-action child comes and goes; anything else is new.
      ADD_FAILURE() << "no row for the process " << name;
      continue;
    }
    // A program of its own: no kind runs the supervisor's image.
    EXPECT_NE(row->program, nullptr) << "a fork of the supervisor";
    std::error_code error;
    const fs::path exe =
        fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    EXPECT_EQ(exe.filename().string(),
              row->program != nullptr ? row->program : "webapi-host");
    // The server sees the test's accounts, its own among them.
    uid_t uid = 0;
    if (row->runs == quarn::Runs::kService) {
      ASSERT_TRUE(TestAccountIds(row->account, &uid));
    } else if (row->runs == quarn::Runs::kRequestUser) {
      uid = user_uid;
    }
    const std::string ids = std::to_string(uid) + " " + std::to_string(uid) +
                            " " + std::to_string(uid) + " " +
                            std::to_string(uid);
    EXPECT_EQ(StatusField(pid, "Uid"), ids);
    EXPECT_EQ(Hex(StatusField(pid, "CapEff")),
              row->capabilities == quarn::kStartersCapabilities
                  ? starters_caps
                  : row->capabilities);
    const quarn::Lockdown& lockdown = row->lockdown;
    EXPECT_EQ(StatusField(pid, "NoNewPrivs"),
              lockdown.flags & quarn::kNoNewPrivs ? "1" : "0");
    // Its list is its one filter: none inherited, none loaded twice.
    const bool filtered = lockdown.seccomp != quarn::SystemCallList::kNone;
    EXPECT_EQ(StatusField(pid, "Seccomp"), filtered ? "2" : "0");
    EXPECT_EQ(StatusField(pid, "Seccomp_filters"), filtered ? "1" : "0");
    // /proc/PID/status is root's when the process is not dumpable; a
    // root process's always is, so for those the kernel is asked.
    const bool not_dumpable = (lockdown.flags & quarn::kNotDumpable) != 0;
    struct stat st;
    bool dumpable = false;
    if (uid != 0) {
      if (stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) ==
          0) {
        EXPECT_EQ(st.st_uid == 0, not_dumpable) << "dumpable";
      }
    } else if (RootsProcessIsDumpable(pid, &dumpable)) {
      // A root kind whose row does not ask may be either: the kernel makes
      // a process not dumpable at each change of its ids, which the
      // workers make for every request and the supervisor to start the
      // indexer.
      if (not_dumpable) {
        EXPECT_FALSE(dumpable) << "dumpable, as root";
      }
    } else {
      ADD_FAILURE() << "cannot tell whether it is dumpable";
    }
    if (lockdown.flags & quarn::kNoCore) {
      EXPECT_EQ(HardCoreLimit(pid), 0);
    }
    // Each kind is started with what its row takes of serve's environment.
    if (pid != server.pid()) {
      bool pam = false;
      for (const std::string& variable : EnvironmentNames(pid)) {
        EXPECT_TRUE(quarn::KindTakesVariable(*row, variable)) << variable;
        EXPECT_NE(variable, "PROCESSES_TEST_SECRET");
        EXPECT_NE(variable, "LD_BIND_NOW");
        pam |= variable == "PAM_WRAPPER" || variable == "PAM_PROCESSES_TEST";
      }
      EXPECT_EQ(pam, name == "webapi-login") << "PAM's variables";
    }
    const std::string mismatch = DescriptorMismatch(pid, *row);
    EXPECT_EQ(mismatch, "") << "DESCRIPTORS " << name << ":" << mismatch;
  }
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
}

}  // namespace
}  // namespace quarn_test
