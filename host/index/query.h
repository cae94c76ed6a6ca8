// A search query: its words as the user typed them, read into terms that
// a name is matched against, and the one matcher the store and its tests
// use. Every term must occur in the folded name:
//   word       anywhere in it ("arbou" finds "harbour.jpg");
//   "a b"      the quoted text as one substring;
//   a/b/c      consecutive path components: "a" the end of a folder's name,
//              "b" a whole folder name, "c" the start of the hit's name.
// A term of one or two characters matches only where a word starts. No
// character is a wildcard.
#ifndef QUARN_HOST_INDEX_QUERY_H_
#define QUARN_HOST_INDEX_QUERY_H_

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

namespace quarn_index {

// Limits of a query's text.
constexpr size_t kMaxQueryBytes = 256;
constexpr size_t kMaxQueryWords = 16;

struct Term {
  // Folded. For a path term the parts, first to last (two or more); for
  // any other term one part.
  std::vector<std::string> parts;
  bool path = false;
  // The last part is short (one or two characters): it must start a word.
  bool short_word = false;
};

struct Query {
  std::vector<Term> terms;
};

// Reads `text`. False, with `*error` naming the limit, when it is over
// kMaxQueryBytes or kMaxQueryWords. Words that fold to nothing are dropped.
bool ParseQuery(const std::string& text, Query* query, std::string* error);

// The words of `text` as ParseQuery reads them, each with whether it was
// quoted, before any folding; the same limits. Needs no Unicode tables.
bool SplitQuery(const std::string& text,
                std::vector<std::pair<std::string, bool>>* words,
                std::string* error);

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

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_QUERY_H_
