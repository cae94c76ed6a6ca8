/*
 * Reads the text of a search into clauses of atoms in two passes. Tokens first cuts the text into
 * words, quoted phrases, field values and OR marks; ParseQueryLanguage then walks those tokens,
 * has ReadAtom check each term, and puts terms joined by OR into the same clause. A field that is
 * not text goes on to ReadRange, which handles comparison signs and `lo..hi` and leaves the single
 * value to the reader for its kind. Nothing here keeps state between calls, but dates depend on
 * the process's local time zone.
 */
#include "host/index/query_language.h"

#include <time.h>

#include <utility>

namespace quarn_index {
namespace {

struct FieldInfo {
  Field field;
  const char* name;
  ValueKind kind;
};

// FieldByName, FieldName and ValueKindOf all search this table. Field::kWord has no row, so
// FieldName gives "" for it and ValueKindOf falls back to kText. Names must be lower case here,
// because FieldByName lowers only the name it is given.
constexpr FieldInfo kFields[] = {
    {Field::kExt, "ext", ValueKind::kText},
    {Field::kSize, "size", ValueKind::kSize},
    {Field::kModified, "modified", ValueKind::kDate},
    {Field::kTaken, "taken", ValueKind::kDate},
    {Field::kCamera, "camera", ValueKind::kText},
    {Field::kLens, "lens", ValueKind::kText},
    {Field::kWidth, "width", ValueKind::kNumber},
    {Field::kHeight, "height", ValueKind::kNumber},
    {Field::kOrientation, "orientation", ValueKind::kNumber},
    {Field::kArtist, "artist", ValueKind::kText},
    {Field::kAlbum, "album", ValueKind::kText},
    {Field::kTitle, "title", ValueKind::kText},
    {Field::kGenre, "genre", ValueKind::kText},
    {Field::kYear, "year", ValueKind::kNumber},
    {Field::kTrack, "track", ValueKind::kNumber},
    {Field::kDuration, "duration", ValueKind::kDuration},
    {Field::kCodec, "codec", ValueKind::kText},
    {Field::kAuthor, "author", ValueKind::kText},
    {Field::kPages, "pages", ValueKind::kNumber},
    {Field::kDate, "date", ValueKind::kDate},
};

// Far beyond any size, count or duration a file has, and small enough that
// no sum or product below overflows.
constexpr int64_t kMaxValue = int64_t{1} << 60;
// Eighteen nines are below 2^63, so the accumulation in Digits cannot overflow an int64_t.
constexpr size_t kMaxDigits = 18;

// ASCII only and independent of the locale: the bytes of a multi-byte UTF-8 character pass through
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string LowerAscii(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = Lower(c);
  return out;
}

// Reads the digits of `text` from `*at`: false when there are none or too
// many.
bool Digits(const std::string& text, size_t* at, int64_t* value,
            size_t* count = nullptr) {
  size_t start = *at;
  int64_t v = 0;
  while (*at < text.size() && IsDigit(text[*at])) {
    // Leading zeros count too: a 19th digit is refused whatever the value.
    if (*at - start >= kMaxDigits) return false;
    v = v * 10 + (text[*at] - '0');
    ++*at;
  }
  if (count != nullptr) *count = *at - start;
  *value = v;
  return *at > start;
}

bool Number(const std::string& text, Range* point) {
  size_t at = 0;
  int64_t v;
  if (!Digits(text, &at, &v) || at != text.size() || v > kMaxValue) {
    return false;
  }
  point->lo = point->hi = v;
  return true;
}

// A unit does not widen the value: `1kb` is exactly 1000 bytes, not everything that rounds to it.
// Units are matched in any case, and a bare number is bytes.
bool Size(const std::string& text, Range* point) {
  size_t at = 0;
  int64_t whole;
  if (!Digits(text, &at, &whole)) return false;
  int64_t fraction = 0;
  int64_t scale = 1;  // 10 to the fraction's digits
  if (at < text.size() && text[at] == '.') {
    ++at;
    size_t count;
    // Digits fails on an empty run, so `1.` is refused. Nine digits keep `scale` at 10^9 or less.
    if (!Digits(text, &at, &fraction, &count) || count > 9) return false;
    for (size_t i = 0; i < count; ++i) scale *= 10;
  }
  static const std::pair<const char*, int64_t> kUnits[] = {
      {"", 1},
      {"b", 1},
      {"k", 1000},
      {"kb", 1000},
      {"m", 1000 * 1000},
      {"mb", 1000 * 1000},
      {"g", 1000 * 1000 * 1000},
      {"gb", 1000 * 1000 * 1000},
      {"tb", int64_t{1000} * 1000 * 1000 * 1000},
      {"kib", 1024},
      {"mib", 1024 * 1024},
      {"gib", 1024 * 1024 * 1024},
      {"tib", int64_t{1024} * 1024 * 1024 * 1024},
  };
  std::string unit = LowerAscii(text.substr(at));
  for (const auto& [name, factor] : kUnits) {
    if (unit != name) continue;
    // Checked by division before the multiplication below, which could otherwise overflow. For
    // `1.5kb`, whole is 1, fraction 5 and scale 10, so part is 5 * 1000 / 10 = 500 and the result
    // 1500.
    if (whole > kMaxValue / factor) return false;
    // The fraction's bytes, rounded down (scale and factor are at most
    // 10^9 and 2^40: their product stays far below the limit).
    __int128 part = static_cast<__int128>(fraction) * factor / scale;
    int64_t bytes = whole * factor + static_cast<int64_t>(part);
    // A whole part exactly at the limit passes the check above, and its fraction can still push
    // the sum over: `1048576.5tib` is refused here.
    if (bytes > kMaxValue) return false;
    point->lo = point->hi = bytes;
    return true;
  }
  return false;
}

// `1:30` (minutes and seconds), `1:02:03`, or units: `90`, `30s`, `10m`,
// `1h30m`.
bool Duration(const std::string& text, Range* point) {
  constexpr int64_t kMaxSeconds = int64_t{1} << 40;
  int64_t seconds = 0;
  size_t at = 0;
  if (text.find(':') != std::string::npos) {
    int parts = 0;
    for (;;) {
      int64_t v;
      size_t count;
      if (!Digits(text, &at, &v, &count)) return false;
      // Only the first part may be large: `90:00` is 5400 seconds, while `1:75` is refused.
      if (parts > 0 && (count > 2 || v >= 60)) return false;
      if (parts == 0 && v > kMaxSeconds) return false;
      // Each further part moves the earlier ones up by a factor of 60, so `1:02:03` goes 1, 62,
      // 3723.
      seconds = seconds * 60 + v;
      ++parts;
      if (at == text.size()) break;
      if (text[at] != ':' || parts == 3) return false;
      ++at;
    }
    if (parts < 2) return false;
  } else {
    char last_unit = 0;
    // The `at == 0` lets an empty text into the loop once, where Digits refuses it; otherwise it
    // would be read as zero seconds.
    while (at < text.size() || at == 0) {
      int64_t v;
      if (!Digits(text, &at, &v) || v > kMaxSeconds) return false;
      // A bare number is seconds, but only alone ("1h30" is refused).
      if (at == text.size() && last_unit != 0) return false;
      char unit = at < text.size() ? Lower(text[at++]) : 's';
      int64_t factor = unit == 'h' ? 3600 : unit == 'm' ? 60 : 1;
      if (unit != 'h' && unit != 'm' && unit != 's') return false;
      // Each unit once, largest first.
      if (last_unit != 0 && factor >= (last_unit == 'h'   ? 3600
                                       : last_unit == 'm' ? 60
                                                          : 1)) {
        return false;
      }
      last_unit = unit;
      seconds += v * factor;
      if (seconds > kMaxSeconds) return false;
    }
  }
  point->lo = point->hi = seconds;
  return true;
}

// Local midnight at the start of the day given.
bool LocalStart(int year, int month, int day, int64_t* at) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Lets mktime work out whether daylight saving time is in force on that day.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  *at = t;
  return true;
}

// A year, month or day: the whole of it.
bool Date(const std::string& text, Range* period) {
  // Month and day stay 0 when they are not given, and that is how the end of this function tells a
  // year, a month and a day apart.
  size_t at = 0;
  int64_t year, month = 0, day = 0;
  size_t count;
  if (!Digits(text, &at, &year, &count) || count != 4 || year < 1000) {
    return false;
  }
  if (at < text.size()) {
    if (text[at++] != '-' || !Digits(text, &at, &month, &count) || count != 2 ||
        month < 1 || month > 12) {
      return false;
    }
  }
  if (at < text.size()) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is known to be 1 to 12 here, as text left after the year must have passed the
    // check above. The day is checked by hand because mktime would quietly turn 2023-02-29 into 1
    // March.
    int days = kDays[month - 1] + (month == 2 && leap);
    if (text[at++] != '-' || !Digits(text, &at, &day, &count) || count != 2 ||
        day < 1 || day > days) {
      return false;
    }
  }
  if (at != text.size()) return false;
  int y = static_cast<int>(year);
  int m = static_cast<int>(month);
  int d = static_cast<int>(day);
  int64_t start, end;
  // The end is the next period's midnight rather than a fixed number of seconds later, so days of
  // 23 or 25 hours come out whole. `2024-05` runs from 1 May 00:00 to one second before 1 June
  // 00:00.
  bool ok =
      month == 0 ? LocalStart(y, 1, 1, &start) && LocalStart(y + 1, 1, 1, &end)
      : day == 0 ? LocalStart(y, m, 1, &start) && LocalStart(y, m + 1, 1, &end)
                 : LocalStart(y, m, d, &start) && LocalStart(y, m, d + 1, &end);
  if (!ok) return false;
  period->lo = start;
  period->hi = end - 1;
  return true;
}

// `7d`: from that long ago on.
bool Recent(const std::string& text, int64_t now, Range* range) {
  size_t at = 0;
  int64_t count;
  if (!Digits(text, &at, &count) || at + 1 != text.size()) return false;
  char unit = Lower(text[at]);
  int64_t factor = unit == 'h' ? 3600 : unit == 'd' ? 86400 : 7 * 86400;
  if (unit != 'h' && unit != 'd' && unit != 'w') return false;
  // Caps the reach at 100000 days whatever the unit (14285 weeks, for example), which also keeps
  // the product below from overflowing.
  if (count > 100000 * int64_t{86400} / factor) return false;
  range->lo = now - count * factor;
  range->hi = std::numeric_limits<int64_t>::max();
  return true;
}

// Reads one value without a comparison sign. A date fills `point` with a whole period; the other
// kinds set both ends to the same number. Text has no range and is refused.
bool Point(ValueKind kind, const std::string& text, Range* point) {
  switch (kind) {
    case ValueKind::kNumber:
      return Number(text, point);
    case ValueKind::kSize:
      return Size(text, point);
    case ValueKind::kDuration:
      return Duration(text, point);
    case ValueKind::kDate:
      return Date(text, point);
    case ValueKind::kText:
      break;
  }
  return false;
}

const char* Expected(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNumber:
      return "a whole number";
    case ValueKind::kSize:
      return "a size (a number, then B, kB, MB, GB, TB, KiB, MiB, GiB or TiB)";
    case ValueKind::kDuration:
      return "a duration (90, 30s, 10m, 1h30m, 1:30 or 1:02:03)";
    case ValueKind::kDate:
      return "a date (2024, 2024-05 or 2024-05-01) or 7d, 12h, 2w";
    case ValueKind::kText:
      break;
  }
  return "a value";
}

struct Token {
  std::string source;  // as typed, for messages
  bool negated = false;
  bool quoted = false;
  bool is_or = false;
  Field field = Field::kWord;
  std::string text;  // the word, or the field's value
};

// Cuts `text` into terms. Unquoted, a '"' ends a word, except right after
// a known field's colon, where it starts the field's quoted value.
std::vector<Token> Tokens(const std::string& text) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) {
      ++i;
      continue;
    }
    Token token;
    size_t start = i;
    // A '-' at the end of the text or before a space is left as an ordinary word.
    if (text[i] == '-' && i + 1 < text.size() && !IsSpace(text[i + 1])) {
      token.negated = true;
      ++i;
    }
    // Sets the token's text from the quote at `open` and moves `i` past the closing quote. A quote
    // that is never closed runs to the end of the text.
    auto quoted_from = [&](size_t open) {
      size_t end = text.find('"', open + 1);
      if (end == std::string::npos) end = text.size();
      token.text = text.substr(open + 1, end - open - 1);
      token.quoted = true;
      i = end < text.size() ? end + 1 : end;
    };
    if (text[i] == '"') {
      quoted_from(i);
    } else {
      // The separators must stay the ones IsSpace knows, plus the quote handled above. One missing
      // from IsSpace would give an empty word here and leave `i` where it is, so the loop would
      // never end.
      size_t end = text.find_first_of(" \t\n\r\"", i);
      if (end == std::string::npos) end = text.size();
      std::string word = text.substr(i, end - i);
      i = end;
      size_t colon = word.find(':');
      Field field;
      if (colon != std::string::npos &&
          FieldByName(word.substr(0, colon), &field)) {
        token.field = field;
        token.text = word.substr(colon + 1);
        // `camera:"two words"` becomes one token, its word having ended at the quote. With an
        // unknown name before the colon, the same text gives two: the word with its colon, then
        // the phrase.
        if (token.text.empty() && i < text.size() && text[i] == '"') {
          quoted_from(i);
        }
      } else {
        token.text = std::move(word);
        // Only a bare, upper-case OR joins terms; `or`, `-OR` and `"OR"` are words to look for.
        token.is_or = !token.negated && token.text == "OR";
      }
    }
    token.source = text.substr(start, i - start);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

bool ReadAtom(const Token& token, int64_t now, Atom* atom, std::string* error) {
  atom->field = token.field;
  atom->negated = token.negated;
  atom->quoted = token.quoted;
  atom->text = token.text;
  // Words are not checked, so even an empty `""` is accepted as an atom.
  if (token.field == Field::kWord) return true;
  const ValueKind kind = ValueKindOf(token.field);
  std::string reason;
  if (kind == ValueKind::kText) {
    // One leading dot is forgiven when unquoted: `ext:.jpg` becomes `jpg`. `ext:".jpg"` and
    // `ext:tar.gz` still hold a dot and are refused below.
    if (token.field == Field::kExt && !atom->quoted && !atom->text.empty() &&
        atom->text[0] == '.') {
      atom->text.erase(0, 1);
    }
    if (atom->text.empty()) reason = "needs a value";
    if (token.field == Field::kExt &&
        atom->text.find_first_of("./") != std::string::npos) {
      reason = "is an extension without dots or slashes";
    }
  } else if (ReadRange(kind, token.text, now, &atom->range, &reason)) {
    atom->text.clear();
  }
  // ReadRange writes a reason only when it fails, so an empty one means the value was accepted.
  if (reason.empty()) return true;
  *error = "\"" + token.source + "\": " + reason;
  return false;
}

}  // namespace

bool FieldByName(const std::string& name, Field* field) {
  std::string lower = LowerAscii(name);
  for (const FieldInfo& info : kFields) {
    if (lower == info.name) {
      *field = info.field;
      return true;
    }
  }
  return false;
}

const char* FieldName(Field field) {
  for (const FieldInfo& info : kFields) {
    if (info.field == field) return info.name;
  }
  return "";
}

// Every Field is listed at present. A new one needs a case here, or CheckQueryText refuses queries
// that name it, and a row in kFields to be recognised at all.
bool FieldIsIndexed(Field field) {
  switch (field) {
    case Field::kWord:
    case Field::kExt:
    case Field::kSize:
    case Field::kModified:
    case Field::kDate:
    case Field::kTitle:
    case Field::kArtist:
    case Field::kAlbum:
    case Field::kGenre:
    case Field::kCodec:
    case Field::kDuration:
    case Field::kWidth:
    case Field::kHeight:
    case Field::kYear:
    case Field::kTrack:
    case Field::kTaken:
    case Field::kCamera:
    case Field::kLens:
    case Field::kOrientation:
    case Field::kAuthor:
    case Field::kPages:
      return true;
  }
  return false;
}

ValueKind ValueKindOf(Field field) {
  for (const FieldInfo& info : kFields) {
    if (info.field == field) return info.kind;
  }
  return ValueKind::kText;
}

// `*range` starts out open at both ends and each form narrows it. After a failure it may already
// hold the lower end, so it is meaningful only when this returns true.
bool ReadRange(ValueKind kind, const std::string& value, int64_t now,
               Range* range, std::string* error) {
  *range = Range();
  Range point;
  auto refuse = [&](const std::string& part) {
    *error = "\"" + part + "\" is not " + Expected(kind);
    return false;
  };
  if (value.empty()) {
    *error = std::string("needs ") + Expected(kind);
    return false;
  }
  // Tried only on the whole value, so `>7d` or `7d..2024` reach Point and are refused.
  if (kind == ValueKind::kDate && Recent(value, now, range)) return true;
  size_t dots = value.find("..");
  if (dots != std::string::npos) {
    std::string lo = value.substr(0, dots);
    std::string hi = value.substr(dots + 2);
    if (!Point(kind, lo, &point)) return refuse(lo);
    // The start of the first period and the end of the last: `2024-01..2024-03` covers all of
    // March. Both ends are required, so `5..` is refused.
    range->lo = point.lo;
    if (!Point(kind, hi, &point)) return refuse(hi);
    range->hi = point.hi;
    if (range->lo > range->hi) {
      *error = "the range \"" + value + "\" ends before it starts";
      return false;
    }
    return true;
  }
  size_t skip = 0;
  if (value[0] == '>' || value[0] == '<') {
    skip = value.size() > 1 && value[1] == '=' ? 2 : 1;
  }
  std::string rest = value.substr(skip);
  if (!Point(kind, rest, &point)) return refuse(rest);
  const std::string op = value.substr(0, skip);
  // A comparison works on the whole period. With `2024-05`, `>` starts on 1 June, `>=` on 1 May,
  // `<` ends just before 1 May and `<=` ends with 31 May.
  if (op.empty()) {
    *range = point;
  } else if (op == ">") {
    if (point.hi == std::numeric_limits<int64_t>::max()) return refuse(rest);
    range->lo = point.hi + 1;
  } else if (op == ">=") {
    range->lo = point.lo;
  } else if (op == "<") {
    if (point.lo == std::numeric_limits<int64_t>::min()) return refuse(rest);
    range->hi = point.lo - 1;
  } else {
    range->hi = point.hi;
  }
  return true;
}

bool ParseQueryLanguage(const std::string& text, int64_t now,
                        ParsedQuery* query, std::string* error) {
  query->all.clear();
  if (text.size() > kMaxQueryBytes) {
    *error = "q is longer than 256 bytes";
    return false;
  }
  std::vector<Token> tokens = Tokens(text);
  size_t terms = 0;
  bool join = false;  // the last token was an OR between two terms
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.is_or) {
      // Refuses an OR that comes first, last or next to another OR, so the token after an accepted
      // OR is a term and `join` is used up by it.
      if (query->all.empty() || join || i + 1 == tokens.size() ||
          tokens[i + 1].is_or) {
        *error = "\"OR\" needs a term on each side (quote it to find it)";
        return false;
      }
      join = true;
      continue;
    }
    if (++terms > kMaxQueryTerms) {
      *error = "q has more than 16 terms";
      return false;
    }
    Atom atom;
    if (!ReadAtom(token, now, &atom, error)) return false;
    // A term after an OR goes into the clause before it; any other opens its own. `a OR b c` gives
    // two clauses, {a, b} and {c}.
    if (!join) query->all.emplace_back();
    query->all.back().any.push_back(std::move(atom));
    join = false;
  }
  return true;
}

bool CheckQueryText(const std::string& text, bool* has_terms,
                    std::string* error) {
  ParsedQuery query;
  *has_terms = false;
  if (!ParseQueryLanguage(text, &query, error)) return false;
  for (const Clause& clause : query.all) {
    for (const Atom& atom : clause.any) {
      if (!FieldIsIndexed(atom.field)) {
        *error =
            std::string(FieldName(atom.field)) + ": is not read from files yet";
        return false;
      }
      // An empty quoted word does not count as a term, so `""` alone parses but leaves
      // `*has_terms` false.
      if (!atom.negated && (atom.field != Field::kWord || !atom.text.empty())) {
        *has_terms = true;
      }
    }
  }
  return true;
}

bool ParseQueryLanguage(const std::string& text, ParsedQuery* query,
                        std::string* error) {
  return ParseQueryLanguage(text, static_cast<int64_t>(time(nullptr)), query,
                            error);
}

}  // namespace quarn_index
