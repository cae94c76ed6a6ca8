// The query's words, without folding them: what the searching side checks
// before it asks the indexer, which does the folding.
#include "host/index/query.h"

namespace quarn_index {

bool SplitQuery(const std::string& text,
                std::vector<std::pair<std::string, bool>>* words,
                std::string* error) {
  words->clear();
  if (text.size() > kMaxQueryBytes) {
    *error = "q is longer than 256 bytes";
    return false;
  }
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '"') {
      size_t end = text.find('"', i + 1);
      if (end == std::string::npos) end = text.size();
      words->emplace_back(text.substr(i + 1, end - i - 1), true);
      i = end + 1;
      continue;
    }
    size_t end = text.find_first_of(" \t\n\r\"", i);
    if (end == std::string::npos) end = text.size();
    words->emplace_back(text.substr(i, end - i), false);
    i = end;
  }
  if (words->size() > kMaxQueryWords) {
    *error = "q has more than 16 words";
    return false;
  }
  return true;
}

}  // namespace quarn_index
