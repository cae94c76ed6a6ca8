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

#include <vector>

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
};

// Answers `request` from `store` (and `contents`, null for names only),
// asking `checker` (null: everything may be seen, for tests). The
// connection's progress handler is the query's while it runs. False when
// the searcher could not be asked: there is no one to answer.
bool AnswerQuery(Store* store, ContentIndex* contents,
                 const QueryRequest& request, const AnswerLimits& limits,
                 Checker* checker, QueryReply* reply);

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_ANSWER_H_
