#include "host/worker/zip_slots.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "host/base/clock.h"

namespace quarn_worker {
namespace {

using quarn::UniqueFd;

// Byte 0 is the lock that makes claims one at a time; slot i is byte i + 1.
// The addresses are kept past the lock bytes, one record each.
constexpr off_t kRecordsAt = 1 << 16;
constexpr size_t kRecordSize = 64;

// A descriptor of its own for the table: a lock belongs to the open file
// description, and the workers share theirs.
UniqueFd OpenAnew(int table_fd) {
  return UniqueFd(open(("/proc/self/fd/" + std::to_string(table_fd)).c_str(),
                       O_RDWR | O_CLOEXEC));
}

// Takes (or gives up) the lock on `byte`. Waiting, it tries again until
// `wait_ms` have passed, then fails with ETIMEDOUT: there is no timed
// F_OFD_SETLKW, and a holder that never lets go (a process that was taken
// over, one that stopped) must not hold every worker with it.
bool Lock(int fd, off_t byte, short type, int wait_ms) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  const int64_t deadline = quarn::NowMs() + wait_ms;
  int64_t pause_us = 100;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EACCES) || wait_ms <= 0) return false;
    if (quarn::NowMs() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    // Claims are short: a few tries at first, then less often.
    struct timespec pause = {0, static_cast<long>(pause_us) * 1000};
    nanosleep(&pause, nullptr);
    pause_us = std::min<int64_t>(pause_us * 2, 10000);
  }
}

// Whether another description holds slot `i` (false on error, too).
bool Held(int fd, size_t i) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(i + 1);
  lock.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Cut or zero-padded to the fixed size, so records compare whole; addresses alike in their first
// 64 bytes count as one.
std::string RecordOf(const std::string& address) {
  std::string record = address.substr(0, kRecordSize);
  record.resize(kRecordSize, '\0');
  return record;
}

}  // namespace

UniqueFd CreateZipSlots(size_t slots) {
  // The workers are handed it and no one else holds it (close-on-exec).
  // Each claim opens it again under the identity of the request's user,
  // so its mode lets every account read and write it: whoever holds it
  // may write it anyway, and only a holder can reach it through /proc.
  UniqueFd fd(memfd_create("zip-slots", MFD_CLOEXEC));
  if (!fd.valid() || fchmod(fd.get(), 0666) != 0) return UniqueFd();
  if (ftruncate(fd.get(),
                kRecordsAt + static_cast<off_t>(slots * kRecordSize)) != 0) {
    return UniqueFd();
  }
  return fd;
}

ZipClaim ClaimZipSlot(int table_fd, size_t max_total, size_t max_per_address,
                      const std::string& address, UniqueFd* held, int wait_ms) {
  UniqueFd mine = OpenAnew(table_fd);
  if (!mine.valid() || !Lock(mine.get(), 0, F_WRLCK, wait_ms)) {
    return ZipClaim::kFailed;
  }
  const std::string record = RecordOf(address);
  size_t total = 0, same = 0, free_slot = max_total;
  std::string other(kRecordSize, '\0');
  for (size_t i = 0; i < max_total; ++i) {
    if (!Held(mine.get(), i)) {
      if (free_slot == max_total) free_slot = i;
      continue;
    }
    ++total;
    const off_t at = kRecordsAt + static_cast<off_t>(i * kRecordSize);
    if (pread(mine.get(), &other[0], kRecordSize, at) ==
            static_cast<ssize_t>(kRecordSize) &&
        other == record) {
      ++same;
    }
  }
  ZipClaim claim = ZipClaim::kTaken;
  if (total >= max_total || free_slot == max_total) {
    claim = ZipClaim::kOverTotal;
  } else if (same >= max_per_address) {
    claim = ZipClaim::kOverPerAddress;
  } else {
    const off_t at = kRecordsAt + static_cast<off_t>(free_slot * kRecordSize);
    if (!Lock(mine.get(), static_cast<off_t>(free_slot + 1), F_WRLCK, 0) ||
        pwrite(mine.get(), record.data(), kRecordSize, at) !=
            static_cast<ssize_t>(kRecordSize)) {
      claim = ZipClaim::kFailed;
    }
  }
  const int saved_errno = errno;
  Lock(mine.get(), 0, F_UNLCK, 0);
  errno = saved_errno;
  if (claim == ZipClaim::kTaken) *held = std::move(mine);
  return claim;
}

size_t ZipsInFlight(int table_fd, size_t max_total) {
  UniqueFd mine = OpenAnew(table_fd);
  size_t total = 0;
  // Does not take byte 0, so claims may change the count meanwhile; 0 also when the table cannot
  // be opened.
  for (size_t i = 0; mine.valid() && i < max_total; ++i) {
    if (Held(mine.get(), i)) ++total;
  }
  return total;
}

}  // namespace quarn_worker
