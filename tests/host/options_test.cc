// The option table's reader: values by kind, refusals, operands and the
// environment.
#include "host/base/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host/base/parse.h"

namespace quarn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The defaults matter to the tests: help prints them as 4, 1M and 2s, and the environment test
// relies on `name` starting empty.
struct Settings {
  int count = 4;
  int64_t bytes = 1 << 20;
  int ms = 2000;
  std::string name;
  std::string folder;
  bool flag = false;
  std::vector<std::string> listen = {"127.0.0.1:1"};
};

// The name and name-file rows share one field on purpose, so that the tests can check what counts
// as the field being given. The rows point into `s`, which must outlive them.
std::vector<OptionRow> Rows(Settings* s) {
  return {
      Count("count", &s->count, 1, 10, "a count"),
      Bytes("bytes", &s->bytes, 64 << 10, 1 << 30, "a size"),
      Seconds("time", &s->ms, "a time"),
      Text("name", &s->name, "NAME", "a name", "a name")
          .Env("OPTIONS_TEST_NAME"),
      Path("name-file", &s->name, "FILE", "a file", "the name, from a file")
          .Take([s](const std::string& path, std::string*) {
            // The prefix shows which option filled the field: --name-file x gives "from x", while
            // --name x would give "x".
            s->name = "from " + path;
            return true;
          }),
      Path("folder", &s->folder, "DIR", "a folder", "a folder")
          .What("an absolute path")
          .Take([s](const std::string& value, std::string*) {
            // Returning false without setting an error leaves the wording to the reader, which
            // builds it from What: "--folder is not an absolute path: relative". The empty check
            // comes first so that value[0] is a real character.
            if (value.empty() || value[0] != '/') return false;
            s->folder = value;
            return true;
          }),
      Flag("flag", &s->flag, true, "a flag"),
      Texts("listen", &s->listen, "ADDR", "an address", "where"),
  };
}

struct Read {
  bool ok;
  std::string error;
  ReadResult result;
  Settings settings;
};

// The table is a temporary of the ReadOptions call and points into `read.settings`, so the values
// are in place before `read` is returned.
Read ReadArgs(std::vector<std::string> args,
              Operands operands = Operands::kAnywhere) {
  // ReadOptions expects the program's name at index 0, as main gets it. It goes in before the
  // pointers are taken, because inserting moves the strings.
  args.insert(args.begin(), "test");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  Read read;
  read.ok =
      ReadOptions(static_cast<int>(argv.size()), argv.data(),
                  Rows(&read.settings), operands, &read.result, &read.error);
  return read;
}

TEST(OptionsTest, TakesEachKind) {
  // --name takes "-dash" as its value despite the leading dash. Both spellings are covered,
  // "--count 7" and "--bytes=512K"; 512K is 524288 bytes and 0.25 seconds is 250 ms.
  Read r = ReadArgs({"--count", "7", "--bytes=512K", "--time", "0.25", "--name",
                     "-dash", "--folder", "/f", "--flag", "--listen", "a",
                     "--listen", "b"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.settings.count, 7);
  EXPECT_EQ(r.settings.bytes, 512 << 10);
  EXPECT_EQ(r.settings.ms, 250);
  EXPECT_EQ(r.settings.name, "-dash");
  EXPECT_EQ(r.settings.folder, "/f");
  EXPECT_TRUE(r.settings.flag);
  EXPECT_THAT(r.settings.listen, ElementsAre("a", "b"));
  // `given` holds option names, not fields: name-file stays out although --name set the field they
  // share.
  EXPECT_EQ(r.result.given.count("count"), 1u);
  EXPECT_EQ(r.result.given.count("name-file"), 0u);
}

TEST(OptionsTest, RefusalsNameTheOption) {
  // Both ends of a range are tried from outside: 0 and 11 for 1 to 10, 1K and 2G for 64K to 1G.
  // The twenty-digit count does not fit in 64 bits and must be refused, not wrapped. --coun shows
  // that a shortened name is not accepted.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--count"}, "--count needs a number"},
      {{"--folder"}, "--folder needs a folder"},
      {{"--count", "0"}, "--count is not a number from 1 to 10: 0"},
      {{"--count", "11"}, "--count is not a number from 1 to 10: 11"},
      {{"--count", "+3"}, "--count is not a number from 1 to 10: +3"},
      {{"--count", "99999999999999999999"}, "--count is not a number"},
      {{"--bytes", "1K"}, "--bytes is not a size of at least 64K up to 1G: 1K"},
      {{"--bytes", "2G"}, "--bytes is not a size of at least 64K up to 1G: 2G"},
      {{"--time", "0"}, "--time is not a number of seconds: 0"},
      {{"--time", "soon"}, "--time is not a number of seconds: soon"},
      {{"--folder", "relative"}, "--folder is not an absolute path: relative"},
      {{"--flag=yes"}, "--flag takes no value"},
      {{"--fast"}, "unknown option --fast"},
      {{"--coun", "3"}, "unknown option --coun"},
      {{"-x"}, "unknown option -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Read r = ReadArgs(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.error, HasSubstr(c.error));
    // The message is one line without a newline at its end, so the caller can put it into a log
    // line.
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
}

TEST(OptionsTest, OperandsAndHelp) {
  // Options between operands are still read, so `a` and `b` surround a working --count 2. After
  // "--" the last --count is an operand and needs no value.
  Read anywhere = ReadArgs({"a", "--count", "2", "b", "--", "--count"});
  ASSERT_TRUE(anywhere.ok) << anywhere.error;
  EXPECT_THAT(anywhere.result.operands, ElementsAre("a", "b", "--count"));

  // Reading stops at the first operand here: `a` and everything behind it is kept as it stands, so
  // the count stays 2 and not 3.
  Read after =
      ReadArgs({"--count", "2", "a", "--count", "3"}, Operands::kAfterOptions);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.settings.count, 2);
  EXPECT_THAT(after.result.operands, ElementsAre("a", "--count", "3"));

  // Help ends the reading successfully, so the unknown --fast behind it is not refused.
  Read help = ReadArgs({"--count", "2", "-h", "--fast"});
  EXPECT_TRUE(help.ok);
  EXPECT_TRUE(help.result.help);
}

// The variable stands in for every option that sets the same field.
TEST(OptionsTest, TheEnvironmentOnlyWhenNoOptionGaveTheField) {
  // Set only around the three reads and removed before the assertions, since a failed ASSERT
  // returns at once and would leave it for later tests.
  setenv("OPTIONS_TEST_NAME", "from-env", 1);
  Read none = ReadArgs({});
  Read option = ReadArgs({"--name", "given"});
  Read file = ReadArgs({"--name-file", "x"});
  unsetenv("OPTIONS_TEST_NAME");
  ASSERT_TRUE(none.ok && option.ok && file.ok);
  EXPECT_EQ(none.settings.name, "from-env");
  // A value from the environment counts as given under its row's own name.
  EXPECT_EQ(none.result.given.count("name"), 1u);
  EXPECT_EQ(option.settings.name, "given");
  EXPECT_EQ(file.settings.name, "from x");
}

TEST(OptionsTest, HelpShowsEveryRowWithItsDefault) {
  Settings s;
  // Defaults are read from the fields as they are now, so the rows must point at untouched
  // settings: 1 << 20 shows as 1M and 2000 ms as 2s.
  const std::string help = OptionsHelp(Rows(&s));
  EXPECT_THAT(help, HasSubstr("--count N"));
  EXPECT_THAT(help, HasSubstr("(default: 4)"));
  EXPECT_THAT(help, HasSubstr("(default: 1M)"));
  EXPECT_THAT(help, HasSubstr("(default: 2s)"));
  EXPECT_THAT(help, HasSubstr("OPTIONS_TEST_NAME"));
  EXPECT_THAT(help, HasSubstr("--flag "));
  EXPECT_THAT(help, HasSubstr("more than once"));
}

TEST(ParseTest, ParseIntegerTakesDigitsInRangeOnly) {
  // Both bounds are inclusive. The lowest 64-bit value is worth its own row because its digits
  // without the sign, 9223372036854775808, are one more than the type can hold.
  const struct {
    const char* text;
    int64_t min, max;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", 0, 9, true, 0},
      {"9", 0, 9, true, 9},
      {"10", 0, 9, false, 0},
      {"-3", -5, 5, true, -3},
      {"-3", 0, 5, false, 0},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
      {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", 0, INT64_MAX, false, 0},
      {"", 0, 9, false, 0},
      {"-", -9, 9, false, 0},
      {" 1", 0, 9, false, 0},
      {"1 ", 0, 9, false, 0},
      {"+1", 0, 9, false, 0},
      {"0x1", 0, 9, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t value = 0;
    EXPECT_EQ(ParseInteger(c.text, c.min, c.max, &value), c.ok);
    // After a refusal the test asks nothing of `value`.
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

}  // namespace
}  // namespace quarn
