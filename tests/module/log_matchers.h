// Matching the module's system-log lines: "<file>:<line> (<pid>, <euid>) "
// followed by the message.
#ifndef QUARN_TESTS_MODULE_LOG_MATCHERS_H_
#define QUARN_TESTS_MODULE_LOG_MATCHERS_H_

#include <gmock/gmock.h>
#include <sys/types.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace quarn_test {

// The line that `file` writes as process `pid` with effective uid `euid`.
inline std::string LogLineRegex(const std::string& file,
                                const std::string& message, pid_t pid,
                                uid_t euid) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  auto quote = [](const std::string& text) {
    return std::regex_replace(text, kSpecial, R"(\$&)");
  };
  return quote(file) + ":[0-9]+ \\(" + std::to_string(pid) + ", " +
         std::to_string(euid) + "\\) " + quote(message);
}

MATCHER_P(MatchesLine, pattern, "matches " + std::string(pattern)) {
  return std::regex_match(arg, std::regex(pattern));
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_MODULE_LOG_MATCHERS_H_
