// One query answered in the indexer. The names are scanned with every
// part of the query inside the candidate query (its words, its category,
// the folder it is beneath), a batch at a time; each batch's folders (and,
// for matches of a file's text, the files) are put to the searcher, which
// alone decides, as the user, what may be seen. Every figure of the answer
// (the total, the counts, the bound) is about what passed; only the page
// asked for is sent, and only its content matches get snippets.
#ifndef QUARN_HOST_INDEX_ANSWER_H_
#define QUARN_HOST_INDEX_ANSWER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/base/unique_fd.h"
#include "host/index/contents.h"
#include "host/index/protocol.h"
#include "host/index/store.h"

namespace quarn_index {

// The searcher's side of a query: one verdict a check, true when the user
// may see it. False when it cannot be asked (gone, or out of time).
class Checker {
 public:
  virtual ~Checker() = default;
  virtual bool Ask(const std::vector<Check>& checks,
                   std::vector<bool>* verdicts) = 0;
};

// The searcher at the other end of a query's reply socket: each batch goes
// as one kIndexCheck, its verdicts come back within `wait_ms`.
class SocketChecker : public Checker {
 public:
  explicit SocketChecker(int socket, int64_t wait_ms = 5000)
      : socket_(socket), wait_ms_(wait_ms) {}
  bool Ask(const std::vector<Check>& checks,
           std::vector<bool>* verdicts) override;

 private:
  int socket_;
  int64_t wait_ms_;
};

struct AnswerLimits {
  size_t max_candidates = 20000;
  // A query answers what it found by then, as partial.
  int64_t timeout_ms = 2000;
  // Once its page is certain, a query goes on counting what the user may
  // see until this long after it started; past it the total is a lower
  // bound (total_exact false).
  int64_t count_ms = 10;
};

// Answers `request` from `store` (and `contents`, null for names only),
// asking `checker` (null: everything may be seen, for tests). The
// connection's progress handler is the query's while it runs. False when
// the searcher could not be asked: there is no one to answer.
bool AnswerQuery(Store* store, ContentIndex* contents,
                 const QueryRequest& request, const AnswerLimits& limits,
                 Checker* checker, QueryReply* reply);

// Threads that answer the queries on a queue, each with a connection of its
// own to the index (WAL: a reader waits neither for the writer nor for the
// other readers), so a slow query holds no other; each is still cut at
// its deadline.
class QueryThreads {
 public:
  // What every answer says of the indexer, set by its own thread.
  struct State {
    std::atomic<bool> complete{false};
    std::atomic<bool> live{false};
    // Why changes are not in the index yet (a string of static storage),
    // or null.
    std::atomic<const char*> stale{nullptr};
  };
  // Starts `count` threads on `queue` over the index in `dir` (documents'
  // text too when `contents`). `state` outlives them.
  QueryThreads(const std::string& dir, bool contents,
               const AnswerLimits& limits, int queue, size_t count,
               const State* state);
  ~QueryThreads();  // stops and joins them
  QueryThreads(const QueryThreads&) = delete;
  QueryThreads& operator=(const QueryThreads&) = delete;

  // Readable once the queue was closed (status 0) or failed (1), or no
  // thread could open the index (1).
  int ended_fd() const { return ended_.get(); }
  int status() const { return status_.load(); }

 private:
  void Run();
  void End(int status);

  std::string dir_;
  bool contents_;
  AnswerLimits limits_;
  int queue_;
  const State* state_;
  std::atomic<bool> stop_{false};
  std::atomic<int> status_{0};
  std::atomic<size_t> running_{0};
  quarn::UniqueFd ended_;
  std::vector<std::thread> threads_;
};

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_ANSWER_H_
