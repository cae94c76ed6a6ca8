/*
 * Turns the tags and stream headers FFmpeg finds in an open descriptor into bounded fields.
 * ReadMediaProperties opens the input, picks the first video and the first audio stream, and looks
 * each tag up on the container, then on the audio stream. Text passes through TagText and
 * BoundedText, which cut it to size; numbers pass through LeadingNumber, which gives -1 when out
 * of range. BoundedText also cleans the EXIF and XMP text of still pictures.
 */
#include "properties.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>

#include <memory>

#include "av_input.h"
#include "host/base/utf8.h"
#include "internal.h"

namespace thumbnail_media {
namespace {

const char* Tag(const AVDictionary* tags, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(tags, key, nullptr, 0);
  return entry != nullptr ? entry->value : nullptr;
}

// The leading digits of `text` as a number in [lo, hi], else -1.
int LeadingNumber(const char* text, int lo, int hi) {
  if (text == nullptr) return -1;
  while (*text == ' ') ++text;
  long long value = 0;
  int digits = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Nine digits keep the value below 1,000,000,000, so the cast to int cannot overflow. Leading
    // zeros count too, and a longer run is refused whole.
    if (++digits > 9) return -1;
    value = value * 10 + (*text - '0');
  }
  // A date of "2004-05-01" gives 2004 and a track of "3/12" gives 3, as the loop stops at the
  // first non-digit. Text that starts with no digit gives -1.
  return digits > 0 && value >= lo && value <= hi ? static_cast<int>(value)
                                                  : -1;
}

// A tag's text as UTF-8. FFmpeg converts ID3v2's encodings, but passes
// ID3v1's and RIFF INFO's bytes as they are, which are Latin-1: a text
// that is not UTF-8 is read as Latin-1 (where every byte is a character)
// rather than losing its accented letters.
std::string TagText(const char* value) {
  const std::string_view raw(value);
  if (quarn::IsValidUtf8(raw)) return BoundedText(raw, kMaxPropertyBytes);
  std::string utf8;
  // BoundedText keeps at most kMaxPropertyBytes, so bytes past twice that could not reach the
  // result.
  for (size_t i = 0; i < raw.size() && utf8.size() < 2 * kMaxPropertyBytes;
       ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      // Latin-1 0xE9 becomes 0xC3 0xA9: the top two bits go in the first byte, the low six in the
      // second.
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return BoundedText(utf8, kMaxPropertyBytes);
}

}  // namespace

std::string BoundedText(std::string_view text, size_t max_bytes) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t length = quarn::Utf8SequenceAt(text.substr(at));
    std::string_view piece = length == 0 ? std::string_view(kReplacement, 3)
                                         : text.substr(at, length);
    // A bad byte advances by one, so the loop always moves on and a valid character right after it
    // is still found.
    at += length == 0 ? 1 : length;
    if (piece.size() == 1 &&
        (static_cast<unsigned char>(piece[0]) < 0x20 || piece[0] == 0x7F)) {
      piece = " ";
    }
    // The limit applies before trimming, so leading spaces use up room. At 199 of 200 bytes, a
    // two-byte character ends the text at 199.
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
  }
  size_t start = out.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  size_t end = out.find_last_not_of(' ');
  return out.substr(start, end - start + 1);
}

bool ReadMediaProperties(int fd, const Limits& limits, MediaProperties* out) {
  *out = MediaProperties();
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  Deadline deadline(limits.max_millis);
  AvInput input;
  if (OpenAvInput(fd, st.st_size, limits, deadline, nullptr, &input) < 0) {
    return false;
  }
  // The context stays owned by input; the tag and stream pointers below lead into it and must not
  // outlive it.
  const std::unique_ptr<AVFormatContext, FormatClose>& format = input.format;
  // The streams' parameters, without decoding more than it takes.
  avformat_find_stream_info(format.get(), nullptr);

  // Tags live on the container, or on a stream for some formats (Ogg).
  const AVDictionary* tags = format->metadata;
  const AVStream* video = nullptr;
  const AVStream* sound = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    // FFmpeg presents cover art as a video stream; counted here, it would give a song the
    // picture's codec and size.
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    const AVMediaType type = stream->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO && video == nullptr) video = stream;
    if (type == AVMEDIA_TYPE_AUDIO && sound == nullptr) sound = stream;
  }
  if (video == nullptr && sound == nullptr) return false;
  auto text = [&](const char* key) {
    const char* value = Tag(tags, key);
    if (value == nullptr && sound != nullptr) value = Tag(sound->metadata, key);
    return value == nullptr ? std::string() : TagText(value);
  };
  out->title = text("title");
  out->artist = text("artist");
  if (out->artist.empty()) out->artist = text("album_artist");
  out->album = text("album");
  out->genre = text("genre");
  const char* date = Tag(tags, "date");
  if (date == nullptr && sound != nullptr) date = Tag(sound->metadata, "date");
  out->year = LeadingNumber(date, 1, 9999);
  const char* track = Tag(tags, "track");
  if (track == nullptr && sound != nullptr) {
    track = Tag(sound->metadata, "track");
  }
  out->track = LeadingNumber(track, 1, 99999);
  const AVStream* main = video != nullptr ? video : sound;
  out->codec = BoundedText(avcodec_get_name(main->codecpar->codec_id), 32);
  if (video != nullptr && video->codecpar->width > 0 &&
      video->codecpar->height > 0 && video->codecpar->width <= 1 << 16 &&
      video->codecpar->height <= 1 << 16) {
    out->width = video->codecpar->width;
    out->height = video->codecpar->height;
  }
  // Durations are in units of 1/AV_TIME_BASE second, and the division drops the fraction: 215.9
  // seconds is stored as 215.
  if (format->duration != AV_NOPTS_VALUE && format->duration >= 0 &&
      format->duration / AV_TIME_BASE <= kMaxDurationSeconds) {
    out->duration_seconds = format->duration / AV_TIME_BASE;
  }
  return true;
}

}  // namespace thumbnail_media
