/*
 * Builds one access log line from a finished request's data, blanking secrets and escaping
 * whatever could break the line's format. FormatAccessLine sends the target and the Referer
 * through RedactSecrets first and then through Escaped, which also bounds their length.
 * RedactSecrets decodes parameter names only to judge them and writes them out as they were sent.
 */
#include "host/http/access_log.h"

#include <ctype.h>
#include <stdio.h>

namespace quarn_http {
namespace {

// Each quoted field gets at most this much of the line.
constexpr size_t kMaxTarget = 2048;
constexpr size_t kMaxOther = 512;

// `spaces`: also a space, for a field outside quotes.
std::string Escaped(const std::string& text, size_t max, bool spaces = false) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up pass through unchanged instead of comparing as negative
  // and being escaped.
  for (unsigned char c : text) {
    // Checked before each byte, so an escape may run up to three bytes over `max` before the dots
    // are added.
    if (out.size() >= max) {
      out += "...";
      break;
    }
    // The backslash is escaped as well, so a literal "\x22" in the input cannot be mistaken for an
    // escaped quote.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' ||
        (spaces && c == ' ')) {
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "-" : out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A parameter's name as the HTTP library decodes it ("tok%65n" is
// "token" too).
std::string DecodedName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '+') {
      out += ' ';
    } else if (name[i] == '%' && i + 2 < name.size() &&
               HexValue(name[i + 1]) >= 0 && HexValue(name[i + 2]) >= 0) {
      out +=
          static_cast<char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]));
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// A parameter whose name says it holds a secret, whatever the route.
bool SecretName(const std::string& decoded) {
  std::string name;
  for (char c : decoded) name += static_cast<char>(tolower(c));
  for (const char* word : {"token", "pass", "secret", "key", "auth", "session",
                           "cookie", "credential"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

// Whether the path before the query is one of sign-in's, whose every
// value is blanked: `target` may be a whole URL (a Referer).
bool SignInPath(const std::string& target, size_t query) {
  size_t start = 0;
  const size_t scheme = target.find("://");
  if (scheme != std::string::npos && scheme < query) {
    start = target.find('/', scheme + 3);
    if (start == std::string::npos || start > query) return false;
  }
  const std::string path = DecodedName(target.substr(start, query - start));
  return path == "/login" || path == "/logout";
}

}  // namespace

std::string RedactSecrets(const std::string& target) {
  const size_t query = target.find('?');
  if (query == std::string::npos) return target;
  const bool sign_in = SignInPath(target, query);
  std::string out = target.substr(0, query + 1);
  size_t at = query + 1;
  // `at` may equal the size, which handles an empty last parameter, as in "/a?x=1&"; the step past
  // `end` then finishes the loop.
  while (at <= target.size()) {
    size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string param = target.substr(at, end - at);
    const size_t equals = param.find('=');
    const std::string name = param.substr(0, equals);
    if (sign_in || SecretName(DecodedName(name))) {
      out += name + "=-";
    } else {
      out += param;
    }
    if (end < target.size()) out += '&';
    at = end + 1;
  }
  return out;
}

std::string FormatAccessLine(const AccessEntry& entry) {
  // Stays "-" if the time cannot be converted.
  char when[40] = "-";
  struct tm utc;
  if (gmtime_r(&entry.when, &utc) != nullptr) {
    strftime(when, sizeof(when), "%d/%b/%Y:%H:%M:%S +0000", &utc);
  }
  std::string line =
      Escaped(entry.client, 64, true) + " - - [" + when + "] \"" +
      Escaped(entry.method, 16) + " " +
      Escaped(RedactSecrets(entry.target), kMaxTarget) + " " +
      Escaped(entry.version, 16) + "\" " + std::to_string(entry.status) + " " +
      (entry.bytes > 0 ? std::to_string(entry.bytes) : "-") + " \"" +
      Escaped(RedactSecrets(entry.referer), kMaxOther) + "\" \"" +
      Escaped(entry.user_agent, kMaxOther) +
      "\" api=" + Escaped(entry.api, 128, true) +
      " code=" + (entry.code != 0 ? std::to_string(entry.code) : "-") +
      " us=" + std::to_string(entry.microseconds);
  // Leaves room for the newline: 4095 bytes plus one make kMaxAccessLine.
  if (line.size() > kMaxAccessLine - 1) line.resize(kMaxAccessLine - 1);
  return line + "\n";
}

}  // namespace quarn_http
