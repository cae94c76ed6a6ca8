// A seeded random storm of changes against a real indexer in a process of
// its own, with pauses at which the index must equal a walk of the
// filesystem: creates, writes, deletes, renames and moves of files and
// folders in and out, chmods, hard and symbolic links, names in NFC and
// NFD; the indexer killed (SIGKILL) at random points and started again; a
// full disk for a while (the index on a small tmpfs, as root); a small
// event queue that overflows. The suite runs short storms, the bench long
// ones.
#ifndef QUARN_TESTS_INDEX_STORM_H_
#define QUARN_TESTS_INDEX_STORM_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace quarn_index_testing {

struct StormOptions {
  uint64_t seed = 1;
  // Operations, with a pause every `pause_every`.
  int operations = 400;
  int pause_every = 100;
  // The chance per operation that the indexer is killed (and started
  // again), in thousandths.
  int kill_permille = 0;
  // A full disk from one pause to the next, once (only where a tmpfs can
  // be mounted).
  bool full_disk = false;
  // Events one drain may take before they count as lost (0: no bound).
  size_t max_queued_events = 0;
  // How long a pause waits for the index to equal the filesystem.
  int64_t settle_ms = 20000;
  // The share made before the storm: folders, and files in each.
  int folders = 12;
  int files = 6;
  // Printed as it goes (the bench), else only a failure's difference.
  bool verbose = false;
};

struct StormResult {
  bool ok = true;
  std::string failure;  // the first difference, with the seed
  int operations = 0;
  int pauses = 0;
  int kills = 0;
  bool disk_was_full = false;
  bool stale_seen = false;  // the indexer said stale while the disk was full
  // From the end of each burst until the index equalled the filesystem.
  std::vector<int64_t> settle_ms;
  // Single changes made between bursts: until each was in the answers.
  int probes = 0;
  std::string missed;  // the probes that did not show
  std::vector<int64_t> visible_ms;
};

StormResult RunStorm(const StormOptions& options);

}  // namespace quarn_index_testing

#endif  // QUARN_TESTS_INDEX_STORM_H_
