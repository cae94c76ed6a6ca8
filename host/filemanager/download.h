// The download API's work: checking the paths and opening every file before
// the answer starts, then either one file as it is or a streamed zip.
#ifndef HOST_FILEMANAGER_DOWNLOAD_H_
#define HOST_FILEMANAGER_DOWNLOAD_H_

#include <json/json.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "share.h"

namespace harbex {

// One entry of a zip: a folder (no data) or an open regular file.
struct ZipItem {
  std::string name;  // UTF-8, "/"-separated; a folder's ends in "/"
  OpenedFile file;
};

struct DownloadPlan {
  // One regular file, answered as it is from `file`.
  bool single_file = false;
  OpenedFile file;
  // Otherwise a zip of `items`, in this order.
  std::vector<ZipItem> items;

  std::string filename;
  std::string content_type;
};

// Checks `params` ({"path": [strings], "mode": "download"}) and opens every
// file and folder named, and every one inside a named folder, under the
// current identity. False, with `*failure` set, at the first that fails.
bool PrepareDownload(const Share& share, const Json::Value& params,
                     DownloadPlan* plan, Failure* failure);

using ByteWriter = std::function<bool(const char* data, size_t size)>;

// Writes `items` as one zip through `write`, reading only the descriptors
// already open, with a fixed buffer. False when a read or a write failed
// (the output is then cut short).
bool WriteZip(const std::vector<ZipItem>& items, const ByteWriter& write);

// The MIME type for a file name, by its extension.
std::string ContentTypeForName(const std::string& name);

// Whether a file of this name is already compressed and so stored as it is.
bool IsCompressedMedia(const std::string& name);

}  // namespace harbex

#endif  // HOST_FILEMANAGER_DOWNLOAD_H_
