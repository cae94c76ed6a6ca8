/*
 * Builds office files, books, web pages, PDFs, mails and WAV files in memory by pasting the
 * caller's words into fixed markup. The zipped formats hand their parts to Zip, the OpenDocument
 * ones by way of OpenDocument; a PDF is numbered and indexed by Pdf, and WAV chunks are nested
 * with RiffChunk. Words are not escaped for XML or PDF, so they must already suit the place they
 * land in. Some builders also plant words outside the readable text, such as styles or scripts.
 */
#include "testing/documents.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <unicode/ucnv.h>

#include <sstream>
#include <stdexcept>

#include "testing/hostile_pictures.h"

namespace qeld_testing {
namespace {

// The write callback for libarchive: `data` is the string Zip passes to archive_write_open2.
// Returning the full size reports the whole block as taken.
la_ssize_t Append(struct archive*, void* data, const void* buffer,
                  size_t size) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer),
                                          size);
  return static_cast<la_ssize_t>(size);
}

// Splits `sentence` at its middle space into two pieces, so a reader must
// join runs of text without adding or losing a space.
std::pair<std::string, std::string> Halves(const std::string& sentence) {
  // The cut falls at or after the middle: "one two three" has 13 characters, the search starts at
  // 6 and finds the space at 7, giving "one two" and " three". With no space from there on, the
  // second piece is empty.
  size_t middle = sentence.find(' ', sentence.size() / 2);
  if (middle == std::string::npos) return {sentence, ""};
  return {sentence.substr(0, middle), sentence.substr(middle)};
}

const char kContentTypes[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
    "content-types\"><Default Extension=\"xml\" "
    "ContentType=\"application/xml\"/></Types>";

const char kCoreProperties[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cp:coreProperties "
    "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
    "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
    "<dc:title>Made</dc:title></cp:coreProperties>";

// Wraps `body` in the package the three OpenDocument kinds share. mimetype comes first, and Zip
// stores it undeflated, because the format lets a reader recognise the type from plain bytes near
// the start. "style words" sits outside office:body, so it is no part of the document's text.
std::string OpenDocument(const char* mimetype, const std::string& body) {
  std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\">"
      "<office:automatic-styles><text:p>style words</text:p>"
      "</office:automatic-styles><office:body>" +
      body + "</office:body></office:document-content>";
  const std::string office =
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"";
  return Zip(
      {{"mimetype", mimetype},
       {"META-INF/manifest.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
        "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1."
        "0\"><manifest:file-entry manifest:full-path=\"/\" "
        "manifest:media-type=\"" +
            std::string(mimetype) +
            "\"/><manifest:file-entry manifest:full-path=\"content.xml\" "
            "manifest:media-type=\"text/xml\"/></manifest:manifest>"},
       {"meta.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<office:document-meta " +
            office + "><office:meta/></office:document-meta>"},
       {"styles.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<office:document-styles " +
            office + "/>"},
       {"content.xml", content}});
}

}  // namespace

std::string Zip(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // With 1 the last block is not padded, so the string ends where the zip does.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(a, &out, nullptr, Append, nullptr, nullptr);
  for (const auto& [name, bytes] : entries) {
    if (name == "mimetype") {
      archive_write_zip_set_compression_store(a);
    } else {
      archive_write_zip_set_compression_deflate(a);
    }
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(a, entry);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory through Append, so `out` is complete only after it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The second run begins with the space Halves left on it; xml:space keeps a reader from trimming
// it, which would glue two words together. PAGE is a field instruction, not text the page shows.
std::string DocxWith(const std::string& sentence) {
  auto [first, second] = Halves(sentence);
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
      "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
      first + "</w:t></w:r><w:r><w:t xml:space=\"preserve\">" + second +
      "</w:t></w:r></w:p><w:p><w:r><w:instrText>PAGE</w:instrText></w:r>"
      "</w:p></w:body></w:document>";
  return Zip({{"[Content_Types].xml", kContentTypes},
              {"_rels/.rels", "<Relationships/>"},
              {"word/document.xml", document}});
}

// Keeps the sentence in one run. `pages` is a bare claim in app.xml: the body is one paragraph
// whatever the number.
std::string DocxWith(const std::string& sentence, const std::string& title,
                     const std::string& author, int pages) {
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
      "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
      sentence + "</w:t></w:r></w:p></w:body></w:document>";
  return Zip(
      {{"[Content_Types].xml", kContentTypes},
       {"_rels/.rels", "<Relationships/>"},
       {"docProps/core.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cp:coreProperties "
        "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/"
        "metadata/core-properties\" xmlns:dc=\"http://purl.org/dc/elements/"
        "1.1/\"><dc:title>" +
            title + "</dc:title><dc:creator>" + author +
            "</dc:creator></cp:coreProperties>"},
       {"docProps/app.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Properties xmlns=\""
        "http://schemas.openxmlformats.org/officeDocument/2006/"
        "extended-properties\"><Pages>" +
            std::to_string(pages) + "</Pages></Properties>"},
       {"word/document.xml", document}});
}

// The cell holds no text itself: t="s" with the value 0 points at the first shared string, the
// sentence. "ruby" is a phonetic reading, and no cell refers to "2nd".
std::string XlsxWith(const std::string& sentence) {
  std::string strings =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://"
      "schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>" +
      sentence + "</t><rPh><t>ruby</t></rPh></si><si><t>2nd</t></si></sst>";
  return Zip({{"[Content_Types].xml", kContentTypes},
              {"xl/workbook.xml", "<workbook/>"},
              {"xl/sharedStrings.xml", strings},
              {"xl/worksheets/sheet1.xml",
               "<worksheet><sheetData><row><c t=\"s\"><v>0</v></c></row>"
               "</sheetData></worksheet>"}});
}

std::string PptxWith(const std::string& sentence) {
  auto [first, second] = Halves(sentence);
  std::string slide =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:sld xmlns:a=\"http://"
      "schemas.openxmlformats.org/drawingml/2006/main\" xmlns:p=\"http://"
      "schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld>"
      "<p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" +
      first + "</a:t></a:r><a:r><a:t>" + second +
      "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  return Zip({{"[Content_Types].xml", kContentTypes},
              {"docProps/core.xml", kCoreProperties},
              {"ppt/presentation.xml", "<presentation/>"},
              {"ppt/slides/slide1.xml", slide}});
}

std::string OdtWith(const std::string& sentence) {
  auto [first, second] = Halves(sentence);
  return OpenDocument("application/vnd.oasis.opendocument.text",
                      "<office:text><text:h>Heading</text:h><text:p>" + first +
                          "<text:span>" + second +
                          "</text:span></text:p></office:text>");
}

std::string OdsWith(const std::string& sentence) {
  return OpenDocument(
      "application/vnd.oasis.opendocument.spreadsheet",
      "<office:spreadsheet><table:table><table:table-row><table:table-cell>"
      "<text:p>" +
          sentence +
          "</text:p></table:table-cell></table:table-row></table:table>"
          "</office:spreadsheet>");
}

std::string OdpWith(const std::string& sentence) {
  return OpenDocument(
      "application/vnd.oasis.opendocument.presentation",
      "<office:presentation><draw:page><draw:frame><draw:text-box><text:p>" +
          sentence +
          "</text:p></draw:text-box></draw:frame></draw:page>"
          "</office:presentation>");
}

std::string EpubWith(const std::string& sentence) {
  return EpubWith(sentence, "Book", "");
}

// A reader follows a chain of names: container.xml gives OEBPS/content.opf, its spine names c1,
// and the manifest maps c1 to chapter1.xhtml, relative to OEBPS. Change one name and the others
// must follow.
std::string EpubWith(const std::string& sentence, const std::string& title,
                     const std::string& author) {
  // The title and the style rule are not body text. &nbsp; comes from HTML and is not predefined
  // in XML, so a reader has to know it.
  std::string chapter =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://"
      "www.w3.org/1999/xhtml\"><head><title>Chapter</title><style>p "
      "{color: red}</style></head><body><p>" +
      sentence + "&nbsp;</p></body></html>";
  return Zip(
      {{"mimetype", "application/epub+zip"},
       {"META-INF/container.xml",
        "<?xml version=\"1.0\"?><container version=\"1.0\" "
        "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
        "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" "
        "media-type=\"application/oebps-package+xml\"/></rootfiles>"
        "</container>"},
       {"OEBPS/content.opf",
        "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/"
        "opf\" version=\"3.0\" unique-identifier=\"id\"><metadata "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier "
        "id=\"id\">book</dc:identifier><dc:title>" +
            title + "</dc:title>" +
            (author.empty() ? "" : "<dc:creator>" + author + "</dc:creator>") +
            "<dc:language>en</dc:language></metadata><manifest><item "
            "id=\"c1\" href=\"chapter1.xhtml\" "
            "media-type=\"application/xhtml+xml\"/></manifest><spine><itemref "
            "idref=\"c1\"/></spine></package>"},
       {"OEBPS/chapter1.xhtml", chapter}});
}

// The bold element opens right after the first half, so a reader that adds a space at the tag
// doubles the one already there.
std::string HtmlWith(const std::string& sentence) {
  auto [first, second] = Halves(sentence);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Page"
         "</title><script>var hidden = 'script words';</script></head>"
         "<body><p>" +
         first + "<b>" + second + "</b></p></body></html>\n";
}

// The sentence goes into PDF string literals as it stands, so its parentheses must balance and a
// backslash starts an escape. Lines step down by 14 from 740: the 53rd stands at 740 - 52 * 14 =
// 12, and a further one falls below the page.
std::string PdfWith(const std::string& ascii_sentence, int pages,
                    const std::string& title, const std::string& author) {
  // Lines of at most 70 characters, broken between words: text past the
  // page's edge is not on the page.
  std::string stream = "BT /F1 12 Tf 14 TL 72 740 Td";
  std::string line;
  std::istringstream words(ascii_sentence);
  std::string word;
  auto flush = [&] {
    if (!line.empty()) stream += " (" + line + ") Tj T*";
    line.clear();
  };
  // Reading by whitespace collapses runs of blanks. A line of 64 characters takes a word of 5 (64
  // + 1 + 5 = 70) but not one of 6; a word longer than 70 gets its own line, uncut.
  while (words >> word) {
    if (!line.empty() && line.size() + 1 + word.size() > 70) flush();
    line += (line.empty() ? "" : " ") + word;
  }
  flush();
  stream += " ET";
  // Objects 1-4, then one page object each (sharing the content).
  std::string kids;
  // Two pages give "5 0 R 6 0 R ", which holds only while exactly four objects stand before the
  // pages.
  for (int i = 0; i < pages; ++i) kids += std::to_string(5 + i) + " 0 R ";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
          " >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
          "\nendstream"};
  for (int i = 0; i < pages; ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        "/Contents 4 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
  }
  if (title.empty() && author.empty()) return Pdf(objects);
  // Pushed last, the dictionary has the vector's new size as its number, since numbering starts at
  // 1: with one page, 4 + 1 + 1 = 6. A missing title or author becomes an empty string.
  objects.push_back("<< /Title (" + title + ") /Author (" + author + ") >>");
  return Pdf(objects, objects.size());
}

// The body is converted first and then written as quoted-printable, so the escapes stand for bytes
// of the `charset` that the part declares.
std::string MailWith(const std::string& sentence, const std::string& subject,
                     const char* charset) {
  std::string body = Encoded(sentence, charset);
  std::string printable;
  // An e-acute in ISO-8859-1 is the byte E9 and becomes =E9. A signed char would be negative
  // there, fail the 0x80 test and go out raw. '=' is encoded because it opens an escape.
  for (unsigned char c : body) {
    if (c >= 0x80 || c == '=') {
      char hex[4];
      snprintf(hex, sizeof(hex), "=%02X", c);
      printable += hex;
    } else {
      printable += static_cast<char>(c);
    }
  }
  std::string encoded_subject;
  // Letters are encoded too ("Hi" becomes =48=69), so no space or question mark can break the
  // encoded word. It is utf-8 whatever `charset` says.
  for (unsigned char c : subject) {
    char hex[4];
    snprintf(hex, sizeof(hex), "=%02X", c);
    encoded_subject += hex;
  }
  return "Return-Path: <a@example.org>\r\n"
         "From: Sender Name <a@example.org>\r\n"
         "To: b@example.org\r\n"
         "Subject: =?utf-8?q?" +
         encoded_subject +
         "?=\r\n"
         "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "Message-ID: <1@example.org>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"sep\"\r\n\r\n"
         "--sep\r\nContent-Type: text/plain; charset=" +
         charset + "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         printable +
         "\r\n--sep\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
         "<p>alternative words</p>\r\n--sep--\r\n";
}

std::string Encoded(const std::string& utf8, const char* charset, bool bom) {
  UErrorCode status = U_ZERO_ERROR;
  // Four bytes per input byte cover ASCII to UTF-32, and 16 more leave room for a mark: 10 letters
  // need 40 + 4 of 56 bytes.
  std::string out(utf8.size() * 4 + 16, '\0');
  int32_t length =
      ucnv_convert(charset, "UTF-8", &out[0], static_cast<int32_t>(out.size()),
                   utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  // ICU reports an unknown charset name or a full buffer through `status`, and either one throws
  // here.
  if (U_FAILURE(status)) throw std::runtime_error("no converter");
  out.resize(static_cast<size_t>(length));
  // ICU writes the mark of UTF-16 and UTF-32 itself; the LE and BE forms
  // never have one.
  if (bom) {
    std::string mark = std::string(charset) == "UTF-16LE"   ? "\xFF\xFE"
                       : std::string(charset) == "UTF-16BE" ? "\xFE\xFF"
                                                            : "\xEF\xBB\xBF";
    out = mark + out;
  }
  return out;
}

// The sentence stands at the start, so a reader that stops unpacking at a limit beyond it has
// already met it.
std::string DocxBomb(const std::string& sentence, int64_t unpacked) {
  std::string document =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
      "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
      sentence + "</w:t></w:r></w:p>";
  const std::string empty = "<w:p/>";
  // The 64 spare bytes cover what goes past `unpacked`: at most 5 from the last empty paragraph
  // and 22 from the closing tags, so the buffer need not be reallocated.
  document.reserve(static_cast<size_t>(unpacked) + 64);
  while (static_cast<int64_t>(document.size()) < unpacked) document += empty;
  document += "</w:body></w:document>";
  return Zip({{"[Content_Types].xml", kContentTypes},
              {"word/document.xml", document}});
}

namespace {

// Lowest byte first, whatever the host's order: 8000 is 0x1F40 and gives 40 1F 00 00.
std::string Le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string Le16(uint16_t v) { return Le32(v).substr(0, 2); }

// `id` must be four characters. RIFF aligns chunks to even offsets, so an odd body gets a zero
// byte that the size leaves out: a body of 5 takes 8 + 5 + 1 = 14 bytes.
std::string RiffChunk(const std::string& id, const std::string& body) {
  std::string out = id + Le32(static_cast<uint32_t>(body.size())) + body;
  if (body.size() % 2 == 1) out += '\0';
  return out;
}

}  // namespace

std::string WavWith(
    int seconds, const std::vector<std::pair<std::string, std::string>>& tags) {
  // PCM, one channel, 8000 samples and 8000 bytes a second, one byte per frame, 8 bits per sample.
  // The byte rate must follow any change to the others.
  std::string format =
      Le16(1) + Le16(1) + Le32(8000) + Le32(8000) + Le16(1) + Le16(8);
  std::string info = "INFO";
  // The terminating zero counts in the chunk's size: "ab" has size 3 and then a pad byte.
  for (const auto& [id, value] : tags) info += RiffChunk(id, value + '\0');
  // 8-bit WAV samples are unsigned, so silence is the midpoint 0x80, not 0. One second without
  // tags makes a body of 4 + 24 + 12 + 8008 = 8048 bytes; the LIST chunk is there even when `tags`
  // is empty.
  std::string body = "WAVE" + RiffChunk("fmt ", format) +
                     RiffChunk("LIST", info) +
                     RiffChunk("data", std::string(8000 * seconds, '\x80'));
  return RiffChunk("RIFF", body);
}

}  // namespace qeld_testing
