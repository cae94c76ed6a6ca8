#include "host/index/query.h"

#include <algorithm>

#include "host/index/text.h"

namespace quarn_index {
namespace {

bool StartsAt(const std::vector<size_t>& starts, size_t at) {
  return std::binary_search(starts.begin(), starts.end(), at);
}

// Where `part` occurs in `folded`: at a word start (best), anywhere, or
// not at all (-1). A short part only counts at a word start.
int Find(const std::string& folded, const std::vector<size_t>& starts,
         const std::string& part, bool short_word) {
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

}  // namespace

bool ParseQuery(const std::string& text, Query* query, std::string* error) {
  query->terms.clear();
  std::vector<std::pair<std::string, bool>> words;  // text, quoted
  if (!SplitQuery(text, &words, error)) return false;
  for (const auto& [word, quoted] : words) {
    Term term;
    std::string folded = Fold(word);
    if (!quoted && folded.find('/') != std::string::npos) {
      term.path = true;
      size_t start = 0;
      for (;;) {
        size_t slash = folded.find('/', start);
        term.parts.push_back(folded.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    } else {
      if (folded.empty()) continue;
      term.parts.push_back(folded);
    }
    size_t last = CodePoints(term.parts.back());
    term.short_word = last > 0 && last < 3;
    query->terms.push_back(std::move(term));
  }
  return true;
}

bool Matches(const Query& query, const std::string& folded,
             const std::string& folder_path, Match* match) {
  std::vector<size_t> starts = WordStarts(folded);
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
