// The search box's language: which terms are words, fields, negations and
// alternatives; what each range form stands for (dates in a zone with a
// daylight-saving change, so a day is not always 24 hours); and the
// refusals, each naming the part refused.
#include "host/index/query_language.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <string>

namespace quarn_index {
namespace {

// Feeds query strings to ParseQueryLanguage, ReadRange and CheckQueryText and compares the results
// with tables of expected ones. Describe flattens a parsed query to one line, so a table row can
// hold a whole parse as text, while ranges are compared by their two inclusive bounds. The fixture
// fixes the local time zone around each test and kNow fixes the present, so the date rows don't
// depend on the machine's zone or clock. The two limits here mark the open end of a range:
// ">=1KiB" runs from 1024 to kMax.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// 2024-06-15 12:00 UTC.
constexpr int64_t kNow = 1718452800;

// The zone is process-wide state, so whatever TZ held before a test is put back after it.
class QueryLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied, since the setenv below may invalidate the pointer getenv returned.
    if (tz != nullptr) saved_tz_ = tz;
    had_tz_ = tz != nullptr;
    // Central European time, spelled out so no zone file is needed.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // The C library keeps its own reading of TZ; without this call some local-time functions could
    // go on using the old zone.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different zones, so the flag decides, not whether the
    // saved string is empty.
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

// Writes the open ends as words, so that tables and failure messages show "max" and not a 19-digit
// number.
std::string Bound(int64_t v) {
  return v == kMin ? "min" : v == kMax ? "max" : std::to_string(v);
}

// The clauses joined by " ; ", the atoms of one by " OR ".
std::string Describe(const ParsedQuery& query) {
  std::string out;
  for (const Clause& clause : query.all) {
    if (!out.empty()) out += " ; ";
    for (size_t i = 0; i < clause.any.size(); ++i) {
      const Atom& atom = clause.any[i];
      if (i > 0) out += " OR ";
      if (atom.negated) out += "-";
      // A plain word gets no prefix, so a word that itself holds a colon, such as note:2024, is
      // printed just as it stands.
      if (atom.field != Field::kWord)
        out += std::string(FieldName(atom.field)) + ":";
      // Fields with a numeric or date value are shown by the range they were read into, not by the
      // text typed: "Size:1..2" becomes size:[1..2].
      if (atom.field != Field::kWord &&
          ValueKindOf(atom.field) != ValueKind::kText) {
        out += "[" + Bound(atom.range.lo) + ".." + Bound(atom.range.hi) + "]";
      } else {
        out += atom.quoted ? "\"" + atom.text + "\"" : atom.text;
      }
    }
  }
  return out;
}

TEST_F(QueryLanguageTest, TermsFieldsNegationAndAlternatives) {
  // Each row is a query and its description. OR binds tighter than the space between terms, so "a
  // OR b c" gives two clauses, the first with two atoms. Sizes are whole bytes, so ">10MB" starts
  // at 10 * 1000000 + 1 = 10000001.
  const std::pair<const char*, const char*> cases[] = {
      {"harbour  beach", "harbour ; beach"},
      {"-draft report", "-draft ; report"},
      // A '-' leaves out only at a term's start; alone it is a word.
      {"e-mail", "e-mail"},
      {"- x", "- ; x"},
      {"--x", "--x"},
      {"-\"two words\"", "-\"two words\""},
      {"a OR b c", "a OR b ; c"},
      {"a OR -b OR ext:c", "a OR -b OR ext:c"},
      {"or \"OR\" -OR", "or ; \"OR\" ; -OR"},
      {"ext:jpg EXT:.PNG", "ext:jpg ; ext:PNG"},
      {"artist:\"Harbour Lights\" title:x",
       "artist:\"Harbour Lights\" ; title:x"},
      {"-ext:png", "-ext:png"},
      // Only a known field's name before the first colon makes a field.
      {"C:foo note:2024 a:b:c", "C:foo ; note:2024 ; a:b:c"},
      {"\"size:>10\"", "\"size:>10\""},
      {"size:>10MB", "size:[10000001..max]"},
      {"Size:1..2", "size:[1..2]"},
      // A quote ends an unquoted word, as it always has.
      {"ab\"cd\" \"unclosed", "ab ; \"cd\" ; \"unclosed\""},
      {"", ""},
  };
  for (const auto& [q, expected] : cases) {
    ParsedQuery query;
    std::string error;
    ASSERT_TRUE(ParseQueryLanguage(q, kNow, &query, &error))
        << q << ": " << error;
    EXPECT_EQ(Describe(query), expected) << "q=" << q;
  }
}

TEST_F(QueryLanguageTest, RangeForms) {
  // Both bounds belong to the range, hence the "- 1" wherever a row ends just before the next day,
  // month or year.
  struct Case {
    ValueKind kind;
    const char* value;
    int64_t lo, hi;
  };
  // Local midnight on 1 January, which in this zone is 23:00 UTC the evening before: 1704067200 -
  // 3600 = 1704063600 for 2024.
  const int64_t y2024 = 1704063600, y2025 = 1735686000;
  // A strict comparison moves the bound by one unit: "<1kB" ends at 999 and ">10m" starts at 601
  // seconds. For a date it steps over the whole day, so ">2024-01-01" starts at y2024 + 86400 =
  // 1704150000. An age such as "7d" is counted back from kNow in days of 86400 seconds, not from a
  // midnight, and has no upper end.
  const Case cases[] = {
      {ValueKind::kSize, "10MB", 10000000, 10000000},
      {ValueKind::kSize, "10mb", 10000000, 10000000},
      {ValueKind::kSize, ">=1KiB", 1024, kMax},
      {ValueKind::kSize, "<1kB", kMin, 999},
      {ValueKind::kSize, "<=2GB", kMin, 2000000000},
      {ValueKind::kSize, "1.5GB", 1500000000, 1500000000},
      {ValueKind::kSize, "0.5KiB", 512, 512},
      {ValueKind::kSize, "1MiB..2MiB", 1048576, 2097152},
      {ValueKind::kSize, "1TiB", int64_t{1} << 40, int64_t{1} << 40},
      {ValueKind::kSize, "0", 0, 0},
      {ValueKind::kNumber, ">100", 101, kMax},
      {ValueKind::kNumber, "50..100", 50, 100},
      {ValueKind::kDuration, ">10m", 601, kMax},
      {ValueKind::kDuration, "30s..2m", 30, 120},
      {ValueKind::kDuration, "1:30", 90, 90},
      {ValueKind::kDuration, "1:02:03", 3723, 3723},
      {ValueKind::kDuration, "1h30m", 5400, 5400},
      {ValueKind::kDuration, "90", 90, 90},
      // A date is its whole year, month or day, in local time.
      {ValueKind::kDate, "2024", y2024, y2025 - 1},
      {ValueKind::kDate, "2024-05", 1714514400, 1717192800 - 1},
      {ValueKind::kDate, "2024-05-01..2024-06-30", 1714514400, 1719784800 - 1},
      {ValueKind::kDate, ">2024-01-01", 1704150000, kMax},
      {ValueKind::kDate, ">=2024-01-01", y2024, kMax},
      {ValueKind::kDate, "<2024", kMin, y2024 - 1},
      {ValueKind::kDate, "<=2024", kMin, y2025 - 1},
      {ValueKind::kDate, "2024-02-29", 1709161200, 1709247600 - 1},
      // The day the clocks go forward has 23 hours.
      {ValueKind::kDate, "2024-03-31", 1711839600, 1711839600 + 23 * 3600 - 1},
      {ValueKind::kDate, "7d", kNow - 7 * 86400, kMax},
      {ValueKind::kDate, "12h", kNow - 12 * 3600, kMax},
      {ValueKind::kDate, "2w", kNow - 14 * 86400, kMax},
  };
  for (const Case& c : cases) {
    Range range;
    std::string error;
    ASSERT_TRUE(ReadRange(c.kind, c.value, kNow, &range, &error))
        << c.value << ": " << error;
    EXPECT_EQ(Bound(range.lo), Bound(c.lo)) << c.value;
    EXPECT_EQ(Bound(range.hi), Bound(c.hi)) << c.value;
  }
}

TEST_F(QueryLanguageTest, RefusalsNameThePart) {
  // The limits are tighter than the integer type: 2000000TiB is about 2.2e18 bytes, which would
  // fit in an int64_t, and is still refused. "1:75" has too many seconds for its place, and "1h30"
  // leaves its last number without a unit. The last row has sixteen words and a field, seventeen
  // terms in all.
  const std::pair<std::string, const char*> cases[] = {
      {"beach size:>10XB", "\"size:>10XB\": \"10XB\" is not a size"},
      {"size:", "\"size:\": needs a size"},
      {"size:>", "\"size:>\": \"\" is not a size"},
      {"size:20..10", "\"size:20..10\": the range \"20..10\" ends before"},
      {"size:1..", "\"size:1..\": \"\" is not a size"},
      {"size:99999999999999999999", "is not a size"},
      {"size:2000000TiB", "is not a size"},
      {"size:1.5.5GB", "is not a size"},
      {"modified:2024-13", "\"modified:2024-13\": \"2024-13\" is not a date"},
      {"modified:2023-02-29", "\"2023-02-29\" is not a date"},
      {"modified:24-01-01", "is not a date"},
      {"modified:>7d", "\"7d\" is not a date"},
      {"modified:100000000d", "is not a date"},
      {"duration:1:75", "\"1:75\" is not a duration"},
      {"duration:1h30", "is not a duration"},
      {"duration:30s1m", "is not a duration"},
      {"duration:1:2:3:4", "is not a duration"},
      {"pages:many", "\"pages:many\": \"many\" is not a whole number"},
      {"width:-5", "is not a whole number"},
      {"ext:", "\"ext:\": needs a value"},
      {"artist:\"\"", "\"artist:\"\"\": needs a value"},
      {"ext:tar.gz", "\"ext:tar.gz\": is an extension without dots"},
      {"OR a", "\"OR\" needs a term on each side"},
      {"a OR", "\"OR\" needs a term on each side"},
      {"a OR OR b", "\"OR\" needs a term on each side"},
      {std::string(257, 'a'), "q is longer than 256 bytes"},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 ext:x", "more than 16 terms"},
  };
  for (const auto& [q, expected] : cases) {
    ParsedQuery query;
    std::string error;
    EXPECT_FALSE(ParseQueryLanguage(q, kNow, &query, &error)) << q;
    // Only a part of the message has to match, so rows can leave out wording that other rows
    // already cover.
    EXPECT_NE(error.find(expected), std::string::npos)
        << "q=" << q << " error=" << error;
  }
  // Sixteen terms, OR not among them, are allowed.
  ParsedQuery query;
  std::string error;
  // Fifteen numbers and one size make sixteen; if OR were counted there would be seventeen and the
  // query would be refused.
  EXPECT_TRUE(ParseQueryLanguage(
      "1 OR 2 3 4 5 6 7 8 9 10 11 12 13 14 15 size:>1", kNow, &query, &error))
      << error;
}

TEST_F(QueryLanguageTest, TheSearchingSideChecks) {
  // has_terms is expected only where some term asks for something: "-a b" has one, while "-a -b"
  // only leaves things out and a pair of empty quotes holds no text.
  struct Case {
    const char* q;
    bool ok;
    bool has_terms;
  };
  const Case cases[] = {
      {"beach", true, true},     {"-beach", true, false},
      {"-a -b", true, false},    {"-a b", true, true},
      {"\"\"", true, false},     {"size:>1MB", true, true},
      {"-ext:jpg", true, false}, {"artist:x", true, true},
      {"size:x", false, false},
  };
  for (const Case& c : cases) {
    // Starts as true, so a row expecting false passes only if the call clears it.
    bool has_terms = true;
    std::string error;
    EXPECT_EQ(CheckQueryText(c.q, &has_terms, &error), c.ok) << c.q;
    // After a refusal nothing is expected of has_terms, so it is not compared.
    if (c.ok) {
      EXPECT_EQ(has_terms, c.has_terms) << c.q;
    }
  }
  // Every known field is read from files now, pictures' and documents'
  // included.
  bool has_terms;
  std::string error;
  // Each value suits its field's kind, since one that doesn't, such as pages:many, is refused even
  // though the field is known.
  for (const char* q : {"camera:pentax", "taken:2019", "lens:50mm",
                        "orientation:6", "author:smith", "pages:>50"}) {
    EXPECT_TRUE(CheckQueryText(q, &has_terms, &error)) << q << ": " << error;
  }
}

}  // namespace
}  // namespace quarn_index
