// Documents made as bytes for the text extraction's tests and benchmarks:
// each format holding a given sentence, and hostile ones (a zip bomb).
#ifndef QUARN_TESTS_TESTING_DOCUMENTS_H_
#define QUARN_TESTS_TESTING_DOCUMENTS_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace qeld_testing {

// A zip of `entries` (name, bytes) in order; "mimetype" is stored, the
// rest deflated.
std::string Zip(
    const std::vector<std::pair<std::string, std::string>>& entries);

// `sentence` (UTF-8, no markup characters) in each format; the markup
// splits it where the format lets a writer split it (runs, spans).
std::string DocxWith(const std::string& sentence);
std::string XlsxWith(const std::string& sentence);
std::string PptxWith(const std::string& sentence);
std::string OdtWith(const std::string& sentence);
std::string OdsWith(const std::string& sentence);
std::string OdpWith(const std::string& sentence);
std::string EpubWith(const std::string& sentence);
std::string HtmlWith(const std::string& sentence);
// `title` and `author` (ASCII) go into the document information.
std::string PdfWith(const std::string& ascii_sentence, int pages = 1,
                    const std::string& title = "",
                    const std::string& author = "");
// With what Office writes beside the text: docProps/core.xml and app.xml.
std::string DocxWith(const std::string& sentence, const std::string& title,
                     const std::string& author, int pages);
// With this title and creator in its package file.
std::string EpubWith(const std::string& sentence, const std::string& title,
                     const std::string& author);
// `seconds` of 8 kHz 8-bit mono silence as WAV, with these RIFF INFO tags
// (id, value) in the bytes given, so one can be Latin-1 or absurdly long.
std::string WavWith(
    int seconds, const std::vector<std::pair<std::string, std::string>>& tags);
// A message whose plain part (quoted-printable, in `charset`) holds the
// sentence, its subject an encoded word, with an HTML alternative that says
// something else ("alternative words").
std::string MailWith(const std::string& sentence, const std::string& subject,
                     const char* charset = "ISO-8859-1");

// `utf8` in `charset` (ICU's names), with its byte-order mark when asked.
std::string Encoded(const std::string& utf8, const char* charset,
                    bool bom = false);

// A docx whose document part holds `sentence` and then unpacks to
// `unpacked` bytes of empty paragraphs (deflated to a tiny fraction).
std::string DocxBomb(const std::string& sentence, int64_t unpacked);

}  // namespace qeld_testing

#endif  // QUARN_TESTS_TESTING_DOCUMENTS_H_
