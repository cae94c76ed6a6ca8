#include "host/index/extractor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "host/base/clock.h"
#include "host/base/log.h"
#include "host/index/walker.h"

namespace quarn_index {
namespace {

// Files handed out ahead of the threads, so none waits for Step.
constexpr size_t kAheadPerJob = 4;
// Rows the sweep looks at in one step.
constexpr size_t kSweepRows = 512;

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

void Signal(int fd) {
  uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof(one));
  (void)ignored;
}

}  // namespace

Extractor::Extractor(Store* store, ContentIndex* contents, int root_fd,
                     const ExtractorOptions& options)
    : store_(store),
      contents_(contents),
      root_fd_(root_fd),
      options_(options),
      event_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      stop_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Step applies the same floor of one, so jobs of 0 still gives one thread and a room of 4.
  int jobs = options_.jobs < 1 ? 1 : options_.jobs;
  for (int i = 0; i < jobs; ++i) threads_.emplace_back([this] { Run(); });
}

Extractor::~Extractor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, or a thread that has just tested the condition and is about to sleep
    // would miss the notify below and join would hang.
    stopping_ = true;
  }
  // A thread waiting for a decoder stops waiting, as for a client that
  // left; the decoder sees its reply socket close.
  Signal(stop_.get());
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void Extractor::Run() {
  quarn_decoder::ClientOptions client_options;
  client_options.queue = options_.text_queue;
  client_options.max_text_bytes = options_.max_text_bytes;
  client_options.max_bytes = options_.max_read_bytes;
  client_options.max_ms = options_.max_ms;
  quarn_decoder::DecoderClient client(client_options);
  for (;;) {
    Work work;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      if (stopping_) return;
      work = std::move(work_.front());
      work_.pop_front();
      // Raised under the lock that took the work, so idle() cannot find the queue empty and nobody
      // busy while a file is in hand.
      ++busy_;
    }
    Done done{work.id, false, {}, {}};
    // Read-only beneath the root, through no link: the indexer may read
    // every file there, and hands the decoder nothing but the descriptor.
    struct open_how how = {};
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging the thread; the S_ISREG
    // test below then turns it away.
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    quarn::UniqueFd fd(static_cast<int>(
        syscall(SYS_openat2, root_fd_, work.path.c_str(), &how, sizeof(how))));
    struct stat st;
    // The identity comes from the descriptor, not the path, so it is that of the very file the
    // decoder gets, even if the name is replaced meanwhile.
    if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      done.opened = true;
      done.identity.dev = st.st_dev;
      done.identity.ino = st.st_ino;
      done.identity.size = st.st_size;
      done.identity.mtime_ns = MtimeNs(st);
      std::string why;
      client.Extract(fd.get(), stop_.get(), &done.reply, &why);
    }
    errno = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
      done_.push_back(std::move(done));
    }
    Signal(event_.get());
  }
}

bool Extractor::Queue(int64_t id) {
  if (queued_.count(id) != 0) return false;
  Node node;
  if (!store_->Entry(id, &node) || node.kind != Kind::kFile) return false;
  queued_.insert(id);
  std::lock_guard<std::mutex> lock(mutex_);
  // The path is built here because the threads must not use the store. If the file moves before
  // its turn, the open fails and nothing is recorded.
  work_.push_back(Work{id, store_->Path(node.parent, node.name)});
  wake_.notify_one();
  return true;
}

void Extractor::Touched(int64_t id) {
  // The reading under way may have seen the old bytes, so Step puts the id back in line once its
  // answer is in.
  if (queued_.count(id) != 0) {
    again_.insert(id);
    return;
  }
  touched_.push_back(id);
}

void Extractor::Step() {
  uint64_t count = 0;
  ssize_t ignored = read(event_.get(), &count, sizeof(count));
  (void)ignored;
  std::vector<Done> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(done_);
  }
  const int64_t now = NowSeconds();
  if (!done.empty()) {
    store_->Begin();
    // After a failed change nothing more is written: the whole transaction
    // goes, and the sweep finds its files unread again.
    int failed = SQLITE_OK;
    for (Done& answer : done) {
      queued_.erase(answer.id);
      Node node;
      // Gone or replaced meanwhile: the new one is read on its own turn.
      if (failed == SQLITE_OK && answer.opened &&
          store_->Entry(answer.id, &node) && node.kind == Kind::kFile) {
        failed =
            contents_->Record(answer.id, answer.identity, answer.reply, now);
        if (failed != SQLITE_OK) {
          store_->Failed(failed);
        } else {
          ++recorded_;
        }
      }
      if (again_.erase(answer.id) != 0) touched_.push_back(answer.id);
    }
    store_->Commit();
  }
  const size_t room =
      static_cast<size_t>(options_.jobs < 1 ? 1 : options_.jobs) * kAheadPerJob;
  while (!touched_.empty() && queued_.size() < room) {
    Queue(touched_.front());
    touched_.pop_front();
  }
  if (sweep_done_) {
    if (quarn::NowMs() < sweep_restart_ms_) return;
    sweep_done_ = false;
    sweep_after_ = 0;
  }
  // A bounded look per step, so queries never wait behind the sweep.
  for (int spans = 0; spans < 16 && queued_.size() < room && !sweep_done_;
       ++spans) {
    int64_t last = 0;
    std::vector<Pending> pending;
    int rc = contents_->Sweep(sweep_after_, kSweepRows, now, &pending, &last);
    if (rc != SQLITE_OK) {
      // Tried again from the start at the next sweep.
      QUARN_SYSTEM_LOG(kError)
          << "cannot look for documents to read: " << sqlite3_errstr(rc);
      sweep_done_ = true;
      sweep_restart_ms_ = quarn::NowMs() + options_.sweep_interval_ms;
      break;
    }
    for (const Pending& file : pending) Queue(file.id);
    if (last == 0) {
      sweep_done_ = true;
      sweep_restart_ms_ = quarn::NowMs() + options_.sweep_interval_ms;
      store_->Begin();
      if (int dropped = contents_->DropOrphans(); dropped != SQLITE_OK) {
        store_->Failed(dropped);
      }
      store_->Commit();
      break;
    }
    sweep_after_ = last;
    if (!pending.empty()) break;  // one step's worth
  }
}

bool Extractor::idle() {
  // False until a first sweep has reached its end, even when nothing was ever queued.
  std::lock_guard<std::mutex> lock(mutex_);
  return sweep_done_ && touched_.empty() && queued_.empty() && done_.empty() &&
         work_.empty() && busy_ == 0;
}

}  // namespace quarn_index
