// The search box's language, read into clauses before anything is folded
// (so both the searching side, which refuses a malformed query, and the
// indexer, which folds its words, read it the same way):
//   word  "a phrase"   an ordinary term (query.h says how a name matches)
//   -term              leaves out what matches (a '-' starting a term only)
//   a OR b             either; OR binds the terms on its two sides
//   field:value        a property; field:"two words" for a text with spaces
// A term is a field only when the part before its first ':' is a known
// field's name (in any case); anything else is an ordinary word, and a
// quoted term is always one. Ranges on numbers, sizes, durations and dates:
//   >v  >=v  <v  <=v  lo..hi  v
// A date is a year, a month or a day in the server's local time zone, and
// stands for that whole period (`>2024-05` is from June on); `Nh`, `Nd`,
// `Nw` alone mean the last N hours, days or weeks.
#ifndef QUARN_HOST_INDEX_QUERY_LANGUAGE_H_
#define QUARN_HOST_INDEX_QUERY_LANGUAGE_H_

#include <stdint.h>

#include <limits>
#include <string>
#include <vector>

namespace quarn_index {

enum class Field {
  kWord,  // an ordinary term
  kExt,
  kSize,
  kModified,
  kTaken,
  kCamera,
  kLens,
  kWidth,
  kHeight,
  kOrientation,
  kArtist,
  kAlbum,
  kTitle,
  kGenre,
  kYear,
  kTrack,
  kDuration,
  kCodec,
  kAuthor,
  kPages,
  // When a picture was taken, else when the entry was last changed (the
  // years the search's facets count).
  kDate,
};

// What a field's value is read as.
enum class ValueKind { kText, kNumber, kSize, kDuration, kDate };

// The field called `name` (ASCII, any case); false when there is none.
bool FieldByName(const std::string& name, Field* field);
const char* FieldName(Field field);
ValueKind ValueKindOf(Field field);
// Whether the index holds what `field` asks about: the others are known
// (a term naming them is no ordinary word) but not read from files yet.
bool FieldIsIndexed(Field field);

// Bytes for sizes, seconds for durations, seconds since the epoch for
// dates; both ends included.
struct Range {
  int64_t lo = std::numeric_limits<int64_t>::min();
  int64_t hi = std::numeric_limits<int64_t>::max();
  bool Contains(int64_t v) const { return v >= lo && v <= hi; }
};

struct Atom {
  Field field = Field::kWord;
  bool negated = false;
  // A word or a text field's value, as typed (not folded).
  std::string text;
  bool quoted = false;
  Range range;  // the fields that are not text
};

// Atoms joined by OR; a query holds when every clause has an atom that
// holds (a negated atom holds when its term does not).
struct Clause {
  std::vector<Atom> any;
};

struct ParsedQuery {
  std::vector<Clause> all;
};

// Limits of a query's text.
constexpr size_t kMaxQueryBytes = 256;
constexpr size_t kMaxQueryTerms = 16;

// Reads `text`; `now` (seconds since the epoch) is what `7d` counts back
// from. False, with `*error` naming the refused part or the limit, for a
// query over kMaxQueryBytes or kMaxQueryTerms, a known field with a
// malformed value, or an OR without a term on both sides.
bool ParseQueryLanguage(const std::string& text, int64_t now,
                        ParsedQuery* query, std::string* error);

// The same at the current time.
bool ParseQueryLanguage(const std::string& text, ParsedQuery* query,
                        std::string* error);

// What the searching side checks before it asks the indexer: that `text`
// parses and names only fields the index holds. `*has_terms`: some term
// is not left out (a query of only '-' terms would read every name).
bool CheckQueryText(const std::string& text, bool* has_terms,
                    std::string* error);

// The readers of the values, for tests: the range that `value` (after the
// field's name and colon) stands for.
bool ReadRange(ValueKind kind, const std::string& value, int64_t now,
               Range* range, std::string* error);

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_QUERY_LANGUAGE_H_
