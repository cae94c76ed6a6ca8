/*
 * Builds or refreshes the search index of a root, and answers one query from it on the command
 * line. The index command first looks for a running indexer on the index folder's control socket:
 * if one answers, it does the reading and reports back, else this process takes on the indexer's
 * identity, locks itself down and walks the root. The search command starts an indexer of its own
 * over a socket pair, asks it once as the chosen user, and prints the hits. Both read their
 * options through ReadArgs into a struct that the option rows point into, so that struct must
 * outlive the rows.
 */
#include "host/commands/search.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/base/log.h"
#include "host/base/options.h"
#include "host/base/process_kinds.h"
#include "host/base/shell_quote.h"
#include "host/cache/options.h"
#include "host/commands/options.h"
#include "host/index/client.h"
#include "host/index/options.h"
#include "host/index/process.h"
#include "host/index/protocol.h"
#include "host/index/walker.h"
#include "host/ipc/message.h"
#include "host/supervisor/exec_kind.h"
#include "host/worker/search_params.h"
#include "qeld/user.h"

namespace quarn_host {

using quarn_runner::HostOptions;
using quarn_runner::RealUserName;

namespace {

using quarn::UniqueFd;

constexpr char kIndexHelp[] =
    "usage: webapi-host index [OPTION]...\n"
    "Builds or refreshes the search index of the root. When serve's indexer\n"
    "is running on the same index, asks it to read everything again.";
constexpr char kSearchHelp[] =
    "usage: webapi-host search [OPTION]... [WORD]...\n"
    "Prints the hits of one query, as the user, one path a line. Exit\n"
    "status: 0 with hits, 1 without, 2 for bad usage, 3 without an index.";

// The running indexer's socket in `dir`, when one answers and is the
// folder's owner (the indexer's account): else invalid, with `*refused`
// set when something else answers there.
UniqueFd ConnectControl(const std::string& dir, bool* refused) {
  *refused = false;
  std::string path = dir + "/" + quarn_index::kControlSocketName;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The comparison leaves room for the terminating NUL. A path too long for a socket address
  // counts as no indexer there, not as a refusal.
  if (path.size() >= sizeof(address.sun_path)) return UniqueFd();
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A SOCK_SEQPACKET socket keeps message boundaries, so one message sent is one message received.
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  // A missing socket file and one that nobody listens on both end here with *refused still false,
  // which lets the caller walk the root itself.
  if (!fd.valid() ||
      connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address),
              sizeof(address)) != 0) {
    return UniqueFd();
  }
  struct ucred peer;
  socklen_t length = sizeof(peer);
  struct stat st;
  // The kernel supplies the peer's uid, so the other side cannot choose it. A check that cannot be
  // made counts as a refusal too, and the caller then stops instead of walking beside an unknown
  // process.
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      stat(dir.c_str(), &st) != 0 || peer.uid != st.st_uid) {
    *refused = true;
    return UniqueFd();
  }
  return fd;
}

// Redraws one progress line on stderr. With 300 folders done and 100 queued after 10 seconds, the
// rate is 30 folders a second, the time left 100 / 30, cut to 3 seconds and shown as "0:03", and
// the bar has 30 * 300 / 400 = 22 marks. The time left is an estimate, as the queue can grow while
// folders are read.
void DrawBar(const quarn_index::WalkStats& stats, double seconds) {
  double rate = seconds > 0 ? stats.folders / seconds : 0;
  long left = rate > 0 ? static_cast<long>(stats.queued / rate) : 0;
  uint64_t all = stats.folders + stats.queued;
  int width = 30;
  // With nothing done and nothing queued the bar is drawn full, which also avoids dividing by
  // zero.
  int filled = all > 0 ? static_cast<int>(width * stats.folders / all) : width;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(static_cast<size_t>(width), '.');
  // The carriage return goes back to the start of the line and the escape sequence clears what a
  // longer earlier line left behind. No newline is written, so callers end the line themselves.
  fprintf(stderr,
          "\r[%s] %llu folders %llu files  %.0f folders/s %.0f files/s  "
          "%ld:%02ld left\x1b[K",
          bar.c_str(), static_cast<unsigned long long>(stats.folders),
          static_cast<unsigned long long>(stats.files), rate,
          seconds > 0 ? stats.files / seconds : 0.0, left / 60, left % 60);
  fflush(stderr);
}

struct IndexArgs {
  HostOptions host;
  quarn_index::IndexOptions index;
  bool full = false;
};

struct SearchArgs {
  HostOptions host;
  quarn_index::IndexOptions index;
  std::string user;
  std::string category, in, sort;
  // A limit of 0 means that none was given, as the option's row takes values from 1 up.
  int64_t limit = 0, offset = 0;
  bool json = false;
  bool nul = false;  // -0
};

// Reads the command line into `rows` and then checks the root. False means that the error has been
// told and *status holds the exit status. True can also mean that help was asked for, so callers
// look at read->help next.
bool ReadArgs(int argc, char** argv, const std::vector<quarn::OptionRow>& rows,
              quarn::ReadResult* read, HostOptions* host, const char* command,
              int* status) {
  std::string error;
  if (!quarn::ReadOptions(argc, argv, rows, quarn::Operands::kAnywhere, read,
                          &error)) {
    PrintUsageError(command, error);
    *status = kSearchUsage;
    return false;
  }
  // Returns before the root is checked, so --help works even with a --root that does not exist.
  if (read->help) return true;
  if (!ResolveHostOptions(host, &error)) {
    quarn::Log() << error;
    *status = kSearchUsage;
    return false;
  }
  return true;
}

}  // namespace

namespace {

std::vector<quarn::OptionRow> IndexOptionRows(IndexArgs* args) {
  std::vector<quarn::OptionRow> rows = {RootRow(&args->host)};
  quarn::AddRows(&rows, quarn_index::SearchOptionRows(&args->index, false));
  rows.push_back(quarn::Flag("full", &args->full, true,
                             "read every folder, not only those whose mtime "
                             "changed"));
  return rows;
}

std::vector<quarn::OptionRow> SearchCommandRows(SearchArgs* a) {
  std::vector<quarn::OptionRow> rows = {
      RootRow(&a->host),
      quarn::Text("user", &a->user, "NAME", "a user name",
                  "search as this user; another than yourself only as root")
          .Default("the user who runs it"),
      quarn::Text("category", &a->category, "NAME", "a category",
                  "document, audio, video, image or other (files in none)"),
      quarn::Text("in", &a->in, "PATH", "a path",
                  "only hits beneath this folder (\"/\" is the root)"),
      quarn::Text("sort", &a->sort, "ORDER", "an order",
                  "relevance, name, mtime, size, taken or duration; a leading "
                  "- reverses")
          .Default("relevance"),
      quarn::Count("limit", &a->limit, 1, 1000000, "hits printed at most")
          .Default("all"),
      quarn::Count("offset", &a->offset, 0, 1000000, "hits skipped first"),
      quarn::Flag("json", &a->json, true, "print the /search route's JSON"),
      quarn::Flag("null", &a->nul, true,
                  "end each path with a NUL byte instead of a newline, as "
                  "is; otherwise a path with a control character is "
                  "printed quoted for a shell")
          .Short('0'),
  };
  quarn::AddRows(&rows, quarn_index::SearchOptionRows(&a->index, false));
  return rows;
}

}  // namespace

namespace {

// How long the command has run, for its progress and its last line.
class Stopwatch {
 public:
  double seconds() const {
    // The steady clock does not jump when the system's time is set, so the rates and the total
    // time stay right.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start_)
        .count();
  }

 private:
  const std::chrono::steady_clock::time_point start_ =
      std::chrono::steady_clock::now();
};

// serve's indexer holds the index: it reads everything again itself, when
// it is of this root, and says how far it got as it goes.
int RescanByRunningIndexer(int control, const IndexArgs& args,
                           const std::string& dir, const struct stat& root_st,
                           bool on_terminal, const Stopwatch& clock) {
  quarn_ipc::Message message;
  // The root is named by device and inode, which stay the same however its path is spelled.
  quarn_index::EncodeRescan(true, &message, root_st.st_dev, root_st.st_ino);
  if (quarn_ipc::Send(control, message, quarn_ipc::Deadline::In(5000)) !=
      quarn_ipc::Status::kOk) {
    quarn::Log() << "the running indexer did not take the rescan";
    return kSearchNoHits;
  }
  // Declared outside the loop because the last reply, the one marked done, is used after it.
  quarn_index::RescanReply reply;
  for (;;) {
    quarn_ipc::Message answer;
    // The deadline starts anew for each answer, so a long rescan may go on as long as reports keep
    // coming. A message that does not decode is treated like a lost indexer.
    if (quarn_ipc::Receive(control, &answer, quarn_ipc::Deadline::In(600000)) !=
            quarn_ipc::Status::kOk ||
        !quarn_index::DecodeRescanReply(answer, &reply)) {
      if (on_terminal) fprintf(stderr, "\n");  // ends the progress line
      quarn::Log() << "the running indexer stopped answering";
      return kSearchNoHits;
    }
    quarn_index::WalkStats stats;
    stats.folders = reply.folders;
    stats.files = reply.files;
    if (on_terminal && !reply.done) DrawBar(stats, clock.seconds());
    if (reply.done) break;
  }
  if (on_terminal) fprintf(stderr, "\n");
  // A refusal for another root also comes as a finished reply, so it has to be told apart before
  // the counts are printed as a success.
  if (reply.other_root) {
    quarn::Log() << "the indexer running on " << dir << " serves "
                 << (reply.root.empty() ? "another folder" : reply.root)
                 << ", not " << args.host.root << "; nothing was read";
    return kSearchNoHits;
  }
  printf(
      "the running indexer read %s again: %llu folders, %llu files, "
      "%llu unreadable, in %.1f s\n",
      reply.root.empty() ? args.host.root.c_str() : reply.root.c_str(),
      static_cast<unsigned long long>(reply.folders),
      static_cast<unsigned long long>(reply.files),
      static_cast<unsigned long long>(reply.unreadable), clock.seconds());
  return 0;
}

// Takes the indexer's identity and lockdown for a walk of the root in
// this process, with the index's and the cache's own folders left out.
// False, with `*error`, when it cannot.
bool BecomeIndexer(const IndexArgs& args, const std::string& dir,
                   quarn_index::WalkOptions* walk, UniqueFd* root,
                   std::string* error) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  // Only root looks up the index account; anyone else walks under their own uid and gid.
  if (uid == 0 && !quarn_index::LookUpIndexAccount(args.index.user, 0, "", &uid,
                                                   &gid, error)) {
    return false;
  }
  // This and the opening of the root below happen before TakeKindsIdentity, while the process
  // still has the rights it was started with.
  if (!quarn_index::PrepareIndexDir(dir, uid, gid, error)) return false;
  walk->exclude = args.index.exclude;
  walk->full = args.full;
  const std::string cache = args.host.cache.dir.empty()
                                ? quarn_cache::DefaultCacheDir()
                                : args.host.cache.dir;
  // The folders are left out by device and inode, so they are recognized under whatever path the
  // walk reaches them. One that does not exist is passed over.
  for (const std::string& own : {dir, cache}) {
    struct stat st;
    if (!own.empty() && stat(own.c_str(), &st) == 0) {
      walk->exclude_folders.emplace_back(st.st_dev, st.st_ino);
    }
  }
  // The walk works from this descriptor, opened before the change of identity.
  root->Reset(open(args.host.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root->valid()) {
    *error = "cannot open " + args.host.root;
    return false;
  }
  // The identity is taken before the lockdown. If either fails the process may already be partly
  // changed, so the caller ends it and does not go on to other work.
  if (!quarn_supervisor::TakeKindsIdentity(
          *quarn::FindProcessKind("webapi-index"), uid, gid, error) ||
      !quarn_index::LockDown(args.host.root, dir, false, error)) {
    return false;
  }
  // Whatever files the process makes from here on, such as the index's, are open to their owner
  // only.
  umask(077);
  return true;
}

// Locked down, the process may no longer read /proc, which exit handlers
// (a leak checker's) would: it ends with _exit.
[[noreturn]] void EndLockedDown(int status) {
  // _exit does not flush stdio's buffers, so messages printed just before would be lost without
  // this.
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

// No indexer running: this process becomes one for the walk, locked down
// the same way.
[[noreturn]] void WalkAsIndexer(const IndexArgs& args, const std::string& dir,
                                bool on_terminal, const Stopwatch& clock) {
  quarn_index::WalkOptions walk;
  UniqueFd root;
  std::string error;
  // From this call on, each way out of the function is EndLockedDown, as the lockdown may be in
  // force even after a failure.
  if (!BecomeIndexer(args, dir, &walk, &root, &error)) {
    quarn::Log() << error;
    EndLockedDown(kSearchNoHits);
  }
  std::unique_ptr<quarn_index::Store> store =
      quarn_index::Store::Open(dir, &error);
  if (!store) {
    quarn::Log() << "cannot open the index: " << error;
    EndLockedDown(kSearchNoHits);
  }
  std::string other;
  // Checked before the walk, so that one root's folders are not written into the index of another.
  if (store->OfAnotherRoot(root.get(), &other)) {
    quarn::Log() << "the index in " << dir << " is of " << other << ", not of "
                 << args.host.root << "; give another --search-index";
    // Lets go of the store without running its destructor; the process ends on the next line.
    store.release();
    EndLockedDown(kSearchNoHits);
  }
  // Starting at -1 makes the first report draw at once, as even 0 - (-1) is over 0.2. Later ones
  // draw at most five times a second, however often the walk reports.
  double last_draw = -1;
  quarn_index::WalkStats stats = quarn_index::Walk(
      root.get(), store.get(), walk, quarn_index::kRootId,
      [&](const quarn_index::WalkStats& now) {
        if (on_terminal && clock.seconds() - last_draw >= 0.2) {
          DrawBar(now, clock.seconds());
          last_draw = clock.seconds();
        }
      });
  // Reached only when the walk has returned, so a run that is killed midway does not set the mark.
  // The mark and the root's path are written between one Begin and Commit.
  store->Begin();
  store->SetInfo("complete", "1");
  store->SetRootPath(args.host.root);
  store->Commit();
  // The names' index the searches read; without it they read the database.
  std::string why;
  // A failure here is told but does not change the exit status, since the database is already
  // committed.
  if (!store->BuildGeneration(&why)) {
    fprintf(stderr, "webapi-host: cannot write the names' index: %s\n",
            why.c_str());
  }
  if (on_terminal) {
    DrawBar(stats, clock.seconds());
    fprintf(stderr, "\n");
  }
  printf(
      "indexed %s: %llu folders (%llu read), %llu files, %llu unreadable, "
      "%llu left out, in %.1f s\n",
      args.host.root.c_str(), static_cast<unsigned long long>(stats.folders),
      static_cast<unsigned long long>(stats.read),
      static_cast<unsigned long long>(stats.files),
      static_cast<unsigned long long>(stats.unreadable),
      static_cast<unsigned long long>(stats.excluded), clock.seconds());
  // _exit runs no destructors, so the store is closed by hand before the end.
  store.reset();
  EndLockedDown(0);
}

}  // namespace

int RunIndexCommand(int argc, char** argv) {
  IndexArgs args;
  // Set before the options are read, so that a --root on the command line replaces it.
  args.host.root = SampleShare();
  std::vector<quarn::OptionRow> rows = IndexOptionRows(&args);
  quarn::ReadResult read;
  int status = 0;
  if (!ReadArgs(argc, argv, rows, &read, &args.host, "index", &status)) {
    return status;
  }
  if (read.help) {
    // The help is made from IndexDoc's own defaults, not from `args`, which may already hold
    // values from this command line.
    std::cout << CommandHelp(IndexDoc());
    return 0;
  }
  if (!read.operands.empty()) {
    PrintUsageError("index", "unexpected argument " + read.operands[0]);
    return kSearchUsage;
  }
  std::string dir =
      args.index.dir.empty() ? quarn_index::DefaultIndexDir() : args.index.dir;
  const bool on_terminal = isatty(STDERR_FILENO) == 1;
  const Stopwatch clock;
  bool refused = false;
  // Three outcomes follow: something else answers and the command stops, an indexer answers and
  // does the rescan, or nobody answers and this process walks the root itself.
  UniqueFd control = ConnectControl(dir, &refused);
  if (refused) {
    quarn::Log() << "something other than the indexer answers on " << dir << "/"
                 << quarn_index::kControlSocketName << "; not asking it";
    return kSearchNoHits;
  }
  struct stat root_st;
  if (stat(args.host.root.c_str(), &root_st) != 0) {
    quarn::Log() << "cannot open " << args.host.root;
    return kSearchNoHits;
  }
  if (control.valid()) {
    return RescanByRunningIndexer(control.get(), args, dir, root_st,
                                  on_terminal, clock);
  }
  // Does not return: the process ends inside, with the walk's exit status.
  WalkAsIndexer(args, dir, on_terminal, clock);
}

namespace {

// The command's words and options as the parameters /search takes, read
// by the same rows. False, with the usage error said, for a refused one.
bool ReadSearchCommandParams(const SearchArgs& args,
                             const quarn::ReadResult& read,
                             quarn_index::SearchParams* search) {
  std::string q;
  // The words are joined by single spaces, so "annual" and "report 2020" given as two arguments
  // become "annual report 2020". Without words q is empty and is still passed on.
  for (const std::string& word : read.operands) {
    if (!q.empty()) q += ' ';
    q += word;
  }
  std::vector<std::pair<std::string, std::string>> params = {{"q", q}};
  // Options that were not given are left out of the parameters, so that the reader of /search's
  // parameters decides what their absence means.
  if (read.given.count("category")) {
    params.emplace_back("category", args.category);
  }
  if (read.given.count("in")) params.emplace_back("in", args.in);
  if (read.given.count("sort")) params.emplace_back("sort", args.sort);
  if (read.given.count("offset")) {
    params.emplace_back("offset", std::to_string(args.offset));
  }
  search->max_candidates = args.index.max_candidates;
  Json::Value data;
  if (!quarn_worker::ReadSearchParams(params, search, &data)) {
    PrintUsageError("search",
                    data["name"].asString() + ": " + data["reason"].asString());
    return false;
  }
  // The limit does not pass through the parameters. It is set after they are read and so replaces
  // what they left there; without --limit it is the candidate limit.
  search->limit =
      args.limit > 0 ? static_cast<size_t>(args.limit) : search->max_candidates;
  return true;
}

// Asks an indexer of its own for this one query, locked down as serve's
// is (it answers from the index as it is), with the permission filter of
// `pw`'s account. The process's exit status when it fails, else 0.
int SearchWithOwnIndexer(const SearchArgs& args, const struct passwd& pw,
                         const quarn_index::SearchParams& search,
                         Json::Value* data) {
  const uid_t login_uid = pw.pw_uid;
  const gid_t login_gid = pw.pw_gid;
  std::string error;
  uid_t index_uid = geteuid();
  gid_t index_gid = getegid();
  // Without root the indexer runs under the caller's own uid and gid. As root the account is
  // looked up, with the searching user's uid passed along.
  if (index_uid == 0 &&
      !quarn_index::LookUpIndexAccount(args.index.user, login_uid, "",
                                       &index_uid, &index_gid, &error)) {
    quarn::Log() << error;
    return kSearchFailed;
  }
  // A copy, so that the changes for this one query do not touch the command's own options.
  quarn_index::IndexOptions index = args.index;
  index.answer_only = true;
  if (index.dir.empty()) index.dir = quarn_index::DefaultIndexDir();
  UniqueFd queue, server;
  pid_t indexer = 0;
  if (!quarn_ipc::MakeSocketPair(&queue, &server) ||
      !quarn_index::SpawnIndexer(index, args.host.root, server.get(), -1,
                                 index_uid, index_gid, &indexer, &error)) {
    quarn::Log() << "cannot start the indexer: " << error;
    return kSearchFailed;
  }
  // The child has its own copy of this end. If the parent kept one too, it would not see the
  // connection end when the indexer dies.
  server.Reset();
  UniqueFd root(
      open(args.host.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Results are filtered only when root searches for an account that is neither uid 0 nor an
  // administrator. Any answer but 1 from the group check, an error included, leaves the filter on.
  const bool as_user = geteuid() == 0 && login_uid != 0 &&
                       QLIBGroupIsAdminGroupMem(args.user.c_str(), 0) != 1;
  int code = 0;
  // When the root cannot be opened the query is not sent and the code stays 0, which counts as a
  // failed search below.
  bool ok = root.valid() && quarn_index::SearchAsUser(
                                root.get(), queue.get(), search, as_user,
                                args.user, login_uid, login_gid, data, &code);
  // The command's end is closed before the wait, so that the indexer is not left waiting for
  // another query while this process waits for it.
  queue.Reset();
  int ended = 0;
  waitpid(indexer, &ended, 0);
  if (!ok) {
    quarn::Log() << (code == 1007 ? "the index cannot be read"
                                  : "error " + std::to_string(code))
                 << " " << data->toStyledString();
    // 1007 and 0 mean that the index could not be asked (status 3); other codes count as a refused
    // query (status 2).
    return code == 1007 || code == 0 ? kSearchFailed : kSearchUsage;
  }
  return 0;
}

// The hits as one JSON line, or their paths, each quoted for a shell or
// ended with a NUL: a name may hold any byte but NUL and '/', and a
// newline in one must not read as two hits.
void PrintHits(const SearchArgs& args, const Json::Value& data) {
  if (args.json) {
    Json::Value out(Json::objectValue);
    out["success"] = true;
    out["data"] = data;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::cout << Json::writeString(builder, out) << "\n";
    return;
  }
  std::string text;
  for (const Json::Value& hit : data["hits"]) {
    const std::string path = args.host.root + hit["path"].asString();
    if (args.nul) {
      text += path;
      text += '\0';
    } else {
      text += quarn::QuotedForShell(path);
      text += '\n';
    }
  }
  // Written by length, since with --null the text holds NUL bytes that would end a C string early.
  fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int RunSearchCommand(int argc, char** argv) {
  SearchArgs args;
  args.host.root = SampleShare();
  std::vector<quarn::OptionRow> rows = SearchCommandRows(&args);
  quarn::ReadResult read;
  int status = 0;
  if (!ReadArgs(argc, argv, rows, &read, &args.host, "search", &status)) {
    return status;
  }
  if (read.help) {
    std::cout << CommandHelp(SearchDoc());
    return 0;
  }
  std::string error;
  std::string self;
  if (!RealUserName(&self, &error)) {
    quarn::Log() << error;
    return kSearchFailed;
  }
  if (args.user.empty()) args.user = self;
  struct passwd* pw = getpwnam(args.user.c_str());
  if (pw == nullptr) {
    PrintUsageError("search", "no such user: " + args.user);
    return kSearchUsage;
  }
  if (geteuid() != 0 && pw->pw_uid != geteuid()) {
    PrintUsageError("search", "only root can search as another user");
    return kSearchUsage;
  }
  // getpwnam returns storage that a later call may overwrite, hence the copy. The strings in it
  // still point to that storage, so only the numbers may be relied on later.
  const struct passwd account = *pw;
  quarn_index::SearchParams search;
  if (!ReadSearchCommandParams(args, read, &search)) return kSearchUsage;
  Json::Value data;
  if (int failed = SearchWithOwnIndexer(args, account, search, &data)) {
    return failed;
  }
  PrintHits(args, data);
  // The status follows the total in the answer, not the number of paths printed.
  return data["total"].asUInt64() > 0 ? kSearchHits : kSearchNoHits;
}

CommandDoc IndexDoc() {
  // Made at the first call and not freed, so rows handed out by earlier calls stay valid until the
  // process ends.
  static IndexArgs* defaults = new IndexArgs;  // the rows point into it
  return {kIndexHelp, IndexOptionRows(defaults)};
}

CommandDoc SearchDoc() {
  static SearchArgs* defaults = new SearchArgs;  // the rows point into it
  return {kSearchHelp, SearchCommandRows(defaults)};
}

}  // namespace quarn_host
