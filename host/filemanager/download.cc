#include "download.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <utility>

#include "harbex.h"

namespace harbex {

namespace {

constexpr size_t kBufferSize = 64 * 1024;

std::string LowerExtension(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(c));
  return ext;
}

struct TypeRow {
  const char* extension;
  const char* content_type;
  bool compressed;
};

// Kept small on purpose: what a file search is likely to hand out.
constexpr TypeRow kTypes[] = {
    {"jpg", "image/jpeg", true},
    {"jpeg", "image/jpeg", true},
    {"png", "image/png", true},
    {"gif", "image/gif", true},
    {"webp", "image/webp", true},
    {"heic", "image/heic", true},
    {"avif", "image/avif", true},
    {"bmp", "image/bmp", false},
    {"tif", "image/tiff", false},
    {"tiff", "image/tiff", false},
    {"svg", "image/svg+xml", false},
    {"mp3", "audio/mpeg", true},
    {"flac", "audio/flac", true},
    {"m4a", "audio/mp4", true},
    {"aac", "audio/aac", true},
    {"ogg", "audio/ogg", true},
    {"opus", "audio/ogg", true},
    {"wav", "audio/wav", false},
    {"mp4", "video/mp4", true},
    {"m4v", "video/mp4", true},
    {"mkv", "video/x-matroska", true},
    {"mov", "video/quicktime", true},
    {"webm", "video/webm", true},
    {"avi", "video/x-msvideo", true},
    {"zip", "application/zip", true},
    {"gz", "application/gzip", true},
    {"xz", "application/x-xz", true},
    {"bz2", "application/x-bzip2", true},
    {"zst", "application/zstd", true},
    {"7z", "application/x-7z-compressed", true},
    {"pdf", "application/pdf", false},
    {"txt", "text/plain; charset=utf-8", false},
    {"html", "text/html; charset=utf-8", false},
    {"json", "application/json", false},
    {"xml", "application/xml", false},
    {"csv", "text/csv; charset=utf-8", false},
};

const TypeRow* FindType(const std::string& name) {
  std::string ext = LowerExtension(name);
  for (const TypeRow& row : kTypes) {
    if (ext == row.extension) return &row;
  }
  return nullptr;
}

// Collects the entries of the folder `dir` (open, at `relative` beneath the
// root) into `plan`, named `prefix` + entry name.
class FolderWalker {
 public:
  FolderWalker(const Share& share, DownloadPlan* plan, Failure* failure)
      : share_(share), plan_(plan), failure_(failure) {}

  bool Walk(OpenedFile dir, const std::string& relative,
            const std::string& reported, const std::string& prefix) {
    auto id = std::make_pair(dir.st.st_dev, dir.st.st_ino);
    ancestors_.insert(id);
    std::vector<std::string> names;
    if (!ListNames(dir.fd.get(), &names)) {
      *failure_ = {errno == EMFILE ? kErrorTooManyFiles : kErrorIo, reported};
      return false;
    }
    if (!prefix.empty()) {
      dir.fd = UniqueFd();  // a folder entry has no data to read later
      plan_->items.push_back({prefix, std::move(dir)});
    }
    for (const std::string& name : names) {
      std::string child_relative =
          relative == "." ? name : relative + "/" + name;
      std::string child_reported =
          reported + (reported.back() == '/' ? "" : "/") + name;
      OpenedFile child;
      if (!share_.OpenRelative(child_relative, &child, failure_,
                               child_reported)) {
        // Devices, pipes and sockets have no bytes to hand out.
        if (failure_->code == kErrorNotAFile) continue;
        return false;
      }
      if (S_ISDIR(child.st.st_mode)) {
        // A link back to a folder being walked would never end.
        if (ancestors_.count({child.st.st_dev, child.st.st_ino})) continue;
        if (!Walk(std::move(child), child_relative, child_reported,
                  prefix + name + "/")) {
          return false;
        }
      } else {
        plan_->items.push_back({prefix + name, std::move(child)});
      }
    }
    ancestors_.erase(id);
    *failure_ = {};
    return true;
  }

 private:
  static bool ListNames(int dir_fd, std::vector<std::string>* names) {
    int fd = dup(dir_fd);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return false;
    }
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names->push_back(std::move(name));
    }
    bool ok = errno == 0;
    closedir(dir);
    std::sort(names->begin(), names->end());
    return ok;
  }

  const Share& share_;
  DownloadPlan* plan_;
  Failure* failure_;
  std::set<std::pair<dev_t, ino_t>> ancestors_;
};

struct ZipOutput {
  const ByteWriter* write;
  bool failed = false;
};

la_ssize_t WriteCallback(struct archive*, void* client, const void* buffer,
                         size_t length) {
  auto* out = static_cast<ZipOutput*>(client);
  if (!(*out->write)(static_cast<const char*>(buffer), length)) {
    out->failed = true;
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

bool CopyData(struct archive* zip, const OpenedFile& file, char* buffer) {
  off_t offset = 0;
  off_t size = file.st.st_size;
  while (offset < size) {
    size_t want = static_cast<size_t>(
        std::min<off_t>(size - offset, static_cast<off_t>(kBufferSize)));
    ssize_t got = pread(file.fd.get(), buffer, want, offset);
    if (got < 0 && errno == EINTR) continue;
    // A file cut short since it was opened would break the sizes already
    // written into the entry's header.
    if (got <= 0) return false;
    if (archive_write_data(zip, buffer, static_cast<size_t>(got)) != got) {
      return false;
    }
    offset += got;
  }
  return true;
}

}  // namespace

std::string ContentTypeForName(const std::string& name) {
  const TypeRow* row = FindType(name);
  return row ? row->content_type : "application/octet-stream";
}

bool IsCompressedMedia(const std::string& name) {
  const TypeRow* row = FindType(name);
  return row && row->compressed;
}

bool PrepareDownload(const Share& share, const Json::Value& params,
                     DownloadPlan* plan, Failure* failure) {
  *failure = {};
  if (!params.isObject() || !params["path"].isArray() ||
      params["path"].empty() || !params["mode"].isString() ||
      params["mode"].asString() != "download") {
    *failure = {kErrorBadParameter, ""};
    return false;
  }
  const Json::Value& paths = params["path"];
  for (const Json::Value& path : paths) {
    if (!path.isString()) {
      *failure = {kErrorBadParameter, ""};
      return false;
    }
  }

  std::vector<std::vector<std::string>> components(paths.size());
  std::vector<OpenedFile> opened(paths.size());
  for (Json::ArrayIndex i = 0; i < paths.size(); ++i) {
    std::string path = paths[i].asString();
    if (!SplitPlatformPath(path, &components[i])) {
      *failure = {kErrorBadParameter, path};
      return false;
    }
    if (!share.ResolveAndOpen(path, &opened[i], failure)) return false;
  }

  if (paths.size() == 1 && S_ISREG(opened[0].st.st_mode)) {
    plan->single_file = true;
    plan->file = std::move(opened[0]);
    plan->filename = components[0].empty() ? "download" : components[0].back();
    plan->content_type = ContentTypeForName(plan->filename);
    return true;
  }

  plan->single_file = false;
  plan->content_type = "application/zip";
  plan->filename = "download.zip";
  if (paths.size() == 1 && !components[0].empty()) {
    plan->filename = components[0].back() + ".zip";
  }
  FolderWalker walker(share, plan, failure);
  for (Json::ArrayIndex i = 0; i < paths.size(); ++i) {
    std::string path = paths[i].asString();
    // The root itself has no name: its entries go at the top.
    std::string name = components[i].empty() ? "" : components[i].back();
    if (S_ISDIR(opened[i].st.st_mode)) {
      size_t start = path.find_first_not_of('/');
      std::string relative =
          start == std::string::npos ? "." : path.substr(start);
      if (!walker.Walk(std::move(opened[i]), relative, path,
                       name.empty() ? "" : name + "/")) {
        return false;
      }
    } else {
      plan->items.push_back({name, std::move(opened[i])});
    }
  }
  return true;
}

bool WriteZip(const std::vector<ZipItem>& items, const ByteWriter& write) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> zip(
      archive_write_new(), &archive_write_free);
  ZipOutput out{&write};
  if (!zip || archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
      archive_write_set_options(zip.get(), "zip:hdrcharset=UTF-8") !=
          ARCHIVE_OK ||
      archive_write_set_bytes_per_block(zip.get(), kBufferSize) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(zip.get(), 1) != ARCHIVE_OK ||
      archive_write_open(zip.get(), &out, nullptr, &WriteCallback, nullptr) !=
          ARCHIVE_OK) {
    return false;
  }
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(
      archive_entry_new(), &archive_entry_free);
  for (const ZipItem& item : items) {
    bool is_dir = S_ISDIR(item.file.st.st_mode);
    archive_entry_clear(entry.get());
    archive_entry_set_pathname_utf8(entry.get(), item.name.c_str());
    archive_entry_set_filetype(entry.get(), is_dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), item.file.st.st_mode & 0777);
    archive_entry_set_mtime(entry.get(), item.file.st.st_mtim.tv_sec,
                            item.file.st.st_mtim.tv_nsec);
    // A known size lets the writer pick zip64 only where it is needed.
    archive_entry_set_size(entry.get(), is_dir ? 0 : item.file.st.st_size);
    // Options are closed once the archive is open; these two are not.
    int method = !is_dir && IsCompressedMedia(item.name)
                     ? archive_write_zip_set_compression_store(zip.get())
                     : archive_write_zip_set_compression_deflate(zip.get());
    // A warning is a name that is not valid UTF-8, written with stand-ins
    // for the bad bytes: the archive stays whole.
    if (method != ARCHIVE_OK ||
        archive_write_header(zip.get(), entry.get()) < ARCHIVE_WARN) {
      return false;
    }
    if (!is_dir && !CopyData(zip.get(), item.file, buffer.get())) {
      return false;
    }
    if (archive_write_finish_entry(zip.get()) != ARCHIVE_OK) return false;
  }
  return archive_write_close(zip.get()) == ARCHIVE_OK && !out.failed;
}

}  // namespace harbex
