// One word per worker, in a memfd the supervisor makes: the time the
// worker took the request it serves (NowMs), 0 while it waits for one. The
// supervisor replaces a worker that has held one request for longer than
// any front waits for its answer (--worker-timeout): a worker stuck in a
// wait that never ends serves nobody.
#ifndef QUARN_HOST_WORKER_BUSY_TABLE_H_
#define QUARN_HOST_WORKER_BUSY_TABLE_H_

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "host/base/unique_fd.h"

namespace quarn_worker {

static_assert(std::atomic<int64_t>::is_always_lock_free,
              "shared between processes, the words must be lock-free");

struct BusyTable {
  std::atomic<int64_t>* words = nullptr;
  size_t count = 0;
};

// Maps the table behind `fd` (read and write); words null when it cannot.
inline BusyTable MapBusyTable(int fd) {
  BusyTable table;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return table;
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size),
                   PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return table;
  table.words = static_cast<std::atomic<int64_t>*>(map);
  table.count = static_cast<size_t>(st.st_size) / sizeof(int64_t);
  return table;
}

// Makes a table of `count` words, all 0: close-on-exec (the workers are
// handed it), its maker's alone, its size sealed. Invalid on failure.
inline quarn::UniqueFd CreateBusyTable(size_t count, BusyTable* mapped) {
  quarn::UniqueFd fd(
      memfd_create("webapi-busy", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid() || fchmod(fd.get(), 0600) != 0 ||
      ftruncate(fd.get(), static_cast<off_t>(count * sizeof(int64_t))) != 0 ||
      fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) !=
          0) {
    return quarn::UniqueFd();
  }
  *mapped = MapBusyTable(fd.get());
  if (mapped->words == nullptr) return quarn::UniqueFd();
  return fd;
}

}  // namespace quarn_worker

#endif  // QUARN_HOST_WORKER_BUSY_TABLE_H_
