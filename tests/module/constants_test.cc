/*
 * Pins the shared constants: the memory info key names and the search query of each file type.
 * Words splits a query at " OR ", and the test compares length, word count and distinct words with
 * fixed numbers, so an edited query needs its row in the table updated.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "common/quarn_common.h"

namespace qeldquarn {
namespace {

// "a OR b" gives "a", then continues at 1 + 4 = 5 and gives "b". A separator at either end, or two
// in a row, yields an empty word, which the caller rejects.
std::vector<std::string> Words(const std::string& query) {
  std::vector<std::string> words;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = query.find(" OR ", start);
    words.push_back(query.substr(start, end - start));
    if (end == std::string::npos) return words;
    start = end + 4;
  }
}

TEST(ConstantsTest, MemInfoKeys) {
  EXPECT_EQ(gMemInfoMemTotal, "MemTotal");
  EXPECT_EQ(gMemInfoMemFree, "MemFree");
  EXPECT_EQ(gMemInfoCached, "Cached");
  EXPECT_EQ(gMemInfoSwapTotal, "SwapTotal");
  EXPECT_EQ(gMemInfoSwapFree, "SwapFree");
}

TEST(ConstantsTest, FileTypeQueries) {
  struct Case {
    const char* key;
    size_t length, words, distinct;
  };
  const Case cases[] = {{"audio", 172, 25, 25},
                        {"document", 643, 89, 88},
                        {"image", 229, 33, 33},
                        {"video", 217, 31, 31}};
  ASSERT_EQ(gFileTypeQuery.size(), 4u);
  auto entry = gFileTypeQuery.begin();
  // The rows are matched to the entries by position, so they must stand in iteration order.
  // "document" holds one repeated word: 89 words, 88 distinct.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_NE(entry, gFileTypeQuery.end());
    EXPECT_EQ(entry->first, c.key);
    const std::string& query = entry->second;
    EXPECT_EQ(query.size(), c.length);
    const std::vector<std::string> words = Words(query);
    EXPECT_EQ(words.size(), c.words);
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(),
              c.distinct);
    for (const std::string& word : words) {
      EXPECT_FALSE(word.empty());
      for (char ch : word) {
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(ch)) ||
                    std::isdigit(static_cast<unsigned char>(ch)) || ch == '-')
            << word;
      }
    }
    ++entry;
  }
  EXPECT_EQ(gFileTypeQuery.count("Audio"), 0u);
  EXPECT_EQ(gFileTypeQuery.count(""), 0u);
}

}  // namespace
}  // namespace qeldquarn
