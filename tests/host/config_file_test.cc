// serve's configuration file on a table of rows: values taken as the
// command line takes them, the command line winning, and the refusals
// naming their line.
#include "host/commands/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quarn_host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Settings {
  int workers = 0;
  int ms = 0;
  std::string root;
  bool flag = false;
  std::vector<std::string> listen;
};

// Each row keeps a pointer into `s`, so the settings must outlive the table. The config row
// borrows `root` as its target; a config line in a file is refused even though the row is in the
// table.
std::vector<quarn::OptionRow> Rows(Settings* s) {
  return {
      quarn::Count("workers", &s->workers, 1, 256, "workers"),
      quarn::Seconds("idle-timeout", &s->ms, "a time"),
      quarn::Path("root", &s->root, "DIR", "a folder", "the root"),
      quarn::Flag("self-signed", &s->flag, true, "a switch"),
      quarn::Texts("listen", &s->listen, "ADDR:PORT", "an address", "where"),
      quarn::Path("config", &s->root, "FILE", "a file", "the file"),
  };
}

TEST(ConfigFileTest, TakesEachLineAsTheCommandLineWouldUnlessItWasGiven) {
  Settings s;
  // Goes in holding the names that win over the file and comes out with the names taken from the
  // file added.
  std::set<std::string> given = {"root"};  // on the command line
  std::string error;
  // The text mixes the accepted shapes: padding around name and value, a CRLF ending, a switch
  // with dashes and no value, and a repeated option. 0.5 seconds lands in `ms` as 500.
  ASSERT_TRUE(ApplyConfig("serve.conf",
                          "# a comment\n"
                          "\n"
                          "workers = 8\n"
                          "  idle-timeout=0.5  \r\n"
                          "root = /from/the/file\n"
                          "--self-signed\n"
                          "listen = 127.0.0.1:1\n"
                          "listen = [::1]:2\n",
                          Rows(&s), &given, &error))
      << error;
  EXPECT_EQ(s.workers, 8);
  EXPECT_EQ(s.ms, 500);
  EXPECT_EQ(s.root, "");  // the command line's stays
  EXPECT_TRUE(s.flag);
  EXPECT_THAT(s.listen, ElementsAre("127.0.0.1:1", "[::1]:2"));
  // Two listen lines add one name, since the set records options and not lines.
  EXPECT_EQ(given, (std::set<std::string>{"root", "workers", "idle-timeout",
                                          "self-signed", "listen"}));

  Settings off;
  std::set<std::string> none;
  ASSERT_TRUE(
      ApplyConfig("c", "self-signed = no\n", Rows(&off), &none, &error));
  EXPECT_FALSE(off.flag);
}

TEST(ConfigFileTest, RefusalsNameTheirLine) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"workers = 8\nwrokers = 2\n", "serve.conf:2: no option wrokers"},
      {"workers = 0\n",
       "serve.conf:1: --workers is not a number from 1 to 256"},
      {"workers\n", "serve.conf:1: workers needs \"= N\""},
      {"self-signed = maybe\n", "serve.conf:1: self-signed is a switch"},
      {"config = other.conf\n", "serve.conf:1: no option config"},
      {"= 3\n", "serve.conf:1: no option named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh for each case, because a name left in `given` would make the next case's line be
    // skipped and not refused.
    Settings s;
    std::set<std::string> given;
    std::string error;
    EXPECT_FALSE(ApplyConfig("serve.conf", c.text, Rows(&s), &given, &error));
    EXPECT_THAT(error, HasSubstr(c.message));
  }
  std::set<std::string> given;
  std::string error;
  Settings s;
  // An unreadable file has no line to name, so the message gives the option and the path.
  EXPECT_FALSE(
      ApplyConfigFile("/nonexistent/serve.conf", Rows(&s), &given, &error));
  EXPECT_THAT(error, HasSubstr("cannot read --config /nonexistent/serve.conf"));
}

}  // namespace
}  // namespace quarn_host
