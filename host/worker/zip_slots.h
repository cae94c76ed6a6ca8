// The zips in flight across all workers, each with its client's address,
// so that the bounds on zips in all and from one address hold whichever
// worker takes a request. The table is a small memfd the supervisor makes
// before it starts the workers; a zip's slot is a lock (an open file
// description's) on one byte of it, held by the zip writer for as long as
// it runs: the kernel gives the slot back whenever the writer ends, however
// it ends, and nothing has to be cleaned up after it.
#ifndef QUARN_HOST_WORKER_ZIP_SLOTS_H_
#define QUARN_HOST_WORKER_ZIP_SLOTS_H_

#include <stddef.h>

#include <string>

#include "host/base/unique_fd.h"

namespace quarn_worker {

// Makes the table for at most `slots` zips at once; invalid on failure
// (errno set). Close-on-exec: the workers are handed it, nobody else.
quarn::UniqueFd CreateZipSlots(size_t slots);

enum class ZipClaim {
  kTaken,
  kOverTotal,       // `max_total` zips are in flight already
  kOverPerAddress,  // `max_per_address` of them for this address
  kFailed,          // the table could not be used (errno set)
};

// Claims a slot of the table at `table_fd` (made for at least `max_total`
// zips) for a zip for `address`. When taken, `*held` is the descriptor
// that holds it: hand it to the process that makes the zip and close the
// caller's copy. Claims in every worker are made one at a time; one that
// waits longer than `wait_ms` for its turn fails (kFailed, errno
// ETIMEDOUT).
constexpr int kZipClaimWaitMs = 2000;
ZipClaim ClaimZipSlot(int table_fd, size_t max_total, size_t max_per_address,
                      const std::string& address, quarn::UniqueFd* held,
                      int wait_ms = kZipClaimWaitMs);

// The zips in flight (for the tests).
size_t ZipsInFlight(int table_fd, size_t max_total);

}  // namespace quarn_worker

#endif  // QUARN_HOST_WORKER_ZIP_SLOTS_H_
