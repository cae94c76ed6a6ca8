// PDF through poppler: the file is read whole (it must fit max_read_bytes),
// then each page's text in reading order, page by page, while the time and
// the text last. Fonts that are not embedded are never opened: text needs
// only their encodings, which poppler knows built in.
#include <limits.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <sys/stat.h>

#include <memory>
#include <new>
#include <string>

#include "internal.h"

namespace text_extract {
namespace {

void IgnoreMessage(const std::string&, void*) {}

void AppendUstring(const poppler::ustring& text, Sink* sink) {
  poppler::byte_array utf8 = text.to_utf8();
  sink->Append(std::string_view(utf8.data(), utf8.size()));
}

// A document information entry, bounded.
std::string InfoText(const poppler::ustring& text) {
  poppler::byte_array utf8 = text.to_utf8();
  return BoundedInfo(std::string_view(utf8.data(), utf8.size()));
}

}  // namespace

bool InitPdf() {
  // Damaged files are answered for; poppler's own lines would repeat it.
  poppler::set_debug_error_function(IgnoreMessage, nullptr);
  static const char kSample[] =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 80 20]/Contents 4 0 R"
      "/Resources<</Font<</F1 5 0 R>>>>>>endobj\n"
      "4 0 obj<</Length 35>>stream\nBT /F1 8 Tf 2 6 Td (word) Tj ET\n"
      "endstream endobj\n"
      "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
      "trailer<</Root 1 0 R>>\n%%EOF\n";
  Limits limits;
  Sink sink(limits);
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(kSample, sizeof(kSample) - 1));
  if (!document) return false;
  std::unique_ptr<poppler::page> page(document->create_page(0));
  if (!page) return false;
  AppendUstring(
      page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout),
      &sink);
  AppendUstring(document->info_key("Title"), &sink);
  InfoText(document->info_key("Author"));
  return true;
}

void ExtractPdf(int fd, Sink* sink, Result* result) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    result->outcome = Outcome::kDamaged;
    return;
  }
  result->format = "pdf";
  if (st.st_size > sink->limits().max_read_bytes || st.st_size > INT_MAX) {
    result->outcome = Outcome::kMemory;
    return;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  ssize_t got = ReadAt(fd, &data[0], data.size(), 0);
  if (got < 0) {
    result->outcome = Outcome::kDamaged;
    return;
  }
  data.resize(static_cast<size_t>(got));
  sink->Read(got);
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(data.data(),
                                            static_cast<int>(data.size())));
  if (!document || document->is_locked()) {
    // Broken past repair, or encrypted with a password.
    result->outcome = Outcome::kDamaged;
    return;
  }
  AppendUstring(document->info_key("Title"), sink);
  sink->Break();
  const int pages = document->pages();
  result->title = InfoText(document->info_key("Title"));
  result->author = InfoText(document->info_key("Author"));
  if (pages > 0) result->pages = pages;
  for (int i = 0; i < pages && !sink->stop(); ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    AppendUstring(page->text(poppler::rectf(),
                             poppler::page::non_raw_non_physical_layout),
                  sink);
    sink->Break();
  }
  result->outcome = Outcome::kText;
}

}  // namespace text_extract
