// What webapi-host says about itself: its commands, its version, and the
// man pages made from the same table as --help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "call_support.h"
#include "host/base/accounts.h"
#include "subprocess.h"

namespace quarn_test {
namespace {

using ::testing::HasSubstr;

// Both the help test and the man-page test walk this list, so a command left out of it is checked
// by neither.
const char* const kCommands[] = {"call",   "serve",    "thumbnails", "index",
                                 "search", "accounts", "version"};

// A file that cannot be opened reads as an empty string, just as an empty file does, so a caller
// sees a missing file only through what it expects the text to be.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One line per command, each of which runs its own --help.
TEST(ProgramTest, HelpListsEachCommandOnceAndEachAnswersItsHelp) {
  ProgramResult help = RunProgram({kHost, "--help"});
  ASSERT_EQ(help.exit_status, 0) << help.err;
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    // The name has to stand right after a newline and two spaces, with a space and then a
    // lower-case summary behind it. A mention of `call` in running text, or a longer word that
    // begins with it, therefore does not count as its line.
    std::regex line("\n  " + std::string(command) + " +[a-z][^\n]+\n");
    auto found = std::sregex_iterator(help.out.begin(), help.out.end(), line);
    EXPECT_EQ(std::distance(found, std::sregex_iterator()), 1) << help.out;
    ProgramResult own = RunProgram({kHost, command, "--help"});
    EXPECT_EQ(own.exit_status, 0);
    EXPECT_THAT(own.out,
                HasSubstr("usage: webapi-host " + std::string(command)));
  }
  // Without a command, or with one it does not have: the same list, on
  // stderr, and exit status 2.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kHost},
        std::vector<std::string>{kHost, "frobnicate"}}) {
    ProgramResult bad = RunProgram(argv);
    EXPECT_EQ(bad.exit_status, 2);
    // The whole of what --help printed must appear in stderr, but not alone: the line naming the
    // unknown command may stand beside it.
    EXPECT_THAT(bad.err, HasSubstr(help.out));
  }
  EXPECT_THAT(RunProgram({kHost, "frobnicate"}).err,
              HasSubstr("webapi-host: unknown command frobnicate\n"));
}

TEST(ProgramTest, VersionNamesTheCommitAndTheLibraries) {
  ProgramResult version = RunProgram({kHost, "--version"});
  ASSERT_EQ(version.exit_status, 0) << version.err;
  // The commit is twelve lower-case hex digits, with -modified allowed after them, or the bare
  // word unknown: 0123456789ab-modified passes, unknown-modified does not.
  EXPECT_TRUE(std::regex_search(
      version.out, std::regex("^webapi-host [0-9]+\\.[0-9]+\\.[0-9]+\n"
                              "commit ([0-9a-f]{12}(-modified)?|unknown)\n"
                              "built with:\n")))
      << version.out;
  for (const char* library : {"libmicrohttpd", "gnutls", "vips", "sqlite3"}) {
    // Nothing but digits and dots may follow the name up to the end of the line, so 3.45.1 passes
    // and 3.45.1-rc1 does not.
    EXPECT_TRUE(std::regex_search(
        version.out,
        std::regex("\n  " + std::string(library) + " [0-9][0-9.]*\n")))
        << library;
  }
  EXPECT_EQ(RunProgram({kHost, "version"}).out, version.out);
}

// The committed pages are what the program makes (scripts/make-man-pages.sh
// writes them again), and man renders each without a warning.
TEST(ProgramTest, TheCommittedManPagesAreTheProgramsAndRender) {
  // The program's own page comes first, then one page per command, such as webapi-host-call. The
  // same name is the argument of --man-page and, with .1 added, the file in MAN_PAGES_DIR.
  std::vector<std::string> names = {"webapi-host"};
  for (const char* command : kCommands) {
    names.push_back(std::string("webapi-host-") + command);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = std::string(MAN_PAGES_DIR) + "/" + name + ".1";
    ProgramResult made = RunProgram({kHost, "--man-page", name});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    EXPECT_EQ(made.out, ReadFile(path))
        << "run scripts/make-man-pages.sh to write the pages again";
    // -ww has groff report all its warnings, and the fixed width keeps the layout apart from the
    // terminal's. The empty MAN_KEEP_FORMATTING is not passed on as empty: RunProgram removes the
    // variable, so man writes plain text to the pipe and NAME can be found without bold marks
    // between its letters.
    ProgramResult shown =
        RunProgram({"/usr/bin/man", "-l", path}, {{"MANROFFOPT", "-ww"},
                                                  {"MANWIDTH", "80"},
                                                  {"MAN_KEEP_FORMATTING", ""}});
    EXPECT_EQ(shown.exit_status, 0) << shown.err;
    // A formatting warning need not change man's exit status, so stderr has to be empty as well.
    EXPECT_EQ(shown.err, "");
    EXPECT_THAT(shown.out, HasSubstr("NAME"));
  }
  EXPECT_NE(RunProgram({kHost, "--man-page", "webapi-host-nope"}).exit_status,
            0);
}

}  // namespace
// The package's sysusers.d file is the program's list: systemd-sysusers
// makes from it exactly the service accounts, each a system account with
// its own group, no home and no shell.
TEST(ProgramTest, TheSysusersFileMakesEachServiceAccount) {
  // Decided before anything is created, so a skipped run leaves no folder behind.
  if (access("/usr/bin/systemd-sysusers", X_OK) != 0 || geteuid() != 0) {
    GTEST_SKIP() << "needs systemd-sysusers and root";
  }
  ProgramResult file = RunProgram({kHost, "accounts", "--sysusers"});
  ASSERT_EQ(file.exit_status, 0) << file.err;
  // mkdtemp writes the chosen name over the Xs, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/quarn-sysusers.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  // The new root's /etc starts out empty. Each line of the passwd file read below was thus put
  // there by this run, and the names can be compared with the whole list.
  ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before systemd-sysusers opens it.
  std::ofstream(root + "/webapi-host.conf") << file.out;
  ProgramResult made =
      RunProgram({"/usr/bin/systemd-sysusers", "--root=" + root,
                  root + "/webapi-host.conf"});
  ASSERT_EQ(made.exit_status, 0) << made.err;

  // Compared as a vector at the end, so order counts too: passwd has to list the accounts as
  // ServiceAccounts() does.
  std::vector<std::string> expected;
  for (const quarn::ServiceAccount& account : quarn::ServiceAccounts()) {
    expected.push_back(account.name);
  }
  std::vector<std::string> names;
  std::ifstream passwd(root + "/etc/passwd");
  std::stringstream group;
  group << std::ifstream(root + "/etc/group").rdbuf();
  const std::string groups = group.str();
  for (std::string line; std::getline(passwd, line);) {
    SCOPED_TRACE(line);
    std::vector<std::string> fields;
    std::istringstream split(line);
    // A line such as name:x:990:990::/nonexistent:/usr/sbin/nologin splits into seven fields: the
    // empty one between two colons is kept as an empty string.
    for (std::string field; std::getline(split, field, ':');) {
      fields.push_back(field);
    }
    // Has to end the test on a mismatch, since the checks below index up to fields[6].
    ASSERT_EQ(fields.size(), 7u);
    names.push_back(fields[0]);
    EXPECT_LT(std::stoi(fields[2]), 1000);  // a system account
    EXPECT_NE(fields[2], "0");
    // Ties the account's primary group to a group of the same name: name with gid 990 needs
    // name:x:990: in the group file.
    EXPECT_THAT(groups, HasSubstr(fields[0] + ":x:" + fields[3] + ":"));
    EXPECT_EQ(fields[5], "/nonexistent");
    EXPECT_EQ(fields[6], "/usr/sbin/nologin");
  }
  EXPECT_EQ(names, expected);
  RunProgram({"/bin/rm", "-rf", root});
}

}  // namespace quarn_test
