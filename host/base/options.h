// Command-line options as rows of a table, and the one reader of them.
//
// A command lists its options as rows (usually one builder call each):
//
//   Count("workers", &args->workers, 1, 256, "worker processes")
//       .Default("the number of cores"),
//   Seconds("header-timeout", &limits->header_timeout_ms, "..."),
//
// The row says everything about the option: its name, the kind and range
// of its value, where the value goes, the help line and the default shown
// by --help, whether it may be given more than once, the environment
// variable that may give it instead, and whether SIGHUP reads it again.
// ReadOptions takes argv against the rows; OptionsHelp prints them.
#ifndef QUARN_HOST_BASE_OPTIONS_H_
#define QUARN_HOST_BASE_OPTIONS_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quarn {

enum class OptionKind {
  kCount,    // a whole number in [min, max]
  kBytes,    // a size with K, M, G suffixes, in [min, max]
  kSeconds,  // seconds, fractions allowed, stored as milliseconds
  kString,   // any text, or what the row's check takes
  kPath,     // a file or folder name
  kFlag,     // no value
};

struct OptionRow {
  std::string name;     // without the "--"
  char short_name = 0;  // a one-letter "-X" for it too (a flag); 0: none
  OptionKind kind = OptionKind::kFlag;
  std::string help;
  std::string value_name;  // in --help: N, BYTES, S, DIR, FILE, NAME
  std::string needs;       // when the value is missing: "--root needs <needs>"
  std::string what;        // a bad value: "--x is not <what>: VALUE"
  std::string default_text;  // in --help; empty: none shown
  int64_t min = 1;           // count, bytes; seconds in milliseconds
  int64_t max = INT64_MAX;
  bool repeatable = false;  // else a later one replaces an earlier one
  std::string env;          // a variable that gives it when no row with the
                            // same field was given on the command line
  bool reread_on_sighup = false;
  const void* field = nullptr;  // what it sets, for the environment's rule
  // Stores a checked number (count, bytes, milliseconds; 1 for a flag).
  std::function<void(int64_t)> set_number;
  // Takes a text value (string, path): false, with `*error` set (empty:
  // "is not <what>"), for one it refuses.
  std::function<bool(const std::string&, std::string*)> set_text;

  // What the builders below leave to the row's own line.
  OptionRow&& Short(char letter) && {
    short_name = letter;
    return std::move(*this);
  }
  OptionRow&& Default(std::string text) && {
    default_text = std::move(text);
    return std::move(*this);
  }
  OptionRow&& Env(std::string variable) && {
    env = std::move(variable);
    return std::move(*this);
  }
  OptionRow&& Sighup() && {
    reread_on_sighup = true;
    return std::move(*this);
  }
  OptionRow&& Needs(std::string text) && {
    needs = std::move(text);
    return std::move(*this);
  }
  OptionRow&& What(std::string text) && {
    what = std::move(text);
    return std::move(*this);
  }
  // Replaces how a text value is taken (a list, a file to read).
  OptionRow&& Take(
      std::function<bool(const std::string&, std::string*)> take) && {
    set_text = std::move(take);
    return std::move(*this);
  }
};

// "1G", "512M", "64K" or the bytes; "10s", "0.5s".
std::string BytesText(int64_t bytes);
std::string SecondsText(int64_t milliseconds);

// The builders. A number's default shown is the field's value when the
// row is made (0 shows none); a text's, the field's when not empty.
template <typename T>
OptionRow Count(std::string name, T* field, int64_t min, int64_t max,
                std::string help) {
  OptionRow row;
  row.name = std::move(name);
  row.kind = OptionKind::kCount;
  row.help = std::move(help);
  row.value_name = "N";
  row.needs = "a number";
  row.what =
      "a number from " + std::to_string(min) + " to " + std::to_string(max);
  row.min = min;
  row.max = max;
  if (*field != 0) row.default_text = std::to_string(*field);
  row.field = field;
  row.set_number = [field](int64_t value) { *field = static_cast<T>(value); };
  return row;
}

template <typename T>
OptionRow Bytes(std::string name, T* field, int64_t min, int64_t max,
                std::string help) {
  OptionRow row;
  row.name = std::move(name);
  row.kind = OptionKind::kBytes;
  row.help = std::move(help);
  row.value_name = "BYTES";
  row.needs = "a size";
  row.what = "a size";
  if (min > 1) row.what += " of at least " + BytesText(min);
  if (max < INT64_MAX) row.what += " up to " + BytesText(max);
  row.min = min;
  row.max = max;
  if (*field != 0) row.default_text = BytesText(static_cast<int64_t>(*field));
  row.field = field;
  row.set_number = [field](int64_t value) { *field = static_cast<T>(value); };
  return row;
}

// Seconds above 0 and at most a day, into a field of milliseconds.
template <typename T>
OptionRow Seconds(std::string name, T* milliseconds, std::string help) {
  OptionRow row;
  row.name = std::move(name);
  row.kind = OptionKind::kSeconds;
  row.help = std::move(help);
  row.value_name = "S";
  row.needs = "a number of seconds";
  row.what = "a number of seconds";
  row.min = 1;
  row.max = 24LL * 3600 * 1000;
  if (*milliseconds != 0) row.default_text = SecondsText(*milliseconds);
  row.field = milliseconds;
  row.set_number = [milliseconds](int64_t value) {
    *milliseconds = static_cast<T>(value);
  };
  return row;
}

// Seconds above 0 and at most `max_seconds`.
template <typename T>
OptionRow SecondsUpTo(std::string name, T* milliseconds, int64_t max_seconds,
                      std::string help) {
  OptionRow row = Seconds(std::move(name), milliseconds, std::move(help));
  row.max = max_seconds * 1000;
  row.what = "a number of seconds up to " + std::to_string(max_seconds);
  return row;
}

// `value_name` for --help ("NAME"), `needs` for a missing value ("an
// account name").
OptionRow Text(std::string name, std::string* field, std::string value_name,
               std::string needs, std::string help);
OptionRow Path(std::string name, std::string* field, std::string value_name,
               std::string needs, std::string help);
// Given more than once, each value is kept, in order.
OptionRow Texts(std::string name, std::vector<std::string>* field,
                std::string value_name, std::string needs, std::string help);
// Sets `*field` to `value` when given.
OptionRow Flag(std::string name, bool* field, bool value, std::string help);

// How the operands (what is not an option) may stand.
enum class Operands {
  kAnywhere,     // between options too
  kAfterOptions  // options end at the first one, so operands may start
                 // with "-"
};

struct ReadResult {
  bool help = false;  // --help or -h: nothing else was read
  std::vector<std::string> operands;
  std::set<std::string> given;  // names of the rows given, env included
};

// Reads argv[1..] against `rows`: "--name VALUE", "--name=VALUE", "--name"
// for a flag, "--" ending the options, "--help" and "-h". Then, for each
// row with a variable whose field no given row set, the variable's value.
// False, with the one line of `*error` set, for an unknown option, a
// missing or refused value.
bool ReadOptions(int argc, char* const* argv,
                 const std::vector<OptionRow>& rows, Operands operands,
                 ReadResult* result, std::string* error);

// One option's value: what ReadOptions does for "--name VALUE", for a
// configuration file's line. False, with `*error` set, when refused.
bool TakeOptionValue(const OptionRow& row, const std::string& value,
                     std::string* error);

// A request's parameters (name and value, in order) against `rows`, as
// ReadOptions reads argv: a parameter no row names is passed over (a
// token, a cache-buster), one given twice (any row's) is refused before
// any value is read, and the values are then taken in the rows' order. `*given`
// names the rows given. False, with the refused parameter's `*name` and the
// `*reason` ("given twice", "not <what>", or what the row's check said).
bool ReadParams(const std::vector<std::pair<std::string, std::string>>& params,
                const std::vector<OptionRow>& rows,
                std::set<std::string>* given, std::string* name,
                std::string* reason);

// The --help text of the rows: one entry per option with its value, its
// meaning, its default and its variable.
std::string OptionsHelp(const std::vector<OptionRow>& rows);
// Its two columns for one row, for other renderings (a man page):
// "-0, --null" or "--root DIR", and the meaning with the default, the
// variable and whether SIGHUP reads it again.
std::string OptionSynopsis(const OptionRow& row);
std::string OptionMeaning(const OptionRow& row);

// Appends `more` to `rows`.
void AddRows(std::vector<OptionRow>* rows, std::vector<OptionRow> more);

}  // namespace quarn

#endif  // QUARN_HOST_BASE_OPTIONS_H_
