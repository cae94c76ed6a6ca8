// A search query: its words as the user typed them, read into terms that
// a name is matched against, and the one matcher the store and its tests
// use. Every term must occur in the folded name:
//   word       anywhere in it ("arbou" finds "harbour.jpg");
//   "a b"      the quoted text as one substring;
//   a/b/c      consecutive path components: "a" the end of a folder's name,
//              "b" a whole folder name, "c" the start of the hit's name.
// A term of one or two characters matches only where a word starts. No
// character is a wildcard. Beyond those words (each a clause of its own),
// a query may hold clauses of the query language (query_language.h): words
// joined by OR or left out with '-', and fields of the entry.
#ifndef QUARN_HOST_INDEX_QUERY_H_
#define QUARN_HOST_INDEX_QUERY_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "host/index/query_language.h"
#include "host/ipc/decode.h"

namespace quarn_index {

struct Term {
  // Folded. For a path term the parts, first to last (two or more); for
  // any other term one part.
  std::vector<std::string> parts;
  bool path = false;
  // The last part is short (one or two characters): it must start a word.
  bool short_word = false;
};

// One atom of a clause, its words folded: a word (`term`), a text field
// (`term` holds its folded value) or a range.
struct Condition {
  Field field = Field::kWord;
  bool negated = false;
  Term term;
  Range range;
};

struct Query {
  // The words every hit's name (or text) must hold.
  std::vector<Term> terms;
  // The other clauses, each holding when one of its conditions does.
  std::vector<std::vector<Condition>> clauses;
  bool empty() const { return terms.empty() && clauses.empty(); }
};

// Reads `text` (query_language.h); `now` is what `7d` counts back from.
// False, with `*error`, where ParseQueryLanguage refuses it. Words that
// fold to nothing are dropped, and a clause left without a condition.
bool ParseQuery(const std::string& text, int64_t now, Query* query,
                std::string* error);
bool ParseQuery(const std::string& text, Query* query, std::string* error);

// How a name matched, for ranking: the number of terms that matched only
// inside a word (0 is best).
struct Match {
  int inside_word = 0;
};

// Whether the entry whose folded name is `folded`, in the folder whose
// folded path from the root is `folder_path` ("/" for the root, else
// "/a/b/"), matches every term of `query`.
bool Matches(const Query& query, const std::string& folded,
             const std::string& folder_path, Match* match);

// What the clauses look at besides the name.
struct EntryFacts {
  bool file = true;  // a regular file (a size and an extension of its own)
  bool folder = false;
  int64_t size = 0;
  int64_t mtime = 0;
  // When a picture was taken (seconds), or -1.
  int64_t taken = -1;
  // What the file said of itself (folded), or null when nothing is kept.
  const quarn_ipc::FileProperties* properties = nullptr;
};

// Whether every clause of `query` holds for the entry; `folder_path` as
// above, needed only when a clause has a path word.
bool MatchesClauses(const Query& query, const std::string& folded,
                    const std::string& folder_path, const EntryFacts& facts);

// Whether a clause of `query` has a path word.
bool ClausesHavePath(const Query& query);
// Whether a clause of `query` is about `field`.
bool ClausesHaveField(const Query& query, Field field);

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_QUERY_H_
