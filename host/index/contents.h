// Documents' text in the index, beside the names: an FTS5 table of the text
// each file gave (positions kept, for BM25 and snippets, and the text
// itself, for snippets), and what each file's last extraction said with
// the file's identity then, so that a damaged file or one that is no
// document is not read again until it changes, while one whose reading
// ran out of time or memory is tried again later.
//
// Words are matched without case and accents (unicode61 with diacritics
// removed) in every script: a tokenizer of our own wraps unicode61 and
// makes each character of the scripts written without spaces (Chinese,
// Japanese kana, Thai, Lao, Khmer, Myanmar) a token of its own, so a word
// of them is found as the phrase of its characters.
#ifndef QUARN_HOST_INDEX_CONTENTS_H_
#define QUARN_HOST_INDEX_CONTENTS_H_

#include <sqlite3.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/index/query.h"
#include "host/ipc/decode.h"
#include "host/sqlite/statement.h"

namespace quarn_index {

// Which file was read: its identity when it was opened.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity& other) const {
    return dev == other.dev && ino == other.ino && size == other.size &&
           mtime_ns == other.mtime_ns;
  }
};

// One content match, best first.
struct ContentHit {
  int64_t id = 0;
  double rank = 0;  // BM25 as SQLite gives it: lower is better
  uint64_t dev = 0, ino = 0;
};

constexpr int kMaxSnippetUnits = 200;

// A file the sweep found to read.
struct Pending {
  int64_t id = 0;
  int64_t parent = 0;
  std::string name;
};

class ContentIndex {
 public:
  // Its tables in the store's database `db` (the tokenizer is registered
  // on that connection). Null, with `*error`, when they cannot be made.
  static std::unique_ptr<ContentIndex> Open(sqlite3* db, std::string* error);
  // For a connection that only reads tables another one made.
  static std::unique_ptr<ContentIndex> OpenReader(sqlite3* db,
                                                  std::string* error);
  ~ContentIndex();
  ContentIndex(const ContentIndex&) = delete;
  ContentIndex& operator=(const ContentIndex&) = delete;

  // Whether the file `id`, now `identity`, is to be read: nothing is
  // remembered of it (or what is cannot be read), it changed since, or its
  // last reading failed for a resource and the time to try again has come.
  bool Wanted(int64_t id, const FileIdentity& identity, int64_t now_s);

  // The changes answer SQLite's code: SQLITE_OK, or the first error, which
  // is to fail the store's transaction they are part of (Store::Failed).

  // Keeps what reading the file `id` (then `identity`) gave, at `now_s`.
  [[nodiscard]] int Record(int64_t id, const FileIdentity& identity,
                           const quarn_ipc::ExtractReply& reply, int64_t now_s);
  [[nodiscard]] int Forget(int64_t id);

  // Files of the store after `after_id` (in id order, at most `max`) whose
  // size or mtime differ from what was read, or that were never read or
  // are due again; `*last` is the last id looked at (0 when done). SQLite's
  // code: an error leaves `*pending` empty and `*last` 0.
  [[nodiscard]] int Sweep(int64_t after_id, size_t max, int64_t now_s,
                          std::vector<Pending>* pending, int64_t* last);

  // Content matches of `query` (every term; a path term matches names
  // only, so such a query has none), best first, at most `max`. `*exact`
  // is false when there may be more.
  bool Search(const Query& query, size_t max, std::vector<ContentHit>* hits,
              bool* exact);

  // The snippet of the file `id`'s text for `query`: at most
  // kMaxSnippetUnits UTF-16 code units around the first match, and the
  // matched ranges as half-open UTF-16 offsets in it. Made from the
  // matches' positions and a window of at most 16 KiB of the text, however
  // long the text or however many matches. False when there is none.
  bool Snippet(int64_t id, const Query& query, std::string* snippet,
               std::vector<std::pair<int, int>>* marks);

  // Text rows whose file left the index (made by the store's deletes).
  [[nodiscard]] int DropOrphans();

 private:
  explicit ContentIndex(sqlite3* db) : db_(db), statements_(db) {}
  // A file's text and where every so many of its tokens start.
  int PutText(int64_t id, const std::string& text);

  sqlite3* db_;
  quarn_sqlite::Statements statements_;
  Fts5Tokenizer* words_ = nullptr;  // the tokenizer, for the text's offsets
};

// The FTS5 expression for `query`'s terms (empty when none applies): a
// word is a prefix, a quoted text a phrase, a word of one or two
// characters whole.
std::string ContentExpression(const Query& query);

// The snippet as FTS5 marks it (`open`, `close` around each match,
// `ellipsis` where it was cut) made plain, at most kMaxSnippetUnits UTF-16
// code units around the first match, with the marks' UTF-16 offsets.
void PlainSnippet(const std::string& marked, char open, char close,
                  char ellipsis, std::string* snippet,
                  std::vector<std::pair<int, int>>* marks);

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_CONTENTS_H_
