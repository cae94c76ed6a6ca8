/*
 * Builds a little-endian TIFF-style file in one string, in an order that lets nearly every offset
 * be written once. The header comes first, then the preview and the zeroed raw samples, then the
 * raw directory, and last the directory that points to both the preview and the raw directory.
 * Offsets are positions in that string, so everything must be appended to the same buffer. Only
 * the header's offset is patched afterwards.
 */
#include "dng_writer.h"

#include <cstdint>
#include <vector>

namespace thumbnail_media_testing {

namespace {

enum Type : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4 };

struct Entry {
  uint16_t tag;
  Type type;
  std::vector<uint32_t> values;  // numbers, or the bytes of text
};

void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string* out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}
// Overwrites four bytes already in the string, low byte first; it does not grow it, so at + 4 must
// not exceed the size.
void Set32(std::string* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>(v >> (8 * i));
}

Entry Text(uint16_t tag, const std::string& text) {
  Entry entry{tag, kAscii, {}};
  for (char c : text) entry.values.push_back(static_cast<unsigned char>(c));
  // The terminating zero is part of the value and of its count.
  entry.values.push_back(0);
  return entry;
}

size_t Width(Type type) { return type == kShort ? 2 : type == kLong ? 4 : 1; }

// Appends one directory (entries in tag order) with its out-of-line values
// after it; returns where the directory starts. The offset of the next
// directory is 0.
size_t PutDirectory(std::string* out, const std::vector<Entry>& entries) {
  size_t start = out->size();
  // Out-of-line values start after the 2-byte count, 12 bytes per entry and the 4-byte next
  // offset: 14 entries starting at 8200 put them at 8374.
  size_t extra = start + 2 + entries.size() * 12 + 4;
  std::string tail;
  Put16(out, entries.size());
  for (const Entry& entry : entries) {
    Put16(out, entry.tag);
    Put16(out, entry.type);
    // This counts values, not bytes: three shorts give 3, though they take 6 bytes.
    Put32(out, entry.values.size());
    std::string bytes;
    for (uint32_t v : entry.values) {
      if (Width(entry.type) == 1) bytes.push_back(static_cast<char>(v));
      if (Width(entry.type) == 2) Put16(&bytes, v);
      if (Width(entry.type) == 4) Put32(&bytes, v);
    }
    // Up to four bytes sit in the entry itself, so {2, 2} as shorts fits, while {8, 8, 8} goes to
    // the tail and leaves its offset here.
    if (bytes.size() <= 4) {
      bytes.resize(4, '\0');
      out->append(bytes);
    } else {
      // The directory starts at an even offset and its fixed part has even length, so an even tail
      // keeps each value's offset even.
      if (tail.size() % 2) tail.push_back('\0');
      Put32(out, extra + tail.size());
      tail.append(bytes);
    }
  }
  Put32(out, 0);
  out->append(tail);
  if (out->size() % 2) out->push_back('\0');
  return start;
}

}  // namespace

std::string MakeDng(const DngParts& parts) {
  std::string out = "II";
  Put16(&out, 42);
  Put32(&out, 0);  // the first directory, set below

  // Pixel data first, so that every offset is known when the directories
  // are written.
  size_t preview_at = out.size();
  out.append(parts.preview_jpeg);
  if (out.size() % 2) out.push_back('\0');
  size_t raw_at = out.size();
  uint32_t raw_bytes =
      static_cast<uint32_t>(parts.raw_width) * parts.raw_height * 2;
  out.append(raw_bytes, '\0');

  uint32_t rw = parts.raw_width, rh = parts.raw_height;
  std::vector<Entry> raw = {
      {254, kLong, {0}},
      {256, kLong, {rw}},
      {257, kLong, {rh}},
      {258, kShort, {16}},
      {259, kShort, {1}},
      {262, kShort, {32803}},  // a colour filter array
      {273, kLong, {static_cast<uint32_t>(raw_at)}},
      {274, kShort, {static_cast<uint32_t>(parts.orientation)}},
      {277, kShort, {1}},
      {278, kLong, {rh}},
      {279, kLong, {raw_bytes}},
      {33421, kShort, {2, 2}},
      {33422, kByte, {0, 1, 1, 2}},
      {50717, kLong, {4095}},
  };
  // Written before the first directory, whose entry 330 needs this offset.
  size_t raw_directory = PutDirectory(&out, raw);

  uint32_t pw = parts.preview_width, ph = parts.preview_height;
  std::vector<Entry> first = {
      {254, kLong, {1}},  // a reduced-size picture
      {256, kLong, {pw}},
      {257, kLong, {ph}},
      {258, kShort, {8, 8, 8}},
      {259, kShort, {7}},  // JPEG
      {262, kShort, {6}},
      Text(271, "Quarn Test"),
      Text(272, "Sensor One"),
      {273, kLong, {static_cast<uint32_t>(preview_at)}},
      {274, kShort, {static_cast<uint32_t>(parts.orientation)}},
      {277, kShort, {3}},
      {278, kLong, {ph}},
      {279, kLong, {static_cast<uint32_t>(parts.preview_jpeg.size())}},
      {330, kLong, {static_cast<uint32_t>(raw_directory)}},
      {50706, kByte, {1, 4, 0, 0}},
      Text(50708, "Quarn Test Sensor One"),
  };
  if (!parts.date_time.empty()) {
    // Index 13 is entry 330, so 306 lands after 279 and tag order holds; adding an entry before it
    // shifts this index.
    first.insert(first.begin() + 13, Text(306, parts.date_time));
  }
  size_t first_directory = PutDirectory(&out, first);
  Set32(&out, 4, first_directory);
  return out;
}

}  // namespace thumbnail_media_testing
