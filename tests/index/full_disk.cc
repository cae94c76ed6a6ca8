/*
 * Simulates a disk that runs out of space and gets it back, in one of two ways picked once in the
 * constructor. With a mount, Fill writes a real file until the kernel refuses more, and Free
 * deletes it. Without one, Install puts a wrapper in front of SQLite's default VFS: Open pairs
 * each file with the real one, the small functions forward to it, and Write first looks at the
 * flag that Fill and Free set. The wrapper stays registered for the rest of the process, so the
 * destructor clears the flag.
 */
#include "tests/index/full_disk.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>

namespace quarn_index_testing {
namespace {

// Belongs to one process: a child forked earlier keeps its own copy and does not see a later Fill.
std::atomic<bool> full{false};
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs faulty_vfs;
sqlite3_io_methods faulty_methods;

// The real file's state follows the methods pointer.
struct FaultyFile {
  sqlite3_file base;
};

// SQLite allocates szOsFile bytes per file, laid out as one FaultyFile and then the real VFS's own
// state, so the real file starts one FaultyFile further on.
sqlite3_file* Real(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<FaultyFile*>(file) +
                                         1);
}

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* data, int n, sqlite3_int64 at) {
  return Real(f)->pMethods->xRead(Real(f), data, n, at);
}
int Write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
  // Only xWrite is refused. Reads, locks, syncs and truncation still work, so an existing database
  // can be opened while full.
  if (full) return SQLITE_FULL;
  return Real(f)->pMethods->xWrite(Real(f), data, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) {
  return Real(f)->pMethods->xLock(Real(f), level);
}
int Unlock(sqlite3_file* f, int level) {
  return Real(f)->pMethods->xUnlock(Real(f), level);
}
int CheckLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int Control(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) {
  return Real(f)->pMethods->xSectorSize(Real(f));
}
int Characteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int page, int size, int extend,
           void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int remove) {
  return Real(f)->pMethods->xShmUnmap(Real(f), remove);
}
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), at, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), at, p);
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
         int* out_flags) {
  // SQLite calls xClose only where pMethods is set, so a failed open must leave it null.
  file->pMethods = nullptr;
  int rc = real_vfs->xOpen(real_vfs, name, Real(file), flags, out_flags);
  if (rc != SQLITE_OK || Real(file)->pMethods == nullptr) return rc;
  // SQLite reads iVersion before using the shared memory or fetch methods; a real file of version
  // 1 has neither to forward to.
  faulty_methods.iVersion =
      Real(file)->pMethods->iVersion < 3 ? Real(file)->pMethods->iVersion : 3;
  file->pMethods = &faulty_methods;
  return SQLITE_OK;
}

void Install() {
  // A second run would find the wrapper as the default VFS and make it forward to itself without
  // end.
  if (real_vfs != nullptr) return;
  real_vfs = sqlite3_vfs_find(nullptr);
  faulty_vfs = *real_vfs;
  faulty_vfs.zName = "quarn-faulty";
  faulty_vfs.szOsFile =
      static_cast<int>(sizeof(FaultyFile)) + real_vfs->szOsFile;
  faulty_vfs.xOpen = Open;
  faulty_methods = sqlite3_io_methods{3,
                                      Close,
                                      Read,
                                      Write,
                                      Truncate,
                                      Sync,
                                      FileSize,
                                      Lock,
                                      Unlock,
                                      CheckLock,
                                      Control,
                                      SectorSize,
                                      Characteristics,
                                      ShmMap,
                                      ShmLock,
                                      ShmBarrier,
                                      ShmUnmap,
                                      Fetch,
                                      Unfetch};
  faulty_vfs.pAppData = real_vfs->pAppData;
  // The 1 makes it the default, which databases opened without a VFS name then use.
  sqlite3_vfs_register(&faulty_vfs, 1);
}

}  // namespace

FullDisk::FullDisk(const std::string& dir) : dir_(dir) {
  if (geteuid() == 0) {
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  if (!mounted_) Install();
}

FullDisk::~FullDisk() {
  Free();
  // A lazy unmount succeeds even while a store still has files open there.
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

void FullDisk::Fill() {
  if (!mounted_) {
    full = true;
    return;
  }
  int fd = open((dir_ + "/filler").c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  static const char kBlock[64 * 1024] = {};
  while (fd >= 0 && write(fd, kBlock, sizeof(kBlock)) > 0) {
  }
  // Small writes use up what the 64 KiB blocks could not.
  while (fd >= 0 && write(fd, kBlock, 512) > 0) {
  }
  if (fd >= 0) close(fd);
}

void FullDisk::Free() {
  full = false;
  if (mounted_) unlink((dir_ + "/filler").c_str());
}

}  // namespace quarn_index_testing
