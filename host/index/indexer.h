// The indexer's loop: the first walk (or, after a restart, the reconcile),
// taken a few folders at a time between answering queries; the change
// events of every folder it watches (inotify), drained as they come; and,
// where the watch table is full, the folders polled by their mtime at a
// bounded rate. One thread; a test drives it in-process.
#ifndef QUARN_HOST_INDEX_INDEXER_H_
#define QUARN_HOST_INDEX_INDEXER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/base/unique_fd.h"
#include "host/index/answer.h"
#include "host/index/contents.h"
#include "host/index/extractor.h"
#include "host/index/protocol.h"
#include "host/index/store.h"
#include "host/index/walker.h"

namespace quarn_index {

struct IndexerOptions {
  WalkOptions walk;
  // The most candidates a query is answered with, whatever it asks, and
  // how long it may take before it answers what it found (partial).
  size_t max_candidates = 20000;
  int64_t query_timeout_ms = 2000;
  int64_t query_count_ms = 10;
  // Threads that answer queries, each on a connection of its own (0: the
  // indexer's own thread answers them between its other work).
  size_t query_threads = 4;
  // Watches the indexer may take; 0: as many as the kernel gives.
  size_t max_watches = 0;
  // A polled folder is looked at again after this long at the soonest,
  // and no more than poll_rate folders a second are looked at.
  int64_t poll_interval_ms = 5000;
  size_t poll_rate = 2000;
  // A round over the polled folders takes at most this long: past
  // poll_rate * poll_round_ms folders they are polled faster (0: no bound).
  int64_t poll_round_ms = 25000;
  // Folders visited per walk step, between requests and events.
  size_t walk_step = 64;
  // Documents' text, read by the text decoders at contents.text_queue
  // (none when -1).
  ExtractorOptions contents;
  // While the store cannot be written, its changes are tried again this
  // often (the folders they were about are read again then).
  int64_t retry_ms = 1000;
  // The most folders kept to read again after failed commits; past it,
  // every folder is read again once the store can be written.
  size_t max_reread = 1 << 20;
  // Names a second that the pass after a restart or lost events stats
  // (every file, not only the folders); 0: as fast as it can.
  size_t pass_rate = 50000;
  // Events taken in one drain at most, the rest dropped as when the
  // kernel's queue overflows (0: no bound but the kernel's). For tests.
  size_t max_queued_events = 0;
  // For tests: the process ends (_exit) once a drain has recorded its
  // batch and before it applies it, as a kill at that point would.
  bool end_after_recording = false;
};

// The file in the index's folder where an indexer records what a successor
// on the same event queue must read again.
constexpr char kEventRecordName[] = "events.state";

// A watch the kernel holds on an event queue: its number and the identity
// of the folder it is on.
struct KernelWatch {
  int wd = -1;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// The watches on the inotify descriptor `fd` (from /proc/self/fdinfo,
// readable only before the indexer's lockdown). False when it cannot be
// read.
bool ReadKernelWatches(int fd, std::vector<KernelWatch>* watches);

class Indexer {
 public:
  Indexer(Store* store, int root_fd, const IndexerOptions& options);
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Starts watching for events and begins the first walk, or the reconcile
  // of an index that was complete. False, with `*error`, when there can be
  // no event queue at all.
  //
  // With `events` (an inotify descriptor, taken over) and `kernel` (the
  // watches on it), it goes on with the event queue of the indexer before
  // it: the watches are mapped to their folders by identity, and only what
  // that one left unfinished (by its record in the index's folder) is
  // read again; no reconcile and no pass, unless that record is missing or
  // says too little.
  bool Start(std::string* error, int events = -1,
             const std::vector<KernelWatch>* kernel = nullptr);
  // Answers from the index as it is: no walk, no events (live is false).
  void StartAnswering();

  // Serves `queue` (queries), `control` (a listening socket for rescans;
  // -1 for none) until `stop` (-1 for none) is readable or the queue is
  // closed: 0 then, 1 when the queue fails.
  int Serve(int queue, int control, int stop);

  // The pieces of Serve, for tests: drain the events, take one walk step
  // (false when no walk is left), look at polled folders, answer a query.
  void DrainEvents();
  bool StepWalk();
  void PollFolders();
  // With `checker` null every name may be seen. False when the checker
  // could not be asked (there is no one to answer).
  bool Answer(const QueryRequest& request, QueryReply* reply,
              Checker* checker = nullptr);
  // Walks and drains until nothing is left to do (documents' text too,
  // for at most `contents_ms`).
  void Settle(int64_t contents_ms = 0);
  // Starts reading every folder again (a rescan).
  void Rescan(bool full);

  bool complete() const { return complete_; }
  // Every folder beneath the root watched, none polled.
  bool live() const;
  // Changes not in the index yet (the store could not be written, or
  // events were lost and the pass after them is under way), and why:
  // "disk_full", "io_error", ... (Store::failure), or "events_lost".
  bool stale() const { return !stale_reason_.empty() || pass_after_loss_; }
  std::string stale_reason() const;
  // The pass that stats every file, once its walk is done.
  bool passing() const { return pass_ != nullptr; }
  size_t watches() const { return folder_watch_.size(); }
  uint64_t overflows() const { return overflows_; }
  const WalkStats& last_walk() const { return last_walk_; }
  int event_fd() const { return inotify_.get(); }
  // Whether Start went on with the event queue of the indexer before.
  bool took_over() const { return took_over_; }
  Extractor* extractor() { return extractor_.get(); }

 private:
  // A name moved away, and its row then (0: none): by the time the drain
  // ends another row may have taken the name.
  struct Move {
    int64_t folder;
    std::string name;
    int64_t id;
  };
  struct RescanClient {
    quarn::UniqueFd socket;
    bool replied = false;
  };

  void Watch(int64_t folder, int fd);
  void Unwatch(int64_t folder);
  // `folder` no longer has its watch; the kernel's goes unless another row
  // has it too.
  void Release(int64_t folder);
  // The kernel removed watch `wd`.
  void Forget(int wd);
  void OnEvent(int wd, uint32_t mask, uint32_t cookie, const std::string& name,
               std::unordered_map<uint32_t, Move>* moves);
  // Enters `name` in `folder` as it is now, or removes it when gone; a new
  // folder is walked.
  void Refresh(int64_t folder, const std::string& name);
  void AcceptControl(int control);
  void OpenContents();
  void ReportRescan(bool done);
  // After every commit: the watches of removed folders go, the folders of
  // failed commits are kept to read again.
  void CheckStore();
  void TakeUnresolved(Walker* walker);
  // Folders kept to read again become a walk, unless the store is failing
  // and its next try is not due.
  void StartRereads();
  bool Holding() const;
  // stale_reason() as a string of static storage, for the query threads;
  // null when not stale.
  const char* StaleLiteral() const;
  void WriteComplete();
  void StartPass(bool after_loss);
  // Makes the names' next generation once enough rows are answered from
  // the database beside it (or some have waited a while).
  void StepGeneration(bool now);
  void StepPass(bool bounded = true);
  std::unique_ptr<Walker> MakeWalker(int64_t start, bool full);
  // The kernel's watches given to the rows of their folders; those on no
  // folder of the index are removed.
  void AdoptWatches(const std::vector<KernelWatch>& kernel);
  // The record a successor reads (WriteTakeover: what is unfinished now,
  // with the folders of the events taken from the queue and not yet
  // committed), in the index's folder.
  void OpenTakeover();
  void WriteTakeover();
  bool ReadTakeover(bool* pass, std::vector<int64_t>* folders);

  Store* store_;
  int root_fd_;
  IndexerOptions options_;
  quarn::UniqueFd inotify_;
  std::unordered_map<int, int64_t> watch_folder_;
  std::unordered_map<int64_t, int> folder_watch_;
  // Watches that more rows than their owner have: the same folder under
  // two rows for a while.
  std::unordered_map<int, std::set<int64_t>> shared_;
  std::deque<std::unique_ptr<Walker>> walkers_;
  bool main_walk_ = false;  // walkers_.front() is the first walk
  bool complete_ = false;
  WalkStats last_walk_;
  // Folders without a watch, looked at by mtime.
  std::set<int64_t> polled_;
  std::set<int64_t>::iterator poll_next_;
  int64_t poll_round_start_ms_ = 0;
  int64_t poll_last_ms_ = 0;
  double poll_budget_ = 0;
  bool watch_table_logged_ = false;
  uint64_t overflows_ = 0;
  std::vector<RescanClient> rescan_clients_;
  bool rescanning_ = false;
  bool following_ = true;
  // Folders to read again whole, and those whose path did not lead to
  // them (retried once the events before are in, then by their parent).
  std::set<int64_t> reread_;
  std::set<int64_t> deferred_;
  std::unordered_map<int64_t, int> unresolved_;
  std::set<int64_t> unreadable_;
  // Names written to (IN_MODIFY) in the drain under way.
  std::set<std::pair<int, std::string>> modified_;  // by watch
  Walker* rereading_ = nullptr;
  std::string stale_reason_;
  int64_t retry_at_ms_ = 0;
  bool complete_written_ = true;
  // When the names' generation was last made or looked at (ms).
  int64_t generation_checked_ms_ = 0;
  int64_t generation_made_ms_ = 0;
  bool generation_failed_ = false;
  // The next generation, written by a thread with its own connection.
  std::thread generation_thread_;
  std::atomic<bool> generation_written_{false};
  bool generation_ok_ = false;
  Store::PreparedGeneration generation_made_;
  std::string generation_error_;
  int64_t generation_started_ms_ = 0;
  std::unique_ptr<Walker> pass_;
  bool pass_after_loss_ = false;
  int64_t pass_last_ms_ = 0;
  double pass_budget_ = 0;
  // Documents' text; the extractor goes first, its threads record into
  // the contents.
  std::unique_ptr<ContentIndex> contents_;
  std::unique_ptr<Extractor> extractor_;
  quarn::UniqueFd takeover_;
  bool took_over_ = false;
  // The folders the events taken from the queue in this drain are about.
  std::set<int64_t> batch_folders_;
  // What the query threads answer of complete() and live().
  QueryThreads::State published_;
};

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_INDEXER_H_
