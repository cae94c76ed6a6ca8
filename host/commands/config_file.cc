/*
 * Feeds a settings file through the same option rows that read the command line. ApplyConfigFile
 * loads the whole file and passes its text to ApplyConfig, which finds the row for the name on
 * each line and stores the value through it. The set of given names works both ways: names in it
 * on entry are skipped, and names met in the file are added. Reading stops at the first bad line,
 * and values stored before it stay stored.
 */
#include "host/commands/config_file.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

namespace quarn_host {
namespace {

// A configuration file larger than this is a mistake.
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// Dropping "\r" makes a file with CRLF line ends read like any other. A text of blanks alone gives
// "".
std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

}  // namespace

bool ApplyConfig(const std::string& path, const std::string& text,
                 const std::vector<quarn::OptionRow>& rows,
                 std::set<std::string>* given, std::string* error) {
  // Copied before the loop because *given grows with each applied line; testing *given itself
  // would skip the second line of a name that appears twice in the file.
  const std::set<std::string> from_command_line = *given;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The split is at the first '=', so "a = b=c" gives the value "b=c". Without one, `equals` is
    // npos and substr takes the whole line as the name.
    const size_t equals = line.find('=');
    std::string name = Trim(line.substr(0, equals));
    const std::string value =
        equals == std::string::npos ? "" : Trim(line.substr(equals + 1));
    if (name.compare(0, 2, "--") == 0) name = name.substr(2);
    const quarn::OptionRow* row = nullptr;
    for (const quarn::OptionRow& candidate : rows) {
      if (candidate.name == name) row = &candidate;
    }
    if (row == nullptr || name == "config" || name == "help") {
      *error = where + "no option " + (name.empty() ? "named" : name);
      return false;
    }
    // Comes before the value is looked at, so a bad value for an option the command line already
    // set is not reported.
    if (from_command_line.count(name) != 0) continue;
    given->insert(name);
    if (row->kind == quarn::OptionKind::kFlag) {
      // An off word calls nothing on the row: the flag keeps the state it had.
      if (value.empty() || value == "true" || value == "yes" || value == "1") {
        row->set_number(1);
      } else if (value != "false" && value != "no" && value != "0") {
        *error = where + name + " is a switch: true or false, not " + value;
        return false;
      }
      continue;
    }
    if (equals == std::string::npos) {
      *error = where + name + " needs \"= " + row->value_name + "\"";
      return false;
    }
    std::string why;
    if (!quarn::TakeOptionValue(*row, value, &why)) {
      *error = where + why;
      return false;
    }
  }
  return true;
}

bool ApplyConfigFile(const std::string& path,
                     const std::vector<quarn::OptionRow>& rows,
                     std::set<std::string>* given, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read --config " + path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream all;
  // An empty file leaves str() empty, so it applies nothing and succeeds.
  all << in.rdbuf();
  if (all.str().size() > kMaxConfigBytes) {
    *error = "--config " + path + " is over 1 MiB";
    return false;
  }
  return ApplyConfig(path, all.str(), rows, given, error);
}

}  // namespace quarn_host
