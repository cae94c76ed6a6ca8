/*
 * Reads command lines, environment variables and request parameters against one table of rows, and
 * renders the same table as help. ReadOptions and ReadParams match names to rows, TakeValue parses
 * and range-checks by kind, and the row's own closure stores the result. Those closures hold raw
 * pointers to the caller's fields, so the fields must outlive the rows. Values are stored as they
 * are accepted: a later failure does not undo earlier ones.
 */
#include "host/base/options.h"

#include <stdlib.h>

#include "host/base/parse.h"

namespace quarn {
namespace {

constexpr size_t kHelpColumn = 30;
constexpr size_t kLineWidth = 79;

const OptionRow* Find(const std::vector<OptionRow>& rows,
                      const std::string& name) {
  for (const OptionRow& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// `text` wrapped at kLineWidth, each line after the first indented to
// kHelpColumn.
std::string Wrap(const std::string& text, size_t column) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    // With the help column at 30 this leaves 49 characters a line; the 20 keeps the width positive
    // should the column reach kLineWidth.
    size_t room = kLineWidth > column ? kLineWidth - column : 20;
    size_t end = start + room;
    if (end >= text.size()) {
      out += text.substr(start);
      break;
    }
    // The search includes position `end` itself, so a line may fill the room exactly, with the
    // space after it dropped at the break.
    size_t space = text.rfind(' ', end);
    // A space at or before `start` belongs to an earlier line or would make an empty one, and
    // `space - start` would underflow for an earlier one. The word is then longer than the room,
    // so the line runs over to the next space instead of splitting it.
    if (space == std::string::npos || space <= start) {
      space = text.find(' ', end);
      if (space == std::string::npos) {
        out += text.substr(start);
        break;
      }
    }
    out += text.substr(start, space - start) + "\n" +
           std::string(kHelpColumn, ' ');
    start = space + 1;
    column = kHelpColumn;
  }
  return out;
}

}  // namespace

std::string BytesText(int64_t bytes) {
  static const struct {
    int shift;
    const char* suffix;
  } kUnits[] = {{30, "G"}, {20, "M"}, {10, "K"}};
  for (const auto& unit : kUnits) {
    const int64_t size = int64_t{1} << unit.shift;
    // Only exact multiples are shortened, largest unit first, so no precision is lost: 1572864 is
    // not a whole number of G or M and becomes "1536K", while 1500 stays "1500".
    if (bytes >= size && bytes % size == 0) {
      return std::to_string(bytes / size) + unit.suffix;
    }
  }
  return std::to_string(bytes);
}

std::string SecondsText(int64_t milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  if (milliseconds % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: 50 ms gives "1050", then "050", and with the trailing
    // zero removed "0.05s". The remainder is not zero here, so stripping stops at a digit.
    std::string fraction = std::to_string(1000 + milliseconds % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "s";
}

OptionRow Text(std::string name, std::string* field, std::string value_name,
               std::string needs, std::string help) {
  OptionRow row;
  row.name = std::move(name);
  row.kind = OptionKind::kString;
  row.help = std::move(help);
  row.value_name = std::move(value_name);
  row.needs = std::move(needs);
  // The same phrase serves for a missing and for a refused value until the row's What() replaces
  // it.
  row.what = row.needs;
  row.default_text = *field;
  row.field = field;
  row.set_text = [field](const std::string& value, std::string*) {
    *field = value;
    return true;
  };
  return row;
}

OptionRow Path(std::string name, std::string* field, std::string value_name,
               std::string needs, std::string help) {
  OptionRow row = Text(std::move(name), field, std::move(value_name),
                       std::move(needs), std::move(help));
  row.kind = OptionKind::kPath;
  return row;
}

OptionRow Texts(std::string name, std::vector<std::string>* field,
                std::string value_name, std::string needs, std::string help) {
  OptionRow row;
  row.name = std::move(name);
  row.kind = OptionKind::kString;
  row.help = std::move(help);
  row.value_name = std::move(value_name);
  row.needs = std::move(needs);
  row.what = row.needs;
  row.repeatable = true;
  row.field = field;
  // The defaults go once the first value is given.
  row.set_text = [field, fresh = std::make_shared<bool>(true)](
                     const std::string& value, std::string*) {
    // The flag is behind a shared_ptr because copying a row copies its closure, and the copies
    // must agree on whether the defaults are gone. With defaults {a}, the values x and y leave {x,
    // y}.
    if (*fresh) field->clear();
    *fresh = false;
    field->push_back(value);
    return true;
  };
  return row;
}

OptionRow Flag(std::string name, bool* field, bool value, std::string help) {
  OptionRow row;
  row.name = std::move(name);
  row.kind = OptionKind::kFlag;
  row.help = std::move(help);
  row.field = field;
  // The number passed in is ignored; the row fixes what is stored, so a flag can just as well
  // switch a field to false.
  row.set_number = [field, value](int64_t) { *field = value; };
  return row;
}

namespace {

// Takes `value` for `row`: false, with what its own check said in `*why`
// (empty: it is not the row's kind of value), for one it refuses.
bool TakeValue(const OptionRow& row, const std::string& value,
               std::string* why) {
  // An empty `*why` on failure tells the caller to word the message from the row's `what`.
  why->clear();
  int64_t number = 0;
  bool ok = false;
  switch (row.kind) {
    case OptionKind::kCount:
      ok = ParseInteger(value, row.min, row.max, &number);
      break;
    case OptionKind::kBytes:
      ok = ParseBytes(value, &number) && number >= row.min && number <= row.max;
      break;
    case OptionKind::kSeconds:
      // The parsed number is in milliseconds, and so are the row's bounds: a row from Seconds
      // accepts 1 to 86400000.
      ok = ParseSeconds(value.c_str(), &number) && number >= row.min &&
           number <= row.max;
      break;
    case OptionKind::kString:
    case OptionKind::kPath:
      // For text the row's closure both checks and stores, so its answer is final and the range
      // check and set_number below are skipped.
      return row.set_text(value, why);
    case OptionKind::kFlag:
      *why = "takes no value";
      return false;
  }
  if (!ok) return false;
  // Reached only after parsing and range checks pass, so a refused number leaves the field as it
  // was.
  row.set_number(number);
  return true;
}

}  // namespace

bool TakeOptionValue(const OptionRow& row, const std::string& value,
                     std::string* error) {
  std::string why;
  if (TakeValue(row, value, &why)) return true;
  // A flag's reason is a fragment that needs the option's name in front; a reason from a row's own
  // check is passed on as a whole message.
  if (row.kind == OptionKind::kFlag) {
    *error = "--" + row.name + " " + why;
  } else if (!why.empty()) {
    *error = why;
  } else {
    *error = "--" + row.name + " is not " + row.what + ": " + value;
  }
  return false;
}

bool ReadParams(const std::vector<std::pair<std::string, std::string>>& params,
                const std::vector<OptionRow>& rows,
                std::set<std::string>* given, std::string* name,
                std::string* reason) {
  given->clear();
  // Every repeat is refused before any value is read, whatever its place.
  std::vector<const std::string*> values(rows.size(), nullptr);
  // The first pass only collects pointers into `params`, so a repeated parameter is refused before
  // any field changes.
  for (const auto& [param, value] : params) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].name != param) continue;
      if (values[i] != nullptr) {
        *name = param;
        *reason = "given twice";
        return false;
      }
      values[i] = &value;
      given->insert(param);
    }
  }
  // Going by row rather than by parameter makes the order of storing, and which bad value is
  // reported first, independent of the order in the request.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (values[i] == nullptr) continue;
    if (!TakeValue(rows[i], *values[i], reason)) {
      *name = rows[i].name;
      if (reason->empty()) *reason = "not " + rows[i].what;
      return false;
    }
  }
  return true;
}

bool ReadOptions(int argc, char* const* argv,
                 const std::vector<OptionRow>& rows, Operands operands,
                 ReadResult* result, std::string* error) {
  bool options_end = false;
  // Keyed by the field's address, not the option's name, so that of two rows setting one field,
  // giving either on the command line keeps the environment from overriding it.
  std::set<const void*> fields_given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" or an empty argument is an operand. Once options have ended, this test comes
    // before the one for "--", so a further "--" is kept as an operand too.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      result->operands.push_back(arg);
      if (operands == Operands::kAfterOptions) options_end = true;
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      result->help = true;
      // Later arguments and the environment are not looked at, so a mistake after --help does not
      // hide the help.
      return true;
    }
    const OptionRow* row = nullptr;
    if (arg[1] != '-') {
      for (const OptionRow& r : rows) {
        // Short names stand alone and only for flags: two letters in one argument, such as "-ab",
        // are an unknown option.
        if (arg.size() == 2 && r.short_name == arg[1] &&
            r.kind == OptionKind::kFlag) {
          row = &r;
        }
      }
      if (row == nullptr) {
        *error = "unknown option " + arg;
        return false;
      }
      result->given.insert(row->name);
      fields_given.insert(row->field);
      row->set_number(1);
      continue;
    }
    const size_t equals = arg.find('=');
    // For "--root=/a" `equals` is 6 and the name is the 4 characters from 2. Without "=", the
    // count is still huge after subtracting 2, and substr stops at the end.
    const std::string name = arg.substr(2, equals - 2);
    row = Find(rows, name);
    if (row == nullptr) {
      *error = "unknown option --" + name;
      return false;
    }
    result->given.insert(row->name);
    fields_given.insert(row->field);
    if (row->kind == OptionKind::kFlag) {
      if (equals != std::string::npos) {
        *error = "--" + row->name + " takes no value";
        return false;
      }
      row->set_number(1);
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      // Only the first "=" splits, so "--x=a=b" gives "a=b", and "--x=" gives an empty value
      // instead of taking the next argument.
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, even when it begins with "-".
      value = argv[++i];
    } else {
      *error = "--" + row->name + " needs " + row->needs;
      return false;
    }
    if (!TakeOptionValue(*row, value, error)) return false;
  }
  // The environment comes last because only now is it known which fields the command line set. A
  // variable that is set but empty still counts as a value.
  for (const OptionRow& row : rows) {
    if (row.env.empty() || fields_given.count(row.field) != 0) continue;
    const char* value = getenv(row.env.c_str());
    if (value == nullptr) continue;
    if (!TakeOptionValue(row, value, error)) {
      *error = row.env + ": " + *error;
      return false;
    }
    result->given.insert(row.name);
  }
  return true;
}

std::string OptionSynopsis(const OptionRow& row) {
  std::string text = row.short_name != 0
                         ? std::string("-") + row.short_name + ", --" + row.name
                         : "--" + row.name;
  if (row.kind != OptionKind::kFlag) text += " " + row.value_name;
  return text;
}

std::string OptionMeaning(const OptionRow& row) {
  std::string text = row.help;
  if (!row.default_text.empty()) text += " (default: " + row.default_text + ")";
  if (row.repeatable) text += "; may be given more than once";
  if (!row.env.empty()) text += "; or the environment variable " + row.env;
  if (row.reread_on_sighup) text += "; read again on SIGHUP";
  return text;
}

std::string OptionsHelp(const std::vector<OptionRow>& rows) {
  std::string help;
  for (const OptionRow& row : rows) {
    std::string left = "  " + OptionSynopsis(row);
    const std::string text = OptionMeaning(row);
    // Keeps at least two spaces between the columns: a left part of 28 characters is padded to 30,
    // one of 29 puts its meaning on the next line.
    if (left.size() + 1 < kHelpColumn) {
      left += std::string(kHelpColumn - left.size(), ' ');
    } else {
      left += "\n" + std::string(kHelpColumn, ' ');
    }
    help += left + Wrap(text, kHelpColumn) + "\n";
  }
  // The 8 is the length of "  --help". ReadOptions handles this option itself, so it has no row to
  // print.
  help += "  --help" + std::string(kHelpColumn - 8, ' ') + "this help\n";
  return help;
}

void AddRows(std::vector<OptionRow>* rows, std::vector<OptionRow> more) {
  for (OptionRow& row : more) rows->push_back(std::move(row));
}

}  // namespace quarn
