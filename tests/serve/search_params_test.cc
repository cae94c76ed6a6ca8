// /search's parameters as the worker reads them: the refused parameter and
// its reason, which the page shows, and the values taken.
#include "host/worker/search_params.h"

#include <gtest/gtest.h>

#include "host/index/text.h"

namespace quarn_worker {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Each row is a whole request that must be refused, with the one parameter blamed and the exact
// reason. Several values sit at an edge: limit 201 is one past the top of 1 to 200, offset -1 is
// one below 0, and limit "1e2" is refused although it would be 100 as a float.
TEST(SearchParamsTest, EachRefusalNamesItsParameterAndReason) {
  const struct {
    // A list of pairs, not a map, so that a row can give the same name twice and keep the order of
    // the request.
    Params params;
    const char* name;
    // Compared as a whole string, so a change to a message or to a range it quotes needs the same
    // change here.
    const char* reason;
  } cases[] = {
      {{{"q", "x"}, {"q", "y"}}, "q", "given twice"},
      // A repeat is refused before any value, wherever it stands.
      {{{"limit", "0"}, {"in", "/a"}, {"in", "/b"}}, "in", "given twice"},
      {{{"q", "x"}, {"category", "pictures"}},
       "category",
       "not document, audio, video, image or other"},
      {{{"q", "x"}, {"in", "relative"}}, "in", "not an absolute path"},
      {{{"q", "x"}, {"sort", "-date"}},
       "sort",
       "not relevance, name, mtime, size, taken or duration"},
      {{{"q", "x"}, {"facets", "yes"}}, "facets", "not 1, 0, true or false"},
      {{{"q", "x"}, {"offset", "-1"}},
       "offset",
       "not a number from 0 to 1000000"},
      {{{"q", "x"}, {"limit", "201"}}, "limit", "not a number from 1 to 200"},
      {{{"q", "x"}, {"limit", "1e2"}}, "limit", "not a number from 1 to 200"},
      // The rows' order, not the request's.
      {{{"limit", "0"}, {"category", "pictures"}},
       "category",
       "not document, audio, video, image or other"},
      {{{"q", ""}}, "q", "nothing to search for"},
      {{{"token", "t"}}, "q", "nothing to search for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.reason);
    // Fresh for each row, so a name or reason left by the row before cannot satisfy the checks.
    quarn_index::SearchParams search;
    Json::Value data;
    // A row that is accepted ends the whole test here, since there would be no refusal to compare;
    // a wrong name or reason below lets the later rows run.
    ASSERT_FALSE(ReadSearchParams(c.params, &search, &data));
    EXPECT_EQ(data["name"].asString(), c.name);
    EXPECT_EQ(data["reason"].asString(), c.reason);
  }
}

TEST(SearchParamsTest, TakesEveryParameterAndPassesOverOthers) {
  quarn_index::SearchParams search;
  // Set before the call to a number that the request never mentions, so the last check of this
  // block can tell whether reading overwrote it.
  search.max_candidates = 77;
  Json::Value data;
  ASSERT_TRUE(ReadSearchParams({{"token", "t"},
                                {"q", "harbour"},
                                {"category", "audio"},
                                {"in", "/music"},
                                {"sort", "-size"},
                                {"offset", "3"},
                                {"limit", "7"},
                                {"facets", "1"},
                                {"_", "1"}},
                               &search, &data))
      << data;
  EXPECT_EQ(search.q, "harbour");
  EXPECT_EQ(search.category, quarn_index::CategoryByName("audio"));
  EXPECT_EQ(search.in, "/music");
  // "-size" yields two values: the name gives the sort, the leading '-' sets descending.
  EXPECT_EQ(search.sort, quarn_index::Sort::kSize);
  EXPECT_TRUE(search.descending);
  EXPECT_EQ(search.offset, 3u);
  EXPECT_EQ(search.limit, 7u);
  EXPECT_TRUE(search.facets);
  EXPECT_EQ(search.max_candidates, 77u) << "the caller's bound is kept";

  // A folder alone is something to search for; "-" alone turns the order.
  ASSERT_TRUE(ReadSearchParams({{"in", "/"}, {"sort", "-"}}, &search, &data));
  // The same struct is read into again and held kSize until now, so an empty name after the '-'
  // must actively give relevance.
  EXPECT_EQ(search.sort, quarn_index::Sort::kRelevance);
  EXPECT_TRUE(search.descending);
  // This request has no limit and the struct still held 7 from the first one: a parameter left out
  // goes back to its default.
  EXPECT_EQ(search.limit, quarn_index::kDefaultLimit);
}

}  // namespace
}  // namespace quarn_worker
