// The search box's language on any text: reading it never fails but by a
// refusal with a reason; what it reads keeps its limits (at most so many
// terms, ranges that start before they end, text fields with a value);
// the searching side and the indexer agree on which texts they take.
//
// Input: the query text; the clock is fixed, the zone the process's own.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "host/index/query.h"
#include "host/index/query_language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kNow = 1718452800;
  quarn_index::ParsedQuery parsed;
  std::string error;
  const bool ok = quarn_index::ParseQueryLanguage(text, kNow, &parsed, &error);
  quarn_index::Query query;
  std::string folded_error;
  FUZZ_CHECK(quarn_index::ParseQuery(text, kNow, &query, &folded_error) == ok);
  bool has_terms;
  std::string checked_error;
  const bool checked =
      quarn_index::CheckQueryText(text, &has_terms, &checked_error);
  FUZZ_CHECK(!checked || ok);
  if (!ok) {
    FUZZ_CHECK(!error.empty() && error == folded_error);
    return 0;
  }
  FUZZ_CHECK(text.size() <= quarn_index::kMaxQueryBytes);
  size_t terms = 0;
  for (const quarn_index::Clause& clause : parsed.all) {
    FUZZ_CHECK(!clause.any.empty());
    for (const quarn_index::Atom& atom : clause.any) {
      ++terms;
      if (atom.field == quarn_index::Field::kWord) continue;
      if (quarn_index::ValueKindOf(atom.field) ==
          quarn_index::ValueKind::kText) {
        FUZZ_CHECK(!atom.text.empty());
      } else {
        FUZZ_CHECK(atom.range.lo <= atom.range.hi);
      }
    }
  }
  FUZZ_CHECK(terms <= quarn_index::kMaxQueryTerms);
  // The indexer's clauses match any entry without failing.
  quarn_index::EntryFacts facts;
  facts.size = 1000;
  facts.mtime = kNow;
  quarn_index::MatchesClauses(query, "name.txt", "/a/", facts);
  return 0;
}
