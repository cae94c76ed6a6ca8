/*
 * Keeps cache entries as rows of an SQLite index, with each thumbnail's bytes in a file of the
 * data folder named by its key; a remembered failure is a row alone. Opening a store replaces an
 * index SQLite calls damaged, then clears out files no row names and entries past their age.
 * Writing puts the file in place before its row, and removal deletes the row before the file, so
 * an interruption leaves a stray file or one that fails its crc. total_bytes_ mirrors the sum of
 * the charge column; with the index's own files it decides when the least recently used entries
 * go.
 */
#include "host/cache/store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "host/base/io.h"
#include "host/base/log.h"

namespace quarn_cache {

using quarn::UniqueFd;

namespace {

constexpr char kIndexName[] = "index.sqlite";
constexpr char kDataName[] = "data";
constexpr char kTempPrefix[] = ".tmp-";

using quarn_sqlite::Statement;

uint32_t Crc(const std::string& data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes at most a uInt at a time.
  size_t done = 0;
  while (done < data.size()) {
    size_t chunk = data.size() - done;
    // 1 GiB fits a uInt; 2.5 GiB goes in as 1, 1 and 0.5 GiB, each call carrying the crc on.
    if (chunk > (1u << 30)) chunk = 1u << 30;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done),
                static_cast<uInt>(chunk));
    done += chunk;
  }
  return static_cast<uint32_t>(crc);
}

using quarn::WriteAll;

}  // namespace

namespace {

// Rounds up to whole 4096-byte blocks: 1 and 4096 give 4096, 4097 gives 8192, 0 stays 0.
uint64_t Blocks(uint64_t size) { return (size + 4095) / 4096 * 4096; }

}  // namespace

// What an entry counts against the limit: a flat 256 for a failure, which has no file, else the
// file's blocks, with one block even for empty data. It is never 0, so removing a row always
// lowers total_bytes_, which EvictWithinLimit takes as its sign of progress.
uint64_t EntryCharge(const Entry& entry) {
  if (entry.code != 0) return 256;
  uint64_t size = entry.data.size();
  return size == 0 ? 4096 : Blocks(size);
}

std::unique_ptr<Store> Store::Open(const std::string& dir,
                                   const StoreOptions& options,
                                   std::string* error, bool* in_use) {
  bool busy = false;
  // A caller that does not ask still gets somewhere for the flag to go, so the code below sets it
  // without checking.
  if (in_use == nullptr) in_use = &busy;
  *in_use = false;
  std::unique_ptr<Store> store(new Store);
  store->options_ = options;
  if (!store->options_.now) {
    store->options_.now = [] { return static_cast<int64_t>(time(nullptr)); };
  }
  // Later file calls go through this descriptor, so they stay with this folder even if its path is
  // renamed; only SQLite opens by path.
  store->dir_.Reset(
      open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!store->dir_.valid()) {
    *error = "cannot open the cache folder " + dir + ": " + strerror(errno);
    return nullptr;
  }
  // EEXIST may also mean a file or a link of that name; the openat below refuses both.
  if (mkdirat(store->dir_.get(), kDataName, 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + dir + "/data: " + strerror(errno);
    return nullptr;
  }
  store->data_.Reset(openat(store->dir_.get(), kDataName,
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!store->data_.valid()) {
    *error = "cannot open " + dir + "/data: " + strerror(errno);
    return nullptr;
  }
  store->index_path_ = dir + "/" + kIndexName;
  bool damaged = false;
  // Only damage leads to a second try. A busy index or a failed open returns here with its files
  // untouched.
  if (!store->InitIndex(error, &damaged, in_use)) {
    // An index that is not a database (or a damaged one) holds nothing
    // worth keeping: the thumbnails can be made again.
    if (!damaged) return nullptr;
    QUARN_SYSTEM_LOG(kError) << "replacing the damaged cache index "
                             << store->index_path_ << ": " << *error;
    // The connection must go before its files do, and InitIndex then sets db_ afresh.
    store->CloseIndex();
    // The log goes with the index, or an old -wal would lie beside a new database it does not
    // belong to.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::string name = std::string(kIndexName) + suffix;
      unlinkat(store->dir_.get(), name.c_str(), 0);
    }
    errno = 0;
    if (!store->InitIndex(error, &damaged, in_use)) return nullptr;
  }
  // After a replaced index no row names a file, so this empties the data folder of the old
  // thumbnails.
  store->RemoveStrayFiles();
  store->Sweep();
  return store;
}

Store::~Store() { CloseIndex(); }

void Store::CloseIndex() {
  // Statements first: sqlite3_close refuses with SQLITE_BUSY while a prepared one remains. A null
  // db_ is harmless to it, so this also serves after an open that failed early.
  statements_.Clear();
  sqlite3_close(db_);
  db_ = nullptr;
}

bool Store::Exec(const char* sql) {
  return quarn_sqlite::Exec(db_, sql) == SQLITE_OK;
}

bool Store::InitIndex(std::string* error, bool* damaged, bool* in_use) {
  // Made here first so that it, and the journal files SQLite gives the
  // same mode, are the account's alone whatever the umask.
  UniqueFd file(openat(dir_.get(), kIndexName,
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    *error = "cannot open " + index_path_ + ": " + strerror(errno);
    return false;
  }
  // The mode given to openat applies only to a file it creates, and less the umask; this also
  // covers an index that was there already.
  fchmod(file.get(), 0600);
  // Closed before SQLite opens the file: closing any descriptor of a file drops the process's
  // POSIX locks on it, SQLite's included.
  file.Reset();
  // No create flag is needed, as an empty file is a valid empty database. NOMUTEX means one thread
  // at a time may use the connection.
  int rc = sqlite3_open_v2(
      index_path_.c_str(), &db_,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    *error = "cannot open " + index_path_ + ": " + sqlite3_errstr(rc);
    return false;
  }
  statements_.Reset(db_);
  // Exclusive: the keeper is the only reader and writer, a second keeper
  // is refused rather than sharing, and WAL then needs no shared memory.
  // NORMAL sync in WAL mode can lose the last commits to a power cut but
  // never tears the index; a lost row only means a decode again.
  // The log counts against the limit: it is folded into the index every
  // few pages (a 16th of the limit, within SQLite's default of 1000) and
  // cut back to that size after.
  const uint64_t log_pages =
      std::clamp<uint64_t>(options_.max_bytes / 16 / 4096, 4, 1000);
  // With max_bytes at 16 MiB, a 16th is 1 MiB, or 256 pages, and the size limit is 1048576 bytes;
  // at 100 KiB the quotient is 1 and the floor of 4 pages holds.
  const std::string log_setup =
      "PRAGMA wal_autocheckpoint=" + std::to_string(log_pages) +
      ";PRAGMA journal_size_limit=" + std::to_string(log_pages * 4096) + ";";
  // Temporary data (sorts, statement journals) stays in memory: the
  // keeper may reach no folder but its own.
  static const char kSetup[] =
      "PRAGMA temp_store=MEMORY;"
      "PRAGMA locking_mode=EXCLUSIVE;"
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS entries ("
      "  key TEXT PRIMARY KEY NOT NULL,"
      "  code INTEGER NOT NULL,"
      "  content_type TEXT NOT NULL,"
      "  size INTEGER NOT NULL,"
      "  crc INTEGER NOT NULL,"
      "  charge INTEGER NOT NULL,"
      "  last_used INTEGER NOT NULL) WITHOUT ROWID;"
      "CREATE INDEX IF NOT EXISTS entries_by_use ON entries(last_used);"
      // Takes the write lock now, and keeps it, even when nothing changed.
      "BEGIN EXCLUSIVE; COMMIT;";
  std::string message;
  rc = quarn_sqlite::Exec(db_, (log_setup + kSetup).c_str(), &message);
  *damaged = rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
  if (rc != SQLITE_OK) {
    *error = index_path_ + ": " + message;
    if (rc == SQLITE_BUSY) {
      *error += " (another keeper uses this folder)";
      *in_use = true;
    }
    return false;
  }
  // The running total is rebuilt from the rows at each open. SUM over no rows is NULL, hence the
  // COALESCE.
  Statement total(statements_, "SELECT COALESCE(SUM(charge), 0) FROM entries");
  rc = total.Step();
  if (rc != SQLITE_ROW) {
    *damaged = rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
    *error = index_path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  total_bytes_ = static_cast<uint64_t>(total.Int(0));
  return true;
}

// Strays are the temporary files of interrupted writes and files whose row is gone or now records
// a failure, which is why only rows with code 0 count as naming one.
void Store::RemoveStrayFiles() {
  std::unordered_set<std::string> named;
  {
    Statement keys(statements_, "SELECT key FROM entries WHERE code = 0");
    int rc;
    while ((rc = keys.Step()) == SQLITE_ROW) named.insert(keys.Text(0));
    // Half a list would have named files taken as strays.
    if (rc != SQLITE_DONE) {
      QUARN_SYSTEM_LOG(kError)
          << "cannot list the cache entries: " << sqlite3_errmsg(db_);
      return;
    }
  }
  // closedir closes the descriptor it was given, so the listing gets a duplicate and data_ stays
  // open. When fdopendir fails the duplicate is still ours to close.
  int fd = fcntl(data_.get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    if (fd >= 0) close(fd);
    return;
  }
  // Names are gathered first because what readdir returns is unspecified for files removed during
  // the listing.
  std::vector<std::string> stray;
  while (struct dirent* e = readdir(listing)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (named.count(name) == 0) stray.push_back(name);
  }
  closedir(listing);
  for (const std::string& name : stray) {
    // Only files: the data folder never holds anything else we made.
    if (unlinkat(data_.get(), name.c_str(), 0) != 0) {
      QUARN_SYSTEM_LOG(kError) << "cannot remove the stray cache file " << name;
    }
  }
}

int64_t Store::Now() const { return options_.now(); }

int64_t Store::entry_count() {
  Statement count(statements_, "SELECT COUNT(*) FROM entries");
  // -1 tells a failed query from an empty cache.
  return count.Step() == SQLITE_ROW ? count.Int(0) : -1;
}

// The file must be a regular one of exactly the row's size before memory is set aside for it, and
// its crc must match after. On false, `*data` may be partly filled.
bool Store::ReadData(const std::string& key, uint64_t size, uint32_t crc,
                     std::string* data) {
  UniqueFd fd(
      openat(data_.get(), key.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size) {
    return false;
  }
  data->resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n =
        pread(fd.get(), &(*data)[done], size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // 0 here means the file became shorter after fstat.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return Crc(*data) == crc;
}

// `*entry` is written only on a hit. An index error is logged and answered as a plain miss;
// kDropped means there was a row but its file did not match.
Store::Found Store::Lookup(const std::string& key, Entry* entry) {
  Statement find(statements_,
                 "SELECT code, content_type, size, crc, last_used "
                 "FROM entries WHERE key = ?");
  find.BindText(1, key);
  int rc = find.Step();
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) {
      QUARN_SYSTEM_LOG(kError)
          << "cache index lookup failed: " << sqlite3_errmsg(db_);
    }
    return Found::kMiss;
  }
  Entry found;
  found.code = static_cast<int>(find.Int(0));
  found.content_type = find.Text(1);
  uint64_t size = static_cast<uint64_t>(find.Int(2));
  uint32_t crc = static_cast<uint32_t>(find.Int(3));
  int64_t last_used = find.Int(4);
  if (found.code == 0 && !ReadData(key, size, crc, &found.data)) {
    QUARN_SYSTEM_LOG(kError) << "dropping the damaged cache entry " << key;
    errno = 0;
    Remove({key});
    return Found::kDropped;
  }
  int64_t now = Now();
  // Spares a write on most repeated hits: with an interval of 3600 and last_used 1000, a hit at
  // 4599 writes nothing and one at 4600 does. So last_used may lag behind the real last use by up
  // to the interval. A failed update still gives a hit.
  if (now - last_used >= options_.touch_interval_seconds) {
    Statement touch(statements_,
                    "UPDATE entries SET last_used = ? WHERE key = ?");
    touch.Bind(1, now).BindText(2, key);
    if (touch.Run() != SQLITE_DONE) {
      QUARN_SYSTEM_LOG(kError)
          << "cannot record a cache hit: " << sqlite3_errmsg(db_);
    }
  }
  *entry = std::move(found);
  return Found::kHit;
}

bool Store::Put(const std::string& key, const Entry& entry,
                std::string* error) {
  uint64_t charge = EntryCharge(entry);
  // The entry limit is held against the raw size, the total limit against the rounded charge.
  if (entry.data.size() > options_.max_entry_bytes ||
      charge > options_.max_bytes) {
    *error = "larger than the cache takes";
    return false;
  }
  if (entry.code == 0) {
    // Written under another name and renamed, so that a failed write leaves the key's present file
    // whole. O_TRUNC clears what an interrupted write left under the same name.
    std::string temp = kTempPrefix + key;
    UniqueFd fd(openat(data_.get(), temp.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       0600));
    // No fsync: a file torn by a power cut fails its crc and is dropped.
    bool written = fd.valid() && WriteAll(fd.get(), entry.data);
    // Closing the file may change errno, so the write's own is kept for the message.
    int saved = errno;
    fd.Reset();
    if (!written ||
        renameat(data_.get(), temp.c_str(), data_.get(), key.c_str()) != 0) {
      saved = written ? errno : saved;
      unlinkat(data_.get(), temp.c_str(), 0);
      *error = std::string("cannot write the entry: ") + strerror(saved);
      return false;
    }
  }
  if (!Exec("BEGIN IMMEDIATE")) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  uint64_t old_charge = 0;
  bool had_data = false;
  int rc;
  {
    // The replaced row's charge must be read before INSERT OR REPLACE discards it; SQLITE_DONE
    // means a new key, with an old charge of 0.
    Statement old(statements_,
                  "SELECT charge, code FROM entries WHERE key = ?");
    old.BindText(1, key);
    rc = old.Step();
    if (rc == SQLITE_ROW) {
      old_charge = static_cast<uint64_t>(old.Int(0));
      had_data = old.Int(1) == 0;
    }
  }
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    Statement put(statements_,
                  "INSERT OR REPLACE INTO entries (key, code, content_type, "
                  "size, crc, charge, last_used) VALUES (?, ?, ?, ?, ?, ?, ?)");
    put.BindText(1, key)
        .Bind(2, entry.code)
        .BindText(3, entry.content_type)
        .Bind(4, static_cast<int64_t>(entry.data.size()))
        .Bind(5, static_cast<int64_t>(entry.code == 0 ? Crc(entry.data) : 0))
        .Bind(6, static_cast<int64_t>(charge))
        .Bind(7, Now());
    rc = put.Run();
  }
  if (rc != SQLITE_DONE || !Exec("COMMIT")) {
    *error = sqlite3_errmsg(db_);
    Exec("ROLLBACK");
    // The renamed file, if any, is named by no row (or fails the old row's
    // crc): it goes at the next lookup or start.
    return false;
  }
  // Only after the commit, so a rollback leaves the total right. Replacing a charge of 8192 with
  // 4096 lowers it by 4096.
  total_bytes_ = total_bytes_ - old_charge + charge;
  // A failure took the place of a thumbnail, whose file no row names any more.
  if (entry.code != 0 && had_data) unlinkat(data_.get(), key.c_str(), 0);
  if (disk_bytes() > options_.max_bytes) EvictWithinLimit();
  return true;
}

// Deletes the rows in one transaction, all or none, and then the files. Failures are only logged,
// so a caller learns of one by total_bytes_ not moving.
void Store::Remove(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  if (!Exec("BEGIN IMMEDIATE")) {
    QUARN_SYSTEM_LOG(kError)
        << "cannot remove cache entries: " << sqlite3_errmsg(db_);
    return;
  }
  uint64_t freed = 0;
  int rc = SQLITE_DONE;
  for (const std::string& key : keys) {
    Statement del(statements_,
                  "DELETE FROM entries WHERE key = ? RETURNING charge");
    del.BindText(1, key);
    rc = del.Step();
    // A key without a row goes straight to SQLITE_DONE and frees nothing, so unknown or repeated
    // keys do no harm. After a row, Run finishes the statement.
    if (rc == SQLITE_ROW) {
      freed += static_cast<uint64_t>(del.Int(0));
      rc = del.Run();
    }
    if (rc != SQLITE_DONE) break;
  }
  if (rc != SQLITE_DONE || !Exec("COMMIT")) {
    QUARN_SYSTEM_LOG(kError)
        << "cannot remove cache entries: " << sqlite3_errmsg(db_);
    Exec("ROLLBACK");
    return;
  }
  total_bytes_ = freed > total_bytes_ ? 0 : total_bytes_ - freed;
  // Rows first: a crash in between leaves files no row names, which the
  // next start removes.
  for (const std::string& key : keys) {
    // ENOENT is normal: a failure entry has no file.
    if (unlinkat(data_.get(), key.c_str(), 0) != 0 && errno != ENOENT) {
      QUARN_SYSTEM_LOG(kError) << "cannot remove the cache file " << key;
    }
    errno = 0;
  }
}

// Disk use that no entry is charged for: the index, its log and the data folder's own listing. A
// file that is not there adds nothing.
uint64_t Store::overhead_bytes() const {
  uint64_t bytes = 0;
  struct stat st;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = std::string(kIndexName) + suffix;
    if (fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      bytes += Blocks(static_cast<uint64_t>(st.st_size));
    }
  }
  if (fstat(data_.get(), &st) == 0) {
    bytes += Blocks(static_cast<uint64_t>(st.st_size));
  }
  return bytes;
}

void Store::EvictWithinLimit() {
  // Evicting to nine tenths leaves room, so the next store need not evict again. With a limit of
  // 100 MB, 99 MB of entries and 3 MB of overhead, the target is 90 MB and the excess 12 MB.
  const uint64_t target = options_.max_bytes / 10 * 9;
  for (;;) {
    // Measured again each round, since deleting rows first grows the log and the checkpoint below
    // then cuts it.
    const uint64_t overhead = overhead_bytes();
    if (total_bytes_ + overhead <= target) break;
    const uint64_t excess = total_bytes_ + overhead - target;
    std::vector<std::string> oldest;
    uint64_t would_free = 0;
    {
      Statement pick(statements_,
                     "SELECT key, charge FROM entries "
                     "ORDER BY last_used, key LIMIT 256");
      int rc = SQLITE_ROW;
      // Stops once enough is picked; if 256 entries fall short, the outer loop takes another
      // batch.
      while (would_free < excess && (rc = pick.Step()) == SQLITE_ROW) {
        oldest.push_back(pick.Text(0));
        would_free += static_cast<uint64_t>(pick.Int(1));
      }
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        QUARN_SYSTEM_LOG(kError)
            << "cannot pick cache entries to evict: " << sqlite3_errmsg(db_);
      }
    }
    if (oldest.empty()) break;
    uint64_t before = total_bytes_;
    Remove(oldest);
    if (total_bytes_ == before) break;  // nothing could be removed
    // The deletions went to the log; folded in and cut, it holds nothing.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                              nullptr);
  }
}

void Store::Sweep() {
  std::vector<std::string> old;
  {
    Statement pick(statements_, "SELECT key FROM entries WHERE last_used < ?");
    // An entry exactly at the age stays: with a maximum of 100 at time 1000, 899 goes and 900 is
    // kept.
    pick.Bind(1, Now() - options_.max_age_seconds);
    int rc;
    while ((rc = pick.Step()) == SQLITE_ROW) old.push_back(pick.Text(0));
    // Unlike in RemoveStrayFiles, a partial list is still good to act on: each key in it is past
    // its age.
    if (rc != SQLITE_DONE) {
      QUARN_SYSTEM_LOG(kError)
          << "cannot find old cache entries: " << sqlite3_errmsg(db_);
    }
  }
  Remove(old);
  if (disk_bytes() > options_.max_bytes) EvictWithinLimit();
}

}  // namespace quarn_cache
