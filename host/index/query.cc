/*
 * Turns the text of a query into conditions and tests index entries against them. ParseQuery
 * splits the parsed text in two: plain required words become `terms`, and everything else
 * (alternatives, negations, fields) becomes `clauses`. Matches tests the terms and rates the hit,
 * MatchesClauses tests the clauses, and neither looks at the other's half, so an entry fits the
 * query only if both say so. The words of the query are folded while parsing; names must be passed
 * in folded the same way.
 */
#include "host/index/query.h"

#include <time.h>

#include <algorithm>

#include "host/index/properties_table.h"
#include "host/index/text.h"

namespace quarn_index {
namespace {

// The binary search needs `starts` in ascending order.
bool StartsAt(const std::vector<size_t>& starts, size_t at) {
  return std::binary_search(starts.begin(), starts.end(), at);
}

// Where `part` occurs in `folded`: at a word start (best), anywhere, or
// not at all (-1). A short part only counts at a word start.
int Find(const std::string& folded, const std::vector<size_t>& starts,
         const std::string& part, bool short_word) {
  // Goes on after a hit inside a word, since a later one may be at a word start, and moves by one
  // byte so that overlapping hits are seen too. In "banana ana" the part "ana" is found at 1 and
  // 3, then at 7, where the word start gives 1.
  bool found = false;
  for (size_t at = folded.find(part); at != std::string::npos;
       at = folded.find(part, at + 1)) {
    if (StartsAt(starts, at)) return 1;
    found = true;
  }
  return found && !short_word ? 0 : -1;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A word as a term; false when it folds to nothing.
bool ReadTerm(const std::string& word, bool quoted, Term* term) {
  std::string folded = Fold(word);
  // Quotes keep a slash as an ordinary character; without them it makes the word a path.
  if (!quoted && folded.find('/') != std::string::npos) {
    term->path = true;
    size_t start = 0;
    // "docs/a/rep" becomes "docs", "a", "rep". A trailing slash leaves an empty last part, which
    // every name starts with, so "docs/" finds whatever lies directly in such a folder.
    for (;;) {
      size_t slash = folded.find('/', start);
      term->parts.push_back(folded.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  } else {
    if (folded.empty()) return false;
    term->parts.push_back(folded);
  }
  // Counted in code points rather than bytes, so "é" is one. One or two make a short word; an
  // empty last part does not.
  size_t last = CodePoints(term->parts.back());
  term->short_word = last > 0 && last < 3;
  return true;
}

// Answers for the condition as if it were not negated; MatchesClauses applies the negation.
bool Holds(const Condition& condition, const std::string& folded,
           const std::string& folder_path, const EntryFacts& facts) {
  switch (condition.field) {
    case Field::kWord: {
      // Wraps the term in a query of its own to reuse Matches, whose rating is dropped. This
      // cannot recurse, as Matches does not look at clauses.
      Query one;
      one.terms.push_back(condition.term);
      Match match;
      return Matches(one, folded, folder_path, &match);
    }
    case Field::kExt: {
      // Only what follows the last dot counts: "a.tar.gz" has the extension "gz", not "tar".
      size_t dot = folded.rfind('.');
      return facts.file && dot != std::string::npos &&
             folded.compare(dot + 1, std::string::npos,
                            condition.term.parts[0]) == 0;
    }
    case Field::kSize:
      return facts.file && condition.range.Contains(facts.size);
    case Field::kModified:
      return condition.range.Contains(facts.mtime);
    case Field::kDate:
      // A negative `taken` means that no such time is known, and the modification time stands in.
      return condition.range.Contains(facts.taken >= 0 ? facts.taken
                                                       : facts.mtime);
    default:
      // A property the file did not say, or one not read from files yet.
      return facts.properties != nullptr &&
             PropertyHolds(condition, *facts.properties);
  }
}

}  // namespace

// Every clause needs at least one condition that holds; a query without clauses passes.
bool MatchesClauses(const Query& query, const std::string& folded,
                    const std::string& folder_path, const EntryFacts& facts) {
  for (const std::vector<Condition>& clause : query.clauses) {
    bool any = false;
    for (const Condition& condition : clause) {
      // A negated condition holds wherever Holds says no, including where the field does not
      // apply: a negated size condition is true of a folder.
      if (Holds(condition, folded, folder_path, facts) != condition.negated) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

// Counts negated conditions as well, since these too need the field's value to be decided.
bool ClausesHaveField(const Query& query, Field field) {
  for (const auto& clause : query.clauses) {
    for (const Condition& condition : clause) {
      if (condition.field == field) return true;
    }
  }
  return false;
}

// Looks at the clauses only; path words among `query.terms` are not reported.
bool ClausesHavePath(const Query& query) {
  for (const auto& clause : query.clauses) {
    for (const Condition& condition : clause) {
      if (condition.field == Field::kWord && condition.term.path) return true;
    }
  }
  return false;
}

bool ParseQuery(const std::string& text, int64_t now, Query* query,
                std::string* error) {
  // Cleared first, so a text that does not parse leaves an empty query, not the previous one.
  query->terms.clear();
  query->clauses.clear();
  ParsedQuery parsed;
  if (!ParseQueryLanguage(text, now, &parsed, error)) return false;
  for (const Clause& clause : parsed.all) {
    std::vector<Condition> conditions;
    for (const Atom& atom : clause.any) {
      Condition condition;
      condition.field = atom.field;
      condition.negated = atom.negated;
      condition.range = atom.range;
      if (atom.field == Field::kWord) {
        // A word that folds to nothing is dropped instead of failing the query; the same goes for
        // text values below.
        if (!ReadTerm(atom.text, atom.quoted, &condition.term)) continue;
      } else if (ValueKindOf(atom.field) == ValueKind::kText) {
        condition.term.parts.push_back(Fold(atom.text));
        if (condition.term.parts[0].empty()) continue;
      }
      conditions.push_back(std::move(condition));
    }
    // A clause that lost all its conditions asks for nothing. Stored empty, it would make
    // MatchesClauses refuse every entry.
    if (conditions.empty()) continue;
    // Tested after the dropping, so alternatives of which a single plain word remains also become
    // a term, and count towards the rating in Matches.
    if (conditions.size() == 1 && !conditions[0].negated &&
        conditions[0].field == Field::kWord) {
      query->terms.push_back(std::move(conditions[0].term));
    } else {
      query->clauses.push_back(std::move(conditions));
    }
  }
  return true;
}

bool ParseQuery(const std::string& text, Query* query, std::string* error) {
  return ParseQuery(text, static_cast<int64_t>(time(nullptr)), query, error);
}

bool Matches(const Query& query, const std::string& folded,
             const std::string& folder_path, Match* match) {
  std::vector<size_t> starts = WordStarts(folded);
  // Counts the terms found only inside a word, so lower is better. After false it covers just the
  // terms tested so far.
  match->inside_word = 0;
  for (const Term& term : query.terms) {
    if (!term.path) {
      int found = Find(folded, starts, term.parts[0], term.short_word);
      if (found < 0) return false;
      match->inside_word += found == 0;
      continue;
    }
    // The name starts with the last part, and the folders above it end
    // with the others, each a whole name but the first.
    if (folded.compare(0, term.parts.back().size(), term.parts.back()) != 0) {
      return false;
    }
    // For "docs/a/rep" the tail is "docs/a/", which fits "/home/docs/a/" and also
    // "/home/mydocs/a/". As it ends in a slash, `folder_path` has to end in one too.
    std::string tail;
    for (size_t p = 0; p + 1 < term.parts.size(); ++p) {
      tail += term.parts[p];
      tail += '/';
    }
    // The leading "/" of folder_path lets the first part end the name of
    // a folder at the top as well.
    if (!EndsWith(folder_path, tail)) return false;
  }
  return true;
}

}  // namespace quarn_index
