// Telling the kinds apart by their first bytes. Whatever is not recognised
// here goes to the image library, which has its own sniffing.
#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "host/thumbnailer/magic.h"
#include "internal.h"

namespace thumbnail_media {

namespace {

using quarn_thumbnailer::MagicAt;

bool OneOf(const unsigned char* brand, const char* const* brands) {
  for (; *brands; ++brands) {
    if (memcmp(brand, *brands, 4) == 0) return true;
  }
  return false;
}

// An ISO media file: the brands in its first box say what it holds.
Head IsoMedia(const unsigned char* data, size_t size) {
  static const char* const kSongs[] = {"M4A ", "M4B ", "M4P ",
                                       "F4A ", "F4B ", nullptr};
  // Still pictures in the same container; the image library reads them.
  static const char* const kStills[] = {"heic", "heix", "hevc", "hevx", "heim",
                                        "heis", "hevm", "hevs", "mif1", "msf1",
                                        "avif", "avis", "avio", nullptr};
  const unsigned char* major = data + 8;
  if (memcmp(major, "crx ", 4) == 0) return Head::kCameraRaw;
  if (OneOf(major, kSongs)) return Head::kSong;
  if (OneOf(major, kStills)) return Head::kNone;
  // A generic major brand: the compatible ones (after the minor version)
  // may still name a still picture.
  size_t box = (size_t{data[0]} << 24) | (size_t{data[1]} << 16) |
               (size_t{data[2]} << 8) | data[3];
  size_t end = box < size ? box : size;
  for (size_t at = 16; at + 4 <= end; at += 4) {
    if (OneOf(data + at, kStills)) return Head::kNone;
  }
  return Head::kVideo;
}

// An Ogg stream: its first packet names the codec.
Head Ogg(const unsigned char* data, size_t size) {
  if (size < 27) return Head::kNone;
  size_t segments = data[26];
  size_t packet = 27 + segments;
  if (MagicAt(data, size, packet, "OpusHead") ||
      MagicAt(data, size, packet, "\x01vorbis") ||
      MagicAt(data, size, packet,
              "\x7f"
              "FLAC") ||
      MagicAt(data, size, packet, "Speex   ")) {
    return Head::kSong;
  }
  return Head::kVideo;
}

}  // namespace

Head SniffHead(const unsigned char* data, size_t size) {
  if (MagicAt(data, size, 0, "%PDF-")) return Head::kPdf;
  if (MagicAt(data, size, 0, "ID3") || MagicAt(data, size, 0, "fLaC")) {
    return Head::kSong;
  }
  if (MagicAt(data, size, 0, "OggS")) return Ogg(data, size);
  if (MagicAt(data, size, 4, "ftyp") && size >= 12) return IsoMedia(data, size);
  // QuickTime files older than the brand box.
  if (MagicAt(data, size, 4, "moov") || MagicAt(data, size, 4, "mdat") ||
      MagicAt(data, size, 4, "wide") || MagicAt(data, size, 4, "pnot") ||
      MagicAt(data, size, 4, "free") || MagicAt(data, size, 4, "skip")) {
    return Head::kVideo;
  }
  if (MagicAt(data, size, 0, "\x1a\x45\xdf\xa3") ||  // Matroska, WebM
      (MagicAt(data, size, 0, "RIFF") && MagicAt(data, size, 8, "AVI ")) ||
      MagicAt(data, size, 0, "FLV\x01") ||
      MagicAt(data, size, 0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11") ||  // ASF
      MagicAt(data, size, 0, "\x00\x00\x01\xba", 4) ||  // MPEG program stream
      (size > 188 && data[0] == 0x47 && data[188] == 0x47) ||  // MPEG-TS
      (size > 196 && data[4] == 0x47 && data[196] == 0x47)) {  // M2TS
    return Head::kVideo;
  }
  if (MagicAt(data, size, 0, "RIFF") && MagicAt(data, size, 8, "WAVE")) {
    return Head::kSong;
  }
  if (MagicAt(data, size, 0, "FUJIFILMCCD-RAW") ||
      MagicAt(data, size, 0, "IIRO") || MagicAt(data, size, 0, "IIRS") ||
      MagicAt(data, size, 0, "MMOR") || MagicAt(data, size, 0, "IIU\0", 4) ||
      MagicAt(data, size, 0, "FOVb") || MagicAt(data, size, 0, "\0MRM", 4)) {
    return Head::kCameraRaw;
  }
  if (MagicAt(data, size, 0, "II*\0", 4) ||
      MagicAt(data, size, 0, "MM\0*", 4)) {
    return MagicAt(data, size, 8, "CR") ? Head::kCameraRaw : Head::kTiff;
  }
  return Head::kNone;
}

Kind Sniff(int fd) {
  unsigned char head[kSniffBytes];
  ssize_t n;
  do {
    n = pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return Kind::kNone;
  switch (SniffHead(head, static_cast<size_t>(n))) {
    case Head::kVideo:
      return Kind::kVideo;
    case Head::kSong:
      return Kind::kSong;
    case Head::kCameraRaw:
      return Kind::kCameraRaw;
    case Head::kPdf:
      return Kind::kPdf;
    case Head::kTiff:
      // NEF, ARW, DNG, PEF and the like are TIFFs: the raw library tells
      // them from a plain TIFF by the camera's data inside.
      return IsCameraRaw(fd) ? Kind::kCameraRaw : Kind::kNone;
    case Head::kNone:
      break;
  }
  return Kind::kNone;
}

}  // namespace thumbnail_media
