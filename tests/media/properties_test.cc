// What sound and video files say about themselves: tags, duration, size
// and codec, from a WAV the test writes and the committed video; and the
// bounding of every text that comes out.
#include "properties.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <utility>

#include "dng_writer.h"
#include "media_fixtures.h"
#include "testing/documents.h"
#include "testing/photos.h"

namespace media_test {
namespace {

using qeld_testing::PhotoTags;
using qeld_testing::PhotoWith;
using qeld_testing::WavWith;
using thumbnail_media::BoundedText;
using thumbnail_media::MediaProperties;
using thumbnail_media::PictureProperties;
using thumbnail_media::ReadMediaProperties;
using thumbnail_media::ReadPictureProperties;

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
  EXPECT_EQ(got.artist, "\xC3\x86r\xC3\xB8 Band");  // read as Latin-1
  EXPECT_EQ(got.album, std::string(thumbnail_media::kMaxPropertyBytes, 'a'));
  EXPECT_EQ(got.genre, "Folk  Rock");
  EXPECT_EQ(got.year, 2019);
  EXPECT_EQ(got.track, 3);
  EXPECT_EQ(got.duration_seconds, 2);
  EXPECT_EQ(got.codec, "pcm_u8");
  EXPECT_EQ(got.width, -1);
}

// An MP3 as taggers write one: an ID3v2.3 tag in front (its title in
// UTF-16 with a byte-order mark), or else an ID3v1 tag at the end (its
// artist in Latin-1), around silent frames.
std::string Mp3With(const std::string& title_utf16le,
                    const std::string& artist_latin1) {
  std::string frame = "\x01\xFF\xFE" + title_utf16le;  // UTF-16, little end
  std::string frames = "TIT2";
  for (int shift : {24, 16, 8, 0}) {
    frames += static_cast<char>((frame.size() >> shift) & 0xFF);
  }
  frames += std::string(2, '\0') + frame;
  std::string tag = "ID3\x03";
  tag += std::string(2, '\0');
  for (int shift : {21, 14, 7, 0}) {  // a synchsafe size
    tag += static_cast<char>((frames.size() >> shift) & 0x7F);
  }
  std::string mp3 = title_utf16le.empty() ? "" : tag + frames;
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417 bytes a frame.
  for (int i = 0; i < 40; ++i) {
    mp3 += std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\0');
  }
  std::string v1 = "TAG" + std::string(30, '\0');
  std::string artist = artist_latin1;
  artist.resize(30, '\0');
  v1 += artist + std::string(30 + 4 + 30, '\0') + "\xFF";
  return artist_latin1.empty() ? mp3 : mp3 + v1;
}

TEST(PropertiesTest, TagsInTheirOwnEncodingsComeOutAsUtf8) {
  // "Hærbour" in UTF-16LE; "Ærø Band" in Latin-1.
  const std::string title("H\0\xE6\0r\0b\0o\0u\0r\0", 14);
  Fd v2 = InMemory(Mp3With(title, ""));
  MediaProperties got;
  ASSERT_TRUE(ReadMediaProperties(v2.get(), Bounds(), &got));
  EXPECT_EQ(got.title, "H\xC3\xA6rbour");
  EXPECT_EQ(got.codec, "mp3");
  Fd v1 = InMemory(Mp3With("", "\xC6r\xF8 Band"));
  ASSERT_TRUE(ReadMediaProperties(v1.get(), Bounds(), &got));
  EXPECT_EQ(got.artist, "\xC3\x86r\xC3\xB8 Band");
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

TEST(PicturePropertiesTest, CameraDataOfEachKindOfPhoto) {
  PhotoTags tags;
  tags.make = "PENTAX";
  tags.model = "PENTAX K-1 Mark II";  // the maker once, as cameras repeat it
  tags.lens = "smc PENTAX-FA 50mm F1.4";
  tags.date_time = "2019:07:14 10:00:00";
  tags.orientation = 6;
  tags.width = 80;
  tags.height = 60;
  for (const char* suffix : {".jpg", ".heic", ".avif", ".webp"}) {
    SCOPED_TRACE(suffix);
    const std::string bytes = PhotoWith(tags, suffix);
    ASSERT_FALSE(bytes.empty());
    Fd photo = InMemory(bytes);
    PictureProperties got;
    ASSERT_TRUE(ReadPictureProperties(photo.get(), Bounds(), &got));
    EXPECT_EQ(got.camera, "PENTAX K-1 Mark II");
    EXPECT_EQ(got.lens, "smc PENTAX-FA 50mm F1.4");
    EXPECT_EQ(got.taken, "2019-07-14 10:00:00");
    // The HEIF saver turns the picture in its container and keeps no
    // orientation tag.
    const bool heif = suffix[1] == 'h' || suffix[1] == 'a';
    EXPECT_EQ(got.orientation, heif ? -1 : 6);
    EXPECT_EQ(got.width, 80);
    EXPECT_EQ(got.height, 60);
  }
  // JPEG XL through its loader: this library version keeps no EXIF in
  // it, so the size is what it says.
  {
    Fd jxl = InMemory(PhotoWith(tags, ".jxl"));
    PictureProperties got;
    ASSERT_TRUE(ReadPictureProperties(jxl.get(), Bounds(), &got));
    EXPECT_EQ(got.width, 80);
    EXPECT_EQ(got.height, 60);
  }
  // A camera RAW, from its own headers.
  thumbnail_media_testing::DngParts parts;
  parts.preview_jpeg = MakeJpeg(64, 48, {200, 200, 200}, {0, 0, 0});
  parts.preview_width = 64;
  parts.preview_height = 48;
  parts.orientation = 8;
  parts.date_time = "2021:12:24 18:30:05";
  Fd raw = InMemory(thumbnail_media_testing::MakeDng(parts));
  PictureProperties got;
  ASSERT_TRUE(ReadPictureProperties(raw.get(), Bounds(), &got));
  EXPECT_EQ(got.camera, "Quarn Test Sensor One");
  EXPECT_EQ(got.taken, "2021-12-24 18:30:05");
  EXPECT_EQ(got.orientation, 8);
}

TEST(PicturePropertiesTest, XmpFillsWhatExifLacks) {
  PhotoTags tags;
  tags.make = "Harbex";
  tags.xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'"
      " xmlns:tiff='http://ns.adobe.com/tiff/1.0/'"
      " xmlns:exif='http://ns.adobe.com/exif/1.0/'"
      " tiff:Model='Trail Two' "
      "exif:DateTimeOriginal='2018-05-01T09:30:00+02:00'>"
      "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Harbour at dusk"
      "</rdf:li></rdf:Alt></dc:title>"
      "<dc:creator><rdf:Seq><rdf:li>Ana Lind</rdf:li></rdf:Seq></dc:creator>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  // A PNG keeps the packet but no EXIF: everything comes from XMP.
  for (const char* suffix : {".jpg", ".png"}) {
    SCOPED_TRACE(suffix);
    Fd photo = InMemory(PhotoWith(tags, suffix));
    PictureProperties got;
    ASSERT_TRUE(ReadPictureProperties(photo.get(), Bounds(), &got));
    EXPECT_EQ(got.camera,
              std::string(suffix) == ".jpg" ? "Harbex" : "Trail Two");
    EXPECT_EQ(got.taken, "2018-05-01 09:30:00");
    EXPECT_EQ(got.title, "Harbour at dusk");
    EXPECT_EQ(got.author, "Ana Lind");
  }
}

TEST(PicturePropertiesTest, HostileTagsAreBoundedOrLeftOut) {
  PhotoTags tags;
  tags.make = "Make\xFF";  // escaped by the library: plain text
  tags.model = std::string(5000, 'm');
  tags.date_time = "0000:00:00 00:00:00";
  tags.lens = "    :  :     ";
  // An entity that would grow to gigabytes if it were expanded.
  tags.xmp =
      "<?xml version='1.0'?><!DOCTYPE x [<!ENTITY a 'aaaaaaaaaa'>"
      "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
      "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>"
      "<!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
      "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'>"
      "<!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
      "<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'>]>"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'>"
      "<dc:title>&g;</dc:title></rdf:Description></rdf:RDF></x:xmpmeta>";
  Fd photo = InMemory(PhotoWith(tags));
  PictureProperties got;
  ASSERT_TRUE(ReadPictureProperties(photo.get(), Bounds(), &got));
  EXPECT_LE(got.camera.size(), thumbnail_media::kMaxPropertyBytes);
  EXPECT_EQ(got.taken, "");
  EXPECT_EQ(got.title, "");
  // Not a picture at all, and an empty file: nothing, and no abort.
  for (const std::string& bytes : {std::string("plain words"), std::string()}) {
    Fd none = InMemory(bytes);
    EXPECT_FALSE(ReadPictureProperties(none.get(), Bounds(), &got));
  }
}

TEST(PicturePropertiesTest, ExifValuesWithoutTheirDescription) {
  const std::pair<std::string, std::string> cases[] = {
      {"PENTAX (PENTAX, ASCII, 7 components, 7 bytes)", "PENTAX"},
      {"6 (Right-top, Short, 1 components, 2 bytes)", "6"},
      {"2019:07:14 10:00:00 (2019:07:14 10:00:00, ASCII, 20 components, 20 "
       "bytes)",
       "2019:07:14 10:00:00"},
      // The value holds " (" itself.
      {"Lens (II) (Lens (II), ASCII, 10 components, 10 bytes)", "Lens (II)"},
      {"bare", "bare"},
  };
  for (const auto& [field, value] : cases) {
    EXPECT_EQ(thumbnail_media::ExifFieldValue(field), value) << field;
  }
}

}  // namespace
}  // namespace media_test
