// What sound and video files say about themselves: tags, duration, size
// and codec, from a WAV the test writes and the committed video; and the
// bounding of every text that comes out.
#include "properties.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <utility>

#include "media_fixtures.h"
#include "testing/documents.h"

namespace media_test {
namespace {

using qeld_testing::WavWith;
using thumbnail_media::BoundedText;
using thumbnail_media::MediaProperties;
using thumbnail_media::ReadMediaProperties;

thumbnail_media::Limits Bounds() { return {1 << 24, 64 << 20, 5000}; }

TEST(PropertiesTest, TagsOfASong) {
  Fd song = InMemory(WavWith(2, {{"INAM", "Harbour Lights"},
                                 {"IART", "\xC6r\xF8 Band"},  // Latin-1
                                 {"IPRD", std::string(100000, 'a')},
                                 {"IGNR", "Folk\x01\nRock"},
                                 {"ICRD", "2019-06-01"},
                                 {"ITRK", "3/12"}}));
  MediaProperties got;
  ASSERT_TRUE(ReadMediaProperties(song.get(), Bounds(), &got));
  EXPECT_EQ(got.title, "Harbour Lights");
  EXPECT_EQ(got.artist, "\xEF\xBF\xBDr\xEF\xBF\xBD Band");
  EXPECT_EQ(got.album, std::string(thumbnail_media::kMaxPropertyBytes, 'a'));
  EXPECT_EQ(got.genre, "Folk  Rock");
  EXPECT_EQ(got.year, 2019);
  EXPECT_EQ(got.track, 3);
  EXPECT_EQ(got.duration_seconds, 2);
  EXPECT_EQ(got.codec, "pcm_u8");
  EXPECT_EQ(got.width, -1);
}

TEST(PropertiesTest, AVideoAndWhatIsNone) {
  Fd video = InMemory(ReadData("video.mp4"));
  MediaProperties got;
  ASSERT_TRUE(ReadMediaProperties(video.get(), Bounds(), &got));
  EXPECT_EQ(got.width, 1280);
  EXPECT_EQ(got.height, 720);
  EXPECT_EQ(got.codec, "h264");
  EXPECT_EQ(got.duration_seconds, 3);
  EXPECT_EQ(got.title, "");
  EXPECT_EQ(got.year, -1);
  // Absurd numbers are unknown, not stored.
  Fd odd = InMemory(WavWith(1, {{"ICRD", "40000"}, {"ITRK", "0"}}));
  ASSERT_TRUE(ReadMediaProperties(odd.get(), Bounds(), &got));
  EXPECT_EQ(got.year, -1);
  EXPECT_EQ(got.track, -1);
  for (const std::string& bytes :
       {std::string("not a sound at all, only words"), std::string()}) {
    Fd none = InMemory(bytes);
    EXPECT_FALSE(ReadMediaProperties(none.get(), Bounds(), &got));
  }
}

TEST(PropertiesTest, BoundedTextIsValidAndShort) {
  const std::pair<std::string, std::string> cases[] = {
      {"  plain  ", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80x",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"a\tb\x7F", "a b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(BoundedText(in, 200), out) << in;
  }
  // Cut at a character's end: "é" does not fit in the last byte.
  EXPECT_EQ(BoundedText("abc\xC3\xA9", 4), "abc");
}

}  // namespace
}  // namespace media_test
