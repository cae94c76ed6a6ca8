/*
 * Reads an archive in two passes: libarchive unpacks the contents and tells folders from files,
 * then the central directory is walked by hand to fill in each name, method and flag. The passes
 * are joined by position, so both must give the entries in the same order.
 */
#include "testing/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace qeld_testing {
namespace {

// Least significant byte first, so the loop starts at the last byte: 50 4B 01 02 reads as
// 0x02014b50.
uint32_t Le(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  }
  return value;
}

}  // namespace

std::vector<ZipEntry> ReadZip(const std::string& zip) {
  std::vector<ZipEntry> entries;
  struct archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  if (archive_read_open_memory(reader, zip.data(), zip.size()) != ARCHIVE_OK) {
    archive_read_free(reader);
    throw std::runtime_error("not a zip");
  }
  struct archive_entry* entry;
  int status;
  // A warning only says a name does not fit the test's locale.
  while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK ||
         status == ARCHIVE_WARN) {
    ZipEntry item;
    item.is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    char buffer[8192];
    la_ssize_t got;
    while ((got = archive_read_data(reader, buffer, sizeof(buffer))) > 0) {
      item.data.append(buffer, static_cast<size_t>(got));
    }
    // A negative count is a read error, whereas 0 is the normal end of an entry's data.
    if (got < 0) throw std::runtime_error(archive_error_string(reader));
    entries.push_back(std::move(item));
  }
  archive_read_free(reader);

  // Searched from the back because the end record closes the archive; the directory's offset is 16
  // bytes into it.
  size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("no end record");
  size_t at = Le(zip, end + 16, 4);
  for (ZipEntry& item : entries) {
    if (Le(zip, at, 4) != 0x02014b50) throw std::runtime_error("bad cd");
    item.utf8_flag = Le(zip, at + 8, 2) & 0x800;
    item.method = static_cast<int>(Le(zip, at + 10, 2));
    // The name's bytes as written, whatever the test's locale makes of them.
    item.name = zip.substr(at + 46, Le(zip, at + 28, 2));
    // A record is 46 fixed bytes plus name, extra field and comment: a five-letter name alone
    // moves `at` by 51.
    at += 46 + Le(zip, at + 28, 2) + Le(zip, at + 30, 2) + Le(zip, at + 32, 2);
  }
  return entries;
}

// When a name occurs twice, the later entry replaces the earlier one.
std::map<std::string, std::string> ZipContents(const std::string& zip) {
  std::map<std::string, std::string> contents;
  for (ZipEntry& entry : ReadZip(zip)) {
    contents[entry.name] = entry.is_dir ? "/" : std::move(entry.data);
  }
  return contents;
}

}  // namespace qeld_testing
