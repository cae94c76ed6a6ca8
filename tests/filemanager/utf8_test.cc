// Names that are not UTF-8, made fit for JSON byte by byte.
#include "host/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kBad[] = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Test, EachBadByteBecomesOneReplacementAndTheRestStays) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "plain.txt", "plain.txt"},
      {"valid sequences of each length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
      {"a Latin-1 byte", "bad-\xE9-name.txt",
       std::string("bad-") + kBad + "-name.txt"},
      {"a lead byte at the end", "end\xE2\x82",
       std::string("end") + kBad + kBad},
      {"a lone continuation", "a\x80z", std::string("a") + kBad + "z"},
      {"an overlong slash", "\xC0\xAF", std::string(kBad) + kBad},
      {"an overlong three-byte form", "\xE0\x80\xAF",
       std::string(kBad) + kBad + kBad},
      {"a surrogate", "\xED\xA0\x80", std::string(kBad) + kBad + kBad},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       std::string(kBad) + kBad + kBad + kBad},
      {"an invalid byte", "\xFF", kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool valid = false;
    EXPECT_EQ(quarn::ValidUtf8(c.in, &valid), c.out);
    EXPECT_EQ(valid, c.in == c.out);
  }
}

}  // namespace
