// What a file says about itself, for search: a sound's or a video's tags,
// duration, picture size and codec, read through FFmpeg; a still picture's
// camera, lens, time taken, orientation and size, from its EXIF and XMP
// (or a camera RAW's headers). Each is read from a descriptor that is
// already open. Every claim is bounded: texts are valid UTF-8 of
// at most kMaxPropertyBytes (a sound's tag that is not UTF-8 is read as
// Latin-1; elsewhere bytes that are not UTF-8 become U+FFFD), and a number
// out of its range is left unknown rather than stored.
#ifndef QUARN_HOST_THUMBNAILER_MEDIA_PROPERTIES_H_
#define QUARN_HOST_THUMBNAILER_MEDIA_PROPERTIES_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "media.h"

namespace thumbnail_media {

constexpr size_t kMaxPropertyBytes = 200;
// The longest duration believed (a claim past it is unknown): 10 years.
constexpr int64_t kMaxDurationSeconds = int64_t{10} * 366 * 86400;

struct MediaProperties {
  std::string title;
  std::string artist;
  std::string album;
  std::string genre;
  std::string codec;  // the video's, else the sound's ("h264", "flac")
  int64_t duration_seconds = -1;  // -1: unknown
  int width = -1;                 // a video's picture, as stored; -1: none
  int height = -1;
  int year = -1;   // from the date tag: 1..9999
  int track = -1;  // 1..99999
};

// Reads the properties of the sound or video in `fd`, within the time and
// the single allocation of `limits`. False when FFmpeg cannot read it.
bool ReadMediaProperties(int fd, const Limits& limits, MediaProperties* out);

struct PictureProperties {
  std::string camera;  // make and model
  std::string lens;
  std::string taken;   // "YYYY-MM-DD HH:MM:SS" as the camera's clock showed
  std::string title;   // XMP's
  std::string author;  // XMP's creator
  int width = -1;      // as stored
  int height = -1;
  int orientation = -1;  // 1..8
};

// Reads the properties of the picture in `fd` from its headers, within
// the time of `limits`. False when it is no picture the image library (or
// the RAW library) reads.
bool ReadPictureProperties(int fd, const Limits& limits,
                           PictureProperties* out);

// The value of one of the image library's EXIF fields, without the
// description it adds: "6 (Right-top, Short, 1 components, 2 bytes)" is 6.
std::string ExifFieldValue(const std::string& field);

// `text` as valid UTF-8 without control characters, cut at a character's
// end to at most `max_bytes`, with spaces trimmed.
std::string BoundedText(std::string_view text, size_t max_bytes);

}  // namespace thumbnail_media

#endif  // QUARN_HOST_THUMBNAILER_MEDIA_PROPERTIES_H_
