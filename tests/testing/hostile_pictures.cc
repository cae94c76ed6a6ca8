/*
 * Assembles PNG and PDF files byte by byte, with matching lengths, checksums and offsets, so that
 * a decoder gets past the framing to the costly part. The PDF builders write object bodies as text
 * and pass them to Pdf, which numbers them by position; a reference such as "4 0 R" must therefore
 * match the object's place in the vector.
 */
#include "testing/hostile_pictures.h"

#include <zlib.h>

#include <vector>

namespace qeld_testing {
namespace {

// Highest byte first, the order PNG uses: 500 is 0x1F4 and gives 00 00 01 F4.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
          static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts `data` alone while the checksum also covers the type, so even the empty IEND
// chunk has a checksum over four bytes.
std::string PngChunk(const std::string& type, const std::string& data) {
  std::string typed = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                    static_cast<uInt>(typed.size()));
  return Be32(static_cast<uint32_t>(data.size())) + typed +
         Be32(static_cast<uint32_t>(crc));
}

std::string Stream(const std::string& content) {
  return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
         content + "\nendstream";
}

std::string MediaBox(int width, int height) {
  return "/MediaBox [0 0 " + std::to_string(width) + " " +
         std::to_string(height) + "]";
}

}  // namespace

std::string Pdf(const std::vector<std::string>& objects, size_t info) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) +
         "\n0000000000 65535 f \n";
  // A table entry has to be exactly 20 bytes, since readers compute where entry N lies. The first
  // object follows the 9-byte header line, so its offset is written 0000000009.
  for (size_t offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R" +
         (info > 0 ? " /Info " + std::to_string(info) + " 0 R" : "") +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The header is free to promise more than comes: 100 x 100 in 8-bit RGB needs 100 * (1 + 300) =
// 30100 unpacked bytes, and the stream yields 64.
std::string PngClaiming(uint32_t width, uint32_t height, int bit_depth,
                        int color_type, bool interlaced) {
  std::string ihdr = Be32(width) + Be32(height);
  ihdr += static_cast<char>(bit_depth);
  ihdr += static_cast<char>(color_type);
  // The length is passed because the literal would otherwise end at its first zero byte.
  ihdr += std::string("\0\0", 2);
  ihdr += static_cast<char>(interlaced ? 1 : 0);
  // A zlib stream of a few zeros: the rest of the pixels never come.
  std::string zeros(64, '\0');
  std::vector<Bytef> packed(compressBound(zeros.size()));
  uLongf packed_size = packed.size();
  compress(packed.data(), &packed_size,
           reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) +
         PngChunk("IDAT", std::string(reinterpret_cast<char*>(packed.data()),
                                      packed_size)) +
         PngChunk("IEND", "");
}

std::string SlowPdf(int squares, int width, int height, int repeats) {
  std::string content;
  content.reserve(static_cast<size_t>(squares) * 16);
  // Squares go row by row, one point apart, each filled on its own: with a width of 500, square
  // 501 lies at 1 1. After width * height squares the places repeat. Both must be above zero, as
  // they divide.
  for (int i = 0; i < squares; ++i) {
    content += std::to_string(i % width) + " " +
               std::to_string((i / width) % height) + " 2 2 re f\n";
  }
  if (repeats <= 1) {
    return Pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R " + MediaBox(width, height) +
                    " /Contents 4 0 R >>",
                Stream(content)});
  }
  // The squares are stored once, in object 5; a repeat adds just the 12 bytes of one Do line.
  std::string page;
  for (int i = 0; i < repeats; ++i) page += "/Squares Do\n";
  const std::string form = "<< /Type /XObject /Subtype /Form /BBox [0 0 " +
                           std::to_string(width) + " " +
                           std::to_string(height) + "] /Length " +
                           std::to_string(content.size()) + " >>\nstream\n" +
                           content + "\nendstream";
  return Pdf({"<< /Type /Catalog /Pages 2 0 R >>",
              "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
              "<< /Type /Page /Parent 2 0 R " + MediaBox(width, height) +
                  " /Contents 4 0 R"
                  " /Resources << /XObject << /Squares 5 0 R >> >> >>",
              Stream(page), form});
}

std::string PdfOfPages(int pages, int width, int height) {
  // 1 catalog, 2 pages, 3 font, then a page and its content per page.
  std::vector<std::string> objects = {"", "", ""};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    // The number the next object will get: pages land on 4, 6, 8 and so on, with the content right
    // behind its page.
    int page = static_cast<int>(objects.size()) + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R " +
                      MediaBox(width, height) + " /Contents " +
                      std::to_string(page + 1) +
                      " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    objects.push_back(Stream("BT /F1 24 Tf 20 20 Td (page " +
                             std::to_string(i + 1) + ") Tj ET"));
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  // The page list is complete only after the loop, which is why places were kept free at the
  // front.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " +
               std::to_string(pages) + " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  return Pdf(objects);
}

}  // namespace qeld_testing
