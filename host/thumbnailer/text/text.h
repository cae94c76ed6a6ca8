// The words inside documents: PDF, Office Open XML (docx, xlsx, pptx and
// their macro and template forms), OpenDocument, EPUB, HTML, XML, mail and
// plain text in any encoding the detector knows, as UTF-8. The format is
// told from the bytes, never from the name. Everything is read from a
// descriptor that is already open (pread only, its offset is left alone),
// so it runs in a decoder that may no longer open paths; every library is
// started and run once by Init, before the lockdown.
#ifndef QUARN_HOST_THUMBNAILER_TEXT_TEXT_H_
#define QUARN_HOST_THUMBNAILER_TEXT_TEXT_H_

#include <stdint.h>

#include <string>

namespace text_extract {

// What one extraction may cost.
struct Limits {
  // Bytes of UTF-8 text kept; the rest is cut (truncated).
  int64_t max_text_bytes = 1 << 20;
  // Bytes read: what a container's entries unpack to, or of a file that
  // is parsed as a stream (mail, HTML, plain text). Reading stops there
  // (truncated). A PDF, which is read whole, above it is kMemory.
  int64_t max_read_bytes = 256LL << 20;
  // Wall-clock time; reading stops between steps once it is up (kTime).
  int64_t max_ms = 10000;
};

enum class Outcome {
  kText,         // `text` holds what was read (it may be empty)
  kNotDocument,  // a format that is not read (binary, unknown encoding, ...)
  kDamaged,      // the format's own reader refused it
  kTime,         // past max_ms; `text` holds what was read by then
  kMemory,       // over max_read_bytes (a PDF) or an allocation failed
};

struct Result {
  Outcome outcome = Outcome::kNotDocument;
  // "pdf", "docx", "xlsx", "pptx", "odt", "ods", "odp", "odg", "epub",
  // "html", "xml", "mail" or "text"; empty when not a document.
  std::string format;
  std::string text;
  bool truncated = false;  // cut at max_text_bytes or max_read_bytes
  // What the document says of itself (PDF's document information, an
  // Office file's docProps, OpenDocument's meta.xml, an EPUB's package):
  // valid UTF-8 of at most kMaxInfoBytes, "" for none; pages -1 for none.
  std::string title;
  std::string author;
  int pages = -1;
};

constexpr size_t kMaxInfoBytes = 200;

// Starts the libraries once per process and runs each reader on a tiny
// sample, so nothing is loaded or looked up lazily later. False when one
// of them cannot start.
bool Init();

// Reads the document `fd` within `limits`.
void Extract(int fd, const Limits& limits, Result* result);

// For the log and the wire.
const char* OutcomeName(Outcome outcome);

}  // namespace text_extract

#endif  // QUARN_HOST_THUMBNAILER_TEXT_TEXT_H_
