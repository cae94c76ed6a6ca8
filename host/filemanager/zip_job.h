// A zip to be written by the `zipwriter` program: its entries, as they were
// checked, and the identity that checked them, in the bytes the host hands
// the program (a memfd on its standard input). Only the host writes them,
// but the program reads them as it would any input: a malformed job is
// refused, never half-read.
#ifndef HOST_FILEMANAGER_ZIP_JOB_H_
#define HOST_FILEMANAGER_ZIP_JOB_H_

#include <sys/stat.h>

#include <string>
#include <vector>

#include "share.h"

namespace harbex {

// One entry of a zip: a folder (no data) or a regular file, as it was
// checked; the file is opened again, by `relative`, when it is written.
struct ZipItem {
  std::string name;      // valid UTF-8, "/"-separated; a folder's ends in "/"
  std::string relative;  // beneath the root, no leading "/"
  std::string reported;  // the platform path, for log lines
  struct stat st = {};
};

std::string EncodeZipJob(const Identity& identity,
                         const std::vector<ZipItem>& items);
// False for anything but exactly one well-formed job.
bool DecodeZipJob(const std::string& data, Identity* identity,
                  std::vector<ZipItem>* items);

}  // namespace harbex

#endif  // HOST_FILEMANAGER_ZIP_JOB_H_
