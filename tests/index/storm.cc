/*
 * Drives an indexer process through seeded random changes to a folder tree and checks that its
 * database comes to match the disk. Run builds the tree, forks an indexer, then alternates bursts
 * of Operate, in which the indexer may be killed, with Pause, which compares two Pictures:
 * WalkInto's of the disk and ReadIndex's of the database. After a pause that matched, Probe times
 * how soon single new names show up. Operate chooses its targets from the path lists that Look
 * last gathered, so Look has to run before a burst. With a small disk mounted under the index, one
 * burst runs while that disk is full.
 */
#include "tests/index/storm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <unordered_map>

#include "host/base/clock.h"
#include "host/base/unique_fd.h"
#include "host/index/indexer.h"
#include "host/index/protocol.h"
#include "host/ipc/message.h"
#include "testing/temp_dir.h"

namespace quarn_index_testing {
namespace {

using quarn::NowMs;
using quarn::UniqueFd;
using quarn_index::Indexer;
using quarn_index::IndexerOptions;
using quarn_index::QueryReply;
using quarn_index::QueryRequest;
using quarn_index::Store;

// Names in both normal forms, with spaces, other scripts and extensions.
const char* const kNames[] = {
    "caf\xC3\xA9",  "cafe\xCC\x81",
    "\xC3\x84rger", "A\xCC\x88rger",
    "x y",          "IMG_0001.JPG",
    "notes.txt",    "\xE6\x97\xA5\xE6\x9C\xAC",
    "song.flac",    "report final.pdf",
    "Bee",          "z",
};

// path -> what the index must say of it: the kind, and for anything but
// a folder its size and mtime (a folder's own are read only with its
// parent, so they may lag).
using Picture = std::map<std::string, std::string>;

// The text is what gets compared, so whatever it leaves out cannot count as a difference. Times
// are whole seconds: a file of kind 0 with 10 bytes and mtime 500 gives "0 10 500", while a folder
// gives the bare word.
std::string Describe(int kind, int64_t size, int64_t mtime) {
  if (kind == static_cast<int>(quarn_index::Kind::kFolder)) return "folder";
  return std::to_string(kind) + " " + std::to_string(size) + " " +
         std::to_string(mtime);
}

int KindOf(mode_t mode) {
  using quarn_index::Kind;
  if (S_ISDIR(mode)) return static_cast<int>(Kind::kFolder);
  if (S_ISREG(mode)) return static_cast<int>(Kind::kFile);
  if (S_ISLNK(mode)) return static_cast<int>(Kind::kLink);
  return static_cast<int>(Kind::kOther);
}

// Files that have had several names: a write through one of them changes
// the others too, which no event says, so those are compared by kind (see
// docs/search.md).
using Linked = std::set<std::pair<dev_t, ino_t>>;

// Adds to its outputs without clearing them, with paths relative to root. folders and files may be
// null when the caller wants the picture alone; files takes everything that is not a folder,
// symbolic links included.
void WalkInto(const std::string& root, const std::string& relative,
              const Linked& linked, Picture* out,
              std::vector<std::string>* folders,
              std::vector<std::string>* files) {
  std::string at = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(at.c_str());
  // A folder that cannot be opened adds nothing below itself; its own entry was already made by
  // the call for its parent.
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* item = readdir(dir)) {
    if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) {
      continue;
    }
    names.push_back(item->d_name);
  }
  // The names are gathered and the folder closed before going deeper, so the recursion holds one
  // folder open at a time however deep the tree is.
  closedir(dir);
  for (const std::string& name : names) {
    std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    // lstat describes a symbolic link itself and not its target, so the walk never follows a link
    // out of the tree or round in a loop. A name that has gone since it was read is left out.
    if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
    (*out)[path] =
        S_ISREG(st.st_mode) && linked.count({st.st_dev, st.st_ino}) != 0
            ? "linked"
            : Describe(KindOf(st.st_mode), st.st_size, st.st_mtim.tv_sec);
    if (S_ISDIR(st.st_mode)) {
      if (folders) folders->push_back(path);
      WalkInto(root, path, linked, out, folders, files);
    } else if (files) {
      files->push_back(path);
    }
  }
}

// What the index holds, read from its database as another reader would.
bool ReadIndex(const std::string& dir, Picture* out, std::string* error) {
  sqlite3* db = nullptr;
  std::string path = dir + "/names.sqlite";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    *error = "cannot open the index";
    // SQLite usually hands back a handle even when opening fails, and that handle has to be closed
    // too; closing a null one does nothing.
    sqlite3_close(db);
    return false;
  }
  // The indexer may be writing at the same moment, so a locked database is waited on for up to two
  // seconds before the read fails.
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* stmt = nullptr;
  struct Row {
    int64_t parent;
    std::string name;
    int kind;
    int64_t size, mtime;
  };
  std::unordered_map<int64_t, Row> rows;
  bool ok = sqlite3_prepare_v2(db,
                               "SELECT id, parent, name, kind, size, mtime "
                               "FROM entries",
                               -1, &stmt, nullptr) == SQLITE_OK;
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(stmt, 2);
    // The name is copied by its byte count, because SQLite's pointer holds only until the next
    // step and a blob has no end mark. An empty blob comes back as a null pointer, which
    // std::string must not be given.
    Row row{
        sqlite3_column_int64(stmt, 1),
        blob == nullptr
            ? std::string()
            : std::string(static_cast<const char*>(blob),
                          static_cast<size_t>(sqlite3_column_bytes(stmt, 2))),
        sqlite3_column_int(stmt, 3), sqlite3_column_int64(stmt, 4),
        sqlite3_column_int64(stmt, 5)};
    rows.emplace(sqlite3_column_int64(stmt, 0), std::move(row));
  }
  // A loop that ended on anything but SQLITE_DONE saw only part of the table, and a partial
  // picture would report names as missing.
  if (rc != SQLITE_DONE) ok = false;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (!ok) {
    *error = "cannot read the index";
    return false;
  }
  // Cleared only after a full read, so a failed one leaves the caller's picture as it was.
  out->clear();
  for (const auto& [id, row] : rows) {
    if (row.parent == 0) continue;  // the root
    std::string path = row.name;
    int64_t at = row.parent;
    bool attached = true;
    // Builds the path from the leaf upwards: a row "c" whose parent is "b", itself directly under
    // the root, becomes "b/c". A parent with no row ends the climb, and the depth limit ends it
    // when rows form a loop. Such rows keep a "(detached)" mark, so they show up as extra and are
    // not silently dropped.
    for (int depth = 0; at != quarn_index::kRootId; ++depth) {
      auto up = rows.find(at);
      if (up == rows.end() || depth > 1000) {
        attached = false;
        break;
      }
      path = up->second.name + "/" + path;
      at = up->second.parent;
    }
    (*out)[attached ? path : "(detached) " + path] =
        Describe(row.kind, row.size, row.mtime);
  }
  return true;
}

// Returns an empty string when the two agree, which is what Pause takes as settled. The counts
// cover every difference, but the three kinds share one limit of twelve printed lines, so 10
// missing and 10 stale print all the missing and two of the stale.
std::string Difference(const Picture& disk, const Picture& index) {
  std::ostringstream out;
  int shown = 0, missing = 0, extra = 0, stale = 0;
  for (const auto& [path, what] : disk) {
    auto it = index.find(path);
    // A file known to have had several names matches any index row of kind 0, whatever its size
    // and mtime. With another kind it falls through and counts as stale, since "linked" equals no
    // description.
    if (it != index.end() && what == "linked" &&
        it->second.rfind("0 ", 0) == 0) {
      continue;
    }
    if (it == index.end()) {
      ++missing;
      if (shown++ < 12) out << "  missing " << path << " (" << what << ")\n";
    } else if (it->second != what) {
      ++stale;
      if (shown++ < 12) {
        out << "  stale " << path << ": " << it->second << " on disk " << what
            << "\n";
      }
    }
  }
  for (const auto& [path, what] : index) {
    if (disk.count(path) == 0) {
      ++extra;
      if (shown++ < 12) out << "  extra " << path << " (" << what << ")\n";
    }
  }
  if (missing + extra + stale == 0) return "";
  return std::to_string(missing) + " missing, " + std::to_string(extra) +
         " extra, " + std::to_string(stale) + " stale of " +
         std::to_string(disk.size()) + ":\n" + out.str();
}

class Storm {
 public:
  explicit Storm(const StormOptions& options)
      : options_(options), random_(options.seed) {}
  ~Storm() {
    // The indexer goes first, as it has its database open on the mount. The mount is then detached
    // before the members are destroyed, tmp_ among them, so the temporary folder is no longer
    // covered by it.
    StopIndexer();
    if (mounted_) umount2(index_.c_str(), MNT_DETACH);
  }

  StormResult Run();

 private:
  // Gives a number from 0 to n - 1. For n of 0 it answers 0, which avoids dividing by zero and
  // draws nothing from the generator.
  uint64_t Pick(uint64_t n) { return n == 0 ? 0 : random_() % n; }
  // Twelve base names times forty numbers make 480 names, few enough that new ones often hit
  // existing ones. Creating, linking and renaming therefore also run into names already taken.
  std::string Name() {
    std::string name = kNames[Pick(sizeof(kNames) / sizeof(kNames[0]))];
    return name + "-" + std::to_string(Pick(40));
  }
  std::string Full(const std::string& relative) const {
    return relative.empty() ? root_ : root_ + "/" + relative;
  }
  // An empty string means the root itself, given one time in five or when no folder is known.
  // Operations that move or remove a folder skip the empty answer, so the root stays in place.
  std::string AnyFolder() {
    if (folders_.empty() || Pick(5) == 0) return "";
    return folders_[Pick(folders_.size())];
  }
  std::string AnyFile() {
    return files_.empty() ? "" : files_[Pick(files_.size())];
  }
  // The lists are a snapshot: later operations move and delete things without updating them, so a
  // path taken from them may already be gone.
  void Look() {
    Picture ignored;
    folders_.clear();
    files_.clear();
    WalkInto(root_, "", linked_, &ignored, &folders_, &files_);
  }
  void Operate();
  // Tells only whether the file could be opened; a short or failed write still returns true. That
  // suffices because the expected sizes are read back from the disk and not taken from the bytes
  // asked for.
  bool Write(const std::string& path, size_t bytes, bool append) {
    int fd = open(
        path.c_str(),
        O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return false;
    std::string data(bytes, 'x');
    ssize_t ignored = write(fd, data.data(), data.size());
    (void)ignored;
    close(fd);
    return true;
  }
  void StartIndexer();
  void StopIndexer();
  void EnsureIndexer();
  bool Query(QueryReply* reply);
  bool Pause(StormResult* result);
  void Probe(StormResult* result);
  void FillDisk();
  void FreeDisk();

  StormOptions options_;
  std::mt19937_64 random_;
  qeld_testing::TempDir tmp_{"index-storm"};
  std::string root_, outside_, index_;
  bool mounted_ = false;
  std::vector<std::string> folders_, files_;
  Linked linked_;
  int outside_count_ = 0;
  pid_t indexer_ = 0;
  UniqueFd queue_;
};

void Storm::StartIndexer() {
  UniqueFd server;
  quarn_ipc::MakeSocketPair(&queue_, &server);
  pid_t child = fork();
  if (child == 0) {
    // The child drops its copy of the caller's end, leaving that end to the parent alone; the
    // parent's copy of server closes when this method returns.
    queue_.Reset();
    std::string error;
    // Opened after the fork, since an SQLite connection must not be carried across one.
    std::unique_ptr<Store> store = Store::Open(index_, &error);
    int root_fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The child leaves by _exit on each path, so it never runs the destructors copied from the
    // parent, which would act on the parent's mount and temporary folder.
    if (!store || root_fd < 0) _exit(3);
    IndexerOptions indexer_options;
    indexer_options.retry_ms = 100;
    indexer_options.max_queued_events = options_.max_queued_events;
    Indexer indexer(store.get(), root_fd, indexer_options);
    if (!indexer.Start(&error)) _exit(4);
    _exit(indexer.Serve(server.get(), -1, -1));
  }
  // A failed fork stores -1, which the other methods treat like 0: no indexer runs, and
  // EnsureIndexer tries again.
  indexer_ = child;
}

// Started again when it ended (or could not start: a full disk).
void Storm::EnsureIndexer() {
  // With WNOHANG, waitpid answers 0 for a child still running and its pid once it has ended, which
  // also reaps it. The socket is dropped with it, as nobody serves the other end.
  if (indexer_ > 0 && waitpid(indexer_, nullptr, WNOHANG) == indexer_) {
    indexer_ = 0;
    queue_.Reset();
  }
  if (indexer_ <= 0) StartIndexer();
}

void Storm::StopIndexer() {
  if (indexer_ <= 0) return;
  // SIGKILL cannot be caught, so the indexer gets no chance to finish or close its database.
  // Waiting for it ensures the process is gone before another opens the same files.
  kill(indexer_, SIGKILL);
  waitpid(indexer_, nullptr, 0);
  indexer_ = 0;
  queue_.Reset();
}

// False when no indexer runs, when no answer comes within two seconds, or when the answer cannot
// be decoded. None of the storm's names contains the text asked for; callers look only at the
// state flags in the reply.
bool Storm::Query(QueryReply* reply) {
  if (indexer_ <= 0) return false;
  QueryRequest request;
  request.q = "zzqq";
  quarn_ipc::Message message, answer;
  quarn_index::EncodeQueryRequest(request, &message);
  return quarn_ipc::Call(queue_.get(), message, &answer,
                         quarn_ipc::Deadline::In(2000)) ==
             quarn_ipc::Status::kOk &&
         quarn_index::DecodeQueryReply(answer, reply);
}

void Storm::FillDisk() {
  // Without the small mount this would fill the disk that holds the temporary folder.
  if (!mounted_) return;
  int fd = open((index_ + "/filler").c_str(),
                O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0600);
  std::string block(64 * 1024, '\0');
  // On the 32 MB mount this takes at most 512 blocks of 64 KiB before a write fails; the smaller
  // writes after it use up what a whole block no longer fits into.
  while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
  }
  // The last pages too, so that any new block is refused.
  while (fd >= 0 && write(fd, block.data(), 512) > 0) {
  }
  if (fd >= 0) close(fd);
}

void Storm::FreeDisk() {
  if (mounted_) unlink((index_ + "/filler").c_str());
}

void Storm::Operate() {
  // The limits below are cumulative, so 20 to 33 is a write, 14 in 100. Results are mostly
  // ignored: a target may be gone or a name taken, and then nothing changes. The expected state
  // comes from walking the disk afterwards, not from what was attempted.
  uint64_t op = Pick(100);
  const std::string folder = AnyFolder();
  const std::string file = AnyFile();
  if (op < 20) {  // a new file
    Write(Full(folder) + "/" + Name(), Pick(3000), false);
  } else if (op < 34) {  // a write
    if (!file.empty()) Write(Full(file), 1 + Pick(5000), Pick(2) == 0);
  } else if (op < 44) {  // a delete
    if (!file.empty()) unlink(Full(file).c_str());
  } else if (op < 52) {  // a new folder, maybe with something in it
    std::string made = Full(folder) + "/" + Name();
    if (mkdir(made.c_str(), 0755) == 0 && Pick(2) == 0) {
      Write(made + "/" + Name(), Pick(100), false);
    }
  } else if (op < 60) {  // a file renamed or moved
    if (!file.empty()) {
      rename(Full(file).c_str(), (Full(AnyFolder()) + "/" + Name()).c_str());
    }
  } else if (op < 66) {  // a folder renamed or moved (with what it holds)
    if (!folder.empty()) {
      rename(Full(folder).c_str(), (Full(AnyFolder()) + "/" + Name()).c_str());
    }
  } else if (op < 70) {  // a folder moved out
    if (!folder.empty()) {
      // The counter goes up even if the rename fails, so some numbers may have no folder behind
      // them. Moving such a number back in fails and changes nothing, as does one that was already
      // moved back.
      rename(Full(folder).c_str(),
             (outside_ + "/" + std::to_string(outside_count_++)).c_str());
    }
  } else if (op < 74) {  // a folder moved in, from what went out
    if (outside_count_ > 0) {
      std::string from = outside_ + "/" + std::to_string(Pick(outside_count_));
      rename(from.c_str(), (Full(folder) + "/" + Name()).c_str());
    }
  } else if (op < 76) {  // a folder removed with everything in it
    if (!folder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(Full(folder), ignored);
    }
  } else if (op < 82) {  // modes
    // Each mode keeps read, write and search for the owner, so the walk can still enter the
    // folder.
    const mode_t kModes[] = {0700, 0711, 0755, 0750};
    if (!folder.empty() && Pick(2) == 0) {
      chmod(Full(folder).c_str(), kModes[Pick(4)]);
    } else if (!file.empty()) {
      chmod(Full(file).c_str(), Pick(2) == 0 ? 0600 : 0644);
    }
  } else if (op < 87) {  // a hard link
    struct stat st;
    if (!file.empty() && lstat(Full(file).c_str(), &st) == 0 &&
        link(Full(file).c_str(), (Full(folder) + "/" + Name()).c_str()) == 0) {
      // Noted only once the link exists, and never taken out again: a file that is later down to
      // one name is still compared by kind alone.
      linked_.insert({st.st_dev, st.st_ino});
    }
  } else if (op < 91) {  // a symbolic link, maybe dangling
    symlink(Pick(2) == 0 ? "../elsewhere" : Name().c_str(),
            (Full(folder) + "/" + Name()).c_str());
  } else if (op < 95) {  // a time set back, with the size kept
    if (!file.empty()) {
      struct stat st;
      if (lstat(Full(file).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Writes exactly as many bytes as the file had and then sets its mtime back by 1000
        // seconds, so 5000 becomes 4000 at the same size. An index that took only newer times or
        // changed sizes would miss it. UTIME_OMIT leaves the access time alone.
        Write(Full(file), static_cast<size_t>(st.st_size), false);
        struct timespec times[2] = {{0, UTIME_OMIT},
                                    {st.st_mtim.tv_sec - 1000, 0}};
        utimensat(AT_FDCWD, Full(file).c_str(), times, AT_SYMLINK_NOFOLLOW);
      }
    }
  } else {  // a file replaced by a folder of the same name, or back
    if (!file.empty() && unlink(Full(file).c_str()) == 0) {
      mkdir(Full(file).c_str(), 0755);
    }
  }
}

// Waits until the index equals the disk. The disk is walked once, before the wait, which holds
// because the storm changes nothing in the tree until this returns. On success the time taken is
// recorded; on timeout the last difference, the index file sizes and the indexer's own state go
// into the failure text.
bool Storm::Pause(StormResult* result) {
  ++result->pauses;
  EnsureIndexer();
  Picture disk;
  WalkInto(root_, "", linked_, &disk, nullptr, nullptr);
  const int64_t start = NowMs();
  std::string last;
  for (;;) {
    Picture index;
    std::string error;
    if (ReadIndex(index_, &index, &error)) {
      last = Difference(disk, index);
      if (last.empty()) {
        result->settle_ms.push_back(NowMs() - start);
        return true;
      }
    } else {
      // A failed read is not final: the database may be missing or busy while the indexer starts,
      // so it is tried again until the time is up.
      last = error;
    }
    if (NowMs() - start > options_.settle_ms) break;
    usleep(20000);
  }
  result->ok = false;
  for (const char* file : {"names.sqlite", "names.sqlite-wal", "filler"}) {
    struct stat st;
    if (stat((index_ + "/" + file).c_str(), &st) == 0) {
      last += std::string(file) + " " + std::to_string(st.st_size) + " bytes\n";
    }
  }
  QueryReply reply;
  if (Query(&reply)) {
    last += std::string("the indexer says") + (reply.live ? " live" : "") +
            (reply.stale ? " stale (" + reply.stale_reason + ")" : "") + "\n";
  }
  result->failure = "seed " + std::to_string(options_.seed) + ", pause " +
                    std::to_string(result->pauses) + " after " +
                    std::to_string(result->operations) + " operations: " + last;
  return false;
}

// One new name at a time, until each is in the index.
void Storm::Probe(StormResult* result) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((index_ + "/names.sqlite").c_str(), &db,
                      SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1 FROM entries WHERE name = ?1", -1, &stmt,
                     nullptr);
  Look();
  for (int i = 0; i < 5 && stmt != nullptr; ++i) {
    // Seed, pause and number together make the name unique in a run, for example probe-7-3-0, so a
    // row found for it cannot stem from an earlier probe.
    std::string name = "probe-" + std::to_string(options_.seed) + "-" +
                       std::to_string(result->pauses) + "-" + std::to_string(i);
    const int64_t start = NowMs();
    const std::string folder = AnyFolder();
    if (!Write(Full(folder) + "/" + name, 10, false)) continue;
    ++result->probes;
    const size_t seen = result->visible_ms.size();
    // A name that does not appear within five seconds is noted in missed and does not fail the run
    // here; the next one is still tried.
    while (NowMs() - start < 5000) {
      // A statement that has been stepped must be reset before it can be bound again, and the
      // fresh run sees what the indexer has committed since.
      sqlite3_reset(stmt);
      // Bound as a blob because SQLite never holds a text equal to a blob, even when the bytes
      // agree.
      sqlite3_bind_blob(stmt, 1, name.data(), static_cast<int>(name.size()),
                        SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        result->visible_ms.push_back(NowMs() - start);
        break;
      }
      usleep(1000);
    }
    if (result->visible_ms.size() == seen) {
      result->missed += "seed " + std::to_string(options_.seed) + ": " +
                        folder + "/" + name + " not in the index after 5 s\n";
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

StormResult Storm::Run() {
  StormResult result;
  root_ = tmp_ / "root";
  outside_ = tmp_ / "outside";
  index_ = tmp_ / "index";
  mkdir(root_.c_str(), 0755);
  mkdir(outside_.c_str(), 0755);
  mkdir(index_.c_str(), 0700);
  // Mounting needs privileges, so the full-disk stage is tried only as root. If the mount fails,
  // mounted_ stays false and the run goes on without that stage.
  if (options_.full_disk && geteuid() == 0) {
    mounted_ = mount("tmpfs", index_.c_str(), "tmpfs", 0, "size=32m") == 0;
  }
  for (int d = 0; d < options_.folders; ++d) {
    std::string dir = root_ + "/" + Name() + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < options_.files; ++f) {
      Write(dir + "/" + Name(), Pick(2000), false);
    }
  }
  StartIndexer();
  // The first scan of the ready-made tree has to match before anything is changed, and it counts
  // as the first pause.
  if (!Pause(&result)) return result;
  // The division drops the remainder: 1000 operations with a pause every 300 make three bursts,
  // 900 operations in all.
  const int pauses = options_.operations / std::max(1, options_.pause_every);
  // The middle burst gets the full disk, for example index 4 of 8. The value -1 equals no burst
  // and so turns the stage off.
  const int full_from = options_.full_disk && mounted_ ? pauses / 2 : -1;
  int down_for = 0;
  for (int pause = 0; pause < pauses; ++pause) {
    if (pause == full_from) {
      FillDisk();
      result.disk_was_full = true;
    }
    Look();
    // At least one kill a burst when there are kills at all.
    const int kill_at = options_.kill_permille > 0
                            ? static_cast<int>(Pick(options_.pause_every))
                            : -1;
    for (int i = 0; i < options_.pause_every; ++i) {
      // Looking again every 25 operations brings new names into play, while the ones between may
      // still aim at paths that are gone.
      if (i % 25 == 24) Look();
      Operate();
      ++result.operations;
      if (down_for > 0 && --down_for == 0) StartIndexer();
      if (indexer_ > 0 && options_.kill_permille > 0 &&
          (i == kill_at ||
           static_cast<int>(Pick(1000)) < options_.kill_permille)) {
        // Killed at a random point; a few changes come while none runs.
        StopIndexer();
        ++result.kills;
        down_for = 1 + static_cast<int>(Pick(10));
      }
    }
    if (pause == full_from) {
      // New names until the index must grow (its log of changes may have
      // room left) and says it cannot, a few hundred at a time.
      EnsureIndexer();
      QueryReply reply;
      const int64_t start = NowMs();
      for (int i = 0; NowMs() - start < 10000 && !result.stale_seen; ++i) {
        // A round sleeps at least 20 ms, so the second batch of 300 names, written at round 300,
        // comes no sooner than six seconds after the first.
        if (i < 5000 && i % 300 == 0) {
          for (int j = i; j < i + 300; ++j) {
            Write(root_ + "/while full " + std::to_string(j), 1, false);
          }
        }
        if (Query(&reply) && reply.stale) result.stale_seen = true;
        usleep(20000);
      }
      // Space is given back before the pause, which then demands that the index catch up with all
      // that changed while the disk was full.
      FreeDisk();
    }
    if (!Pause(&result)) return result;
    Probe(&result);
    if (options_.verbose) {
      fprintf(stderr, "storm seed %llu: %d operations, %d kills, %zu names\n",
              static_cast<unsigned long long>(options_.seed), result.operations,
              result.kills, files_.size() + folders_.size());
    }
  }
  return result;
}

}  // namespace

// The Storm lives for this one call, so its indexer is stopped and its mount detached before the
// caller gets the result, also after a failed pause.
StormResult RunStorm(const StormOptions& options) {
  Storm storm(options);
  return storm.Run();
}

}  // namespace quarn_index_testing
