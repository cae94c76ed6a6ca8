/*
 * Each row pairs a raw name with the exact text QuotedForShell must give for it. That text may
 * hold no newline, and where the name has a control character, bash must turn it back into the
 * same bytes.
 */
#include "host/base/shell_quote.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "gtest/gtest.h"

namespace quarn {
namespace {

// What bash makes of `quoted` as one word.
std::string ReadByShell(const std::string& quoted) {
  setenv("QUOTED_WORD", quoted.c_str(), 1);
  // The word travels in the environment, so the sh that popen starts does not parse it; eval does,
  // once. bash is named because a plain sh need not know $'...'.
  FILE* shell = popen("exec bash -c 'eval \"printf %s $QUOTED_WORD\"'", "r");
  if (shell == nullptr) return "(no shell)";
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), shell)) > 0)
    out.append(buffer, n);
  pclose(shell);
  return out;
}

TEST(ShellQuoteTest, ControlCharactersAreQuotedAndReadBackWhole) {
  struct Case {
    std::string name, quoted;
  } cases[] = {
      {"/share/plain name.txt", "/share/plain name.txt"},  // left alone
      {"/share/it's", "/share/it's"},
      {"/s/spoof\n-public-hello.txt", "'/s/spoof'$'\\n''-public-hello.txt'"},
      {"\nx", "''$'\\n''x'"},
      {"a\t\r\x1b"
       "b",
       "'a'$'\\t\\r\\033''b'"},
      {"it's\n", "'it'\\''s'$'\\n'''"},
      {"del\x7f", "'del'$'\\177'''"},
      {"c1\xc2\x85"
       "end",
       "'c1'$'\\302\\205''end'"},  // NEL, in UTF-8
      {"\xc3\xa9t\xc3\xa9\n", "'\xc3\xa9t\xc3\xa9'$'\\n'''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(QuotedForShell(c.name), c.quoted);
    EXPECT_EQ(c.quoted.find('\n'), std::string::npos);
    // Other names come back unquoted, and eval would trip over them: /share/it's leaves a quote
    // open.
    if (HasControlCharacter(c.name)) {
      EXPECT_EQ(ReadByShell(c.quoted), c.name);
    }
  }
}

}  // namespace
}  // namespace quarn
