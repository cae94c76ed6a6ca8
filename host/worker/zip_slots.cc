/*
 * Counts zips in flight with locks on a shared memfd. A claim opens the table anew, locks byte 0,
 * probes each slot's byte, compares the address records of the held ones, then locks the first
 * free byte and writes its own record. The descriptor that made the claim is itself the slot.
 * Records are not erased when a slot is freed, so one counts only while its slot is locked.
 */
#include "host/worker/zip_slots.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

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

bool Lock(int fd, off_t byte, short type, bool wait) {
  // Zeroed because the kernel refuses these lock commands when l_pid is not 0.
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  int status;
  do {
    status = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (status != 0 && errno == EINTR);
  return status == 0;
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
  UniqueFd fd(memfd_create("zip-slots", 0));
  if (!fd.valid()) return fd;
  // For 32 slots: 65536 + 32 * 64 = 67584 bytes, all zero.
  if (ftruncate(fd.get(),
                kRecordsAt + static_cast<off_t>(slots * kRecordSize)) != 0) {
    return UniqueFd();
  }
  return fd;
}

ZipClaim ClaimZipSlot(int table_fd, size_t max_total, size_t max_per_address,
                      const std::string& address, UniqueFd* held) {
  UniqueFd mine = OpenAnew(table_fd);
  if (!mine.valid() || !Lock(mine.get(), 0, F_WRLCK, true)) {
    return ZipClaim::kFailed;
  }
  const std::string record = RecordOf(address);
  // `free_slot` equal to `max_total` means none was found.
  size_t total = 0, same = 0, free_slot = max_total;
  std::string other(kRecordSize, '\0');
  for (size_t i = 0; i < max_total; ++i) {
    if (!Held(mine.get(), i)) {
      if (free_slot == max_total) free_slot = i;
      continue;
    }
    ++total;
    const off_t at = kRecordsAt + static_cast<off_t>(i * kRecordSize);
    // A record that cannot be read in full still counts in `total`, but not in `same`.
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
    // Held() also reports a slot free on error, so this lock can fail; it does not wait, since
    // byte 0 is held.
    if (!Lock(mine.get(), static_cast<off_t>(free_slot + 1), F_WRLCK, false) ||
        pwrite(mine.get(), record.data(), kRecordSize, at) !=
            static_cast<ssize_t>(kRecordSize)) {
      claim = ZipClaim::kFailed;
    }
  }
  const int saved_errno = errno;
  // Needed because `mine` may live on in `*held`: byte 0 left locked would block every other claim
  // until that zip ended.
  Lock(mine.get(), 0, F_UNLCK, false);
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
