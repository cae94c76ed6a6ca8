// The cache's files on disk: an SQLite index (WAL) beside one file per
// thumbnail, kept below a size limit by evicting the least recently used.
//
// Only the keeper opens a store (the index is locked exclusively, so a
// second keeper on the same folder is refused). An entry is written to a
// temporary file, renamed into place and only then entered in the index,
// so it appears whole or not at all; its size and zlib crc32 are checked on
// every read, and an entry that does not match (torn by a crash, truncated,
// flipped on disk) is dropped and reported as a miss. crc32 rather than a
// cryptographic digest: only the keeper's own account can write the folder,
// so the check is against accidents, and it costs a few microseconds.
#ifndef QUARN_HOST_CACHE_STORE_H_
#define QUARN_HOST_CACHE_STORE_H_

#include <sqlite3.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/base/unique_fd.h"
#include "host/sqlite/statement.h"

namespace quarn_cache {

struct Entry {
  int code = 0;  // 0: a thumbnail; else the error code its decode gave
  std::string content_type;
  std::string data;
};

struct StoreOptions {
  uint64_t max_bytes = 1ULL << 30;
  int64_t max_age_seconds = 30LL * 24 * 3600;
  uint64_t max_entry_bytes = 32ULL << 20;
  // A hit records its time only when the last record is older than this:
  // LRU order to the minute, without one index write per hit.
  int64_t touch_interval_seconds = 60;
  // Wall-clock seconds (entries outlive restarts); tests set their own.
  std::function<int64_t()> now;
};

// What an entry counts against the size limit: its bytes rounded up to
// the 4 KiB a file takes on disk at least, or 256 for a remembered failure
// (its index row).
uint64_t EntryCharge(const Entry& entry);

class Store {
 public:
  enum class Found {
    kHit,      // *entry holds it
    kMiss,     // no entry
    kDropped,  // the entry was damaged and is gone now
  };

  // Opens the store in `dir` (an existing folder of this process's
  // account), creating the index when there is none. Files left by a crash
  // (temporaries, files the index does not name) are removed; an index
  // that is not a database is replaced by an empty one. Null, with
  // `*error` set, when it cannot (another keeper holds it, no permission);
  // `*in_use`, when given, then says whether another keeper holds it.
  static std::unique_ptr<Store> Open(const std::string& dir,
                                     const StoreOptions& options,
                                     std::string* error,
                                     bool* in_use = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Found Lookup(const std::string& key, Entry* entry);
  // Enters `entry` under `key` (a KeyText), replacing any; then evicts the
  // least recently used down to 90% of the limit when over it. False, with
  // `*error` set, when it is not stored (too large, a write failed).
  bool Put(const std::string& key, const Entry& entry, std::string* error);
  // Removes the entries not used for max_age_seconds, and evicts when over
  // the limit. The keeper calls it at start and now and then.
  void Sweep();

  // What the entries count (EntryCharge each).
  uint64_t total_bytes() const { return total_bytes_; }
  // What the folder holds besides: the index, its write-ahead log, the
  // data folder's own listing. The limit is on both together.
  uint64_t overhead_bytes() const;
  uint64_t disk_bytes() const { return total_bytes_ + overhead_bytes(); }
  int64_t entry_count();

 private:
  Store() = default;
  bool Exec(const char* sql);
  void CloseIndex();
  // `*damaged`: it failed because the file is no database, or a broken one.
  bool InitIndex(std::string* error, bool* damaged, bool* in_use);
  void RemoveStrayFiles();
  // Deletes the rows of `keys`' entries in one transaction, then their
  // files.
  void Remove(const std::vector<std::string>& keys);
  // Evicts the least recently used until everything in the folder is
  // within 90% of the limit, then folds the log into the index.
  void EvictWithinLimit();
  bool ReadData(const std::string& key, uint64_t size, uint32_t crc,
                std::string* data);
  int64_t Now() const;

  StoreOptions options_;
  std::string index_path_;
  quarn::UniqueFd dir_;
  quarn::UniqueFd data_;
  sqlite3* db_ = nullptr;
  quarn_sqlite::Statements statements_;
  uint64_t total_bytes_ = 0;
};

}  // namespace quarn_cache

#endif  // QUARN_HOST_CACHE_STORE_H_
