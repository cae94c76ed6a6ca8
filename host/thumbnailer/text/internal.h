// What the readers share inside the library: the text being gathered with
// its limits, the format told from the first bytes, and the readers.
#ifndef QUARN_HOST_THUMBNAILER_TEXT_INTERNAL_H_
#define QUARN_HOST_THUMBNAILER_TEXT_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "text.h"

namespace text_extract {

// The text of one document as it is read: whitespace runs become one
// space (or one newline when they hold a line break), control characters
// and broken UTF-8 are dropped or replaced, and nothing is kept past
// max_text_bytes. Readers ask stop() between steps.
class Sink {
 public:
  explicit Sink(const Limits& limits);

  // Appends UTF-8 text as it stands (no space is added before it: a word
  // may come in pieces).
  void Append(std::string_view utf8);
  // The same for text that arrives in pieces cut anywhere: a character
  // split between two pieces is kept until the rest comes.
  void AppendPiece(std::string_view utf8);
  // Ends a paragraph, a cell or a page: a line break unless there is one.
  void Break();
  // A space unless the text ends with whitespace.
  void Space();

  // Counts `bytes` more read against max_read_bytes; false (and cut) once
  // over it: what was read may still be appended, nothing more is read.
  bool Read(int64_t bytes);

  // True once the text is full, the reading budget spent or the time up:
  // the reader should stop.
  bool stop();
  bool timed_out() const { return timed_out_; }
  bool truncated() const { return truncated_; }
  // Marks the text as not all there (a container broken part way).
  void Cut() { truncated_ = true; }
  bool empty() const { return text_.empty(); }
  const Limits& limits() const { return limits_; }
  std::string Take();

 private:
  void Put(const char* bytes, size_t size);

  Limits limits_;
  int64_t deadline_ms_;
  int64_t read_ = 0;
  std::string text_;
  std::string carry_;  // the start of a character cut off by a piece
  bool pending_space_ = false;
  bool pending_break_ = false;
  bool full_ = false;
  bool truncated_ = false;
  bool timed_out_ = false;
  bool spent_ = false;  // max_read_bytes read
};

enum class Format {
  kNone,
  kPdf,
  kZip,  // an Office, OpenDocument or EPUB file, or any other zip
  kHtml,
  kXml,
  kMail,
  kText,
  kLeftOut,  // a document format that is not read (old Office, RTF, ...)
};

// How many first bytes Sniff looks at.
constexpr size_t kSniffBytes = 4096;

// The format the first bytes say. Text is told from binary here only
// roughly (no NUL byte outside UTF-16); the text reader decides.
Format Sniff(const unsigned char* data, size_t size);

// Reads at most `size` bytes at `offset`, retrying short reads; the count
// read, or -1.
ssize_t ReadAt(int fd, void* buffer, size_t size, int64_t offset);

// The readers. Each sets result->format when the file is of its kind, and
// result->outcome; the text goes to `sink`.
void ExtractPdf(int fd, Sink* sink, Result* result);
void ExtractZip(int fd, Sink* sink, Result* result);
void ExtractMail(int fd, Sink* sink, Result* result);
void ExtractPlain(int fd, Sink* sink, Result* result);
// HTML and XML from the file.
void ExtractMarkupFile(int fd, bool html, Sink* sink, Result* result);

// Markup in memory or in pieces, for the readers that unpack it.
class MarkupReader {
 public:
  enum class Kind {
    kHtml,
    kXml,    // every text node
    kWord,   // docx parts: w:t, w:tab, paragraph ends at w:p
    kSheet,  // xlsx shared strings and inline strings: t, at si / c
    kSlide,  // pptx slides and notes: a:t, at a:p
    kOdf,    // OpenDocument content.xml: text beneath office:body
  };
  // `encoding`, when not null, overrides what the document says (for
  // text already converted to UTF-8).
  MarkupReader(Kind kind, Sink* sink, const char* encoding = nullptr);
  ~MarkupReader();
  MarkupReader(const MarkupReader&) = delete;
  MarkupReader& operator=(const MarkupReader&) = delete;

  // Feeds the next piece; false once the parser gave up or the sink is
  // full.
  bool Feed(const char* data, size_t size);
  // Ends the document; false when the parser found it broken past repair.
  bool Finish();

  struct State;

 private:
  State* state_;
};

// Converts `size` bytes in `charset` (an IANA or common name) to UTF-8 into
// `sink`. False when the converter is unknown.
bool AppendConverted(const char* charset, const char* data, size_t size,
                     Sink* sink);
// The same into `utf8`, whole.
bool ConvertToUtf8(const char* charset, const char* data, size_t size,
                   std::string* utf8);
// The charset of a text without a label: UTF-8 when it is valid, else
// what the detector says; empty when it cannot tell.
std::string DetectCharset(const char* data, size_t size);

// `text` as valid UTF-8 of at most kMaxInfoBytes, cut at a character's
// end, without control characters or surrounding spaces.
std::string BoundedInfo(std::string_view text);

// What an Office file's docProps/core.xml or app.xml, an OpenDocument's
// meta.xml or an EPUB's package file says of the document (title, creator,
// pages); each is set only when still unset.
void ReadDocumentInfo(const std::string& xml, Result* result);

// Warm-ups, run by Init before the lockdown.
bool InitPdf();
bool InitMail();
bool InitConverters();
void InitMarkup();

}  // namespace text_extract

#endif  // QUARN_HOST_THUMBNAILER_TEXT_INTERNAL_H_
