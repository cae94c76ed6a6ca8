// HTML and XML, read as a stream of events (libxml2's SAX interfaces): no
// tree is built, no entity is expanded (none is even recorded: a document's
// own entity declarations are dropped), no DTD or other file is loaded and
// nothing is fetched. What counts as text depends on the kind of document.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <string.h>

#include "internal.h"

namespace text_extract {
namespace {

bool Is(const xmlChar* name, const char* wanted) {
  return strcmp(reinterpret_cast<const char*>(name), wanted) == 0;
}

// The walk stops at the null pointer, so an array passed here must keep its closing nullptr. The
// comparison is case-sensitive, and the lists are in lower case because libxml2's HTML parser
// reports tag names that way.
bool OneOf(const xmlChar* name, const char* const* names) {
  for (; *names; ++names) {
    if (Is(name, *names)) return true;
  }
  return false;
}

// HTML elements that end a line of text; others (b, span, a) sit inside
// words.
const char* const kHtmlBlocks[] = {
    "p",      "div",     "br",      "li",         "ul",      "ol",
    "dl",     "dt",      "dd",      "h1",         "h2",      "h3",
    "h4",     "h5",      "h6",      "tr",         "td",      "th",
    "table",  "caption", "pre",     "blockquote", "section", "article",
    "header", "footer",  "nav",     "aside",      "main",    "title",
    "hr",     "option",  "address", "figcaption", "figure",  "form",
    "body",   nullptr,
};
// HTML elements whose text is never shown.
const char* const kHtmlHidden[] = {"script",   "style", "template",
                                   "noscript", "head",  nullptr};

// A null input tells libxml2 that the entity could not be loaded, so parsing goes on without it.
xmlParserInputPtr RefuseEntity(const char*, const char*, xmlParserCtxtPtr) {
  return nullptr;
}

void IgnoreError(void*, xmlErrorPtr) {}
void IgnoreGenericError(void*, const char*, ...) {}

}  // namespace

// libxml2 hands this back to each callback as its user data, so it must live as long as the parser
// context does.
struct MarkupReader::State {
  Kind kind;
  Sink* sink;
  xmlParserCtxtPtr context = nullptr;
  bool html = false;
  int hidden = 0;      // depth inside an element whose text is not wanted
  int wanted = 0;      // depth inside an element that holds text
  bool body = false;   // OpenDocument: beneath office:body
  bool title = false;  // HTML: inside <title> (whose <head> is hidden)
  // Bytes offered to the sink, counted before it folds blanks. Finish() accepts a malformed
  // document when this is above zero.
  size_t appended = 0;
  // Set when the sink wants no more. It lets Finish() tell a deliberate stop from a failed parse.
  bool stopped = false;

  // The title flag overrides hidden: in <head><title>a</title> hidden is 1 while "a" arrives, yet
  // it is taken, and after </title> the rest of the head is dropped again. Word, sheet and slide
  // documents fall to the default and need an open "t" element.
  bool Taking() const {
    if (hidden > 0 && !title) return false;
    switch (kind) {
      case Kind::kHtml:
      case Kind::kXml:
        return true;
      case Kind::kOdf:
        return body;
      default:
        return wanted > 0;
    }
  }

  // libxml2 may deliver one run of text in several calls. No separator is added between them, or
  // words would be split.
  void Text(const xmlChar* text, int length) {
    if (stopped || length <= 0 || !Taking()) return;
    sink->Append(std::string_view(reinterpret_cast<const char*>(text),
                                  static_cast<size_t>(length)));
    appended += static_cast<size_t>(length);
    if (sink->stop()) {
      stopped = true;
      // This runs inside a parser callback. The context is already set by then, because the
      // constructor creates the parser without giving it any bytes.
      xmlStopParser(context);
    }
  }

  // For the XML kinds the name comes without its prefix, so "w:t" is seen as "t". Breaks and
  // spaces are only noted by the sink until more text comes, so <div><p> asks for two breaks but
  // yields one newline.
  void Start(const xmlChar* name) {
    switch (kind) {
      case Kind::kHtml:
        if (Is(name, "title")) title = true;
        if (OneOf(name, kHtmlHidden)) ++hidden;
        if (OneOf(name, kHtmlBlocks)) sink->Break();
        break;
      case Kind::kXml:
        // Nothing is known about the elements of general XML, so each tag separates words.
        sink->Space();
        break;
      case Kind::kWord:
        if (Is(name, "t")) ++wanted;
        if (Is(name, "tab")) sink->Space();
        if (Is(name, "br") || Is(name, "cr")) sink->Break();
        break;
      case Kind::kSheet:
        if (Is(name, "rPh")) ++hidden;  // phonetic guides repeat the text
        if (Is(name, "t")) ++wanted;
        break;
      case Kind::kSlide:
        if (Is(name, "t")) ++wanted;
        if (Is(name, "br")) sink->Break();
        break;
      case Kind::kOdf:
        if (Is(name, "body")) body = true;
        if (Is(name, "note-citation") || Is(name, "tracked-changes")) {
          ++hidden;
        }
        if (Is(name, "s") || Is(name, "tab")) sink->Space();
        if (Is(name, "line-break")) sink->Break();
        break;
    }
  }

  void End(const xmlChar* name) {
    switch (kind) {
      case Kind::kHtml:
        if (Is(name, "title")) title = false;
        // A stray end tag must not take the count below zero: from -1, the next <script> would
        // only bring it back to 0 and its text would be taken.
        if (OneOf(name, kHtmlHidden) && hidden > 0) --hidden;
        if (OneOf(name, kHtmlBlocks)) sink->Break();
        break;
      case Kind::kXml:
        sink->Space();
        break;
      case Kind::kWord:
        if (Is(name, "t") && wanted > 0) --wanted;
        if (Is(name, "p")) sink->Break();
        break;
      case Kind::kSheet:
        if (Is(name, "rPh") && hidden > 0) --hidden;
        if (Is(name, "t") && wanted > 0) --wanted;
        // Neighbouring strings and cells go on lines of their own, while several "t" runs inside
        // one "si" join without a gap.
        if (Is(name, "si") || Is(name, "c")) sink->Break();
        break;
      case Kind::kSlide:
        if (Is(name, "t") && wanted > 0) --wanted;
        if (Is(name, "p")) sink->Break();
        break;
      case Kind::kOdf:
        if (Is(name, "body")) body = false;
        if ((Is(name, "note-citation") || Is(name, "tracked-changes")) &&
            hidden > 0) {
          --hidden;
        }
        if (Is(name, "p") || Is(name, "h") || Is(name, "table-cell") ||
            Is(name, "list-item")) {
          sink->Break();
        }
        break;
    }
  }
};

namespace {

using State = MarkupReader::State;

void OnCharacters(void* data, const xmlChar* text, int length) {
  static_cast<State*>(data)->Text(text, length);
}

// Blank space that the parser calls ignorable still parts words. Taking() is not asked, since a
// noted space writes nothing by itself.
void OnBlank(void* data, const xmlChar*, int) {
  static_cast<State*>(data)->sink->Space();
}

// Only the local name is passed on. Prefix and namespace URI are ignored, so elements of different
// vocabularies with the same local name are treated alike.
void OnStartNs(void* data, const xmlChar* localname, const xmlChar*,
               const xmlChar*, int, const xmlChar**, int, int,
               const xmlChar**) {
  static_cast<State*>(data)->Start(localname);
}

void OnEndNs(void* data, const xmlChar* localname, const xmlChar*,
             const xmlChar*) {
  static_cast<State*>(data)->End(localname);
}

void OnStart(void* data, const xmlChar* name, const xmlChar**) {
  static_cast<State*>(data)->Start(name);
}

void OnEnd(void* data, const xmlChar* name) {
  static_cast<State*>(data)->End(name);
}

}  // namespace

void InitMarkup() {
  xmlInitParser();
  // Nothing outside a document is ever read, whatever it names.
  xmlSetExternalEntityLoader(RefuseEntity);
  xmlSetStructuredErrorFunc(nullptr, IgnoreError);
  xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
  Limits limits;
  // One small document goes through each parser with a throwaway sink, so that what they set up on
  // first use is set up here. The results are not checked.
  for (MarkupReader::Kind kind :
       {MarkupReader::Kind::kHtml, MarkupReader::Kind::kXml}) {
    Sink sink(limits);
    MarkupReader reader(kind, &sink);
    const char kSample[] =
        "<?xml version='1.0'?><html><head><title>a</title></head>"
        "<body><p>caf&#233; &amp; b</p></body></html>";
    reader.Feed(kSample, sizeof(kSample) - 1);
    reader.Finish();
  }
}

MarkupReader::MarkupReader(Kind kind, Sink* sink, const char* encoding)
    : state_(new State{kind, sink}) {
  xmlSAXHandler handler;
  // Callbacks left null are skipped by libxml2. Without its default handlers no tree is built and
  // entity declarations are not stored.
  memset(&handler, 0, sizeof(handler));
  // The XML parser calls the namespace-aware element callbacks only when this value is set.
  handler.initialized = XML_SAX2_MAGIC;
  handler.characters = OnCharacters;
  handler.cdataBlock = OnCharacters;
  handler.ignorableWhitespace = OnBlank;
  handler.serror = IgnoreError;
  if (kind == Kind::kHtml) {
    state_->html = true;
    handler.startElement = OnStart;
    handler.endElement = OnEnd;
    // The handler is a local variable, which is fine because libxml2 copies it into the context.
    // The state is passed as user data.
    state_->context = htmlCreatePushParserCtxt(
        &handler, state_, nullptr, 0, nullptr,
        encoding ? xmlParseCharEncoding(encoding) : XML_CHAR_ENCODING_NONE);
    if (state_->context) {
      int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                    HTML_PARSE_NOWARNING | HTML_PARSE_NOIMPLIED;
      // An encoding given by the caller wins over one the page declares for itself.
      if (encoding) options |= HTML_PARSE_IGNORE_ENC;
      htmlCtxtUseOptions(state_->context, options);
    }
  } else {
    handler.startElementNs = OnStartNs;
    handler.endElementNs = OnEndNs;
    state_->context =
        xmlCreatePushParserCtxt(&handler, state_, nullptr, 0, nullptr);
    if (state_->context) {
      // Not XML_PARSE_NOENT (entities stay references), not DTDLOAD.
      int options = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR |
                    XML_PARSE_NOWARNING;
      if (encoding) options |= XML_PARSE_IGNORE_ENC;
      xmlCtxtUseOptions(state_->context, options);
      // The name in encoding is not looked at here: for XML, giving one means that the bytes fed
      // are already UTF-8, whatever the declaration says.
      if (encoding) xmlSwitchEncoding(state_->context, XML_CHAR_ENCODING_UTF8);
    }
  }
}

// The context points to the state, so it is freed first, by the function that matches the parser
// that made it. It is null if creation failed.
MarkupReader::~MarkupReader() {
  if (state_->context) {
    if (state_->html) {
      htmlFreeParserCtxt(state_->context);
    } else {
      xmlFreeParserCtxt(state_->context);
    }
  }
  delete state_;
}

// False means that further data is of no use: there is no parser, the sink has stopped, or the
// parser has given up.
bool MarkupReader::Feed(const char* data, size_t size) {
  if (!state_->context || state_->stopped) return false;
  while (size > 0 && !state_->stopped) {
    // The parsers take an int length, so large input is cut into pieces of at most 1 MiB: 2.5 MiB
    // goes in as 1, 1 and 0.5. A stop is also noticed between pieces.
    int piece = size > (1 << 20) ? (1 << 20) : static_cast<int>(size);
    if (state_->html) {
      htmlParseChunk(state_->context, data, piece, 0);
    } else {
      xmlParseChunk(state_->context, data, piece, 0);
    }
    data += piece;
    size -= static_cast<size_t>(piece);
    // With this set the parser makes no more callbacks, so parsing the rest would yield nothing.
    if (state_->context->disableSAX) return false;
  }
  return !state_->stopped;
}

// Call once, after the last Feed(). The empty closing chunk makes the parser deal with input it
// was still holding back.
bool MarkupReader::Finish() {
  if (!state_->context) return false;
  if (!state_->stopped) {
    if (state_->html) {
      htmlParseChunk(state_->context, nullptr, 0, 1);
    } else {
      xmlParseChunk(state_->context, nullptr, 0, 1);
    }
  }
  // A broken document passes if it gave some text; one that is malformed and gave none fails.
  return state_->stopped || state_->context->wellFormed || state_->appended > 0;
}

void ExtractMarkupFile(int fd, bool html, Sink* sink, Result* result) {
  result->format = html ? "html" : "xml";
  MarkupReader reader(
      html ? MarkupReader::Kind::kHtml : MarkupReader::Kind::kXml, sink);
  char chunk[64 * 1024];
  int64_t offset = 0;
  for (;;) {
    ssize_t n = ReadAt(fd, chunk, sizeof(chunk), offset);
    if (n < 0) {
      result->outcome = Outcome::kDamaged;
      return;
    }
    if (n == 0) break;
    offset += n;
    // The chunk that crosses the read limit is counted first but still parsed, and only then does
    // the loop end.
    bool more = sink->Read(n);
    if (!reader.Feed(chunk, static_cast<size_t>(n)) || !more) break;
  }
  result->outcome = reader.Finish() ? Outcome::kText : Outcome::kDamaged;
}

}  // namespace text_extract
