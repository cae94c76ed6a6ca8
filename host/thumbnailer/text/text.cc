// The entry points: which format goes to which reader, and starting the
// libraries.
#include "text.h"

#include <mutex>
#include <new>

#include "internal.h"

namespace text_extract {

// The first call does the work and a caller arriving meanwhile waits in call_once, so `started` is
// set before it is read. Later calls return the stored answer; a failed start is not tried again.
bool Init() {
  static bool started = false;
  static std::once_flag once;
  std::call_once(once, [] {
    InitMarkup();
    // Stops at the first that fails, so the ones after it are not started.
    started = InitConverters() && InitPdf() && InitMail();
  });
  return started;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kText:
      return "text";
    case Outcome::kNotDocument:
      return "not_document";
    case Outcome::kDamaged:
      return "damaged";
    case Outcome::kTime:
      return "time";
    case Outcome::kMemory:
      return "memory";
  }
  return "damaged";
}

void Extract(int fd, const Limits& limits, Result* result) {
  *result = Result();
  unsigned char head[kSniffBytes];
  // A short file fills only part of `head`, and an empty one gives 0, which Sniff answers with
  // kNone.
  ssize_t got = ReadAt(fd, head, sizeof(head), 0);
  if (got < 0) {
    result->outcome = Outcome::kDamaged;
    return;
  }
  Sink sink(limits);
  try {
    switch (Sniff(head, static_cast<size_t>(got))) {
      case Format::kPdf:
        ExtractPdf(fd, &sink, result);
        break;
      case Format::kZip:
        ExtractZip(fd, &sink, result);
        break;
      case Format::kHtml:
        ExtractMarkupFile(fd, true, &sink, result);
        break;
      case Format::kXml:
        ExtractMarkupFile(fd, false, &sink, result);
        break;
      case Format::kMail:
        ExtractMail(fd, &sink, result);
        break;
      case Format::kText:
        ExtractPlain(fd, &sink, result);
        break;
      case Format::kNone:
      case Format::kLeftOut:
        result->outcome = Outcome::kNotDocument;
        return;
    }
  } catch (const std::bad_alloc&) {
    // The address-space limit: the decoder is sound, the file too large.
    *result = Result();
    result->outcome = Outcome::kMemory;
    return;
  }
  // Only a reader's kText turns into kTime; a refusal such as kDamaged stands even when time ran
  // out as well.
  if (result->outcome == Outcome::kText && sink.timed_out()) {
    result->outcome = Outcome::kTime;
  }
  if (result->outcome == Outcome::kText || result->outcome == Outcome::kTime) {
    result->truncated = sink.truncated();
    result->text = sink.Take();
  } else {
    // Text left in the sink is dropped with it here. The format survives kDamaged and kMemory, so
    // a caller can still tell which reader gave up.
    if (result->outcome == Outcome::kNotDocument) result->format.clear();
    result->title.clear();
    result->author.clear();
    result->pages = -1;
  }
}

}  // namespace text_extract
