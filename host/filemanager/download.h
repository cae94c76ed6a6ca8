// The download API's work: checking every path before the answer starts,
// then either one file as it is or a streamed zip whose files are opened
// one at a time as their turn comes.
#ifndef HOST_FILEMANAGER_DOWNLOAD_H_
#define HOST_FILEMANAGER_DOWNLOAD_H_

#include <json/json.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "share.h"
#include "zip_job.h"

namespace harbex {

struct DownloadPlan {
  // One regular file, answered as it is from `file`.
  bool single_file = false;
  OpenedFile file;
  // Otherwise a zip of `items`, in this order, whose files are opened under
  // `identity` (the one in force while the paths were checked).
  std::vector<ZipItem> items;
  Identity identity;

  std::string filename;
  std::string content_type;
};

struct DownloadLimits {
  size_t max_entries = 0;  // 0: no limit
};

// Checks `params` ({"path": [strings], "mode": "download"}) under the
// current identity: every path named must be readable (all or nothing);
// inside a named folder, entries that cannot be read, links out of the
// root and devices, pipes and sockets are left out with a log line, and
// each folder is walked once however many links lead to it. False, with
// `*failure` set, at the first that fails. No descriptor is kept for a zip.
bool PrepareDownload(const Share& share, const Json::Value& params,
                     const DownloadLimits& limits, DownloadPlan* plan,
                     Failure* failure);

// A zip entry name for a name found on disk: valid UTF-8 (an invalid byte
// becomes U+FFFD), with control characters, "\" and a leading drive
// letter's ":" replaced by "_".
std::string ZipSafeName(const std::string& name);

// `name` with " (n)" before its extension: "a.txt" -> "a (2).txt".
std::string NumberedName(const std::string& name, int n);

// The MIME type for a file name, by its extension.
std::string ContentTypeForName(const std::string& name);

// Whether a file of this name is already compressed and so stored as it is.
bool IsCompressedMedia(const std::string& name);

}  // namespace harbex

#endif  // HOST_FILEMANAGER_DOWNLOAD_H_
