// Documents of every format read from a descriptor, in-process: each gives
// its known sentence and not the words it hides; encodings are told apart;
// the budgets cut what is too long and stop what is too large; damaged and
// foreign files are told apart from each other and from documents.
#include "text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/documents.h"

namespace text_extract {
namespace {

using namespace qeld_testing;

// The bytes in an anonymous file, its offset moved off 0 so a reader that
// uses it (instead of pread) is caught.
int FileOf(const std::string& bytes) {
  // The file has no path and vanishes when its last descriptor closes, so there is nothing to
  // clean up on disk; the caller must close it.
  int fd = memfd_create("document", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(lseek(fd, 1, SEEK_SET), 1);
  return fd;
}

// The path each test takes: bytes into a descriptor, through Extract, and back as a Result. Init
// is called every time, so it must succeed on repeated calls within one process.
Result ExtractBytes(const std::string& bytes, const Limits& limits = Limits()) {
  EXPECT_TRUE(Init());
  int fd = FileOf(bytes);
  Result result;
  Extract(fd, limits, &result);
  // Seeking by 0 from the current place only reports the offset, which must still be the 1 that
  // FileOf left.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1) << "the offset moved";
  close(fd);
  return result;
}

// Repeated so the detector has enough to go on.
std::string Paragraph(const std::string& sentence, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += sentence + "\n";
  return text;
}

// Runs one table through the default limits, covering the container formats first and then plain
// text in several encodings.
TEST(TextTest, EveryFormatGivesItsSentence) {
  // The œ has a byte in windows-1252 but none in ISO-8859-1, where that byte is a control code, so
  // taking one encoding for the other makes the search fail.
  const std::string french =
      "Le cœur déçu mais l'âme plutôt naïve, Louÿs rêva de crapaüter en "
      "canoë au delà des îles, près du mälströn où brûlent les novæ.";
  const std::string japanese =
      "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。"
      "何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している"
      "。";
  const std::string chinese =
      "我们都是中国人，我们热爱自己的祖国。今天天气很好，我们一起去公园散步吧。"
      "这个城市有很多历史悠久的建筑和美丽的风景。";
  // `sentence` is whatever must turn up in the text, which for mail may be the subject or the
  // sender instead of the body. The xml case expects a space between two paragraphs, and the plain
  // UTF-8 case expects CRLF to come out as a single LF.
  struct Case {
    const char* what;
    std::string bytes;
    const char* format;
    std::string sentence;
    std::vector<std::string> absent = {};  // words the format hides
  } cases[] = {
      {"pdf", PdfWith("Portable pelicans paddle past"), "pdf",
       "Portable pelicans paddle past"},
      {"docx",
       DocxWith("Wordy walruses wander westward"),
       "docx",
       "Wordy walruses wander westward",
       {"PAGE"}},
      {"xlsx",
       XlsxWith("Spreadsheet sparrows sing"),
       "xlsx",
       "Spreadsheet sparrows sing",
       {"ruby"}},
      {"pptx", PptxWith("Slide show salamanders slither"), "pptx",
       "Slide show salamanders slither"},
      {"odt",
       OdtWith("Open otters obey octopuses"),
       "odt",
       "Open otters obey octopuses",
       {"style words"}},
      {"ods", OdsWith("Cellular camels count coins"), "ods",
       "Cellular camels count coins"},
      {"odp", OdpWith("Presenting penguins ponder"), "odp",
       "Presenting penguins ponder"},
      {"epub",
       EpubWith("Electronic eagles read eagerly"),
       "epub",
       "Electronic eagles read eagerly",
       {"color: red"}},
      {"html",
       HtmlWith("Hypertext hedgehogs hop"),
       "html",
       "Hypertext hedgehogs hop",
       {"script words"}},
      {"xml",
       "<?xml version=\"1.0\"?><doc><p>Marked-up moles</p>"
       "<p>dig</p></doc>",
       "xml", "Marked-up moles dig"},
      {"mail",
       MailWith("Épistolary émus écrivent", "Subject sémaphore"),
       "mail",
       "Épistolary émus écrivent",
       {"alternative words"}},
      {"mail subject", MailWith("body", "Subject sémaphore"), "mail",
       "Subject sémaphore"},
      {"mail sender", MailWith("body", "s"), "mail", "Sender Name"},
      {"utf-8", "Plain ünïcödé text\r\nover lines\n", "text",
       "Plain ünïcödé text\nover lines"},
      {"utf-8 with a mark", Encoded("Marked ünïcödé", "UTF-8", true), "text",
       "Marked ünïcödé"},
      {"utf-16le with a mark", Encoded("Little ënd ☃", "UTF-16LE", true),
       "text", "Little ënd ☃"},
      {"utf-16be with a mark", Encoded("Big ënd ☃", "UTF-16BE", true), "text",
       "Big ënd ☃"},
      {"utf-16le without a mark",
       Encoded("Markless little endian text", "UTF-16LE"), "text",
       "Markless little endian text"},
      {"windows-1252", Encoded(Paragraph(french, 3), "windows-1252"), "text",
       french},
      {"shift_jis", Encoded(Paragraph(japanese, 3), "Shift_JIS"), "text",
       japanese},
      {"gb18030", Encoded(Paragraph(chinese, 3), "GB18030"), "text", chinese},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result result = ExtractBytes(c.bytes);
    // With a std::string on one side the characters are compared, and a failure prints the
    // outcome's name.
    EXPECT_EQ(OutcomeName(result.outcome), std::string("text"));
    EXPECT_EQ(result.format, c.format);
    // A search, not an equality, since the text may hold more than the sentence: the legacy
    // encodings repeat theirs three times.
    EXPECT_NE(result.text.find(c.sentence), std::string::npos) << result.text;
    for (const std::string& word : c.absent) {
      EXPECT_EQ(result.text.find(word), std::string::npos) << result.text;
    }
    // These inputs are small, so the default budgets must not cut any of them.
    EXPECT_FALSE(result.truncated);
  }
}

// A file that is some other kind of thing is kNotDocument, even when it is an intact zip or holds
// readable words. One that starts like a PDF or a zip but cannot be read further is kDamaged.
TEST(TextTest, WhatIsNoDocumentIsToldFromWhatIsDamaged) {
  // The literal is split because "E" is a hex digit and would otherwise be taken into the \x7f
  // escape.
  std::string binary =
      "\x7f"
      "ELF\x02\x01\x01";
  binary += std::string(64, '\0') + "some words in a program";
  // Its first 40 bytes, used below, go past the 30 fixed bytes of a zip's local header, so the
  // signature survives while the central directory at the end is lost.
  std::string docx = DocxWith("cut short before its end");
  struct Case {
    const char* what;
    std::string bytes;
    Outcome outcome;
  } cases[] = {
      {"empty", "", Outcome::kNotDocument},
      {"a program", binary, Outcome::kNotDocument},
      {"a PNG", "\x89PNG\r\n\x1a\n" + std::string(32, '\0'),
       Outcome::kNotDocument},
      {"a zip of other things", Zip({{"photo.jpg", "\xff\xd8\xff"}}),
       Outcome::kNotDocument},
      {"old Word", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(512, '\0'),
       Outcome::kNotDocument},
      {"RTF", "{\\rtf1\\ansi Rich words}", Outcome::kNotDocument},
      {"controls, not text", std::string(200, '\x01') + "abc",
       Outcome::kNotDocument},
      {"a PDF without a body", "%PDF-1.4\n%garbage\n", Outcome::kDamaged},
      {"a docx cut inside its first entry", docx.substr(0, 40),
       Outcome::kDamaged},
      {"a zip that is only its start", "PK\x03\x04\x14\0\0\0",
       Outcome::kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result result = ExtractBytes(c.bytes);
    EXPECT_EQ(OutcomeName(result.outcome), std::string(OutcomeName(c.outcome)));
    // Only kNotDocument promises an empty format; for damaged files the format is left unchecked.
    if (c.outcome == Outcome::kNotDocument) {
      EXPECT_EQ(result.format, "");
    }
    EXPECT_EQ(result.text, "");
  }
}

// Cutting the file also removes the central directory, which a zip keeps at its end, so the body
// can only be found by reading the entries from the front. The body part must stay ahead of the
// footer for its words to survive.
TEST(TextTest, AContainerBrokenPartWayKeepsWhatCameBefore) {
  auto part = [](const std::string& words) {
    return "<w:document><w:body><w:p><w:r><w:t>" + words +
           "</w:t></w:r></w:p></w:body></w:document>";
  };
  // Changing numbers, 8,890 bytes in all, do not deflate to almost nothing as a repeated word
  // would, so a cut 200 bytes on still falls inside the entry.
  std::string footer;
  for (int i = 0; i < 2000; ++i) footer += std::to_string(i) + " ";
  std::string docx = Zip({{"[Content_Types].xml", "<Types/>"},
                          {"word/document.xml", part("Kept before the break")},
                          {"word/footer1.xml", part(footer)}});
  // Inside the footer's deflated bytes.
  size_t cut = docx.find("word/footer1.xml") + 200;
  // The name was found at its first occurrence, in the local header; the second copy, in the
  // central directory, lies beyond the cut.
  Result result = ExtractBytes(docx.substr(0, cut));
  EXPECT_EQ(result.outcome, Outcome::kText);
  EXPECT_TRUE(result.truncated);
  EXPECT_NE(result.text.find("Kept before"), std::string::npos) << result.text;
}

// The bomb unpacks to 64 MiB against a budget of 4 MiB, while its packed form is far below that,
// so the limit trips only if unpacked bytes are counted. Reaching it gives truncated text, not a
// failure.
TEST(TextTest, AZipBombStopsAtTheReadingBudget) {
  Limits limits;
  limits.max_read_bytes = 4 << 20;
  Result result = ExtractBytes(DocxBomb("Before the bomb", 64LL << 20), limits);
  EXPECT_EQ(result.outcome, Outcome::kText);
  EXPECT_EQ(result.format, "docx");
  EXPECT_TRUE(result.truncated);
  EXPECT_NE(result.text.find("Before the bomb"), std::string::npos);
}

// A line is 38 bytes, so 100,000 bytes of the plain input are 2,631 lines and 22 bytes more: seven
// euros and one byte of the eighth. The cut has to step back to stay on a character.
TEST(TextTest, LongTextIsCutOnACharacterAtTheTextBudget) {
  // Three bytes a character, so a cut at a byte count falls inside one.
  std::string line = "€€€€€€€€€€ wörds\n";
  std::string big;
  while (big.size() < (4u << 20)) big += line;
  Limits limits;
  limits.max_text_bytes = 100000;
  // The same text goes in plain and as HTML, so that both ways of reading keep to the budget.
  for (const std::string& bytes : {big, HtmlWith(big)}) {
    Result result = ExtractBytes(bytes, limits);
    EXPECT_EQ(result.outcome, Outcome::kText);
    EXPECT_TRUE(result.truncated);
    EXPECT_LE(result.text.size(), 100000u);
    // Guards against cutting far too early: at most 1,000 bytes may be given up.
    EXPECT_GT(result.text.size(), 99000u);
    // Whole characters only: the text ends with a whole euro or word.
    std::string tail = result.text.substr(result.text.size() - 3);
    EXPECT_TRUE(tail == "€" || tail.back() == 's' || tail.back() == '\n' ||
                tail.back() == ' ')
        << tail;
  }
}

TEST(TextTest, AManyPagedPdfStopsAtTheTimeBudget) {
  Limits limits;
  limits.max_ms = 50;
  Result result = ExtractBytes(PdfWith("Page after page", 20000), limits);
  EXPECT_EQ(result.outcome, Outcome::kTime);
  EXPECT_EQ(result.format, "pdf");
  // What was read by then comes along (on a loaded machine maybe nothing).
  EXPECT_LT(result.text.size(), 20000u * 16);
  // Its page count was known before its pages were read.
  EXPECT_EQ(result.pages, 20000);
}

// What a document says of itself, from each format's own place for it,
// bounded as tags are; a claim that is no number is no page count.
TEST(TextTest, DocumentsSayTheirTitleAuthorAndPages) {
  const struct {
    const char* what;
    std::string bytes;
    std::string title, author;
    int pages;
  } cases[] = {
      {"pdf", PdfWith("Tide tables", 60, "Harbour Survey", "Ana Lind"),
       "Harbour Survey", "Ana Lind", 60},
      {"pdf without information", PdfWith("Tide tables", 3), "", "", 3},
      {"docx", DocxWith("Quay works", "Quay Plan", "Ben Ode", 12), "Quay Plan",
       "Ben Ode", 12},
      {"epub", EpubWith("Gulls", "Tides", "Cy Wren"), "Tides", "Cy Wren", -1},
      {"docx with an over-long title",
       DocxWith("Quay works", std::string(5000, 't'), "B\xC3\xB8n\tOde", -1),
       std::string(kMaxInfoBytes, 't'), "B\xC3\xB8n Ode", -1},
      // A part that is not XML says nothing; the other parts still do.
      {"docx with bytes XML refuses",
       DocxWith("Quay works", "T\xFF", "B\x01", 12), "", "", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result result = ExtractBytes(c.bytes);
    EXPECT_EQ(result.outcome, Outcome::kText);
    EXPECT_EQ(result.title, c.title);
    EXPECT_EQ(result.author, c.author);
    EXPECT_EQ(result.pages, c.pages);
  }
  // Nothing said of what is no document.
  Result none = ExtractBytes(std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(none.title, "");
  EXPECT_EQ(none.pages, -1);
}

// Two hundred pages cannot fit in 1,000 bytes, which would leave five for each. An oversized PDF
// ends in kMemory, where an oversized docx still gives the text read so far.
TEST(TextTest, APdfLargerThanTheReadingBudgetIsAMemoryFailure) {
  Limits limits;
  limits.max_read_bytes = 1000;
  Result result = ExtractBytes(PdfWith("Large", 200), limits);
  EXPECT_EQ(result.outcome, Outcome::kMemory);
}

}  // namespace
}  // namespace text_extract
