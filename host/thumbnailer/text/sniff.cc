// Telling the formats apart by their first bytes. Names are never looked at:
// a binary file named .txt is not text, and an HTML page is read whatever
// it is called.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "host/thumbnailer/magic.h"
#include "internal.h"

namespace text_extract {
namespace {

using quarn_thumbnailer::MagicAt;

bool StartsWithNoCase(const unsigned char* data, size_t size,
                      const char* prefix) {
  size_t length = strlen(prefix);
  return size >= length &&
         strncasecmp(reinterpret_cast<const char*>(data), prefix, length) == 0;
}

bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The tags that open an HTML page, as browsers sniff them; each must be
// followed by a space or '>' (a comment by anything).
bool LooksLikeHtml(const unsigned char* data, size_t size) {
  static const char* const kTags[] = {
      "<!DOCTYPE HTML",
      "<HTML",
      "<HEAD",
      "<SCRIPT",
      "<IFRAME",
      "<H1",
      "<DIV",
      "<FONT",
      "<TABLE",
      "<A",
      "<STYLE",
      "<TITLE",
      "<B",
      "<BODY",
      "<BR",
      "<P",
  };
  if (StartsWithNoCase(data, size, "<!--")) return true;
  for (const char* tag : kTags) {
    size_t length = strlen(tag);
    if (StartsWithNoCase(data, size, tag) && size > length &&
        (IsBlank(data[length]) || data[length] == '>')) {
      return true;
    }
  }
  return false;
}

bool ContainsNoCase(const unsigned char* data, size_t size,
                    const char* needle) {
  size_t length = strlen(needle);
  for (size_t i = 0; i + length <= size; ++i) {
    if (strncasecmp(reinterpret_cast<const char*>(data + i), needle, length) ==
        0) {
      return true;
    }
  }
  return false;
}

// A mail message: a block of "Name: value" lines (or their continuations)
// with at least two of the fields every mail has, one of them naming where
// it came from. A mailbox starts with a "From " line.
bool LooksLikeMail(const unsigned char* data, size_t size) {
  static const char* const kFields[] = {
      "from",         "to",           "subject",      "date",
      "message-id",   "mime-version", "received",     "return-path",
      "delivered-to", "cc",           "content-type", "reply-to",
  };
  const char* text = reinterpret_cast<const char*>(data);
  size_t at = 0;
  if (MagicAt(data, size, 0, "From ")) {
    const void* eol = memchr(text, '\n', size);
    if (eol == nullptr) return false;
    at = static_cast<size_t>(static_cast<const char*>(eol) - text) + 1;
  }
  int known = 0;
  bool origin = false;
  for (int lines = 0; at < size && lines < 64; ++lines) {
    const void* found = memchr(text + at, '\n', size - at);
    size_t end =
        found ? static_cast<size_t>(static_cast<const char*>(found) - text)
              : size;
    size_t length = end - at;
    if (length > 0 && text[end - 1] == '\r') --length;
    if (length == 0) break;  // the end of the header block
    if (IsBlank(data[at])) {
      if (lines == 0) return false;
    } else {
      size_t colon = 0;
      while (colon < length && text[at + colon] != ':' &&
             (isalnum(data[at + colon]) || text[at + colon] == '-' ||
              text[at + colon] == '_')) {
        ++colon;
      }
      if (colon == 0 || colon == length || text[at + colon] != ':') {
        return false;
      }
      for (const char* field : kFields) {
        if (colon == strlen(field) &&
            strncasecmp(text + at, field, colon) == 0) {
          ++known;
          origin = origin || strcmp(field, "from") == 0 ||
                   strcmp(field, "received") == 0 ||
                   strcmp(field, "message-id") == 0 ||
                   strcmp(field, "return-path") == 0;
        }
      }
    }
    if (!found) break;
    at = end + 1;
  }
  return known >= 2 && origin;
}

}  // namespace

Format Sniff(const unsigned char* data, size_t size) {
  // PDF readers take a header anywhere in the first kilobyte.
  for (size_t i = 0; i + 5 <= size && i < 1024; ++i) {
    if (data[i] == '%' && MagicAt(data, size, i, "%PDF-")) return Format::kPdf;
  }
  if (MagicAt(data, size, 0, "PK\x03\x04")) return Format::kZip;
  // Formats of documents that no maintained library here reads: the old
  // binary Office files (and Outlook's .msg) in their compound file, RTF,
  // PostScript, Mobipocket and Kindle books, Microsoft's help and reader
  // books, DjVu.
  if (MagicAt(data, size, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") ||
      MagicAt(data, size, 0, "{\\rtf") || MagicAt(data, size, 0, "%!PS") ||
      MagicAt(data, size, 60, "BOOKMOBI") ||
      MagicAt(data, size, 60, "TEXtREAd") || MagicAt(data, size, 0, "ITSF") ||
      MagicAt(data, size, 0, "ITOLITLS") ||
      MagicAt(data, size, 0, "AT&TFORM")) {
    return Format::kLeftOut;
  }
  // Markup, after a UTF-8 byte-order mark and blank space.
  size_t at = MagicAt(data, size, 0, "\xEF\xBB\xBF") ? 3 : 0;
  while (at < size && IsBlank(data[at])) ++at;
  const unsigned char* rest = data + at;
  size_t left = size - at;
  if (MagicAt(rest, left, 0, "<?xml")) {
    return ContainsNoCase(rest, left, "<html") ? Format::kHtml : Format::kXml;
  }
  if (LooksLikeHtml(rest, left)) return Format::kHtml;
  if (LooksLikeMail(data, size)) return Format::kMail;
  // Text has no NUL byte, unless it is UTF-16 or UTF-32 (which the text
  // reader tells by a byte-order mark or the pattern of zero bytes).
  if (size == 0) return Format::kNone;
  if (memchr(data, 0, size) == nullptr) return Format::kText;
  if (MagicAt(data, size, 0, "\xFF\xFE") ||
      MagicAt(data, size, 0, "\xFE\xFF")) {
    return Format::kText;
  }
  size_t even = 0, odd = 0;
  for (size_t i = 0; i + 1 < size; i += 2) {
    even += data[i] == 0;
    odd += data[i + 1] == 0;
  }
  size_t pairs = size / 2;
  if (pairs > 0 && ((odd * 10 >= pairs * 3 && even * 50 <= pairs) ||
                    (even * 10 >= pairs * 3 && odd * 50 <= pairs))) {
    return Format::kText;
  }
  return Format::kNone;
}

}  // namespace text_extract
