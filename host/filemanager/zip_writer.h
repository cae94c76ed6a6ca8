// Writing a zip (the `zipwriter` program's work, and the only code that
// maps the archive library): the checked entries, in order, each file
// opened again as its turn comes.
#ifndef HOST_FILEMANAGER_ZIP_WRITER_H_
#define HOST_FILEMANAGER_ZIP_WRITER_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "share.h"
#include "zip_job.h"

namespace harbex {

using ByteWriter = std::function<bool(const char* data, size_t size)>;

// Writes `items` as one zip through `write`, opening each file beneath the
// root under `identity` when it is its turn. False when an open, a read or
// a write failed, or a file is no longer the one checked (another file, or
// another size): the output then ends without a central directory, so no
// reader takes it for a whole zip.
bool WriteZip(const Share& share, const Identity& identity,
              const std::vector<ZipItem>& items, const ByteWriter& write);

}  // namespace harbex

#endif  // HOST_FILEMANAGER_ZIP_WRITER_H_
