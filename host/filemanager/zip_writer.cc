#include "zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "download.h"
#include "host/base/log.h"

namespace harbex {

namespace {

// Reads of this size go to the output as they are, without a copy.
constexpr size_t kReadSize = 1 << 20;
// Smaller pieces (headers, deflated blocks) are gathered up to this before
// they are written, so that the output sees few large writes.
constexpr size_t kGatherSize = 256 * 1024;

// Gathers small pieces of the zip into larger writes and passes large ones
// (a file's data when stored) straight through. Once a write failed or the
// zip was abandoned, nothing more goes out.
class ZipOutput {
 public:
  explicit ZipOutput(const ByteWriter& write) : write_(write) {
    pending_.reserve(kGatherSize);
  }

  void Put(const char* data, size_t size) {
    if (pending_.size() + size > kGatherSize) Flush();
    if (size >= kGatherSize / 2) {
      Forward(data, size);
    } else if (!failed_) {
      pending_.insert(pending_.end(), data, data + size);
    }
  }

  bool Flush() {
    Forward(pending_.data(), pending_.size());
    pending_.clear();
    return !failed_;
  }

  // Whatever the library writes from now on (the central directory, when
  // it is freed) is dropped: a cut-short zip must not end like a whole one.
  void Abandon() {
    failed_ = true;
    pending_.clear();
  }

  bool failed() const { return failed_; }

 private:
  void Forward(const char* data, size_t size) {
    if (!failed_ && size > 0 && !write_(data, size)) failed_ = true;
  }

  const ByteWriter& write_;
  std::vector<char> pending_;
  bool failed_ = false;
};

// Never reports a failure to the library: a failed archive leaks its
// output state when freed. The writer looks at ZipOutput::failed() instead.
la_ssize_t WriteCallback(struct archive*, void* client, const void* buffer,
                         size_t length) {
  static_cast<ZipOutput*>(client)->Put(static_cast<const char*>(buffer),
                                       length);
  return static_cast<la_ssize_t>(length);
}

// A zip being written into `out`. Unless Close() succeeded, `out` is
// abandoned before the archive is freed, since freeing an open archive
// writes its central directory.
class ZipArchive {
 public:
  explicit ZipArchive(ZipOutput* out) : zip_(archive_write_new()), out_(out) {}
  ~ZipArchive() {
    if (!closed_) out_->Abandon();
    if (zip_ != nullptr) archive_write_free(zip_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  struct archive* get() const {
    return zip_;
  }
  bool Close() {
    closed_ = archive_write_close(zip_) == ARCHIVE_OK && out_->Flush();
    return closed_;
  }

 private:
  struct archive* zip_;
  ZipOutput* out_;
  bool closed_ = false;
};

bool Broken(const ZipItem& item, const char* why, int error) {
  errno = error;
  QUARN_SYSTEM_LOG(kError) << "zip cut short at " << item.reported << ": "
                           << why;
  return false;
}

// Opens the item's file again as the user who asked, and makes sure it is
// still the file that was checked.
bool OpenItem(const Share& share, const Identity& identity, const ZipItem& item,
              OpenedFile* file) {
  Failure failure;
  {
    ScopedIdentity as_user(identity);
    if (!as_user.ok()) {
      return Broken(item, "cannot take on the user's identity", errno);
    }
    if (!share.OpenRelative(item.relative, file, &failure, item.reported)) {
      return Broken(item, "cannot be opened", errno);
    }
  }
  if (file->st.st_dev != item.st.st_dev || file->st.st_ino != item.st.st_ino) {
    return Broken(item, "replaced since it was checked", 0);
  }
  if (file->st.st_size != item.st.st_size) {
    return Broken(item, "its size changed since it was checked", 0);
  }
  posix_fadvise(file->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

bool CopyData(struct archive* zip, const ZipOutput& out, const ZipItem& item,
              const OpenedFile& file, char* buffer) {
  const off_t size = item.st.st_size;
  off_t offset = 0;
  while (offset < size) {
    size_t want = static_cast<size_t>(
        std::min<off_t>(size - offset, static_cast<off_t>(kReadSize)));
    ssize_t got = pread(file.fd.get(), buffer, want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Broken(item, "read failed", errno);
    // The entry's header already holds the size.
    if (got == 0) return Broken(item, "shrank while it was read", 0);
    if (archive_write_data(zip, buffer, static_cast<size_t>(got)) != got ||
        out.failed()) {
      return false;
    }
    offset += got;
  }
  struct stat after;
  if (fstat(file.fd.get(), &after) != 0 || after.st_size != size) {
    return Broken(item, "grew while it was read", 0);
  }
  return true;
}

}  // namespace

bool WriteZip(const Share& share, const Identity& identity,
              const std::vector<ZipItem>& items, const ByteWriter& write) {
  ZipOutput out(write);
  ZipArchive zip(&out);
  // No blocking in the library: each write reaches ZipOutput as it is.
  if (zip.get() == nullptr ||
      archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
      archive_write_set_options(zip.get(), "zip:hdrcharset=UTF-8") !=
          ARCHIVE_OK ||
      archive_write_set_bytes_per_block(zip.get(), 0) != ARCHIVE_OK ||
      archive_write_open(zip.get(), &out, nullptr, &WriteCallback, nullptr) !=
          ARCHIVE_OK) {
    return false;
  }
  std::unique_ptr<char[]> buffer(new char[kReadSize]);
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(
      archive_entry_new(), &archive_entry_free);
  for (const ZipItem& item : items) {
    bool is_dir = S_ISDIR(item.st.st_mode);
    OpenedFile file;
    if (!is_dir && !OpenItem(share, identity, item, &file)) return false;
    archive_entry_clear(entry.get());
    archive_entry_set_pathname_utf8(entry.get(), item.name.c_str());
    archive_entry_set_filetype(entry.get(), is_dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), item.st.st_mode & 0777);
    archive_entry_set_mtime(entry.get(), item.st.st_mtim.tv_sec,
                            item.st.st_mtim.tv_nsec);
    // A known size lets the writer pick zip64 only where it is needed.
    archive_entry_set_size(entry.get(), is_dir ? 0 : item.st.st_size);
    // Options are closed once the archive is open; these two are not.
    int method = !is_dir && IsCompressedMedia(item.name)
                     ? archive_write_zip_set_compression_store(zip.get())
                     : archive_write_zip_set_compression_deflate(zip.get());
    // Names are valid UTF-8 by now, so a warning is a failure too.
    if (method != ARCHIVE_OK ||
        archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK) {
      return Broken(item,
                    archive_error_string(zip.get()) != nullptr
                        ? archive_error_string(zip.get())
                        : "the zip writer refused the entry",
                    0);
    }
    if (out.failed() ||
        (!is_dir && !CopyData(zip.get(), out, item, file, buffer.get()))) {
      return false;
    }
    if (archive_write_finish_entry(zip.get()) != ARCHIVE_OK || out.failed()) {
      return false;
    }
  }
  return zip.Close();
}

}  // namespace harbex
