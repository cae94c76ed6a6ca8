// The value forms the host's command-line options share: one integer
// reader, and the sizes and seconds built on it.
#ifndef QUARN_HOST_BASE_PARSE_H_
#define QUARN_HOST_BASE_PARSE_H_

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>

#include <string>

namespace quarn {

// An argument of the host's own programs, "--name=value" split at its
// first '='; "--name" alone has an empty value.
struct Argument {
  std::string name;
  std::string value;
};
inline Argument SplitArgument(const std::string& arg) {
  const size_t equals = arg.find('=');
  if (equals == std::string::npos) return {arg, ""};
  return {arg.substr(0, equals), arg.substr(equals + 1)};
}

// Decimal digits, with a '-' in front only when `min` is below 0, and
// nothing else (no space, no '+'), from `min` to `max`.
inline bool ParseInteger(const std::string& text, int64_t min, int64_t max,
                         int64_t* value) {
  size_t at = 0;
  const bool negative = min < 0 && !text.empty() && text[0] == '-';
  if (negative) at = 1;
  if (at == text.size()) return false;
  int64_t number = 0;  // kept negative when it is, so INT64_MIN fits
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    const int64_t digit = text[at] - '0';
    if (negative ? number < (INT64_MIN + digit) / 10
                 : number > (INT64_MAX - digit) / 10) {
      return false;
    }
    number = number * 10 + (negative ? -digit : digit);
  }
  if (number < min || number > max) return false;
  *value = number;
  return true;
}

// The one argument of a program serve starts with nothing else to say,
// "--parent=PID": false for anything else.
inline bool ReadParentArgument(int argc, char** argv, pid_t* parent) {
  if (argc != 2) return false;
  const Argument arg = SplitArgument(argv[1]);
  int64_t pid = 0;
  if (arg.name != "--parent" || !ParseInteger(arg.value, 1, INT32_MAX, &pid)) {
    return false;
  }
  *parent = static_cast<pid_t>(pid);
  return true;
}

// "1048576", "512K", "256M", "1G" (binary multiples, either case): a size
// above 0 that fits an int64_t. Nothing else (no sign, no space).
inline bool ParseBytes(const std::string& text, int64_t* bytes) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  int64_t value = 0;
  if (!ParseInteger(text.substr(0, digits), 0, INT64_MAX, &value)) {
    return false;
  }
  const std::string suffix = text.substr(digits);
  int shift = 0;
  if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  } else if (!suffix.empty()) {
    return false;
  }
  if (value == 0 || value > (INT64_MAX >> shift)) return false;
  *bytes = value << shift;
  return true;
}

// "10", "0.5": seconds above 0 and at most a day, as milliseconds rounded
// up (so a fraction never becomes 0).
inline bool ParseSeconds(const char* text, int64_t* milliseconds) {
  errno = 0;
  char* end = nullptr;
  double seconds = strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(seconds > 0) ||
      seconds > 24 * 3600) {
    return false;
  }
  *milliseconds = static_cast<int64_t>(ceil(seconds * 1000));
  return true;
}

}  // namespace quarn

#endif  // QUARN_HOST_BASE_PARSE_H_
