/*
 * Decides access, byte ranges and cache freshness from raw header text, keeping no state between
 * calls. CarriesToken and OfferedSecrets walk the same sources under the same cookie rule, the
 * first comparing as it goes, the second collecting without comparing. ParseOrigin and
 * ParseServerName both end in SplitHostPort, so hosts get one normal form that Origin can compare.
 * The range and cache checks lean towards the whole body: text they cannot read leads neither to a
 * part nor to "not modified".
 */
#include "host/http/rules.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace quarn_http {
namespace {

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a guess was right. A wrong length is refused at once.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool CookieAllowed(const Credentials& offered) {
  const char* site = offered.sec_fetch_site;
  // Only a request without Sec-Fetch-Site is judged by its Origin; when the header is there, its
  // value alone decides.
  if (site == nullptr) return !offered.foreign_origin;
  return strcmp(site, "same-origin") == 0 || strcmp(site, "none") == 0;
}

bool HostCharacters(const std::string& host) {
  if (host.empty()) return false;
  if (host[0] == '[') {
    // The first character outside the address set must be the closing bracket itself: in "[::1]"
    // that is index 4 of 5. The size check refuses "[]".
    return host.size() > 2 && host.back() == ']' &&
           host.find_first_not_of("0123456789abcdef:.", 1) == host.size() - 1;
  }
  return host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-._~") ==
         std::string::npos;
}

// "host[:port]" into its parts; the port is `default_port` when absent.
bool SplitHostPort(const std::string& text, int default_port, std::string* host,
                   int* port) {
  size_t colon = std::string::npos;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    // An IPv6 address without brackets is cut at its first colon, so "::1" leaves an empty host
    // and is refused below.
    colon = text.find(':');
  }
  *host = text.substr(0, colon);
  for (char& c : *host) c = static_cast<char>(tolower(c));
  // Must follow the lowering, since only lower-case letters pass. This is also what refuses a path
  // or user info: '/' and '@' are not host characters.
  if (!HostCharacters(*host)) return false;
  if (colon == std::string::npos) {
    *port = default_port;
    return true;
  }
  const std::string digits = text.substr(colon + 1);
  // Five digits at most keep atoi within an int; 99999 gets through here and fails the range check
  // below.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *port = atoi(digits.c_str());
  return *port > 0 && *port <= 65535;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                 "Thu", "Fri", "Sat"};
// The order matters: the index is tm_mon (0 is January), both when HttpDate writes a date and when
// ParseHttpDate looks a month up.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool NoneMatchHits(const std::string& header, const std::string& etag) {
  auto opaque = [](std::string tag) {
    tag = Trim(tag);
    if (tag.compare(0, 2, "W/") == 0) tag = tag.substr(2);
    return tag;
  };
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    std::string tag = Trim(header.substr(start, end - start));
    // Dropping "W/" from both sides makes the comparison weak: W/"a" matches "a". Empty list items
    // are skipped.
    if (tag == "*" || (!tag.empty() && opaque(tag) == opaque(etag))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool Number(const std::string& text, long long* value) {
  // Eighteen digits always fit a long long, so stoll cannot throw for overflow.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::stoll(text);
  return true;
}

}  // namespace

bool CarriesToken(const Credentials& offered, const std::string& token) {
  if (offered.query_token != nullptr &&
      ConstantTimeEquals(offered.query_token, token)) {
    return true;
  }
  if (offered.authorization != nullptr &&
      strncmp(offered.authorization, "Bearer ", 7) == 0 &&
      ConstantTimeEquals(Trim(offered.authorization + 7), token)) {
    return true;
  }
  if (offered.cookie == nullptr || !CookieAllowed(offered)) {
    return false;
  }
  const std::string cookies = offered.cookie;
  const std::string prefix = std::string(offered.cookie_name) + "=";
  size_t start = 0;
  while (start < cookies.size()) {
    size_t end = cookies.find(';', start);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = Trim(cookies.substr(start, end - start));
    // The prefix includes the '=', so a cookie "token2" is not taken for "token". A mismatch moves
    // on to the next pair, so a repeated name gets each of its values tried.
    if (pair.compare(0, prefix.size(), prefix) == 0 &&
        ConstantTimeEquals(pair.substr(prefix.size()), token)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::vector<OfferedSecret> OfferedSecrets(const Credentials& offered,
                                          const std::string& session_cookie) {
  std::vector<OfferedSecret> secrets;
  if (offered.query_token != nullptr && *offered.query_token != '\0') {
    secrets.push_back({offered.query_token, false});
  }
  if (offered.authorization != nullptr &&
      strncmp(offered.authorization, "Bearer ", 7) == 0) {
    secrets.push_back({Trim(offered.authorization + 7), false});
  }
  if (offered.cookie == nullptr || !CookieAllowed(offered)) {
    return secrets;
  }
  const std::string cookies = offered.cookie;
  size_t start = 0;
  while (start < cookies.size()) {
    size_t end = cookies.find(';', start);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = Trim(cookies.substr(start, end - start));
    size_t eq = pair.find('=');
    if (eq != std::string::npos && eq + 1 < pair.size()) {
      std::string name = pair.substr(0, eq);
      // Both names are looked for in one pass, so secrets come out in the Cookie header's order,
      // repeats included.
      if (name == offered.cookie_name || name == session_cookie) {
        secrets.push_back({pair.substr(eq + 1), name == session_cookie});
      }
    }
    start = end + 1;
  }
  return secrets;
}

bool ParseOrigin(const std::string& text, Origin* origin) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos) return false;
  origin->scheme = text.substr(0, sep);
  if (origin->scheme != "http" && origin->scheme != "https") return false;
  return SplitHostPort(text.substr(sep + 3),
                       origin->scheme == "https" ? 443 : 80, &origin->host,
                       &origin->port);
}

bool ParseServerName(const std::string& text, const std::string& scheme,
                     int port, Origin* origin, std::string* error) {
  bool ok;
  if (text.find("://") != std::string::npos) {
    ok = ParseOrigin(text, origin);
  } else {
    origin->scheme = scheme;
    ok = SplitHostPort(text, port, &origin->host, &origin->port);
  }
  if (!ok) {
    *error =
        "--server-name is not a name, NAME:PORT or an origin "
        "(https://NAME[:PORT]): " +
        text;
  }
  return ok;
}

// `*first` and `*last` are inclusive and set only for kPart. With a size of 1000, "bytes=-200"
// gives 800 to 999, "bytes=900-2000" is cut to 900 to 999, and "bytes=1000-" is unsatisfiable.
RangeResult ParseRange(const std::string& header, long long size,
                       long long* first, long long* last) {
  if (header.compare(0, 6, "bytes=") != 0) return RangeResult::kWhole;
  std::string range_set = Trim(header.substr(6));
  if (range_set.find(',') != std::string::npos) return RangeResult::kWhole;
  size_t dash = range_set.find('-');
  if (dash == std::string::npos) return RangeResult::kWhole;
  std::string a = range_set.substr(0, dash), b = range_set.substr(dash + 1);
  long long x = 0, y = 0;
  if (a.empty()) {  // the last y bytes
    if (!Number(b, &y)) return RangeResult::kWhole;
    // An empty body has no last byte; going on would set `*last` to -1.
    if (y == 0 || size == 0) return RangeResult::kUnsatisfiable;
    *first = y >= size ? 0 : size - y;
    *last = size - 1;
    return RangeResult::kPart;
  }
  if (!Number(a, &x)) return RangeResult::kWhole;
  if (b.empty()) {
    y = size - 1;
  } else if (!Number(b, &y) || y < x) {
    return RangeResult::kWhole;
  }
  // Comes after the order check, so a reversed range such as "1200-1100" gives kWhole even when it
  // starts past the end.
  if (x >= size) return RangeResult::kUnsatisfiable;
  *first = x;
  *last = y >= size ? size - 1 : y;
  return RangeResult::kPart;
}

std::string HttpDate(time_t when) {
  struct tm tm;
  gmtime_r(&when, &tm);
  char text[64];
  snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
           kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

bool ParseHttpDate(const std::string& text, time_t* when) {
  char month[4] = {0};
  struct tm tm = {};
  // The weekday is read but not stored, so it does not count towards the six and is not checked
  // against the date.
  if (sscanf(text.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d GMT", &tm.tm_mday,
             month, &tm.tm_year, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return false;
  }
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (strcmp(month, kMonths[i]) == 0) tm.tm_mon = i;
  }
  if (tm.tm_mon < 0) return false;
  tm.tm_year -= 1900;
  *when = timegm(&tm);
  return true;
}

bool NotModified(const char* if_none_match, const char* if_modified_since,
                 const std::string& etag, const std::string& last_modified) {
  // If-None-Match decides alone when present: a mismatch means the copy is stale, even if the date
  // would have matched.
  if (if_none_match != nullptr) {
    return !etag.empty() && NoneMatchHits(if_none_match, etag);
  }
  time_t since, modified;
  return if_modified_since != nullptr && !last_modified.empty() &&
         ParseHttpDate(if_modified_since, &since) &&
         ParseHttpDate(last_modified, &modified) && modified <= since;
}

bool IfRangeHolds(const char* if_range, const std::string& etag,
                  const std::string& last_modified) {
  if (if_range == nullptr || *if_range == '\0') return true;
  // Both validators are compared as exact text, unlike in NotModified: W/"a" does not match "a",
  // and a later date does not count as a match.
  return (!etag.empty() && etag == if_range) ||
         (!last_modified.empty() && last_modified == if_range);
}

}  // namespace quarn_http
