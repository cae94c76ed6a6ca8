#include "host/index/indexer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "host/base/clock.h"
#include "host/base/log.h"
#include "host/index/properties_table.h"
#include "host/index/text.h"
#include "host/ipc/message.h"

namespace quarn_index {
namespace {

using quarn::NowMs;
using quarn::UniqueFd;
using quarn_ipc::Deadline;
using quarn_ipc::Message;
using quarn_ipc::Status;

// IN_MODIFY too: a file's mtime set alone (touch -m) says only that.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
    IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr int kReplySendMs = 1000;
// Requests answered before the walk takes its next step.
constexpr int kBatch = 16;

// The record for a successor: a header, then the folders to read again.
// Its space is taken once, so that a full disk never cuts a record short.
constexpr uint64_t kTakeoverMagic = 0x3176656b61547551;  // "QuTakev1"
constexpr size_t kTakeoverFolders = 4096;
struct TakeoverHeader {
  uint64_t magic;
  uint32_t known;  // 0: the successor reads everything again
  uint32_t pass;   // a pass over every file is due
  uint64_t count;
  uint64_t sum;  // of the folders, so that a torn record counts as none
};
constexpr size_t kTakeoverBytes =
    sizeof(TakeoverHeader) + kTakeoverFolders * sizeof(int64_t);

uint64_t TakeoverSum(const int64_t* folders, size_t count) {
  uint64_t sum = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < count; ++i) {
    sum = (sum ^ static_cast<uint64_t>(folders[i])) * 0x100000001b3ULL;
  }
  return sum;
}

}  // namespace

bool ReadKernelWatches(int fd, std::vector<KernelWatch>* watches) {
  watches->clear();
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  if (!info) return false;
  std::string line;
  while (std::getline(info, line)) {
    unsigned wd = 0, sdev = 0;
    unsigned long long ino = 0;
    if (sscanf(line.c_str(), "inotify wd:%x ino:%llx sdev:%x", &wd, &ino,
               &sdev) != 3) {
      continue;
    }
    // The kernel's own encoding of the device: 12 bits of major above 20
    // of minor.
    KernelWatch watch;
    watch.wd = static_cast<int>(wd);
    watch.ino = ino;
    watch.dev = makedev(sdev >> 20, sdev & 0xfffff);
    watches->push_back(watch);
  }
  return true;
}

Indexer::Indexer(Store* store, int root_fd, const IndexerOptions& options)
    : store_(store), root_fd_(root_fd), options_(options) {
  // end() stands for "no polling round under way"; PollFolders begins a round from it once the
  // interval has passed.
  poll_next_ = polled_.end();
}

Indexer::~Indexer() {
  if (generation_thread_.joinable()) generation_thread_.join();
}

bool Indexer::Start(std::string* error, int events,
                    const std::vector<KernelWatch>* kernel) {
  inotify_.Reset(events >= 0 ? events
                             : inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_.valid()) {
    *error = std::string("no change events: ") + strerror(errno);
    return false;
  }
  store_->Begin();
  store_->Root();
  store_->Commit();
  CheckStore();
  complete_ = store_->Info("complete") == "1";
  OpenTakeover();
  bool pass = false;
  std::vector<int64_t> unfinished;
  const bool recorded = ReadTakeover(&pass, &unfinished);
  if (kernel != nullptr) AdoptWatches(*kernel);
  if (events >= 0 && kernel != nullptr && complete_ && recorded) {
    // The queue goes on where the one before left it: what it had taken
    // from the queue and not committed, and its walks under way, are read
    // again; the folders left without a watch are watched or polled.
    took_over_ = true;
    std::vector<int64_t> unwatched;
    store_->ForEachFolder([&](const Node& row) {
      if (folder_watch_.count(row.id) == 0) unwatched.push_back(row.id);
    });
    if (!unfinished.empty()) {
      walkers_.push_back(std::make_unique<Walker>(
          root_fd_, store_, options_.walk, unfinished,
          [this](int64_t folder, int fd) { Watch(folder, fd); }));
    }
    if (!unwatched.empty()) {
      walkers_.push_back(std::make_unique<Walker>(
          root_fd_, store_, options_.walk, unwatched,
          [this](int64_t folder, int fd) { Watch(folder, fd); }, false));
    }
    if (pass) StartPass(false);
    QUARN_SYSTEM_LOG(kInfo)
        << "the indexer goes on with the event queue of the one before: "
        << folder_watch_.size() << " watches, " << unfinished.size()
        << " folders to read again, " << unwatched.size() << " without a watch";
  } else {
    // An index that was complete is reconciled: only the folders whose
    // mtime moved are read again, and answers go on meanwhile. The events
    // of the time between are gone, and a write changes a file, not its
    // folder: a pass that stats every file follows, at a bounded rate.
    walkers_.push_back(MakeWalker(kRootId, false));
    main_walk_ = true;
    store_->SetBulk(!complete_);
    if (complete_) StartPass(true);
  }
  WriteTakeover();
  OpenContents();
  return true;
}

void Indexer::AdoptWatches(const std::vector<KernelWatch>& kernel) {
  std::map<std::pair<uint64_t, uint64_t>, int64_t> by_identity;
  store_->ForEachFolder([&](const Node& row) {
    by_identity.emplace(std::make_pair(row.dev, row.ino), row.id);
  });
  for (const KernelWatch& watch : kernel) {
    auto it = by_identity.find({watch.dev, watch.ino});
    if (it == by_identity.end() || folder_watch_.count(it->second) != 0) {
      // On a folder the index has no row of (made by a batch that was
      // never committed, or gone): its parent is read again, which watches
      // it anew.
      inotify_rm_watch(inotify_.get(), watch.wd);
      continue;
    }
    watch_folder_[watch.wd] = it->second;
    folder_watch_[it->second] = watch.wd;
  }
  errno = 0;
}

void Indexer::OpenTakeover() {
  const std::string path = store_->dir() + "/" + kEventRecordName;
  takeover_.Reset(
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!takeover_.valid()) {
    errno = 0;
    return;
  }
  struct stat st;
  if (fstat(takeover_.get(), &st) != 0 ||
      (static_cast<size_t>(st.st_size) < kTakeoverBytes &&
       posix_fallocate(takeover_.get(), 0, kTakeoverBytes) != 0)) {
    // No room for it: no record, so a successor reads everything again.
    if (ftruncate(takeover_.get(), 0) != 0) errno = 0;
    takeover_.Reset();
  }
  errno = 0;
}

bool Indexer::ReadTakeover(bool* pass, std::vector<int64_t>* folders) {
  *pass = false;
  folders->clear();
  if (!takeover_.valid()) return false;
  TakeoverHeader header;
  if (pread(takeover_.get(), &header, sizeof(header), 0) !=
          static_cast<ssize_t>(sizeof(header)) ||
      header.magic != kTakeoverMagic || header.known == 0 ||
      header.count > kTakeoverFolders) {
    errno = 0;
    return false;
  }
  folders->resize(header.count);
  const ssize_t bytes = static_cast<ssize_t>(header.count * sizeof(int64_t));
  if ((bytes > 0 &&
       pread(takeover_.get(), folders->data(), static_cast<size_t>(bytes),
             sizeof(header)) != bytes) ||
      TakeoverSum(folders->data(), folders->size()) != header.sum) {
    folders->clear();
    errno = 0;
    return false;
  }
  *pass = header.pass != 0;
  return true;
}

void Indexer::WriteTakeover() {
  if (!takeover_.valid()) return;
  // What a successor must read again to have everything this indexer has
  // taken in: unknown while the first walk or the reconcile runs.
  bool known = complete_ && !main_walk_;
  std::set<int64_t> folders;
  auto add = [&](int64_t folder) {
    if (known) folders.insert(folder);
    if (folders.size() > kTakeoverFolders) known = false;
  };
  for (int64_t folder : batch_folders_) add(folder);
  for (int64_t folder : reread_) add(folder);
  for (int64_t folder : deferred_) add(folder);
  for (const auto& [folder, tries] : unresolved_) add(folder);
  for (const auto& walker : walkers_) {
    for (int64_t folder : walker->queued()) {
      add(folder);
      if (!known) break;
    }
  }
  if (!known) folders.clear();
  std::vector<char> record(sizeof(TakeoverHeader) +
                           folders.size() * sizeof(int64_t));
  int64_t* ids =
      reinterpret_cast<int64_t*>(record.data() + sizeof(TakeoverHeader));
  size_t n = 0;
  for (int64_t folder : folders) ids[n++] = folder;
  TakeoverHeader header;
  header.magic = kTakeoverMagic;
  header.known = known ? 1 : 0;
  header.pass = pass_ != nullptr ? 1 : 0;
  header.count = n;
  header.sum = TakeoverSum(ids, n);
  memcpy(record.data(), &header, sizeof(header));
  if (pwrite(takeover_.get(), record.data(), record.size(), 0) !=
      static_cast<ssize_t>(record.size())) {
    // A record that may say too little is no record.
    if (ftruncate(takeover_.get(), 0) != 0) errno = 0;
    takeover_.Reset();
  }
  errno = 0;
}

std::unique_ptr<Walker> Indexer::MakeWalker(int64_t start, bool full) {
  WalkOptions walk = options_.walk;
  walk.full = full;
  return std::make_unique<Walker>(
      root_fd_, store_, walk, start,
      [this](int64_t folder, int fd) { Watch(folder, fd); });
}

bool Indexer::live() const {
  // Watches, not the rows that claim them: two rows of one folder have one.
  return following_ && polled_.empty() &&
         watch_folder_.size() + unreadable_.size() >= store_->folder_count();
}

std::string Indexer::stale_reason() const {
  if (!stale_reason_.empty()) return stale_reason_;
  return pass_after_loss_ ? "events_lost" : "";
}

void Indexer::CheckStore() {
  for (int64_t folder : store_->TakeRemovedFolders()) {
    Unwatch(folder);
    unreadable_.erase(folder);
  }
  std::vector<int64_t> lost = store_->TakeLostFolders();
  const std::string& failure = store_->failure();
  if (!failure.empty()) {
    if (stale_reason_.empty()) {
      QUARN_SYSTEM_LOG(kError)
          << "the index cannot be written (" << failure
          << "): its changes are kept as the folders to read again, tried "
             "every "
          << options_.retry_ms << " ms";
    }
    stale_reason_ = failure;
    retry_at_ms_ = NowMs() + options_.retry_ms;
  }
  for (int64_t folder : lost) reread_.insert(folder == 0 ? kRootId : folder);
  if (reread_.size() > options_.max_reread) {
    // Too many to keep: everything is read again, root first.
    reread_.clear();
    reread_.insert(kRootId);
    StartPass(false);
  }
  if (failure.empty() && !stale_reason_.empty() && reread_.empty() &&
      rereading_ == nullptr) {
    QUARN_SYSTEM_LOG(kInfo) << "the index is written again and has caught up "
                               "(after "
                            << stale_reason_ << ")";
    stale_reason_.clear();
  }
}

const char* Indexer::StaleLiteral() const {
  static const char* const kReasons[] = {
      "disk_full", "io_error",  "read_only",   "corrupt",
      "busy",      "no_memory", "store_error", "events_lost"};
  if (!stale()) return nullptr;
  const std::string reason = stale_reason();
  for (const char* known : kReasons) {
    if (reason == known) return known;
  }
  return "store_error";
}

bool Indexer::Holding() const {
  return !stale_reason_.empty() && NowMs() < retry_at_ms_;
}

void Indexer::TakeUnresolved(Walker* walker) {
  // Those no one may open count as seen: nothing in them is indexed, and
  // no watch or poll would show more.
  for (int64_t folder : walker->TakeUnreadable()) unreadable_.insert(folder);
  for (int64_t folder : walker->TakeUnresolved()) {
    Node row;
    if (!store_->Folder(folder, &row)) continue;
    if (++unresolved_[folder] <= 2) {
      deferred_.insert(folder);
    } else {
      // Still not where its row says, events in or not: its parent is read
      // again, which finds it or drops it.
      unresolved_.erase(folder);
      deferred_.insert(row.parent == 0 ? kRootId : row.parent);
    }
  }
}

void Indexer::StartRereads() {
  if (reread_.empty() || rereading_ != nullptr || Holding()) return;
  std::vector<int64_t> folders(reread_.begin(), reread_.end());
  reread_.clear();
  walkers_.push_back(std::make_unique<Walker>(
      root_fd_, store_, options_.walk, folders,
      [this](int64_t folder, int fd) { Watch(folder, fd); }));
  rereading_ = walkers_.back().get();
}

void Indexer::WriteComplete() {
  store_->Begin();
  store_->SetInfo("complete", "1");
  complete_written_ = store_->Commit();
  CheckStore();
  if (complete_written_) StepGeneration(true);
}

void Indexer::StepGeneration(bool now) {
  const int64_t at = NowMs();
  if (generation_thread_.joinable()) {
    if (!generation_written_) return;
    generation_thread_.join();
    std::string error = generation_error_;
    generation_failed_ =
        !generation_ok_ || !store_->AdoptGeneration(generation_made_, &error);
    if (generation_failed_) {
      QUARN_SYSTEM_LOG(kError) << "cannot write the names' index: " << error;
    } else {
      QUARN_SYSTEM_LOG(kInfo)
          << "the names' index has " << store_->generation()->size()
          << " names (" << NowMs() - generation_started_ms_ << " ms)";
    }
    generation_made_ms_ = NowMs();
    errno = 0;
    return;
  }
  // Not beside a walk or a pass, whose memory it would add to its own.
  if (!walkers_.empty() || pass_ || Holding()) return;
  if (!now) {
    if (at - generation_checked_ms_ < 1000) return;
    generation_checked_ms_ = at;
    // A query reads every row beside the generation; a few thousand cost
    // it a few milliseconds.
    constexpr int64_t kOverlayRows = 4096;
    constexpr int64_t kOverlayWaitMs = 60000;
    if (generation_failed_ && at - generation_made_ms_ < kOverlayWaitMs) {
      return;
    }
    const int64_t overlay = store_->Overlay();
    if (overlay == 0 ||
        (overlay < kOverlayRows && at - generation_made_ms_ < kOverlayWaitMs)) {
      return;
    }
  }
  // Written from a snapshot of a connection of its own, while this thread
  // goes on taking changes; recorded here once it is whole.
  generation_written_ = false;
  generation_started_ms_ = at;
  generation_thread_ = std::thread([this, dir = store_->dir()] {
    std::string error;
    std::unique_ptr<Store> reader = Store::OpenReader(dir, &error);
    generation_ok_ =
        reader != nullptr && reader->WriteGeneration(&generation_made_, &error);
    generation_error_ = error;
    generation_written_ = true;
  });
}

void Indexer::StartPass(bool after_loss) {
  WalkOptions walk = options_.walk;
  walk.full = true;
  pass_ = std::make_unique<Walker>(
      root_fd_, store_, walk, kRootId,
      [this](int64_t folder, int fd) { Watch(folder, fd); });
  pass_after_loss_ = pass_after_loss_ || after_loss;
  pass_last_ms_ = NowMs();
  pass_budget_ = 0;
}

void Indexer::StepPass(bool bounded) {
  // After the walks: they make the folders right, the pass the files.
  if (!pass_ || !walkers_.empty() || Holding()) return;
  int64_t now = NowMs();
  if (bounded && options_.pass_rate > 0) {
    pass_budget_ += static_cast<double>(now - pass_last_ms_) *
                    static_cast<double>(options_.pass_rate) / 1000.0;
    pass_budget_ =
        std::min(pass_budget_, static_cast<double>(options_.pass_rate) / 10.0);
    pass_last_ms_ = now;
    if (pass_budget_ <= 0) return;
  }
  uint64_t before = pass_->stats().files + pass_->stats().folders;
  bool more = pass_->Step(options_.walk_step);
  CheckStore();
  TakeUnresolved(pass_.get());
  pass_budget_ -= static_cast<double>(pass_->stats().files +
                                      pass_->stats().folders - before);
  if (!more) {
    pass_.reset();
    pass_after_loss_ = false;
  }
}

void Indexer::StartAnswering() {
  complete_ = store_->Info("complete") == "1";
  // Cleared before OpenContents, which makes an extractor only while following_ holds: text is
  // then searched but none is read.
  following_ = false;
  OpenContents();
}

void Indexer::OpenContents() {
  // Documents' text is searched whenever the index holds it, and read only
  // by an indexer with text decoders that follows changes.
  std::string why;
  contents_ = ContentIndex::Open(store_->db(), &why);
  if (contents_ == nullptr) {
    QUARN_SYSTEM_LOG(kError) << "the index keeps no documents' text: " << why;
    return;
  }
  if (options_.contents.text_queue < 0 || !following_) return;
  // Files read by an older version are read again here alone, where they
  // can be: without decoders what they said is kept as it is, and the
  // index catches up on the next start that has them.
  if (!CatchUpProperties(store_->db())) {
    QUARN_SYSTEM_LOG(kError)
        << "cannot have the files read again for what they say: "
        << sqlite3_errmsg(store_->db()) << "; tried again at the next start";
  }
  extractor_ = std::make_unique<Extractor>(store_, contents_.get(), root_fd_,
                                           options_.contents);
}

void Indexer::Watch(int64_t folder, int fd) {
  unreadable_.erase(folder);
  if (polled_.count(folder) != 0) return;
  // Asked again even when watched: the kernel answers with the watch it
  // has on this very folder, which tells whether the one on record is it.
  int wd = -1;
  if (options_.max_watches == 0 ||
      folder_watch_.size() < options_.max_watches) {
    // Through the descriptor's own link, so the watch is on the very folder
    // that was opened beneath the root, whatever happened to its path.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    wd = inotify_add_watch(inotify_.get(), path.c_str(), kWatchMask);
    if (wd < 0 && errno != ENOSPC) {
      errno = 0;
      return;  // gone meanwhile
    }
  }
  if (wd < 0) {
    // The watch table is full (it counts per account): the rest is polled.
    if (!watch_table_logged_) {
      watch_table_logged_ = true;
      errno = 0;
      QUARN_SYSTEM_LOG(kError)
          << "the indexer's watch table is full after " << folder_watch_.size()
          << " folders; the others are polled by mtime, so their changes show "
             "within seconds";
    }
    polled_.insert(folder);
    return;
  }
  auto mine = folder_watch_.find(folder);
  if (mine != folder_watch_.end() && mine->second != wd) Release(folder);
  auto old = watch_folder_.find(wd);
  if (old != watch_folder_.end() && old->second != folder) {
    // The same folder under another row, the events that move that one
    // here still to come (a walk read its new place first): both keep the
    // watch, and the row found where the folder is now has its events.
    Node other;
    if (store_->Folder(old->second, &other)) {
      shared_[wd].insert(old->second);
    } else {
      folder_watch_.erase(old->second);
    }
  }
  auto shared = shared_.find(wd);
  if (shared != shared_.end()) {
    shared->second.erase(folder);
    if (shared->second.empty()) shared_.erase(shared);
  }
  watch_folder_[wd] = folder;
  folder_watch_[folder] = wd;
}

void Indexer::Release(int64_t folder) {
  auto it = folder_watch_.find(folder);
  if (it == folder_watch_.end()) return;
  const int wd = it->second;
  folder_watch_.erase(it);
  auto shared = shared_.find(wd);
  std::set<int64_t> others;
  if (shared != shared_.end()) {
    others.swap(shared->second);
    shared_.erase(shared);
    others.erase(folder);
  }
  auto owner = watch_folder_.find(wd);
  if (owner != watch_folder_.end() && owner->second != folder) {
    if (!others.empty()) shared_[wd] = std::move(others);
    return;  // another row has it and keeps it
  }
  for (auto other = others.begin(); other != others.end();
       other = others.erase(other)) {
    Node row;
    auto claim = folder_watch_.find(*other);
    if (store_->Folder(*other, &row) && claim != folder_watch_.end() &&
        claim->second == wd) {
      // The other row of the same folder takes it over.
      watch_folder_[wd] = *other;
      others.erase(other);
      if (!others.empty()) shared_[wd] = std::move(others);
      return;
    }
  }
  inotify_rm_watch(inotify_.get(), wd);
  watch_folder_.erase(wd);
}

void Indexer::Forget(int wd) {
  auto owner = watch_folder_.find(wd);
  if (owner != watch_folder_.end()) {
    folder_watch_.erase(owner->second);
    watch_folder_.erase(owner);
  }
  auto shared = shared_.find(wd);
  if (shared != shared_.end()) {
    for (int64_t folder : shared->second) {
      auto claim = folder_watch_.find(folder);
      if (claim != folder_watch_.end() && claim->second == wd) {
        folder_watch_.erase(claim);
      }
    }
    shared_.erase(shared);
  }
}

void Indexer::Unwatch(int64_t folder) {
  Release(folder);
  // The round goes on from where it was: begun again at every folder that
  // leaves, it would never reach the last ones.
  auto polled = polled_.find(folder);
  if (polled == polled_.end()) return;
  if (polled == poll_next_) ++poll_next_;
  polled_.erase(polled);
}

void Indexer::Refresh(int64_t folder, const std::string& name) {
  Node parent;
  if (!store_->Folder(folder, &parent)) return;
  if (Excluded(options_.walk, name)) return;
  UniqueFd dir(OpenFolder(root_fd_, store_->FolderPath(folder)));
  struct stat st;
  if (!dir.valid() || fstat(dir.get(), &st) != 0 || !SameFolder(parent, st)) {
    // The folder is no longer at its path (moved, with its events still
    // to come): it is read whole once they are in, not taken as empty.
    errno = 0;
    deferred_.insert(folder);
    return;
  }
  Node old;
  bool had = store_->Find(folder, name, &old);
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (had) store_->Remove(old.id);
    errno = 0;
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    for (const auto& [dev, ino] : options_.walk.exclude_folders) {
      if (dev == st.st_dev && ino == st.st_ino) return;
    }
  }
  const Node node = NodeOfStat(folder, name, st);
  int64_t id = store_->Put(node);
  if (id == 0) return;  // the store failed: the folder is read again
  // Written, made or changed: its text is read again soon.
  if (node.kind == Kind::kFile && extractor_) extractor_->Touched(id);
  // A new folder, another in its place, or one not watched yet (it could
  // not be read before its mode changed) is walked.
  if (node.kind == Kind::kFolder &&
      (!had || old.kind != Kind::kFolder || old.id != id ||
       (folder_watch_.count(id) == 0 && polled_.count(id) == 0))) {
    walkers_.push_back(MakeWalker(id, true));
  }
}

void Indexer::OnEvent(int wd, uint32_t mask, uint32_t cookie,
                      const std::string& name,
                      std::unordered_map<uint32_t, Move>* moves) {
  auto it = watch_folder_.find(wd);
  if (it == watch_folder_.end()) return;
  const int64_t folder = it->second;
  if (mask & IN_IGNORED) {
    Forget(wd);
    return;
  }
  Node row;
  if (!store_->Folder(folder, &row)) {
    // Its row went (moved out of the root, removed): so does the watch,
    // unless another row of the same folder has it, whose event it is.
    Unwatch(folder);
    if (watch_folder_.count(wd) != 0) OnEvent(wd, mask, cookie, name, moves);
    return;
  }
  if (mask & IN_DELETE_SELF) return;  // the parent's event says it
  if (name.empty()) return;
  if (mask & IN_MOVED_FROM) {
    Node moved;
    (*moves)[cookie] =
        Move{folder, name, store_->Find(folder, name, &moved) ? moved.id : 0};
    return;
  }
  if (mask & IN_MOVED_TO) {
    auto from = moves->find(cookie);
    if (from != moves->end()) {
      Node moved;
      if (from->second.id != 0 && store_->Entry(from->second.id, &moved)) {
        moves->erase(from);
        Node there;
        if (moved.kind == Kind::kFolder && store_->Find(folder, name, &there) &&
            there.id != moved.id && there.kind == Kind::kFolder &&
            there.ino == moved.ino && there.dev == moved.dev) {
          auto claim = folder_watch_.find(there.id);
          auto owner = claim == folder_watch_.end()
                           ? watch_folder_.end()
                           : watch_folder_.find(claim->second);
          if (owner != watch_folder_.end() && owner->second == there.id) {
            // A walk read the folder at its new place after this row was
            // watched: that row is the newer (what changed since went to
            // it), this one goes.
            store_->Remove(moved.id);
            return;
          }
          // Else that row was only seen from its parent: this one, read
          // and watched, takes its place.
        }
        if (Excluded(options_.walk, name)) {
          store_->Remove(moved.id);
        } else {
          // One row, whatever lies beneath; the watches go with the folders.
          store_->Move(moved.id, folder, name);
          // A walk under way may have passed its new place before it
          // reached the old one: walked here, it is not missed.
          if (moved.kind == Kind::kFolder &&
              ((folder_watch_.count(moved.id) == 0 &&
                polled_.count(moved.id) == 0) ||
               pass_ != nullptr || !walkers_.empty())) {
            walkers_.push_back(MakeWalker(moved.id, true));
          }
          // A write just before the move was said of the old name: the
          // file is looked at in its new place.
          if (moved.kind != Kind::kFolder) Refresh(folder, name);
        }
        return;
      }
      moves->erase(from);
    }
    Refresh(folder, name);
    return;
  }
  if (mask & IN_DELETE) {
    Node gone;
    if (store_->Find(folder, name, &gone)) store_->Remove(gone.id);
    return;
  }
  if (mask & IN_MODIFY) {
    // One look at the end of the drain for however many writes.
    modified_.emplace(wd, name);
    return;
  }
  Refresh(folder, name);  // created, written, attributes changed
}

void Indexer::DrainEvents() {
  alignas(struct inotify_event) char buffer[64 * 1024];
  // Every event taken from the queue first: the folders they are about are
  // recorded for a successor before any of them is applied, so that a
  // batch cut short by this indexer's end is read again, never lost.
  std::vector<char> batch;
  std::set<uint32_t> open_moves;
  bool overflow = false;
  size_t taken = 0;
  for (bool waited = false;;) {
    ssize_t n = read(inotify_.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A rename's two halves are queued one after the other, and a read
      // may come between them: wait for the second a moment.
      if (open_moves.empty() || waited || overflow) break;
      waited = true;
      struct pollfd p = {inotify_.get(), POLLIN, 0};
      if (poll(&p, 1, 2) <= 0) break;
      continue;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event =
          reinterpret_cast<const struct inotify_event*>(buffer + at);
      const ssize_t size =
          static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      at += size;
      if (event->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      if (options_.max_queued_events > 0 &&
          ++taken > options_.max_queued_events) {
        overflow = true;
      }
      if (overflow) continue;  // lost, as the kernel would lose them
      if (event->mask & IN_MOVED_FROM) open_moves.insert(event->cookie);
      if (event->mask & IN_MOVED_TO) open_moves.erase(event->cookie);
      auto it = watch_folder_.find(event->wd);
      if (it != watch_folder_.end()) {
        batch_folders_.insert(it->second);
        auto shared = shared_.find(event->wd);
        if (shared != shared_.end()) {
          batch_folders_.insert(shared->second.begin(), shared->second.end());
        }
      }
      const char* bytes = reinterpret_cast<const char*>(event);
      batch.insert(batch.end(), bytes, bytes + size);
    }
  }
  errno = 0;
  if (overflow) StartPass(true);
  if (!batch_folders_.empty() || overflow) WriteTakeover();
  if (options_.end_after_recording && !batch.empty()) _exit(137);
  std::unordered_map<uint32_t, Move> moves;
  // While the store cannot be written, events only say which folders to
  // read again once it can.
  const bool hold = Holding();
  if (!hold) store_->Begin();
  for (size_t at = 0; at < batch.size();) {
    const auto* event =
        reinterpret_cast<const struct inotify_event*>(batch.data() + at);
    at += sizeof(struct inotify_event) + event->len;
    std::string name =
        event->len > 0
            ? std::string(event->name, strnlen(event->name, event->len))
            : std::string();
    if (hold) {
      auto it = watch_folder_.find(event->wd);
      if (it == watch_folder_.end()) continue;
      if (event->mask & IN_IGNORED) {
        Forget(event->wd);
      } else {
        reread_.insert(it->second);
      }
      continue;
    }
    OnEvent(event->wd, event->mask, event->cookie, name, &moves);
  }
  if (!hold) {
    // Moved away with no arrival seen: out of the root (the row that had
    // the name then, not one that has it now).
    for (const auto& [cookie, move] : moves) {
      if (move.id != 0) store_->Remove(move.id);
    }
    // By the watch: the folder's row may have changed meanwhile (two rows
    // of one folder, one of them gone).
    for (const auto& [watch, name] : modified_) {
      auto owner = watch_folder_.find(watch);
      if (owner != watch_folder_.end()) Refresh(owner->second, name);
    }
    store_->Commit();
    CheckStore();
  }
  modified_.clear();
  // The events before are in: the folders whose path failed are tried
  // again.
  reread_.insert(deferred_.begin(), deferred_.end());
  deferred_.clear();
  const bool recorded = !batch_folders_.empty();
  batch_folders_.clear();
  if (recorded || overflow) WriteTakeover();
  if (overflow) {
    ++overflows_;
    QUARN_SYSTEM_LOG(kError)
        << "the indexer lost change events (its event queue overflowed); "
           "every folder and file is looked at again";
  }
}

void Indexer::Rescan(bool full) {
  walkers_.push_back(MakeWalker(kRootId, full));
}

bool Indexer::StepWalk() {
  StartRereads();
  while (!walkers_.empty()) {
    if (Holding()) return false;
    Walker* walker = walkers_.front().get();
    bool more = walker->Step(options_.walk_step);
    CheckStore();
    TakeUnresolved(walker);
    if (more) return true;
    last_walk_ = walker->stats();
    if (main_walk_) {
      main_walk_ = false;
      if (!complete_) {
        complete_ = true;
        complete_written_ = false;
      }
      store_->SetBulk(false);
    }
    if (!complete_written_) WriteComplete();
    if (walker == rereading_) rereading_ = nullptr;
    walkers_.pop_front();
    if (walkers_.empty()) {
      if (deferred_.empty()) unresolved_.clear();
      // What failed meanwhile, or did not resolve, is read next.
      CheckStore();
      StartRereads();
    }
    if (rescanning_ && walkers_.empty()) ReportRescan(true);
  }
  return false;
}

void Indexer::PollFolders() {
  if (polled_.empty()) return;
  int64_t now = NowMs();
  if (poll_next_ == polled_.end()) {
    if (now - poll_round_start_ms_ < options_.poll_interval_ms) return;
    poll_round_start_ms_ = now;
    poll_next_ = polled_.begin();
    poll_last_ms_ = now - 1000;
  }
  // At least poll_rate folders a second, and faster when a round at that
  // rate would take longer than poll_round_ms: however many folders are
  // polled, a change shows within about two rounds.
  double rate = static_cast<double>(options_.poll_rate);
  if (options_.poll_round_ms > 0) {
    rate = std::max(rate, static_cast<double>(polled_.size()) * 1000.0 /
                              static_cast<double>(options_.poll_round_ms));
  }
  poll_budget_ +=
      static_cast<double>(std::min<int64_t>(now - poll_last_ms_, 1000)) * rate /
      1000.0;
  poll_budget_ = std::min(poll_budget_, rate);
  poll_last_ms_ = now;
  size_t budget = static_cast<size_t>(poll_budget_);
  if (budget == 0) return;
  poll_budget_ -= static_cast<double>(budget);
  std::vector<int64_t> stale;
  for (; budget > 0 && poll_next_ != polled_.end(); --budget, ++poll_next_) {
    Node row;
    if (!store_->Folder(*poll_next_, &row)) {
      stale.push_back(*poll_next_);
      continue;
    }
    const std::string path = store_->FolderPath(row.id);
    struct stat st;
    // Its status alone first: only a folder that changed is opened (beneath
    // the root, through no link) and read. What the path leads to is only
    // compared here, never read.
    if (fstatat(root_fd_, path.empty() ? "." : path.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && MtimeNs(st) == row.scanned &&
        SameFolder(row, st)) {
      continue;
    }
    UniqueFd fd(OpenFolder(root_fd_, path));
    if (!fd.valid() || fstat(fd.get(), &st) != 0) continue;
    if (MtimeNs(st) == row.scanned) continue;
    if (!SameFolder(row, st)) {
      deferred_.insert(row.id);
      continue;
    }
    std::vector<int64_t> subfolders;
    WalkStats stats;
    store_->Begin();
    ReadFolder(store_, options_.walk, row.id, fd.get(), &stats, &subfolders);
    if (!store_->Commit()) {
      CheckStore();
      break;
    }
    CheckStore();
    for (int64_t sub : subfolders) {
      Node child;
      if (store_->Folder(sub, &child) && child.scanned == 0) {
        walkers_.push_back(MakeWalker(sub, true));
      }
    }
  }
  errno = 0;
  // Behind the round's place: erasing them leaves it where it is.
  for (int64_t id : stale) {
    if (poll_next_ != polled_.end() && *poll_next_ == id) ++poll_next_;
    polled_.erase(id);
  }
}

bool Indexer::Answer(const QueryRequest& request, QueryReply* reply,
                     Checker* checker) {
  *reply = QueryReply();
  AnswerLimits limits;
  limits.max_candidates = options_.max_candidates;
  limits.timeout_ms = options_.query_timeout_ms;
  limits.count_ms = options_.query_count_ms;
  bool answered =
      AnswerQuery(store_, contents_.get(), request, limits, checker, reply);
  reply->complete = complete_;
  reply->live = live();
  reply->stale = stale();
  reply->stale_reason = stale_reason();
  return answered;
}

void Indexer::Settle(int64_t contents_ms) {
  for (int round = 0; round < 1000; ++round) {
    DrainEvents();
    bool more = false;
    while (StepWalk()) more = true;
    PollFolders();
    while (walkers_.empty() && pass_ && !Holding()) StepPass(false);
    if (Holding()) break;  // nothing moves until the store can be written
    if (!more && walkers_.empty() && reread_.empty() && !pass_) {
      DrainEvents();
      if (walkers_.empty() && reread_.empty()) break;
    }
  }
  WriteTakeover();
  if (!extractor_ || contents_ms <= 0) return;
  Deadline deadline = Deadline::In(contents_ms);
  extractor_->Step();
  while (!extractor_->idle() && !deadline.Passed()) {
    struct pollfd p = {extractor_->event_fd(), POLLIN, 0};
    poll(&p, 1, std::min(deadline.PollTimeout(), 100));
    extractor_->Step();
  }
}

void Indexer::AcceptControl(int control) {
  UniqueFd client(accept4(control, nullptr, nullptr, SOCK_CLOEXEC));
  if (!client.valid()) {
    errno = 0;
    return;
  }
  // Only root and the indexer's own account may ask: the socket's folder
  // is the indexer's alone, and this is checked again in case it is not.
  struct ucred peer;
  socklen_t length = sizeof(peer);
  if (getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      (peer.uid != 0 && peer.uid != geteuid())) {
    QUARN_SYSTEM_LOG(kError) << "the indexer refused a rescan from uid "
                             << static_cast<unsigned>(peer.uid);
    return;
  }
  Message request;
  bool full = false;
  uint64_t dev = 0, ino = 0;
  if (quarn_ipc::Receive(client.get(), &request, Deadline::In(1000)) !=
          Status::kOk ||
      !DecodeRescan(request, &full, &dev, &ino)) {
    errno = 0;
    return;
  }
  // Asked for another folder than this indexer's: it says which it serves
  // and reads nothing.
  struct stat st;
  if ((dev != 0 || ino != 0) && fstat(root_fd_, &st) == 0 &&
      (static_cast<uint64_t>(st.st_dev) != dev ||
       static_cast<uint64_t>(st.st_ino) != ino)) {
    RescanReply reply;
    reply.done = true;
    reply.other_root = true;
    reply.root = store_->Info("root");
    Message message;
    EncodeRescanReply(reply, &message);
    quarn_ipc::Send(client.get(), message, Deadline::In(100));
    errno = 0;
    return;
  }
  Rescan(full);
  rescanning_ = true;
  rescan_clients_.push_back(RescanClient{std::move(client), false});
}

void Indexer::ReportRescan(bool done) {
  RescanReply reply;
  const WalkStats& stats =
      walkers_.empty() ? last_walk_ : walkers_.back()->stats();
  reply.folders = stats.folders;
  reply.files = stats.files;
  reply.unreadable = stats.unreadable;
  reply.done = done;
  reply.root = store_->Info("root");
  Message message;
  EncodeRescanReply(reply, &message);
  for (RescanClient& client : rescan_clients_) {
    quarn_ipc::Send(client.socket.get(), message, Deadline::In(100));
  }
  errno = 0;
  if (done) {
    rescan_clients_.clear();
    rescanning_ = false;
  }
}

int Indexer::Serve(int queue, int control, int stop) {
  int64_t last_report = NowMs();
  bool given_back = true;
  // What the database held when it last gave its cache back: any change
  // since (a sweep, a query) means pages to give back again.
  sqlite3_int64 given_back_at = sqlite3_memory_used();
  published_.complete = complete_;
  published_.live = live();
  published_.stale = StaleLiteral();
  std::unique_ptr<QueryThreads> threads;
  if (queue >= 0 && options_.query_threads > 0) {
    AnswerLimits limits;
    limits.max_candidates = options_.max_candidates;
    limits.timeout_ms = options_.query_timeout_ms;
    limits.count_ms = options_.query_count_ms;
    threads = std::make_unique<QueryThreads>(
        store_->dir(), contents_ != nullptr, limits, queue,
        options_.query_threads, &published_);
  }
  for (;;) {
    published_.complete = complete_;
    published_.live = live();
    published_.stale = StaleLiteral();
    struct pollfd fds[5] = {
        {threads ? threads->ended_fd() : queue, POLLIN, 0},
        {inotify_.get(), POLLIN, 0},
        {control, POLLIN, 0},
        {stop, POLLIN, 0},
        {extractor_ ? extractor_->event_fd() : -1, POLLIN, 0}};
    int timeout = polled_.empty() ? 1000 : 100;
    if (Holding()) {
      timeout = static_cast<int>(
          std::min<int64_t>(timeout, retry_at_ms_ - NowMs() + 1));
    } else if (!walkers_.empty() || !reread_.empty()) {
      timeout = 0;
    } else if (pass_) {
      timeout = options_.pass_rate == 0 ? 0 : 10;
    }
    int n = poll(fds, 5, timeout);
    if (n < 0 && errno != EINTR) {
      QUARN_SYSTEM_LOG(kError) << "the indexer cannot wait for requests";
      return 1;
    }
    if (n > 0 && fds[3].revents != 0) return 0;
    // Once a walk, its readings and the queries are done, the database's
    // cache and the free heap go back: an idle indexer holds a few MiB,
    // not what its last walk took (12 MiB after a thousand files). The
    // extractor's sweeps fill the cache again from their own thread while
    // this loop sleeps, so a cache grown since is given back too, and so is
    // the heap once the query threads have let their pages go.
    const sqlite3_int64 change = sqlite3_memory_used() - given_back_at;
    if (n > 0 || !walkers_.empty() || pass_) {
      given_back = false;
    } else if ((!given_back || change != 0) &&
               (!extractor_ || extractor_->idle())) {
      sqlite3_db_release_memory(store_->db());
      malloc_trim(0);
      given_back = true;
      given_back_at = sqlite3_memory_used();
    }
    if (n > 0 && fds[1].revents != 0) DrainEvents();
    if (n > 0 && fds[0].revents != 0 && threads) return threads->status();
    if (n > 0 && fds[0].revents != 0) {
      for (int i = 0; i < kBatch; ++i) {
        Message request;
        UniqueFd reply_to;
        Status status =
            quarn_ipc::ReceiveCall(queue, &request, &reply_to, Deadline::In(0));
        if (status == Status::kTimeout) break;
        if (status == Status::kClosed) return 0;
        if (status == Status::kMalformed) {
          QUARN_SYSTEM_LOG(kError) << "the indexer dropped a malformed record";
          continue;
        }
        if (status == Status::kError) {
          QUARN_SYSTEM_LOG(kError) << "the indexer cannot read its queue";
          return 1;
        }
        QueryRequest query;
        QueryReply reply;
        SocketChecker checker(reply_to.get());
        if (!DecodeQueryRequest(request, &query)) {
          QUARN_SYSTEM_LOG(kError) << "the indexer refused a malformed query";
          reply.code = 1001;
        } else if (!Answer(query, &reply, &checker)) {
          errno = 0;
          continue;  // the searcher went away or did not answer in time
        }
        Message message;
        if (!EncodeQueryReply(reply, &message)) {
          QUARN_SYSTEM_LOG(kError) << "the indexer cannot send its answer";
          continue;
        }
        message.id = request.id;
        quarn_ipc::Send(reply_to.get(), message, Deadline::In(kReplySendMs));
        errno = 0;
      }
    }
    if (n > 0 && control >= 0 && fds[2].revents != 0) AcceptControl(control);
    StepWalk();
    StepPass();
    if (complete_) StepGeneration(false);
    PollFolders();
    if (extractor_) extractor_->Step();
    if (rescanning_ && NowMs() - last_report >= 1000) {
      ReportRescan(false);
      last_report = NowMs();
    }
    // What a successor would read again, as things are now.
    if (following_) WriteTakeover();
  }
}

}  // namespace quarn_index
