/*
 * Turns the name and value pairs of a search request into one SearchParams. Each parameter has a
 * row whose setter checks the value and stores it at once; the option reader runs the rows, and a
 * last check across them refuses a search that has nothing to narrow it. All of this works on a
 * local copy, so the caller's struct changes only when the whole request is accepted.
 */
#include "host/worker/search_params.h"

#include <functional>
#include <set>

#include "host/index/query_language.h"
#include "host/index/text.h"

namespace quarn_worker {

using quarn::OptionRow;
using quarn_index::SearchParams;

// The setters keep copies of both pointers, so the rows must not outlive what `search` and
// `has_words` point to.
std::vector<OptionRow> SearchParamRows(SearchParams* search, bool* has_words) {
  // A text's row: its check says what the value is not.
  auto text = [](const char* name, std::string what,
                 std::function<bool(const std::string&, std::string*)> take) {
    OptionRow row;
    row.name = name;
    row.kind = quarn::OptionKind::kString;
    row.what = std::move(what);
    row.set_text = std::move(take);
    return row;
  };
  std::vector<OptionRow> rows;
  // Only read here: folding needs Unicode tables this side does not map. A
  // word that folds to nothing is left to the indexer, which refuses a
  // query of only such words.
  rows.push_back(
      text("q", "a query", [=](const std::string& value, std::string* why) {
        search->q = value;
        return quarn_index::CheckQueryText(value, has_words, why);
      }));
  rows.push_back(text("category", "document, audio, video, image or other",
                      [=](const std::string& value, std::string*) {
                        // An empty value counts as not given: the category stays as it was, and
                        // the request still needs words or a folder.
                        if (value.empty()) return true;
                        search->category = quarn_index::CategoryByName(value);
                        return search->category >= 0;
                      }));
  rows.push_back(text("in", "an absolute path",
                      [=](const std::string& value, std::string*) {
                        search->in = value;
                        // A NUL byte would end the path early wherever it is used as a C string.
                        return !value.empty() && value[0] == '/' &&
                               value.find('\0') == std::string::npos;
                      }));
  rows.push_back(text("sort", "relevance, name, mtime, size, taken or duration",
                      [=](const std::string& value, std::string*) {
                        std::string sort = value;
                        // "-mtime" sets descending and looks up "mtime"; a lone "-" sets
                        // descending and leaves the sort key alone.
                        if (!sort.empty() && sort[0] == '-') {
                          search->descending = true;
                          sort = sort.substr(1);
                        }
                        return sort.empty() ||
                               quarn_index::SortByName(sort, &search->sort);
                      }));
  rows.push_back(
      quarn::Count("offset", &search->offset, 0, quarn_index::kMaxOffset, ""));
  rows.push_back(
      quarn::Count("limit", &search->limit, 1, quarn_index::kMaxLimit, ""));
  rows.push_back(text("facets", "1, 0, true or false",
                      [=](const std::string& value, std::string*) {
                        search->facets = value == "1" || value == "true";
                        return search->facets || value == "0" ||
                               value == "false";
                      }));
  return rows;
}

bool ReadSearchParams(
    const std::vector<std::pair<std::string, std::string>>& params,
    SearchParams* search, Json::Value* data) {
  SearchParams parsed;
  // Carried over because the final move replaces the caller's whole struct.
  parsed.max_candidates = search->max_candidates;
  bool has_words = false;
  std::set<std::string> given;
  std::string name, reason;
  bool ok = quarn::ReadParams(params, SearchParamRows(&parsed, &has_words),
                              &given, &name, &reason);
  // A category or a folder is enough without words: category=audio alone passes, while limit=10
  // alone is refused under the name "q".
  if (ok && !has_words && parsed.category < 0 && given.count("in") == 0) {
    ok = false;
    name = "q";
    reason = "nothing to search for";
  }
  if (!ok) {
    *data = Json::Value(Json::objectValue);
    (*data)["name"] = name;
    (*data)["reason"] = reason;
    return false;
  }
  *search = std::move(parsed);
  return true;
}

}  // namespace quarn_worker
