// A date and time as a clock showed it, without a time zone: how cameras
// and documents keep the moment they were made. One reader for the decoders,
// which write it, and the indexer, which reads it back from a decoder it
// does not trust.
#ifndef QUARN_HOST_BASE_CIVIL_TIME_H_
#define QUARN_HOST_BASE_CIVIL_TIME_H_

#include <stdio.h>

#include <string>
#include <string_view>

namespace quarn {

struct CivilTime {
  int year = 0;  // 1..9999
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads "YYYY?MM?DD?HH:MM:SS" (any one character as the three first
// separators, so EXIF's "2019:07:14 10:00:00" and ISO's "2019-07-14T10:00:00"
// both read); seconds may be left out after the minutes. False for anything
// else, and for a day or a time that does not exist (2019-02-29, 24:00).
inline bool ReadCivilTime(std::string_view text, CivilTime* out) {
  if (text.size() != 16 && text.size() != 19) return false;
  auto number = [&](size_t at, size_t count, int* value) {
    *value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      *value = *value * 10 + (text[i] - '0');
    }
    return true;
  };
  CivilTime t;
  if (!number(0, 4, &t.year) || !number(5, 2, &t.month) ||
      !number(8, 2, &t.day) || !number(11, 2, &t.hour) || text[13] != ':' ||
      !number(14, 2, &t.minute)) {
    return false;
  }
  if (text.size() == 19 && (text[16] != ':' || !number(17, 2, &t.second))) {
    return false;
  }
  for (size_t at : {size_t{4}, size_t{7}, size_t{10}}) {
    if (text[at] >= '0' && text[at] <= '9') return false;
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > kDays[t.month - 1] || (t.month == 2 && t.day == 29 && !leap) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return false;
  }
  *out = t;
  return true;
}

// The canonical form the decoders send: "YYYY-MM-DD HH:MM:SS".
inline std::string CivilTimeText(const CivilTime& t) {
  char text[32];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month,
           t.day, t.hour, t.minute, t.second);
  return text;
}

}  // namespace quarn

#endif  // QUARN_HOST_BASE_CIVIL_TIME_H_
