/*
 * Turns a name holding control characters into a single-quoted shell word, leaving other names
 * untouched. One scanner finds each control character and its byte length; both the initial test
 * and the quoting loop rely on it, so they agree on what needs escaping.
 */
#include "host/base/shell_quote.h"

#include <stdio.h>

namespace quarn {
namespace {

// The length of the control character at `at` (1, or 2 for a C1 control
// in UTF-8), or 0 when none starts there.
size_t ControlAt(const std::string& name, size_t at) {
  const unsigned char c = static_cast<unsigned char>(name[at]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && at + 1 < name.size()) {
    const unsigned char next = static_cast<unsigned char>(name[at + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  // A lone byte 0x80 to 0x9f gives 0, since it may continue a longer UTF-8 character.
  return 0;
}

void AppendEscape(unsigned char c, std::string* out) {
  switch (c) {
    case '\a':
      *out += "\\a";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\v':
      *out += "\\v";
      return;
    default: {
      char octal[8];
      // The unsigned byte keeps this to three digits: 0x1b becomes \033.
      snprintf(octal, sizeof(octal), "\\%03o", c);
      *out += octal;
    }
  }
}

}  // namespace

bool HasControlCharacter(const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (ControlAt(name, i) != 0) return true;
  }
  return false;
}

std::string QuotedForShell(const std::string& name) {
  // Spaces and quotes alone trigger no quoting.
  if (!HasControlCharacter(name)) return name;
  std::string out = "'";
  size_t i = 0;
  while (i < name.size()) {
    if (ControlAt(name, i) == 0) {
      if (name[i] == '\'') {
        out += "'\\''";
      } else {
        out += name[i];
      }
      ++i;
      continue;
    }
    out += "'$'";
    for (size_t length; i < name.size() && (length = ControlAt(name, i)) != 0;
         i += length) {
      for (size_t k = 0; k < length; ++k) {
        AppendEscape(static_cast<unsigned char>(name[i + k]), &out);
      }
    }
    // The first quote ends the $'...' run, the second reopens the plain one that the final quote
    // closes.
    out += "''";
  }
  out += "'";
  return out;
}

}  // namespace quarn
