// Office Open XML, OpenDocument and EPUB: zip containers (libarchive's zip
// reader, from the central directory) whose parts are XML or XHTML. Only
// the parts that hold the text are unpacked, and every byte unpacked
// counts against max_read_bytes, so a zip bomb stops there. Which document
// it is comes from the parts themselves (the mimetype entry, the content
// types part), never from the file's name.
#include <archive.h>
#include <archive_entry.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "internal.h"

namespace text_extract {
namespace {

constexpr size_t kBlock = 64 * 1024;
// The largest part of document information read (they are a few KiB).
constexpr la_ssize_t kMaxInfoPart = 256 * 1024;

// The descriptor as libarchive reads it: pread at an offset of our own.
struct Source {
  int fd;
  int64_t size;
  int64_t offset = 0;
  char buffer[kBlock];
};

la_ssize_t ReadBlock(struct archive*, void* data, const void** block) {
  Source* source = static_cast<Source*>(data);
  ssize_t n = ReadAt(source->fd, source->buffer, kBlock, source->offset);
  if (n < 0) return ARCHIVE_FATAL;
  source->offset += n;
  *block = source->buffer;
  return n;
}

la_int64_t Seek(struct archive*, void* data, la_int64_t offset, int whence) {
  Source* source = static_cast<Source*>(data);
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? source->offset
                                      : source->size;
  int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  source->offset = target;
  return target;
}

la_int64_t Skip(struct archive*, void* data, la_int64_t request) {
  Source* source = static_cast<Source*>(data);
  int64_t left = source->size - source->offset;
  int64_t skipped = request < left ? request : (left > 0 ? left : 0);
  source->offset += skipped;
  return skipped;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string& text, const char* suffix) {
  size_t length = strlen(suffix);
  return text.size() >= length &&
         text.compare(text.size() - length, length, suffix) == 0;
}

// "prefix<digits>.xml", as the numbered parts are named.
bool Numbered(const std::string& name, const char* prefix) {
  if (!StartsWith(name, prefix) || !EndsWith(name, ".xml")) return false;
  for (size_t i = strlen(prefix); i + 4 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// What the parts seen so far say the file is.
struct Seen {
  std::string mimetype;
  bool content_types = false;  // Office Open XML's [Content_Types].xml
  bool word = false, sheet = false, slide = false;
};

// The reader for a part, or false when it holds no text wanted.
bool PartKind(const std::string& name, const Seen& seen,
              MarkupReader::Kind* kind) {
  using Kind = MarkupReader::Kind;
  if (name == "word/document.xml" || Numbered(name, "word/header") ||
      Numbered(name, "word/footer") || name == "word/footnotes.xml" ||
      name == "word/endnotes.xml" || name == "word/comments.xml") {
    *kind = Kind::kWord;
  } else if (name == "xl/sharedStrings.xml" ||
             Numbered(name, "xl/worksheets/sheet")) {
    *kind = Kind::kSheet;
  } else if (Numbered(name, "ppt/slides/slide") ||
             Numbered(name, "ppt/notesSlides/notesSlide")) {
    *kind = Kind::kSlide;
  } else if (name == "content.xml") {
    *kind = Kind::kOdf;
  } else if (seen.mimetype == "application/epub+zip" &&
             (EndsWith(name, ".xhtml") || EndsWith(name, ".html") ||
              EndsWith(name, ".htm"))) {
    *kind = Kind::kHtml;
  } else {
    return false;
  }
  return true;
}

// A part that says what the document is: its title, creator and pages.
bool IsInfoPart(const std::string& name, const Seen& seen) {
  return name == "docProps/core.xml" || name == "docProps/app.xml" ||
         name == "meta.xml" ||
         (seen.mimetype == "application/epub+zip" && EndsWith(name, ".opf"));
}

// The format the parts make, or empty for a zip that is no document.
std::string FormatOf(const Seen& seen) {
  static const struct {
    const char* mimetype;
    const char* format;
  } kOpenDocument[] = {
      {"application/vnd.oasis.opendocument.text", "odt"},
      {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
      {"application/vnd.oasis.opendocument.presentation", "odp"},
      {"application/vnd.oasis.opendocument.graphics", "odg"},
  };
  if (seen.mimetype == "application/epub+zip") return "epub";
  for (const auto& odf : kOpenDocument) {
    // Templates and masters add a suffix ("-template", "-master").
    if (StartsWith(seen.mimetype, odf.mimetype)) return odf.format;
  }
  if (seen.content_types) {
    if (seen.word) return "docx";
    if (seen.sheet) return "xlsx";
    if (seen.slide) return "pptx";
  }
  return "";
}

using Archive = std::unique_ptr<struct archive, ArchiveFree>;

// The zip read from `source` through the callbacks above; null, with the
// outcome said, when it cannot be opened.
Archive OpenZip(Source* source, Result* result) {
  Archive archive(archive_read_new());
  if (!archive) {
    result->outcome = Outcome::kMemory;
    return nullptr;
  }
  struct archive* a = archive.get();
  archive_read_support_format_zip(a);
  archive_read_set_read_callback(a, ReadBlock);
  archive_read_set_seek_callback(a, Seek);
  archive_read_set_skip_callback(a, Skip);
  archive_read_set_callback_data(a, source);
  if (archive_read_open1(a) != ARCHIVE_OK) {
    result->outcome = Outcome::kDamaged;
    return nullptr;
  }
  return archive;
}

// An OpenDocument's mimetype entry, its trailing blanks left out.
void ReadMimetype(struct archive* a, Seen* seen) {
  char type[128];
  la_ssize_t n = archive_read_data(a, type, sizeof(type) - 1);
  if (n <= 0) return;
  seen->mimetype.assign(type, static_cast<size_t>(n));
  while (!seen->mimetype.empty() &&
         (seen->mimetype.back() == '\n' || seen->mimetype.back() == '\r' ||
          seen->mimetype.back() == ' ')) {
    seen->mimetype.pop_back();
  }
}

// The document's own information (title, author, pages), when its part
// is within kMaxInfoPart and the sink's budget.
void ReadInfoPart(struct archive* a, char* block, Sink* sink, Result* result) {
  std::string xml;
  for (;;) {
    la_ssize_t n = archive_read_data(a, block, kBlock);
    if (n <= 0) break;
    if (!sink->Read(n) ||
        static_cast<la_ssize_t>(xml.size()) + n > kMaxInfoPart) {
      return;
    }
    xml.append(block, static_cast<size_t>(n));
  }
  if (!xml.empty()) ReadDocumentInfo(xml, result);
}

// One part's text into the sink. False once the sink's budget is spent;
// `*broken` when the archive can be read no further.
bool ReadTextPart(struct archive* a, MarkupReader::Kind kind, char* block,
                  Sink* sink, bool* broken) {
  MarkupReader reader(kind, sink);
  bool spent = false;
  for (;;) {
    la_ssize_t n = archive_read_data(a, block, kBlock);
    if (n == 0) break;
    if (n < 0) {
      // An entry that cannot be unpacked (encrypted, damaged): the
      // others may still be read.
      if (n == ARCHIVE_FATAL) *broken = true;
      break;
    }
    spent = !sink->Read(n);
    if (!reader.Feed(block, static_cast<size_t>(n)) || spent) break;
  }
  reader.Finish();
  sink->Break();
  return !spent;
}

// What the parts seen and a break make of the whole.
void Conclude(const Seen& seen, bool broken, Sink* sink, Result* result) {
  result->format = FormatOf(seen);
  if (result->format.empty()) {
    result->title.clear();
    result->author.clear();
    result->pages = -1;
    sink->Take();
    result->outcome = broken ? Outcome::kDamaged : Outcome::kNotDocument;
    return;
  }
  // Broken part way: what came before the break is kept, as cut.
  if (broken && sink->empty()) {
    result->outcome = Outcome::kDamaged;
    return;
  }
  if (broken) sink->Cut();
  result->outcome = Outcome::kText;
}

}  // namespace

void ExtractZip(int fd, Sink* sink, Result* result) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    result->outcome = Outcome::kDamaged;
    return;
  }
  auto source = std::make_unique<Source>();
  source->fd = fd;
  source->size = st.st_size;
  Archive archive = OpenZip(source.get(), result);
  if (!archive) return;
  struct archive* a = archive.get();
  Seen seen;
  bool broken = false;
  std::unique_ptr<char[]> block(new char[kBlock]);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) {
      broken = true;
      break;
    }
    if (sink->stop()) break;
    const char* path = archive_entry_pathname_utf8(entry);
    if (path == nullptr) path = archive_entry_pathname(entry);
    if (path == nullptr) continue;
    const std::string name(path);
    if (name == "mimetype") {
      ReadMimetype(a, &seen);
      continue;
    }
    if (name == "[Content_Types].xml") {
      seen.content_types = true;
      continue;
    }
    if (IsInfoPart(name, seen)) {
      ReadInfoPart(a, block.get(), sink, result);
      continue;
    }
    MarkupReader::Kind kind;
    if (!PartKind(name, seen, &kind)) continue;
    seen.word = seen.word || kind == MarkupReader::Kind::kWord;
    seen.sheet = seen.sheet || kind == MarkupReader::Kind::kSheet;
    seen.slide = seen.slide || kind == MarkupReader::Kind::kSlide;
    if (!ReadTextPart(a, kind, block.get(), sink, &broken) || broken) break;
  }
  Conclude(seen, broken, sink, result);
}

}  // namespace text_extract
