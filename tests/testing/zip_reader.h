// Reading a zip archive back in a test: every entry's name, contents,
// compression method and UTF-8 flag, as a client would find them.
#ifndef QELD_TESTING_ZIP_READER_H_
#define QELD_TESTING_ZIP_READER_H_

#include <map>
#include <string>
#include <vector>

namespace qeld_testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool is_dir = false;
  int method = -1;         // 0 stored, 8 deflated, from the central directory
  bool utf8_flag = false;  // general-purpose bit 11
};

// Reads a whole zip with libarchive, and the central directory by hand for
// what libarchive does not tell. Throws std::runtime_error when `zip` is not
// a whole, readable archive.
std::vector<ZipEntry> ReadZip(const std::string& zip);

// Entry name to contents; a folder entry's contents are "/".
std::map<std::string, std::string> ZipContents(const std::string& zip);

}  // namespace qeld_testing

#endif  // QELD_TESTING_ZIP_READER_H_
