#include "host/commands/thumbnails.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/base/accounts.h"
#include "host/base/log.h"
#include "host/base/options.h"
#include "host/cache/client.h"
#include "host/cache/key.h"
#include "host/cache/options.h"
#include "host/cache/process.h"
#include "host/commands/options.h"
#include "host/decoder/client.h"
#include "host/decoder/options.h"
#include "host/decoder/pool.h"
#include "host/filemanager/harbex.h"
#include "host/filemanager/share.h"
#include "host/filemanager/thumbnail.h"
#include "host/runner/module_runner.h"
#include "qeld/user.h"

namespace quarn_host {

using quarn_runner::HostOptions;
using quarn_runner::RealUserName;

namespace {

constexpr char kUsage[] =
    "usage: webapi-host thumbnails [OPTION]... [FOLDER]\n"
    "Fills the thumbnail cache for every picture beneath FOLDER (a path\n"
    "beneath the root, default /).";

// The thumbnails' decodes always animate, as a thumbnail request does by
// default, so that the entries are the ones the grid asks for.
constexpr bool kAnimate = true;

// `sizes` is the text and `edges` its parsed form, so they must change together: ParseArgs parses
// the default text, and the option's Take parses a given one.
struct ThumbnailsArgs {
  HostOptions host;
  std::string user;
  std::string sizes = "small,medium,large";
  std::vector<int> edges;
  int jobs = 0;
  std::string folder = "/";
};

// Splits at commas and keeps the order of first mention. In "small,large,small" the pieces start
// at 0, 6 and 12, and the second small adds nothing. A name without an edge fails the list, and
// `edges` then holds what came before it.
bool ParseSizes(const std::string& text, std::vector<int>* edges) {
  edges->clear();
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string size = text.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    int edge = harbex::EdgeForSize(size);
    if (edge == 0) return false;
    // Edge, file and animation make the cache key, so a repeated edge would only look up the same
    // entry again.
    if (std::find(edges->begin(), edges->end(), edge) == edges->end()) {
      edges->push_back(edge);
    }
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The rows hold pointers into `args`, which therefore has to outlive them. The same rows serve for
// reading the command line and for printing the help.
std::vector<quarn::OptionRow> ThumbnailsOptionRows(ThumbnailsArgs* args) {
  std::vector<quarn::OptionRow> rows = {
      RootRow(&args->host),
      quarn::Text("user", &args->user, "NAME", "a user name",
                  "the login user whose identity walks and opens the files")
          .Default("the account of the real uid"),
      quarn::Text("sizes", &args->sizes, "LIST", "a list of sizes",
                  "the thumbnail sizes to make")
          .What("a list of small, medium, large")
          .Take([args](const std::string& value, std::string*) {
            args->sizes = value;
            return ParseSizes(value, &args->edges);
          }),
      quarn::Count("jobs", &args->jobs, 1, quarn_decoder::kMaxDecoders,
                   "decoders, and decodes in flight")
          .Default("the number of cores"),
  };
  // The cache is what the command fills: it cannot be turned off.
  quarn::AddRows(&rows, PictureOptionRows(&args->host, false));
  return rows;
}

// `*usage` tells the caller how to report a failure: true while the command line itself is being
// judged, false once the checks turn to the host and the account. On help it is left true, so it
// means something only when the result is false.
bool ParseArgs(int argc, char** argv, ThumbnailsArgs* args, bool* help,
               bool* usage, std::string* error) {
  // The defaults go in before the options are read, so that a given option overwrites them.
  args->host.root = SampleShare();
  ParseSizes(args->sizes, &args->edges);
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  // Clamped at both ends: sysconf gives -1 when the count is unknown, which becomes 1 job, and a
  // machine with more cores than kMaxDecoders gets kMaxDecoders.
  args->jobs = static_cast<int>(
      std::min<long>(std::max<long>(cores, 1), quarn_decoder::kMaxDecoders));
  quarn::ReadResult read;
  *usage = true;
  if (!quarn::ReadOptions(argc, argv, ThumbnailsOptionRows(args),
                          quarn::Operands::kAnywhere, &read, error)) {
    return false;
  }
  if (read.help) {
    *help = true;
    return true;
  }
  if (read.operands.size() > 1) {
    *error = "only one FOLDER may be given";
    return false;
  }
  if (read.operands.size() == 1) args->folder = read.operands[0];
  // An operand given as an empty string is refused here and not taken for the default folder.
  if (args->folder.empty() || args->folder[0] != '/') {
    *error = "FOLDER is not an absolute path: " + args->folder;
    return false;
  }
  *usage = false;
  if (!ResolveHostOptions(&args->host, error)) return false;
  if (args->user.empty() && !RealUserName(&args->user, error)) return false;
  return true;
}

// The identity the module takes for `user`: root's own for a member of the
// administrators' group, else the user's. Null when nothing is to change.
bool IdentityFor(const std::string& user,
                 std::unique_ptr<harbex::Identity>* identity, uid_t* uid,
                 std::string* error) {
  struct passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) {
    *error = "no such user: " + user;
    return false;
  }
  *uid = pw->pw_uid;
  // Without root's rights no switch is possible, so only the process's own account passes.
  // `*identity` stays null and the files are opened as the process already is.
  if (geteuid() != 0) {
    if (pw->pw_uid != geteuid()) {
      *error = "only root may fill the cache as another user: " + user;
      return false;
    }
    return true;
  }
  // `*uid` is the user's by now even though the identity stays root's; it goes to the decoder pool
  // as the login uid. An answer other than 1 falls through to the user's own identity.
  if (QLIBGroupIsAdminGroupMem(user.c_str(), 0) == 1) return true;
  std::unique_ptr<harbex::Identity> wanted(new harbex::Identity);
  if (!harbex::Identity::ForUser(user, pw->pw_uid, pw->pw_gid, wanted.get())) {
    *error = "cannot read the groups of " + user;
    return false;
  }
  *identity = std::move(wanted);
  return true;
}

// True when the child `pid` ends (and is reaped) within `ms`.
bool EndsWithin(pid_t pid, int ms) {
  // waitpid gives 0 only while the child runs. Its pid and -1 (no such child, perhaps already
  // reaped) both end the loop as true, so the pid must not be signalled afterwards. With ms = 1000
  // the loop sleeps at most 100 times.
  for (int waited_ms = 0; waitpid(pid, nullptr, WNOHANG) == 0;
       waited_ms += 10) {
    if (waited_ms >= ms) return false;
    usleep(10 * 1000);
  }
  return true;
}

// The cache's keeper for this run, as `call` starts it: a process of its
// own under the decoders' account. Ends when its queue is closed.
class Keeper {
 public:
  static constexpr int kGraceMs = 3000;
  // How long a keeper that holds the folder may take to answer on it.
  static constexpr int kHolderStartMs = 2000;

  // Covers the early returns of the command. After an explicit Stop it finds pid_ at 0 and does
  // nothing more.
  ~Keeper() { Stop(); }

  bool Start(const HostOptions& host, std::string* error) {
    quarn_cache::Options options = host.cache;
    if (options.dir.empty()) options.dir = quarn_cache::DefaultCacheDir();
    if (options.dir.empty()) {
      *error =
          "no folder for the thumbnail cache (no home); give "
          "--thumbnail-cache";
      return false;
    }
    // The keeper of a running server (or `call`), when there is one on
    // this folder: warming a running server's cache is what this is for.
    uid_t keeper_uid = 0;
    if (!quarn_cache::ReachOrStartKeeper(options, &queue_, &pid_, &keeper_uid,
                                         error)) {
      return false;
    }
    if (pid_ == 0) return true;
    // A keeper that cannot open its store only shows by ending; warming
    // would then decode everything and keep nothing.
    quarn_cache::Client probe(queue_.get());
    quarn_cache::Key nothing;
    quarn_cache::LookupReply reply = probe.Lookup(nothing);
    if (reply.result == quarn_cache::LookupResult::kDecode) {
      probe.Abandon(nothing);
    }
    if (reply.result == quarn_cache::LookupResult::kMiss &&
        EndsWithin(pid_, 1000)) {
      pid_ = 0;
      // Held, perhaps by a keeper that took the folder a moment ago and is
      // still making its socket (a server that has just started): asked
      // again for a while.
      std::string why;
      for (int waited_ms = 0; waited_ms < kHolderStartMs; waited_ms += 20) {
        usleep(20 * 1000);
        if (quarn_cache::ConnectToKeeper(options.dir, keeper_uid, &queue_,
                                         &why)) {
          return true;
        }
      }
      *error = "the thumbnail cache in " + options.dir +
               " cannot be used: no keeper of it answers (" + why +
               "), and one started here could not open it (another "
               "program's keeper may hold it without answering, or its "
               "account cannot reach the folder; see the log)";
      return false;
    }
    return true;
  }

  // Closes the queue and waits for the keeper to finish its last store.
  void Stop() {
    // Has to come before the wait: the closed queue is what makes the keeper end, and without it
    // the whole grace period would pass and end in SIGKILL.
    queue_.Reset();
    if (pid_ <= 0) return;
    if (!EndsWithin(pid_, kGraceMs)) {
      kill(pid_, SIGKILL);
      // A killed child ends promptly, so this wait may block; it keeps a zombie from being left
      // behind.
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

  // Gives the keeper a child that ended; it is then not waited for again.
  void OnChildEnded(pid_t pid) {
    if (pid == pid_) pid_ = 0;
  }

  int queue() const { return queue_.get(); }

 private:
  quarn::UniqueFd queue_;
  pid_t pid_ = 0;
};

// SIGINT and SIGTERM: a flag, and a pipe whose read end, once written,
// tells the decoder clients to abandon what they wait for.
std::atomic<bool> g_interrupted(false);
// No code here reads the byte back: a single write has to serve the clients of all the threads at
// once.
int g_interrupt_pipe[2] = {-1, -1};

// Runs in signal context, hence just an atomic store and a write. The flag is set first, so that a
// worker woken by the pipe already sees it and does not count its abandoned decode as failed.
void OnInterrupt(int) {
  g_interrupted.store(true);
  char byte = 1;
  ssize_t ignored = write(g_interrupt_pipe[1], &byte, 1);
  (void)ignored;
}

bool InstallInterruptHandlers(std::string* error) {
  // Non-blocking, so that the handler cannot hang on a full pipe; a byte lost that way does not
  // matter, as the pipe is readable already. Close-on-exec keeps both ends out of programs started
  // later.
  if (pipe2(g_interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return true;
}

// Avoids a double slash at the root: "/" and "a.jpg" give "/a.jpg", "/x" and "a.jpg" give
// "/x/a.jpg".
std::string Child(const std::string& folder, const char* name) {
  return folder == "/" ? std::string("/") + name : folder + "/" + name;
}

// The regular files beneath `folder`, under the current identity. Every
// open goes through the share, so nothing outside the root is reached; a
// folder is entered once whatever the links that lead to it.
void Walk(const harbex::Share& share, const std::string& folder,
          std::vector<std::string>* files) {
  // Device and inode name a folder whatever its path, which is what ends a loop of links. Files
  // are not entered here, so one that is also reached through a link is listed under both paths.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<std::string> pending;
  harbex::OpenedFile top;
  harbex::Failure failure;
  if (!share.ResolveAndOpen(folder, &top, &failure)) return;
  // Without this a link back to the starting folder would have it walked a second time.
  seen.emplace(top.st.st_dev, top.st.st_ino);
  pending.push_back(folder);
  // A stack of paths, not of open descriptors, so a deep tree does not use them up. Each folder is
  // opened again when its turn comes and checked anew, as it may have been replaced meanwhile.
  while (!pending.empty() && !g_interrupted.load()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    harbex::OpenedFile dir;
    if (!share.ResolveAndOpen(path, &dir, &failure) ||
        !S_ISDIR(dir.st.st_mode)) {
      continue;
    }
    DIR* stream = fdopendir(dir.fd.Release());
    if (stream == nullptr) continue;
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(stream)) {
      // ".." names the parent, which is not in `seen`, so following it would lead the walk out of
      // the folder asked for.
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
        continue;
      std::string child = Child(path, entry->d_name);
      // The type from the directory entry saves an open here; WarmFile opens the file and checks
      // it again.
      if (entry->d_type == DT_REG) {
        files->push_back(child);
        continue;
      }
      // Sockets, devices and FIFOs are dropped unopened. DT_UNKNOWN goes on, because some file
      // systems leave the type out and only the opened file can tell.
      if (entry->d_type != DT_DIR && entry->d_type != DT_LNK &&
          entry->d_type != DT_UNKNOWN) {
        continue;
      }
      // A link is followed only where it stays beneath the root.
      harbex::OpenedFile opened;
      if (!share.ResolveAndOpen(child, &opened, &failure)) continue;
      if (S_ISREG(opened.st.st_mode)) {
        files->push_back(child);
      } else if (S_ISDIR(opened.st.st_mode) &&
                 seen.emplace(opened.st.st_dev, opened.st.st_ino).second) {
        pending.push_back(child);
      }
    }
    closedir(stream);
  }
}

// Written by all workers, read by the main thread for the bar and the summary. `done` and
// `not_pictures` count files, the others count thumbnails: with three sizes, one new picture and
// one text file give done 2, made 3, not_pictures 1.
struct Counts {
  std::atomic<long> done{0};
  std::atomic<long> made{0};
  std::atomic<long> cached{0};
  std::atomic<long> not_pictures{0};
  std::atomic<long> failed{0};
};

// Makes every thumbnail of one file that the cache lacks.
void WarmFile(const harbex::Share& share, const std::string& path,
              const std::vector<int>& edges,
              quarn_decoder::DecoderClient* decoder, quarn_cache::Client* cache,
              Counts* counts) {
  harbex::OpenedFile file;
  harbex::Failure failure;
  if (!share.ResolveAndOpen(path, &file, &failure) ||
      !S_ISREG(file.st.st_mode)) {
    counts->failed += static_cast<long>(edges.size());
    return;
  }
  const int fd = file.fd.get();
  for (int edge : edges) {
    if (g_interrupted.load()) return;
    const quarn_cache::Key key = quarn_cache::KeyFromStat(
        file.st, static_cast<uint32_t>(edge), kAnimate);
    bool decoded = false;
    quarn_cache::DecodeFn decode = [&](std::string* content_type,
                                       std::string* data, int* code) {
      decoded = true;
      quarn_ipc::DecodeReply reply;
      std::string why;
      decoder->Decode(fd, edge, kAnimate, g_interrupt_pipe[0], &reply, &why);
      if (reply.code != 0) {
        *code = reply.code;
        return false;
      }
      *content_type = std::move(reply.content_type);
      *data = std::move(reply.data);
      return true;
    };
    std::string content_type, data;
    int code = 0;
    if (quarn_cache::GetThumbnail(cache, key, decode, &content_type, &data,
                                  &code)) {
      (decoded ? counts->made : counts->cached)++;
    } else if (code == harbex::kErrorNotAnImage) {
      counts->not_pictures++;
      return;  // nor in any other size
    } else if (!g_interrupted.load()) {
      counts->failed++;
    }
  }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Example: 50 of 200 files after 10 seconds make 5.0/s, so the other 150 need 30 seconds, shown as
// 0:30. The bar gets 30 * 50 / 200 = 7 marks, rounded down.
void DrawBar(long done, long total, double seconds) {
  double rate = seconds > 0 ? done / seconds : 0;
  long left = rate > 0 ? static_cast<long>((total - done) / rate) : 0;
  int width = 30;
  // Multiplied before dividing, since done / total in whole numbers would stay 0 until the end.
  // With no files at all the bar is full and nothing is divided by zero.
  int filled = total > 0 ? static_cast<int>(width * done / total) : width;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(static_cast<size_t>(width), '.');
  // The carriage return redraws in place, and the closing escape sequence erases what a longer
  // earlier line left behind.
  fprintf(stderr, "\r[%s] %ld/%ld files  %.1f/s  %ld:%02ld left\x1b[K",
          bar.c_str(), done, total, rate, left / 60, left % 60);
  fflush(stderr);
}

// Whether `folder` is a folder beneath the root that the user (root's own
// identity when null) may open.
bool IsFolderFor(harbex::Share* share, const harbex::Identity* identity,
                 const std::string& folder) {
  std::unique_ptr<harbex::ScopedIdentity> as_user;
  if (identity != nullptr) as_user.reset(new harbex::ScopedIdentity(*identity));
  harbex::OpenedFile opened;
  harbex::Failure failure;
  return (as_user == nullptr || as_user->ok()) &&
         share->ResolveAndOpen(folder, &opened, &failure) &&
         S_ISDIR(opened.st.st_mode);
}

// The run's decoders, one per job, for pictures of `login_uid`. Null, with
// `*error` set, when they cannot start.
std::unique_ptr<quarn_decoder::DecoderPool> StartDecoders(
    const ThumbnailsArgs& args, uid_t login_uid, std::string* error) {
  quarn_decoder::PoolOptions pool_options = args.host.decoders.on_demand;
  pool_options.decoders = args.jobs;
  pool_options.login_uid = login_uid;
  pool_options.decode_memory = args.host.decoders.max_bytes;
  std::unique_ptr<quarn_decoder::DecoderPool> pool =
      quarn_decoder::DecoderPool::Create(pool_options, error);
  if (pool == nullptr || !pool->Start(error)) return nullptr;
  return pool;
}

// Warms `files` on `args.jobs` threads, each with its own decoder and cache
// client, until all are done or the run is interrupted; meanwhile replaces
// a decoder that ends and, on a terminal, draws the progress bar.
void WarmAll(harbex::Share& share, const std::vector<std::string>& files,
             const ThumbnailsArgs& args, quarn_decoder::DecoderPool* pool,
             Keeper* keeper, std::chrono::steady_clock::time_point start,
             Counts* counts) {
  const bool on_terminal = isatty(STDERR_FILENO) == 1;
  std::atomic<size_t> next(0);
  std::mutex mutex;
  std::condition_variable finished;
  int running = args.jobs;
  std::vector<std::thread> threads;
  for (int i = 0; i < args.jobs; ++i) {
    threads.emplace_back([&] {
      quarn_decoder::ClientOptions decoder_options = args.host.decoders;
      decoder_options.queue = pool->queue();
      quarn_decoder::DecoderClient decoder(decoder_options);
      quarn_cache::Client cache(keeper->queue());
      while (!g_interrupted.load()) {
        size_t index = next++;
        if (index >= files.size()) break;
        WarmFile(share, files[index], args.edges, &decoder, &cache, counts);
        counts->done++;
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (--running == 0) finished.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
      finished.wait_for(lock, std::chrono::milliseconds(100));
      // A decoder that ended (a picture it could not survive) is replaced,
      // unless the run is stopping anyway.
      pid_t ended;
      int status;
      while (!g_interrupted.load() &&
             (ended = waitpid(-1, &status, WNOHANG)) > 0) {
        if (!pool->OnChildEnded(ended, status)) keeper->OnChildEnded(ended);
      }
      if (on_terminal) {
        DrawBar(counts->done.load(), static_cast<long>(files.size()),
                SecondsSince(start));
      }
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (on_terminal) fprintf(stderr, "\n");
}

}  // namespace

CommandDoc ThumbnailsDoc() {
  static ThumbnailsArgs* defaults =
      new ThumbnailsArgs;  // the rows point into it
  return {kUsage, ThumbnailsOptionRows(defaults)};
}

int RunThumbnailsCommand(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  ThumbnailsArgs args;
  bool help = false;
  bool usage = false;
  std::string error;
  if (!ParseArgs(argc, argv, &args, &help, &usage, &error)) {
    if (usage) {
      PrintUsageError("thumbnails", error);
    } else {
      quarn::Log() << error;
    }
    return kThumbnailsNotRun;
  }
  if (help) {
    std::cout << CommandHelp(ThumbnailsDoc());
    return kThumbnailsRan;
  }
  std::unique_ptr<harbex::Identity> identity;
  uid_t uid = 0;
  if (!IdentityFor(args.user, &identity, &uid, &error)) {
    quarn::Log() << error;
    return kThumbnailsNotRun;
  }
  std::unique_ptr<harbex::Share> share = harbex::Share::Open(args.host.root);
  if (share == nullptr) {
    quarn::Log() << "cannot open the root " << args.host.root << ": "
                 << strerror(errno);
    return kThumbnailsNotRun;
  }
  if (!IsFolderFor(share.get(), identity.get(), args.folder)) {
    quarn::Log() << "no such folder beneath the root for " << args.user << ": "
                 << args.folder;
    return kThumbnailsNotRun;
  }

  // Forked while this process has one thread and root's identity.
  Keeper keeper;
  if (!keeper.Start(args.host, &error)) {
    quarn::Log() << error;
    return kThumbnailsNotRun;
  }
  std::unique_ptr<quarn_decoder::DecoderPool> pool =
      StartDecoders(args, uid, &error);
  if (pool == nullptr) {
    quarn::Log() << "the decoders cannot start: " << error;
    return kThumbnailsNotRun;
  }
  if (!InstallInterruptHandlers(&error)) {
    quarn::Log() << error;
    return kThumbnailsNotRun;
  }

  std::vector<std::string> files;
  Counts counts;
  {
    // The same identity for the whole walk and every open: the threads
    // never see it change.
    std::unique_ptr<harbex::ScopedIdentity> as_user;
    if (identity != nullptr)
      as_user.reset(new harbex::ScopedIdentity(*identity));
    if (as_user != nullptr && !as_user->ok()) {
      quarn::Log() << "cannot take on " << args.user << "'s identity";
      return kThumbnailsNotRun;
    }
    Walk(*share, args.folder, &files);
    WarmAll(*share, files, args, pool.get(), &keeper, start, &counts);
  }

  // Root's identity is back: the decoders and the keeper can be stopped.
  pool->Stop();
  pool.reset();
  keeper.Stop();

  bool interrupted = g_interrupted.load();
  fprintf(stdout,
          "thumbnails%s: %zu files, %ld thumbnails made, %ld already cached, "
          "%ld not pictures, %ld failed, %.1f seconds\n",
          interrupted ? " (interrupted)" : "", files.size(), counts.made.load(),
          counts.cached.load(), counts.not_pictures.load(),
          counts.failed.load(), SecondsSince(start));
  return interrupted ? kThumbnailsInterrupted : kThumbnailsRan;
}

}  // namespace quarn_host
