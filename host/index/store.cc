#include "host/index/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/uvernum.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "host/base/log.h"
#include "host/index/properties_table.h"
#include "host/index/text.h"

namespace quarn_index {
namespace {

using quarn_sqlite::Statement;

// Changes with the schema and with anything that changes Fold's answers.
const char kSchemaVersion[] = "6 icu " U_ICU_VERSION;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS info(key TEXT PRIMARY KEY, value TEXT)"
    " WITHOUT ROWID;"
    // kind: Kind; category: CategoryOf or NULL; dev, ino, scanned: folders.
    "CREATE TABLE IF NOT EXISTS entries(id INTEGER PRIMARY KEY,"
    " parent INTEGER NOT NULL, name BLOB NOT NULL, kind INTEGER NOT NULL,"
    " category INTEGER, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
    " dev INTEGER, ino INTEGER, scanned INTEGER);"
    "CREATE UNIQUE INDEX IF NOT EXISTS entries_place ON entries(parent, name);"
    "CREATE INDEX IF NOT EXISTS entries_category ON entries(category)"
    " WHERE category IS NOT NULL;"
    // The folders alone, read at every start.
    "CREATE INDEX IF NOT EXISTS entries_folders ON entries(id) WHERE kind = 1;"
    // A folder by its identity, for a reader that keeps no map of them.
    "CREATE INDEX IF NOT EXISTS entries_inode ON entries(ino) WHERE kind = 1;"
    // The rows whose record in the names' generation file no longer holds,
    // each with the number of its last change, so that a generation made
    // from a snapshot clears only the marks that snapshot saw.
    "CREATE TABLE IF NOT EXISTS names_changed(id INTEGER PRIMARY KEY,"
    " seq INTEGER NOT NULL);"
    // Ranges and sorts on a file's size or anything's mtime, without a
    // word to narrow them first (an index made before these were kept
    // gains them when it is opened).
    "CREATE INDEX IF NOT EXISTS entries_size ON entries(size) WHERE kind = 0;"
    "CREATE INDEX IF NOT EXISTS entries_mtime ON entries(mtime);";

// The SQL conditions of the clauses that are one range alone; `taken`:
// the properties table keeps when pictures were taken.
std::vector<std::string> RangeConditions(const Query& query, bool taken) {
  std::vector<std::string> out;
  for (const std::vector<Condition>& clause : query.clauses) {
    if (clause.size() != 1 || clause[0].negated) continue;
    std::string property = PropertyCandidates(clause[0]);
    if (!property.empty()) out.push_back(std::move(property));
    const Range& range = clause[0].range;
    const std::string between = " BETWEEN " + std::to_string(range.lo) +
                                " AND " + std::to_string(range.hi);
    if (clause[0].field == Field::kDate) {
      // Changed then, or taken then (checked again on each candidate: a
      // picture taken at another time is not of this date).
      out.push_back(taken ? "(e.mtime" + between +
                                " OR e.id IN (SELECT id FROM file_properties"
                                " WHERE taken" +
                                between + "))"
                          : "e.mtime" + between);
      continue;
    }
    // A size is a file's (the size index holds files alone).
    const char* column = clause[0].field == Field::kSize
                             ? "e.kind = 0 AND e.size"
                         : clause[0].field == Field::kModified ? "e.mtime"
                                                               : nullptr;
    if (column == nullptr) continue;
    out.push_back(std::string(column) + " BETWEEN " + std::to_string(range.lo) +
                  " AND " + std::to_string(range.hi));
  }
  return out;
}

// A folder's or entry's row from the columns dev, ino, scanned at `at`.
void ReadIdentity(const Statement& row, int at, Node* node) {
  node->dev = static_cast<uint64_t>(row.Int(at));
  node->ino = static_cast<uint64_t>(row.Int(at + 1));
  node->scanned = row.Int(at + 2);
}

std::string GenerationPath(const std::string& dir, uint64_t generation) {
  return dir + "/names-" + std::to_string(generation) + ".gen";
}

// Removes the generation files in `dir` (and any left half-written) but
// those named in `keep`.
void RemoveGenerations(const std::string& dir,
                       const std::vector<std::string>& keep) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return;
  std::vector<std::string> gone;
  while (struct dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name.compare(0, 6, "names-") != 0) continue;
    const bool whole =
        name.size() > 4 && name.compare(name.size() - 4, 4, ".gen") == 0;
    const bool half =
        name.size() > 8 && name.compare(name.size() - 8, 8, ".gen.new") == 0;
    if (!whole && !half) continue;
    if (std::find(keep.begin(), keep.end(), dir + "/" + name) != keep.end()) {
      continue;
    }
    gone.push_back(dir + "/" + name);
  }
  closedir(folder);
  for (const std::string& path : gone) unlink(path.c_str());
}

// The generations mapped in this process, shared by its connections.
std::shared_ptr<const NameIndex> MapGeneration(const std::string& path,
                                               std::string* error) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<const NameIndex>> mapped;
  std::lock_guard<std::mutex> lock(mutex);
  auto known = mapped.find(path);
  if (known != mapped.end()) {
    if (std::shared_ptr<const NameIndex> index = known->second.lock()) {
      return index;
    }
  }
  std::shared_ptr<const NameIndex> index = NameIndex::Open(path, error);
  if (index) mapped[path] = index;
  for (auto it = mapped.begin(); it != mapped.end();) {
    it = it->second.expired() ? mapped.erase(it) : std::next(it);
  }
  return index;
}

}  // namespace

std::unique_ptr<Store> Store::OpenReader(const std::string& dir,
                                         std::string* error) {
  std::unique_ptr<Store> store(new Store());
  store->dir_ = dir;
  std::string path = dir + "/names.sqlite";
  // One thread uses it: no mutex of its own.
  if (sqlite3_open_v2(
          path.c_str(), &store->db_,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
          nullptr) != SQLITE_OK) {
    *error = store->db_ != nullptr ? sqlite3_errmsg(store->db_)
                                   : "cannot open " + path;
    return nullptr;
  }
  store->statements_.Reset(store->db_);
  sqlite3_busy_timeout(store->db_, 1000);
  // 4 MiB of pages each: a few readers beside the writer's 16. The file
  // itself is mapped, so the rows a range or a sort reaches one by one are
  // read from the page cache without a system call each.
  if (!store->Exec("PRAGMA query_only=1") ||
      !store->Exec("PRAGMA temp_store=MEMORY") ||
      !store->Exec("PRAGMA cache_size=-4096") ||
      !store->Exec("PRAGMA mmap_size=1073741824")) {
    *error = sqlite3_errmsg(store->db_);
    return nullptr;
  }
  if (store->Info("schema") != kSchemaVersion) {
    *error = store->read_error_ != 0 ? sqlite3_errmsg(store->db_)
                                     : "an index of another version";
    return nullptr;
  }
  return store;
}

void Store::BeginRead() {
  Exec("BEGIN");
  // What another connection committed since may have moved folders.
  // Unknown (an error): the folders are read again.
  int64_t version = -1;
  {
    Statement stmt(statements_, "PRAGMA data_version");
    if (Read(stmt) == SQLITE_ROW) version = stmt.Int(0);
  }
  if (version != data_version_) {
    folders_.clear();
    all_folders_ = false;
    data_version_ = version;
  }
  LoadGeneration();
}

void Store::EndRead() { Exec("COMMIT"); }

std::unique_ptr<Store> Store::Open(const std::string& dir, std::string* error,
                                   bool lazy) {
  std::unique_ptr<Store> store(new Store());
  store->dir_ = dir;
  std::string path = dir + "/names.sqlite";
  for (int attempt = 0; attempt < 2; ++attempt) {
    int opened = sqlite3_open_v2(
        path.c_str(), &store->db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    store->statements_.Reset(store->db_);
    if (opened == SQLITE_OK && store->Init(error)) {
      if (!lazy) store->LoadFolders();
      store->Begin();
      store->Root();
      store->Commit();
      store->LoadGeneration();
      return store;
    }
    int code = SQLITE_NOTADB;
    if (store->db_ != nullptr) {
      code =
          error->empty() ? sqlite3_errcode(store->db_) & 0xff : SQLITE_NOTADB;
      if (error->empty()) *error = sqlite3_errmsg(store->db_);
      store->statements_.Clear();
      sqlite3_close(store->db_);
      store->db_ = nullptr;
    }
    // A full disk, an I/O error, a lock: the index is kept for the next
    // try rather than thrown away.
    if (code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_BUSY ||
        code == SQLITE_LOCKED || code == SQLITE_NOMEM ||
        code == SQLITE_READONLY || code == SQLITE_CANTOPEN) {
      return nullptr;
    }
    // Not ours to read: start again from nothing (the walk rebuilds it).
    for (const char* suffix : {"", "-wal", "-shm"}) {
      unlink((path + suffix).c_str());
    }
  }
  if (error->empty()) *error = "cannot open " + path;
  return nullptr;
}

void Store::Discard(const std::string& dir) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    unlink((dir + "/names.sqlite" + suffix).c_str());
  }
  RemoveGenerations(dir, std::vector<std::string>());
}

Store::~Store() {
  statements_.Clear();
  if (db_ != nullptr) sqlite3_close(db_);
}

bool Store::Exec(const char* sql) {
  return quarn_sqlite::Exec(db_, sql) == SQLITE_OK;
}

bool Store::Init(std::string* error) {
  sqlite3_busy_timeout(db_, 5000);
  // WAL: a crash loses at most what was not committed, and readers do not
  // block the writer. NORMAL: a power loss may lose the last commits, which
  // the next start's reconcile finds again.
  // Temporary tables in memory: the indexer may write its own folder only.
  if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=NORMAL") ||
      !Exec("PRAGMA temp_store=MEMORY") ||
      // 16 MiB of pages: the trigram index's inserts stay in memory.
      !Exec("PRAGMA cache_size=-16384") ||
      // Checkpoints every 4 MiB of changes (SetBulk: 32 MiB).
      !Exec("PRAGMA wal_autocheckpoint=1000") ||
      // A log rewound after a checkpoint is cut back to 4 MiB on disk
      // rather than keeping the largest it ever was.
      !Exec("PRAGMA journal_size_limit=4194304") ||
      !Exec("PRAGMA foreign_keys=OFF")) {
    return false;
  }
  if (!Exec(kSchema)) return false;
  std::string version = Info("schema");
  // Unread (a lock, a full disk): kept for the next try, never taken for
  // an index without a version.
  if (read_error_ != 0) return false;
  if (version.empty()) {
    Statement count(statements_, "SELECT count(*) FROM entries");
    int rc = Read(count);
    if (rc != SQLITE_ROW) return false;
    if (count.Int(0) != 0) {
      *error = "an index without a version";
      return false;
    }
    if (!SetInfo("schema", kSchemaVersion)) return false;
  } else if (version != kSchemaVersion) {
    *error = "an index of another version (" + version + ")";
    return false;
  }
  // Only an index this version reads gains the table's newer columns.
  if (!MakePropertiesTable(db_)) return false;
  const std::string categories = Info("categories");
  if (read_error_ != 0) return false;
  if (categories != kCategoriesVersion && !RecomputeCategories()) {
    *error =
        std::string("cannot make the categories again: ") + sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

namespace {

// quarn_category(name): CategoryOf for SQL, NULL for none.
void CategoryFunction(sqlite3_context* context, int, sqlite3_value** values) {
  const void* bytes = sqlite3_value_blob(values[0]);
  const int size = sqlite3_value_bytes(values[0]);
  const int category =
      CategoryOf(bytes == nullptr ? std::string()
                                  : std::string(static_cast<const char*>(bytes),
                                                static_cast<size_t>(size)));
  if (category < 0) {
    sqlite3_result_null(context);
  } else {
    sqlite3_result_int(context, category);
  }
}

}  // namespace

bool Store::RecomputeCategories() {
  // One pass over the files, changing only the rows whose category moved;
  // with the version, so it is done once.
  if (sqlite3_create_function(
          db_, "quarn_category", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
          CategoryFunction, nullptr, nullptr) != SQLITE_OK) {
    return false;
  }
  const std::string sql =
      std::string(
          "BEGIN IMMEDIATE;"
          // The names' generation holds each row's category: a row that
          // moves is answered from the database until the next one.
          "INSERT OR REPLACE INTO names_changed(id, seq) SELECT id,"
          " (SELECT coalesce(max(seq), 0) FROM names_changed) +"
          " row_number() OVER (ORDER BY id) FROM entries WHERE kind = 0"
          " AND category IS NOT quarn_category(name);"
          "UPDATE entries SET category = quarn_category(name) WHERE kind = 0"
          " AND category IS NOT quarn_category(name);"
          "INSERT OR REPLACE INTO info(key, value) VALUES('categories', '") +
      kCategoriesVersion + "');COMMIT;";
  const bool done = Exec(sql.c_str());
  if (!done && !sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
  change_seq_ = -1;
  sqlite3_create_function(db_, "quarn_category", 1, SQLITE_UTF8, nullptr,
                          nullptr, nullptr, nullptr);
  return done;
}

bool Store::Begin() {
  undo_.clear();
  touched_.clear();
  removing_.clear();
  error_ = 0;
  in_transaction_ = true;
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Fail(rc);
  return rc == SQLITE_OK;
}

bool Store::Commit() {
  if (error_ == 0) {
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(rc);
  }
  const bool ok = error_ == 0;
  if (ok) {
    failure_.clear();
    removed_.insert(removed_.end(), removing_.begin(), removing_.end());
    BoundLog();
  } else {
    // SQLite may have rolled back by itself already (a full disk, an I/O
    // error); what it left is undone here, in memory too.
    if (!sqlite3_get_autocommit(db_)) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // The log of changes grows until its checkpoint (32 MiB): on a disk
    // that filled up, what it holds goes into the database now and the
    // space it took comes back, or the next try fails as well.
    if ((error_ & 0xff) == SQLITE_FULL) {
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                nullptr, nullptr);
    }
    for (auto& [id, row] : undo_) {
      if (row) {
        folders_[id] = *row;
      } else {
        folders_.erase(id);
      }
    }
    lost_.insert(lost_.end(), touched_.begin(), touched_.end());
    switch (error_ & 0xff) {
      case SQLITE_FULL:
        failure_ = "disk_full";
        break;
      case SQLITE_IOERR:
        failure_ = "io_error";
        break;
      case SQLITE_READONLY:
      case SQLITE_CANTOPEN:
        failure_ = "read_only";
        break;
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
        failure_ = "corrupt";
        break;
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        failure_ = "busy";
        break;
      case SQLITE_NOMEM:
        failure_ = "no_memory";
        break;
      default:
        failure_ = "store_error";
    }
  }
  undo_.clear();
  touched_.clear();
  removing_.clear();
  error_ = 0;
  in_transaction_ = false;
  return ok;
}

void Store::BoundLog() {
  using std::chrono::steady_clock;
  // A stat of the log now and then, not at every commit.
  constexpr int kCommitsPerCheck = 16;
  const steady_clock::time_point now = steady_clock::now();
  if (++commits_unchecked_ < kCommitsPerCheck &&
      now - log_checked_ < std::chrono::seconds(1)) {
    return;
  }
  commits_unchecked_ = 0;
  log_checked_ = now;
  struct stat st;
  if (stat((dir_ + "/names.sqlite-wal").c_str(), &st) != 0 ||
      st.st_size <= log_limit_) {
    return;
  }
  // Waits for the readers of older snapshots only, which a query ends in
  // moments; those that begin once it is all in the database read the
  // database alone. A long read (a generation being written) makes it
  // busy: tried again at a later commit rather than holding up this one.
  sqlite3_busy_timeout(db_, 500);
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                     nullptr, nullptr);
  sqlite3_busy_timeout(db_, 5000);
  if (rc == SQLITE_OK) return;
  const bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
  // A busy log is said once a minute at most; an error each time, as the
  // store's other errors are.
  if (busy && log_ever_reported_ &&
      now - log_reported_ < std::chrono::minutes(1)) {
    return;
  }
  log_reported_ = now;
  log_ever_reported_ = true;
  quarn::Log(busy ? quarn::LogLevel::kWarning : quarn::LogLevel::kError)
      << "index: the log of changes (" << (st.st_size >> 20)
      << " MiB) cannot be cut back"
      << (busy ? " while readers use it; trying again later: " : ": ")
      << sqlite3_errstr(rc);
}

void Store::SetBulk(bool bulk) {
  if (bulk == bulk_) return;
  bulk_ = bulk;
  sqlite3_wal_autocheckpoint(db_, bulk ? 8192 : 1000);
}

std::vector<int64_t> Store::TakeLostFolders() {
  std::vector<int64_t> out;
  out.swap(lost_);
  return out;
}

std::vector<int64_t> Store::TakeRemovedFolders() {
  std::vector<int64_t> out;
  out.swap(removed_);
  return out;
}

void Store::Fail(int code) {
  if (error_ == 0) error_ = code == SQLITE_OK ? SQLITE_ERROR : code;
}

bool Store::Change(Statement& statement) {
  // A failed transaction changes nothing more: SQLite may have rolled it
  // back already, and a change now would be committed on its own.
  if (in_transaction_ && error_ != 0) return false;
  int rc = statement.Run();
  if (rc == SQLITE_DONE) return true;
  Fail(rc);
  return false;
}

int Store::Read(Statement& statement) {
  int rc = statement.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    if (in_transaction_) Fail(rc);
    if (read_error_ == 0) read_error_ = rc;
  }
  return rc;
}

void Store::Keep(int64_t id) {
  if (!in_transaction_ || undo_.count(id) != 0) return;
  auto it = folders_.find(id);
  undo_[id] =
      it == folders_.end() ? nullptr : std::make_unique<FolderRow>(it->second);
}

void Store::Touched(int64_t folder) {
  if (in_transaction_ && (touched_.empty() || touched_.back() != folder)) {
    touched_.push_back(folder);
  }
}

std::string Store::Info(const std::string& key) {
  Statement stmt(statements_, "SELECT value FROM info WHERE key = ?1");
  stmt.BindText(1, key);
  return Read(stmt) == SQLITE_ROW ? stmt.Text(0) : "";
}

bool Store::SetInfo(const std::string& key, const std::string& value) {
  Statement stmt(statements_,
                 "INSERT OR REPLACE INTO info(key, value) VALUES(?1, ?2)");
  stmt.BindText(1, key).BindText(2, value);
  return Change(stmt);
}

void Store::LoadFolders() {
  folders_.clear();
  {
    Statement count(statements_, "SELECT count(*) FROM entries WHERE kind = 1");
    if (Read(count) == SQLITE_ROW && count.Int(0) > 0) {
      folders_.reserve(static_cast<size_t>(count.Int(0)) * 5 / 4);
    }
  }
  Statement stmt(
      statements_,
      "SELECT id, parent, name, dev, ino, scanned FROM entries WHERE kind = 1");
  int rc;
  while ((rc = Read(stmt)) == SQLITE_ROW) {
    FolderRow row{stmt.Int(1), stmt.Blob(2), static_cast<uint64_t>(stmt.Int(3)),
                  static_cast<uint64_t>(stmt.Int(4)), stmt.Int(5)};
    folders_.emplace(stmt.Int(0), std::move(row));
  }
  // Some folders unread: the rest are looked up as they are needed.
  all_folders_ = rc == SQLITE_DONE;
}

const Store::FolderRow* Store::Row(int64_t id) const {
  auto it = folders_.find(id);
  if (it != folders_.end()) return &it->second;
  if (all_folders_) return nullptr;
  Store* self = const_cast<Store*>(this);
  Statement stmt(self->statements_,
                 "SELECT parent, name, dev, ino, scanned FROM entries"
                 " WHERE id = ?1 AND kind = 1");
  stmt.Bind(1, id);
  if (self->Read(stmt) != SQLITE_ROW) return nullptr;
  FolderRow row{stmt.Int(0), stmt.Blob(1), static_cast<uint64_t>(stmt.Int(2)),
                static_cast<uint64_t>(stmt.Int(3)), stmt.Int(4)};
  return &folders_.emplace(id, std::move(row)).first->second;
}

// The root is the entry with parent 0 and an empty name; it is created here when missing.
Node Store::Root() {
  Node root;
  if (!Find(0, "", &root)) {
    root.parent = 0;
    root.kind = Kind::kFolder;
    root.id = Put(root);
  }
  return root;
}

// The same device and inode keep what was read before. Any other pair means that another directory
// is now the root: its row keeps its id, and scanned goes back to 0 so that its names are read
// again.
void Store::SetRoot(uint64_t dev, uint64_t ino) {
  Node root = Root();
  if (root.dev == dev && root.ino == ino) return;
  root.dev = dev;
  root.ino = ino;
  root.scanned = 0;
  Put(root);
  SetScanned(root.id, 0);
}

bool Store::OfAnotherRoot(int root_fd, std::string* other) {
  Node root;
  struct stat st;
  if (!Find(0, "", &root) || (root.dev == 0 && root.ino == 0) ||
      fstat(root_fd, &st) != 0) {
    return false;
  }
  if (root.dev == static_cast<uint64_t>(st.st_dev) &&
      root.ino == static_cast<uint64_t>(st.st_ino)) {
    return false;
  }
  *other = Info("root");
  if (other->empty()) {
    *other = "another folder (device " + std::to_string(root.dev) + ", inode " +
             std::to_string(root.ino) + ")";
  }
  return true;
}

bool Store::Find(int64_t parent, const std::string& name, Node* node) {
  Statement stmt(statements_,
                 "SELECT id, kind, size, mtime, dev, ino, scanned FROM entries"
                 " WHERE parent = ?1 AND name = ?2");
  stmt.Bind(1, parent).BindBlob(2, name);
  if (Read(stmt) != SQLITE_ROW) return false;
  node->id = stmt.Int(0);
  node->parent = parent;
  node->name = name;
  node->kind = static_cast<Kind>(stmt.Int(1));
  node->size = stmt.Int(2);
  node->mtime = stmt.Int(3);
  ReadIdentity(stmt, 4, node);
  return true;
}

bool Store::Entry(int64_t id, Node* node) {
  Statement stmt(
      statements_,
      "SELECT parent, name, kind, size, mtime, dev, ino, scanned FROM entries"
      " WHERE id = ?1");
  stmt.Bind(1, id);
  if (Read(stmt) != SQLITE_ROW) return false;
  node->id = id;
  node->parent = stmt.Int(0);
  node->name = stmt.Blob(1);
  node->kind = static_cast<Kind>(stmt.Int(2));
  node->size = stmt.Int(3);
  node->mtime = stmt.Int(4);
  ReadIdentity(stmt, 5, node);
  return true;
}

int64_t Store::Put(const Node& node) {
  Node old;
  if (Find(node.parent, node.name, &old)) {
    // Another folder in its place is another row: what was beneath the old
    // one is not beneath the new one, and its watch is not the new one's.
    if (old.kind != node.kind ||
        (node.kind == Kind::kFolder && old.id != kRootId && old.ino != 0 &&
         (old.ino != node.ino || old.dev != node.dev))) {
      Remove(old.id);
    } else {
      Touched(node.parent);
      Statement stmt(
          statements_,
          "UPDATE entries SET size = ?2, mtime = ?3, dev = ?4, ino = ?5"
          " WHERE id = ?1");
      stmt.Bind(1, old.id)
          .Bind(2, node.size)
          .Bind(3, node.mtime)
          .Bind(4, static_cast<int64_t>(node.dev))
          .Bind(5, static_cast<int64_t>(node.ino));
      if (!Change(stmt)) return 0;
      if (old.size != node.size || old.mtime != node.mtime) {
        MarkChanged(old.id);
      }
      if (node.kind == Kind::kFolder &&
          (old.ino != node.ino || old.dev != node.dev)) {
        // The root's folder identity, once known: its names are to be read.
        Keep(old.id);
        auto row = folders_.find(old.id);
        if (row != folders_.end()) {
          row->second.dev = node.dev;
          row->second.ino = node.ino;
        }
        SetScanned(old.id, 0);
      }
      return old.id;
    }
  }
  return Insert(node);
}

int64_t Store::Insert(const Node& node) {
  int category = node.kind == Kind::kFile ? CategoryOf(node.name) : -1;
  // Never an id a rolled-back transaction gave out: the indexer may still
  // hold it (a walk's queue, a watch), and it must not name another row.
  if (next_id_ == 0) {
    Statement max(statements_, "SELECT max(id) FROM entries");
    if (Read(max) != SQLITE_ROW) return 0;
    // Nor one at or below a generation's mark: a row there that is not
    // marked changed is taken to be the generation's.
    next_id_ = std::max<int64_t>(
        max.Int(0) + 1,
        std::strtoll(Info("names_high_water").c_str(), nullptr, 10) + 1);
  }
  const int64_t id = next_id_++;
  {
    Statement stmt(
        statements_,
        "INSERT INTO entries(parent, name, kind, category, size, mtime, dev,"
        " ino, scanned, id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)");
    stmt.Bind(9, id)
        .Bind(1, node.parent)
        .BindBlob(2, node.name)
        .Bind(3, static_cast<int>(node.kind))
        .Bind(5, node.size)
        .Bind(6, node.mtime);
    if (category >= 0) stmt.Bind(4, category);
    if (node.kind == Kind::kFolder) {
      stmt.Bind(7, static_cast<int64_t>(node.dev))
          .Bind(8, static_cast<int64_t>(node.ino));
    }
    if (!Change(stmt)) return 0;
  }
  Touched(node.parent);
  if (node.kind == Kind::kFolder) {
    Keep(id);
    folders_[id] = FolderRow{node.parent, node.name, node.dev, node.ino, 0};
  }
  return id;
}

void Store::RemoveRow(int64_t id, Kind kind) {
  MarkChanged(id);
  Statement stmt(statements_, "DELETE FROM entries WHERE id = ?1");
  stmt.Bind(1, id);
  Change(stmt);
  if (kind == Kind::kFolder) {
    auto it = folders_.find(id);
    if (it != folders_.end()) {
      Keep(id);
      folders_.erase(it);
    }
    removing_.push_back(id);
  }
}

void Store::Remove(int64_t id) {
  if (id == kRootId) return;
  auto folder = folders_.find(id);
  std::string name;
  Kind kind = Kind::kFile;
  if (folder != folders_.end()) {
    name = folder->second.name;
    kind = Kind::kFolder;
    Touched(folder->second.parent);
  } else {
    Statement stmt(statements_,
                   "SELECT name, kind, parent FROM entries WHERE id = ?1");
    stmt.Bind(1, id);
    if (Read(stmt) != SQLITE_ROW) return;
    name = stmt.Blob(0);
    kind = static_cast<Kind>(stmt.Int(1));
    Touched(stmt.Int(2));
  }
  // Beneath first, without recursion (a tree can be deep).
  std::vector<std::pair<int64_t, std::string>> folders;
  if (kind == Kind::kFolder) folders.emplace_back(id, name);
  for (size_t i = 0; i < folders.size(); ++i) {
    for (const Node& child : Children(folders[i].first)) {
      if (child.kind == Kind::kFolder) {
        folders.emplace_back(child.id, child.name);
      } else {
        RemoveRow(child.id, child.kind);
      }
    }
  }
  for (size_t i = folders.size(); i > 1; --i) {
    RemoveRow(folders[i - 1].first, Kind::kFolder);
  }
  RemoveRow(id, kind);
}

void Store::Move(int64_t id, int64_t new_parent, const std::string& new_name) {
  Node there;
  if (Find(new_parent, new_name, &there)) {
    if (there.id == id) return;
    Remove(there.id);
  }
  std::string old_name;
  Kind kind;
  {
    Statement get(statements_,
                  "SELECT name, kind, parent FROM entries WHERE id = ?1");
    get.Bind(1, id);
    if (Read(get) != SQLITE_ROW) return;
    old_name = get.Blob(0);
    kind = static_cast<Kind>(get.Int(1));
    Touched(get.Int(2));
  }
  Touched(new_parent);
  {
    Statement stmt(statements_,
                   "UPDATE entries SET parent = ?2, name = ?3, category = ?4"
                   " WHERE id = ?1");
    stmt.Bind(1, id).Bind(2, new_parent).BindBlob(3, new_name);
    int category = kind == Kind::kFile ? CategoryOf(new_name) : -1;
    if (category >= 0) stmt.Bind(4, category);
    if (!Change(stmt)) return;
  }
  MarkChanged(id);
  auto folder = folders_.find(id);
  if (folder != folders_.end()) {
    Keep(id);
    folder->second.parent = new_parent;
    folder->second.name = new_name;
  }
}

std::vector<Node> Store::Children(int64_t folder) {
  std::vector<Node> out;
  Statement stmt(
      statements_,
      "SELECT id, name, kind, size, mtime, dev, ino, scanned FROM entries"
      " WHERE parent = ?1");
  stmt.Bind(1, folder);
  // Half a list would have the rest taken as gone: an error fails the
  // transaction (Read).
  while (Read(stmt) == SQLITE_ROW) {
    Node node;
    node.id = stmt.Int(0);
    node.parent = folder;
    node.name = stmt.Blob(1);
    node.kind = static_cast<Kind>(stmt.Int(2));
    node.size = stmt.Int(3);
    node.mtime = stmt.Int(4);
    ReadIdentity(stmt, 5, &node);
    out.push_back(std::move(node));
  }
  return out;
}

void Store::SetScanned(int64_t folder, int64_t scanned_ns) {
  Statement stmt(statements_, "UPDATE entries SET scanned = ?2 WHERE id = ?1");
  stmt.Bind(1, folder).Bind(2, scanned_ns);
  Touched(folder);
  if (!Change(stmt)) return;
  auto it = folders_.find(folder);
  if (it != folders_.end()) {
    Keep(folder);
    it->second.scanned = scanned_ns;
  }
}

// Answers from the cached folder rows, which hold neither size nor mtime, so those two fields of
// `*node` stay as they were.
bool Store::Folder(int64_t id, Node* node) const {
  const FolderRow* row = Row(id);
  if (row == nullptr) return false;
  node->id = id;
  node->parent = row->parent;
  node->name = row->name;
  node->kind = Kind::kFolder;
  node->dev = row->dev;
  node->ino = row->ino;
  node->scanned = row->scanned;
  return true;
}

int64_t Store::FolderByInode(uint64_t dev, uint64_t ino) const {
  // A store that reads folders as it needs them (a query thread's, the
  // search command's) looks the folder up rather than read them all.
  if (!all_folders_) {
    Store* self = const_cast<Store*>(this);
    Statement stmt(
        self->statements_,
        "SELECT id FROM entries WHERE kind = 1 AND ino = ?1 AND dev = ?2");
    stmt.Bind(1, static_cast<int64_t>(ino)).Bind(2, static_cast<int64_t>(dev));
    const int rc = self->Read(stmt);
    return rc == SQLITE_ROW ? stmt.Int(0) : rc == SQLITE_DONE ? 0 : -1;
  }
  // Asked once per query that names a folder: a pass over the folders costs
  // less than keeping a second map of them.
  for (const auto& [id, row] : folders_) {
    if (row.ino == ino && row.dev == dev) return id;
  }
  return 0;
}

void Store::ForEachFolder(const std::function<void(const Node&)>& visit) const {
  Node node;
  node.kind = Kind::kFolder;
  for (const auto& [id, row] : folders_) {
    node.id = id;
    node.parent = row.parent;
    node.name = row.name;
    node.dev = row.dev;
    node.ino = row.ino;
    node.scanned = row.scanned;
    visit(node);
  }
}

// The path relative to the root, without slashes at its ends, and empty for the root itself.
// Climbing from c gives c, b, a, which the second loop joins backwards to "a/b/c". The name
// pointers are held while Row may add entries, so the map's elements must not move as it grows.
std::string Store::FolderPath(int64_t folder) const {
  std::vector<const std::string*> names;
  for (int64_t at = folder; at != 0 && at != kRootId;) {
    const FolderRow* row = Row(at);
    if (row == nullptr) break;
    names.push_back(&row->name);
    at = row->parent;
  }
  std::string path;
  for (size_t i = names.size(); i > 0; --i) {
    if (!path.empty()) path += '/';
    path += *names[i - 1];
  }
  return path;
}

std::string Store::Path(int64_t parent, const std::string& name) const {
  std::string path = FolderPath(parent);
  if (!path.empty()) path += '/';
  return path + name;
}

// Builds the form that Matches expects, with a slash at both ends: "/" for the root, "/docs/old/"
// for old in docs. The memo keeps the paths of the ancestors as well, so one search folds a
// folder's name once however many hits lie beneath it.
std::string Store::FoldedFolderPath(
    int64_t folder, std::unordered_map<int64_t, std::string>* memo) {
  auto known = memo->find(folder);
  if (known != memo->end()) return known->second;
  std::string path = "/";
  const FolderRow* row = folder == kRootId ? nullptr : Row(folder);
  if (row != nullptr) {
    path = FoldedFolderPath(row->parent, memo) + Fold(row->name) + "/";
  }
  (*memo)[folder] = path;
  return path;
}

// A folder counts as beneath itself, so Search can pass a hit's parent and still accept the direct
// children of the folder asked for.
bool Store::Beneath(int64_t folder, int64_t ancestor) const {
  for (int64_t at = folder; at != 0;) {
    if (at == ancestor) return true;
    const FolderRow* row = Row(at);
    if (row == nullptr) return false;
    at = row->parent;
  }
  return false;
}

int64_t Store::RowCount() {
  Statement stmt(statements_, "SELECT count(*) FROM entries");
  return Read(stmt) == SQLITE_ROW ? stmt.Int(0) : 0;
}

namespace {

struct Found {
  Candidate candidate;
  std::string folded;
  int inside_word;
  int depth;
  // Its place in the generation, whose order is depth, newest and path
  // (kNoDoc: a row of the database); its path is made only when needed.
  uint32_t doc = UINT32_MAX;
  std::string name;
};
constexpr uint32_t kNoDoc = UINT32_MAX;

// What a request asks of the database before each candidate is checked:
// its ranges and category (?3) and, for a folder read by its children, the
// folder (?4). Words are the generation's to narrow (name_index.h); here
// they are only checked, row by row.
struct CandidateQuery {
  bool use_category = false;
  bool by_folder = false;
  std::string sql;
};

CandidateQuery MakeCandidateQuery(const SearchRequest& request, bool taken) {
  const Query& query = request.query;
  CandidateQuery out;
  const std::vector<std::string> ranges = RangeConditions(query, taken);
  out.use_category = request.category >= 0;
  std::vector<std::string> where;
  where.insert(where.end(), ranges.begin(), ranges.end());
  if (out.use_category) {
    // Other: no category, a file or special file (as InCategory).
    where.push_back(
        request.category == kOtherFiles
            ? "e.category IS NULL AND e.kind IN (" +
                  std::to_string(static_cast<int>(Kind::kFile)) + ", " +
                  std::to_string(static_cast<int>(Kind::kOther)) + ")"
            : std::string("e.category = ?3"));
  }
  // A folder is read by its children unless a range or a category (but
  // "other", which no index narrows) narrows the rows first.
  out.by_folder = request.in != 0 && ranges.empty() &&
                  (!out.use_category || request.category == kOtherFiles);
  if (out.by_folder) {
    where.clear();
    where.push_back("e.parent = ?4");
  }
  out.sql =
      "SELECT e.id, e.parent, e.name, e.kind, e.category, e.size, e.mtime"
      " FROM entries e";
  for (size_t i = 0; i < where.size(); ++i) {
    out.sql += i == 0 ? " WHERE " : " AND ";
    out.sql += where[i];
  }
  return out;
}

bool AsksProperties(const Query& query) {
  for (const std::vector<Condition>& clause : query.clauses) {
    for (const Condition& condition : clause) {
      if (IsPropertyField(condition.field)) return true;
    }
  }
  return false;
}

// A range or a property alone needs no folded name.
bool NeedsFold(const SearchRequest& request) {
  bool needs = !request.query.terms.empty() || request.sort == Sort::kName;
  for (const std::vector<Condition>& clause : request.query.clauses) {
    for (const Condition& condition : clause) {
      needs = needs || condition.field == Field::kWord ||
              condition.field == Field::kExt;
    }
  }
  return needs;
}

bool HasPath(const Query& query) {
  bool has_path = ClausesHavePath(query);
  for (const Term& term : query.terms) has_path = has_path || term.path;
  return has_path;
}

// Matches wait in batches until the filter has seen them; those it keeps
// are found, up to the request's bound.
class Batches {
 public:
  Batches(const SearchFilter& filter, size_t max, SearchResult* result,
          const std::function<void(const Candidate&)>& counted)
      : filter_(filter), max_(max), result_(result), counted_(counted) {}
  static constexpr size_t kBatch = 256;

  // False once the scan is to end.
  bool more() const { return more_; }
  void Add(Found hit) {
    waiting_.push_back(std::move(hit));
    if (waiting_.size() >= kBatch) Flush();
  }
  void Flush() {
    if (waiting_.empty()) return;
    keep_.assign(waiting_.size(), true);
    if (filter_) {
      batch_.clear();
      for (Found& hit : waiting_) batch_.push_back(std::move(hit.candidate));
      if (!filter_(batch_, &keep_)) {
        more_ = false;
        result_->exact = false;
      }
      for (size_t i = 0; i < waiting_.size(); ++i) {
        waiting_[i].candidate = std::move(batch_[i]);
      }
    }
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (!keep_[i]) continue;
      if (found_.size() >= max_) {
        result_->exact = false;
        more_ = false;
        break;
      }
      if (counted_) counted_(waiting_[i].candidate);
      found_.push_back(std::move(waiting_[i]));
    }
    waiting_.clear();
  }
  std::vector<Found>& found() { return found_; }

 private:
  const SearchFilter& filter_;
  const size_t max_;
  SearchResult* result_;
  const std::function<void(const Candidate&)>& counted_;
  bool more_ = true;
  std::vector<Found> found_;
  std::vector<Found> waiting_;
  std::vector<Candidate> batch_;
  std::vector<bool> keep_;
};

// The request's order, ties broken by path.
void Order(const SearchRequest& request, std::vector<Found>* found) {
  const bool down = request.descending;
  auto order = [&](const Found& a, const Found& b) {
    auto ties = [&] { return a.candidate.path < b.candidate.path; };
    switch (request.sort) {
      case Sort::kRelevance:
        if (a.inside_word != b.inside_word) {
          return (a.inside_word < b.inside_word) != down;
        }
        if (a.depth != b.depth) return (a.depth < b.depth) != down;
        if (a.candidate.mtime != b.candidate.mtime) {
          return (a.candidate.mtime > b.candidate.mtime) != down;
        }
        return ties();
      case Sort::kName:
        if (a.folded != b.folded) return (a.folded < b.folded) != down;
        return ties();
      case Sort::kMtime:
        if (a.candidate.mtime != b.candidate.mtime) {
          return (a.candidate.mtime < b.candidate.mtime) != down;
        }
        return ties();
      case Sort::kSize:
        if (a.candidate.size != b.candidate.size) {
          return (a.candidate.size < b.candidate.size) != down;
        }
        return ties();
      case Sort::kTaken: {
        const int64_t x =
            a.candidate.taken >= 0 ? a.candidate.taken : a.candidate.mtime;
        const int64_t y =
            b.candidate.taken >= 0 ? b.candidate.taken : b.candidate.mtime;
        if (x != y) return (x < y) != down;
        return ties();
      }
      case Sort::kDuration:
        // Whichever way, what has no duration comes after what has one.
        if ((a.candidate.duration < 0) != (b.candidate.duration < 0)) {
          return b.candidate.duration < 0;
        }
        if (a.candidate.duration != b.candidate.duration) {
          return (a.candidate.duration < b.candidate.duration) != down;
        }
        return ties();
    }
    return ties();
  };
  std::sort(found->begin(), found->end(), order);
}

}  // namespace

bool Store::Search(const SearchRequest& request, SearchResult* result,
                   const SearchFilter& filter) {
  result->candidates.clear();
  result->exact = true;
  result->interrupted = false;
  result->kept = 0;
  result->cut = false;
  read_error_ = 0;
  const Query& query = request.query;
  // Words are looked up in the generation; a query whose words narrow
  // nothing there ("docs/", only '-' words) reads every name of it, which
  // costs less than every row of the database.
  if (generation_ && request.use_generation && !query.empty()) {
    std::unique_ptr<DocStream> stream = Postings(query);
    // A range with no word is read through its index in the database.
    if (!stream && RangeConditions(query, false).empty()) {
      stream = Everything(*generation_);
    }
    if (stream) {
      return SearchGeneration(request, result, filter, std::move(stream));
    }
  }
  const bool asks_date = ClausesHaveField(query, Field::kDate);
  CandidateQuery candidates =
      MakeCandidateQuery(request, asks_date && HasPropertyColumn(db_, "taken"));
  const bool with_properties = request.properties || asks_date ||
                               request.sort == Sort::kTaken ||
                               request.sort == Sort::kDuration;
  if (with_properties) {
    // Of the version of each file that is in the index.
    candidates.sql.insert(candidates.sql.find(" FROM"),
                          ", " + CandidateColumns(db_));
    candidates.sql.insert(
        candidates.sql.find(" FROM entries e") + 15,
        " LEFT JOIN file_properties p ON p.id = e.id AND p.size = e.size AND"
        " p.mtime = e.mtime");
  }
  const bool asks_properties = AsksProperties(query);
  const bool has_path = HasPath(query);
  const bool needs_fold = NeedsFold(request);
  const bool by_folder = candidates.by_folder;
  Statement stmt(db_, candidates.sql);
  std::unordered_map<int64_t, std::string> folder_paths;
  // Each folder's path once, for the many hits a range finds in it.
  std::unordered_map<int64_t, std::string> paths;
  std::unordered_map<int64_t, bool> inside;
  std::deque<int64_t> folders;
  if (by_folder) folders.push_back(request.in);
  Batches batches(filter, request.max_candidates, result, request.counted);
  // The checks of one row of the candidate query: a hit, or nothing.
  auto take = [&](int64_t id, int64_t parent_id, Kind kind) {
    if (request.in != 0 && !by_folder) {
      auto known = inside.find(parent_id);
      bool beneath = known != inside.end()
                         ? known->second
                         : (inside[parent_id] = Beneath(parent_id, request.in));
      if (!beneath) return;
    }
    Found hit;
    hit.candidate.kind = kind;
    int category = stmt.Null(4) ? -1 : static_cast<int>(stmt.Int(4));
    if (candidates.use_category &&
        !InCategory(kind, category, request.category)) {
      return;
    }
    std::string name = stmt.Blob(2);
    if (needs_fold) hit.folded = Fold(name);
    Match match;
    const std::string folder_path =
        has_path ? FoldedFolderPath(parent_id, &folder_paths) : std::string();
    if (!query.terms.empty() &&
        !Matches(query, hit.folded, folder_path, &match)) {
      return;
    }
    EntryFacts facts;
    facts.file = kind == Kind::kFile;
    facts.folder = kind == Kind::kFolder;
    facts.size = stmt.Int(5);
    facts.mtime = stmt.Int(6);
    if (with_properties) {
      CandidateFacts(stmt, 7, &hit.candidate);
      facts.taken = hit.candidate.taken;
    }
    quarn_ipc::FileProperties properties;
    if (asks_properties && kind == Kind::kFile) {
      int rc =
          ReadProperties(statements_, id, facts.size, facts.mtime, &properties);
      if (rc == SQLITE_ROW) {
        facts.properties = &properties;
      } else if (rc != SQLITE_DONE && read_error_ == 0) {
        read_error_ = rc;
      }
    }
    if (!MatchesClauses(query, hit.folded, folder_path, facts)) return;
    hit.inside_word = match.inside_word;
    hit.candidate.id = id;
    hit.candidate.parent = parent_id;
    hit.candidate.category = category;
    hit.candidate.size = facts.size;
    hit.candidate.mtime = facts.mtime;
    auto known_path = paths.find(parent_id);
    if (known_path == paths.end()) {
      std::string folder = FolderPath(parent_id);
      if (!folder.empty()) folder += '/';
      known_path = paths.emplace(parent_id, std::move(folder)).first;
    }
    hit.candidate.path = known_path->second + name;
    hit.depth = static_cast<int>(
        std::count(hit.candidate.path.begin(), hit.candidate.path.end(), '/'));
    // A folder's row that could not be read makes a wrong path.
    if (read_error_ == 0) batches.Add(std::move(hit));
  };
  int rc = SQLITE_DONE;
  while (batches.more() && read_error_ == 0) {
    if (by_folder) {
      if (folders.empty()) break;
      stmt.Reset();
      stmt.Bind(4, folders.front());
      folders.pop_front();
    } else {
      if (candidates.use_category && request.category != kOtherFiles) {
        stmt.Bind(3, request.category);
      }
    }
    while (batches.more() && read_error_ == 0 &&
           (rc = stmt.Step()) == SQLITE_ROW) {
      int64_t parent_id = stmt.Int(1);
      if (parent_id == 0) continue;  // the root itself
      Kind kind = static_cast<Kind>(stmt.Int(3));
      int64_t id = stmt.Int(0);
      if (by_folder && kind == Kind::kFolder) folders.push_back(id);
      take(id, parent_id, kind);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) break;
    if (!by_folder) break;
  }
  if (batches.more() && read_error_ == 0) batches.Flush();
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = read_error_;
  if (rc == SQLITE_INTERRUPT) {
    result->interrupted = true;
    result->exact = false;
  } else if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return false;
  }
  std::vector<Found>& found = batches.found();
  Order(request, &found);
  result->kept = found.size();
  result->candidates.reserve(found.size());
  for (Found& hit : found) {
    result->candidates.push_back(std::move(hit.candidate));
  }
  return true;
}

void Store::MarkChanged(int64_t id) {
  if (change_seq_ < 0) {
    Statement max(statements_,
                  "SELECT coalesce(max(seq), 0) FROM names_changed");
    if (Read(max) != SQLITE_ROW) return;
    change_seq_ = max.Int(0);
  }
  Statement stmt(
      statements_,
      "INSERT OR REPLACE INTO names_changed(id, seq) VALUES(?1, ?2)");
  stmt.Bind(1, id).Bind(2, ++change_seq_);
  Change(stmt);
}

void Store::LoadGeneration() {
  const std::string named = Info("names_generation");
  if (named.empty()) {
    generation_.reset();
    return;
  }
  uint64_t number = std::strtoull(named.c_str(), nullptr, 10);
  if (generation_ && generation_->generation() == number) return;
  std::string error;
  generation_ = MapGeneration(GenerationPath(dir_, number), &error);
  // Answered from the database alone until the next one is written.
  if (!generation_) {
    QUARN_SYSTEM_LOG(kError) << "the names' index is not used: " << error;
  }
}

int64_t Store::Overlay() {
  const int64_t high_water = generation_ ? generation_->high_water() : 0;
  Statement stmt(statements_,
                 "SELECT (SELECT count(*) FROM entries WHERE id > ?1) +"
                 " (SELECT count(*) FROM names_changed)");
  stmt.Bind(1, high_water);
  return Read(stmt) == SQLITE_ROW ? stmt.Int(0) : 0;
}

bool Store::BuildGeneration(std::string* error) {
  PreparedGeneration made;
  return WriteGeneration(&made, error) && AdoptGeneration(made, error);
}

bool Store::WriteGeneration(PreparedGeneration* out, std::string* error) {
  if (in_transaction_) {
    *error = "a generation is not made inside a change";
    return false;
  }
  // One read transaction: the folders, the rows, the marks they make
  // obsolete and the next number, as of one snapshot.
  if (!Exec("BEGIN")) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  struct End {
    Store* store;
    ~End() {
      if (!sqlite3_get_autocommit(store->db_)) store->Exec("COMMIT");
    }
  } end{this};
  if (!all_folders_) LoadFolders();
  read_error_ = 0;
  int64_t seen_seq = 0;
  {
    Statement max(statements_,
                  "SELECT coalesce(max(seq), 0) FROM names_changed");
    if (Read(max) == SQLITE_ROW) seen_seq = max.Int(0);
  }
  int64_t high_water = 0;
  {
    Statement max(statements_, "SELECT coalesce(max(id), 0) FROM entries");
    if (Read(max) == SQLITE_ROW) high_water = max.Int(0);
  }
  const uint64_t number =
      std::strtoull(Info("names_generation").c_str(), nullptr, 10) + 1;
  if (read_error_ != 0) {
    *error = sqlite3_errstr(read_error_);
    return false;
  }
  // Each folder's depth and its place among the folders sorted by path.
  std::unordered_map<int64_t, std::pair<int, uint32_t>> folders;
  {
    std::vector<std::pair<std::string, int64_t>> paths;
    paths.reserve(folders_.size());
    for (const auto& [id, row] : folders_) {
      paths.emplace_back(id == kRootId ? std::string() : FolderPath(id) + "/",
                         id);
    }
    std::sort(paths.begin(), paths.end());
    folders.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i].first;
      folders[paths[i].second] = {
          static_cast<int>(std::count(path.begin(), path.end(), '/')),
          static_cast<uint32_t>(i)};
    }
  }
  Statement rows(statements_,
                 "SELECT id, parent, name, kind, category, size, mtime"
                 " FROM entries WHERE parent != 0");
  int rc = SQLITE_DONE;
  auto next = [&](NameRow* row) {
    while ((rc = rows.Step()) == SQLITE_ROW) {
      row->id = rows.Int(0);
      row->parent = rows.Int(1);
      auto folder = folders.find(row->parent);
      // A row whose folder is gone is no name anyone finds.
      if (folder == folders.end()) continue;
      row->name = rows.Blob(2);
      row->folded = Fold(row->name);
      row->kind = static_cast<int>(rows.Int(3));
      row->category = rows.Null(4) ? -1 : static_cast<int>(rows.Int(4));
      row->size = rows.Int(5);
      row->mtime = rows.Int(6);
      row->depth = folder->second.first;
      row->folder_rank = folder->second.second;
      return true;
    }
    return false;
  };
  const std::string path = GenerationPath(dir_, number);
  if (!WriteNameIndex(path, number, high_water, next, error)) return false;
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errstr(rc);
    unlink(path.c_str());
    return false;
  }
  rows.Reset();
  Exec("COMMIT");
  out->path = path;
  out->number = number;
  out->high_water = high_water;
  out->seen_seq = seen_seq;
  return true;
}

bool Store::AdoptGeneration(const PreparedGeneration& made,
                            std::string* error) {
  const std::string& path = made.path;
  // Another was recorded since this one's snapshot: this one is stale.
  if (std::strtoull(Info("names_generation").c_str(), nullptr, 10) + 1 !=
      made.number) {
    *error = "another generation was recorded meanwhile";
    unlink(path.c_str());
    return false;
  }
  std::shared_ptr<const NameIndex> mapped = MapGeneration(path, error);
  if (!mapped) {
    unlink(path.c_str());
    return false;
  }
  // Recorded with the marks it took in, in one transaction: a kill before
  // leaves the file unnamed (removed by the next one), after it the rows
  // are answered from the file.
  Begin();
  SetInfo("names_generation", std::to_string(made.number));
  SetInfo("names_high_water", std::to_string(made.high_water));
  {
    Statement clear(statements_, "DELETE FROM names_changed WHERE seq <= ?1");
    clear.Bind(1, made.seen_seq);
    Change(clear);
  }
  if (!Commit()) {
    *error = "cannot record the names' index: " + failure_;
    unlink(path.c_str());
    return false;
  }
  // The one before goes at once: a reader that mapped it keeps reading it,
  // and one whose snapshot still names it but has not mapped it yet
  // answers that query from the database alone.
  generation_ = std::move(mapped);
  RemoveGenerations(dir_, {path});
  return true;
}

namespace {

// The documents holding what a query part needs (as Source): null when the
// part narrows nothing.
std::unique_ptr<DocStream> PartStream(const NameIndex& index,
                                      const std::string& part,
                                      bool word_start) {
  size_t chars = CodePoints(part);
  if (chars == 0) return nullptr;
  if (chars < 3) {
    if (!word_start) return nullptr;
    return AllOf(index, {HeadKey(part)});
  }
  std::vector<uint64_t> keys = TrigramKeys(part);
  // A few trigrams narrow a long phrase down well enough; the check after
  // does the rest.
  constexpr size_t kMaxKeys = 12;
  if (keys.size() > kMaxKeys) {
    std::vector<uint64_t> some;
    for (size_t i = 0; i < kMaxKeys; ++i) {
      some.push_back(keys[i * (keys.size() - 1) / (kMaxKeys - 1)]);
    }
    keys.swap(some);
  }
  return AllOf(index, keys);
}

}  // namespace

std::unique_ptr<DocStream> Store::Postings(const Query& query) const {
  const NameIndex& index = *generation_;
  std::vector<std::unique_ptr<DocStream>> all;
  for (const Term& term : query.terms) {
    const std::string& last = term.parts.back();
    std::unique_ptr<DocStream> stream;
    if (!term.path) {
      stream = PartStream(index, last, term.short_word);
    } else if (!last.empty()) {
      stream = PartStream(index, last, true);
    }
    if (stream) all.push_back(std::move(stream));
  }
  for (const std::vector<Condition>& clause : query.clauses) {
    std::vector<std::unique_ptr<DocStream>> any;
    for (const Condition& condition : clause) {
      const std::string& last = condition.term.parts.empty()
                                    ? std::string()
                                    : condition.term.parts.back();
      std::unique_ptr<DocStream> stream;
      if (!condition.negated && condition.field == Field::kWord) {
        stream = PartStream(index, last,
                            condition.term.short_word || condition.term.path);
      } else if (!condition.negated && condition.field == Field::kExt) {
        stream = last.size() >= 2 ? PartStream(index, "." + last, false)
                                  : PartStream(index, last, true);
      }
      if (!stream) {
        any.clear();
        break;
      }
      any.push_back(std::move(stream));
    }
    if (!any.empty()) all.push_back(Union(std::move(any)));
  }
  if (all.empty()) return nullptr;
  return Intersect(std::move(all));
}

bool Store::SearchGeneration(const SearchRequest& request, SearchResult* result,
                             const SearchFilter& filter,
                             std::unique_ptr<DocStream> stream) {
  const NameIndex& index = *generation_;
  const Query& query = request.query;
  const int64_t high_water = index.high_water();
  const bool asks_properties = AsksProperties(query);
  const bool has_path = HasPath(query);
  const bool use_category = request.category >= 0;
  const bool asks_date = ClausesHaveField(query, Field::kDate);
  // A range on an indexed property narrows the candidates to the files
  // that have it before any of them is read (each is checked after, at
  // its version).
  std::unique_ptr<std::unordered_set<int64_t>> allowed;
  for (const std::vector<Condition>& clause : query.clauses) {
    if (clause.size() != 1) continue;
    const std::string sql = IndexedPropertyIds(clause[0]);
    if (sql.empty()) continue;
    auto ids = std::make_unique<std::unordered_set<int64_t>>();
    Statement stmt(db_, sql);
    int rc;
    while ((rc = Read(stmt)) == SQLITE_ROW) {
      if (!allowed || allowed->count(stmt.Int(0)) != 0)
        ids->insert(stmt.Int(0));
    }
    if (rc == SQLITE_INTERRUPT) {
      result->interrupted = true;
      result->exact = false;
      return true;
    }
    if (rc != SQLITE_DONE) return false;
    allowed = std::move(ids);
  }
  // What each file said of itself, read by its row.
  std::unique_ptr<Statement> said;
  if (request.properties || asks_date || request.sort == Sort::kTaken ||
      request.sort == Sort::kDuration) {
    said = std::make_unique<Statement>(
        db_, "SELECT " + CandidateColumns(db_) +
                 " FROM file_properties p WHERE p.id = ?1 AND p.size = ?2"
                 " AND p.mtime = ?3");
  }
  // Read in rank order, the scan may stop once `page` names that nothing
  // unread can pass are kept: those read from the generation (in its
  // order) with every word at a word start, as no match is better.
  const bool ranked = request.page > 0 && request.sort == Sort::kRelevance &&
                      !request.descending;

  // The rows the generation does not hold as they are now.
  std::unordered_set<int64_t> changed;
  {
    Statement stmt(statements_, "SELECT id FROM names_changed");
    int rc;
    while ((rc = Read(stmt)) == SQLITE_ROW) {
      if (stmt.Int(0) <= high_water) changed.insert(stmt.Int(0));
    }
    if (rc == SQLITE_INTERRUPT) {
      result->interrupted = true;
      result->exact = false;
      return true;
    }
    if (rc != SQLITE_DONE) return false;
  }

  std::unordered_map<int64_t, std::string> folder_paths;
  std::unordered_map<int64_t, bool> inside;
  struct Hit {
    Found found;
    bool best;
  };
  std::vector<Found> found;
  std::vector<Hit> waiting;
  std::vector<Candidate> batch;
  std::vector<bool> keep;
  constexpr size_t kBatch = 256;
  bool more = true;
  size_t best = 0;       // kept from the generation with inside_word 0
  size_t kept_file = 0;  // kept from the generation
  // Past the last name where some word of the query may start a word,
  // every name read matches each word only inside one (the worst rank):
  // then the first `page` kept are the page too.
  int64_t boundary = -1;
  bool bounded_words = ranked && !query.terms.empty() && query.clauses.empty();
  for (const Term& term : query.terms) {
    bounded_words = bounded_words && !term.path && !term.short_word;
  }
  if (bounded_words) {
    for (const Term& term : query.terms) {
      std::vector<uint64_t> keys = TrigramKeys(term.parts[0]);
      keys.push_back(WordStartKey(term.parts[0]));
      std::unique_ptr<DocStream> starts = AllOf(index, keys);
      uint32_t at = 0;
      for (uint32_t from = 0; starts->SeekTo(from, &at); from = at + 1) {
        boundary = std::max<int64_t>(boundary, at);
      }
    }
  }
  bool past_boundary = false;
  auto settled = [&] {
    if (request.count_only) return true;
    return ranked && (best >= request.page ||
                      (past_boundary && kept_file >= request.page));
  };
  auto flush = [&](bool last) {
    if (waiting.empty()) return;
    keep.assign(waiting.size(), true);
    if (filter) {
      batch.clear();
      for (Hit& hit : waiting) batch.push_back(std::move(hit.found.candidate));
      if (!filter(batch, &keep)) {
        more = false;
        result->exact = false;
      }
      for (size_t i = 0; i < waiting.size(); ++i) {
        waiting[i].found.candidate = std::move(batch[i]);
      }
    }
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (!keep[i]) continue;
      if (result->kept >= request.max_candidates) {
        result->exact = false;
        more = false;
        break;
      }
      ++result->kept;
      if (request.counted) request.counted(waiting[i].found.candidate);
      const uint32_t doc = waiting[i].found.doc;
      if (bounded_words && doc != kNoDoc &&
          static_cast<int64_t>(doc) > boundary) {
        past_boundary = true;
      }
      // Past a settled page a name is only counted.
      if (settled()) continue;
      if (waiting[i].best) ++best;
      if (doc != kNoDoc) ++kept_file;
      found.push_back(std::move(waiting[i].found));
    }
    waiting.clear();
    if (more && !last && settled() &&
        !(request.keep_counting && request.keep_counting())) {
      more = false;
      result->exact = false;
      result->cut = true;
    }
  };
  // A clause of what a file said of itself is one look-up in the database
  // for all candidates, not one a candidate.
  std::vector<std::string> said_of;
  for (const std::vector<Condition>& clause : query.clauses) {
    if (clause.size() != 1) continue;
    std::string condition = PropertyCandidates(clause[0]);
    if (!condition.empty()) said_of.push_back(std::move(condition));
  }
  // Where a range on an indexed property narrowed them already, the few
  // left are checked one by one: a text's look-up reads every file's.
  if (allowed) said_of.clear();
  std::unordered_set<int64_t> saying;
  if (!said_of.empty()) {
    std::string sql = "SELECT e.id FROM entries e WHERE ";
    for (size_t i = 0; i < said_of.size(); ++i) {
      sql += (i == 0 ? "" : " AND ") + said_of[i];
    }
    Statement stmt(db_, sql);
    int rc;
    while ((rc = Read(stmt)) == SQLITE_ROW) saying.insert(stmt.Int(0));
    if (rc == SQLITE_INTERRUPT) {
      result->interrupted = true;
      result->exact = false;
      return true;
    }
    if (rc != SQLITE_DONE) return false;
  }
  // One row, from the generation or the database: checked as the query
  // says, then it waits for the filter.
  auto consider = [&](int64_t id, int64_t parent_id, Kind kind, int category,
                      int64_t size, int64_t mtime, const std::string& name,
                      const std::string& folded, uint32_t doc) {
    const bool from_file = doc != kNoDoc;
    if (parent_id == 0) return;
    if (allowed && allowed->count(id) == 0) return;
    if (request.in != 0) {
      auto known = inside.find(parent_id);
      bool beneath = known != inside.end()
                         ? known->second
                         : (inside[parent_id] = Beneath(parent_id, request.in));
      if (!beneath) return;
    }
    if (use_category && !InCategory(kind, category, request.category)) return;
    if (!said_of.empty() && saying.count(id) == 0) return;
    Match match;
    const std::string folder_path =
        has_path ? FoldedFolderPath(parent_id, &folder_paths) : std::string();
    if (!query.terms.empty() && !Matches(query, folded, folder_path, &match)) {
      return;
    }
    EntryFacts facts;
    facts.file = kind == Kind::kFile;
    facts.folder = kind == Kind::kFolder;
    facts.size = size;
    facts.mtime = mtime;
    Candidate facts_of;
    if (said && kind == Kind::kFile) {
      said->Reset();
      said->Bind(1, id).Bind(2, size).Bind(3, mtime);
      const int rc = said->Step();
      if (rc == SQLITE_ROW) {
        CandidateFacts(*said, 0, &facts_of);
        facts.taken = facts_of.taken;
      } else if (rc != SQLITE_DONE && read_error_ == 0) {
        read_error_ = rc;
      }
    }
    quarn_ipc::FileProperties properties;
    if (asks_properties && kind == Kind::kFile) {
      int rc = ReadProperties(statements_, id, size, mtime, &properties);
      if (rc == SQLITE_ROW) {
        facts.properties = &properties;
      } else if (rc != SQLITE_DONE && read_error_ == 0) {
        read_error_ = rc;
      }
    }
    if (!MatchesClauses(query, folded, folder_path, facts)) return;
    Hit hit;
    hit.found.candidate = std::move(facts_of);
    hit.best = from_file && match.inside_word == 0;
    hit.found.folded = folded;
    hit.found.inside_word = match.inside_word;
    hit.found.candidate.id = id;
    hit.found.candidate.parent = parent_id;
    hit.found.candidate.kind = kind;
    hit.found.candidate.category = category;
    hit.found.candidate.size = size;
    hit.found.candidate.mtime = mtime;
    // Its path only once it is ranked: past a settled page most are only
    // counted, and the generation's order ranks the others.
    hit.found.name = name;
    hit.found.doc = doc;
    waiting.push_back(std::move(hit));
    if (waiting.size() >= kBatch) flush(false);
  };

  // The rows added or changed since the generation, all of them first.
  int rc = SQLITE_DONE;
  for (const char* sql :
       {"SELECT id, parent, name, kind, category, size, mtime FROM entries"
        " WHERE id > ?1",
        "SELECT e.id, e.parent, e.name, e.kind, e.category, e.size, e.mtime"
        " FROM names_changed c CROSS JOIN entries e ON e.id = c.id"
        " WHERE c.id <= ?1"}) {
    Statement stmt(statements_, sql);
    stmt.Bind(1, high_water);
    while (more && read_error_ == 0 && (rc = stmt.Step()) == SQLITE_ROW) {
      const std::string name = stmt.Blob(2);
      consider(stmt.Int(0), stmt.Int(1), static_cast<Kind>(stmt.Int(3)),
               stmt.Null(4) ? -1 : static_cast<int>(stmt.Int(4)), stmt.Int(5),
               stmt.Int(6), name, Fold(name), kNoDoc);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) break;
  }
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = read_error_;
  if (rc == SQLITE_INTERRUPT) {
    result->interrupted = true;
    result->exact = false;
    more = false;
  } else if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return false;
  }
  // Then the generation's, in its order.
  uint32_t doc = 0;
  std::string name, folded;
  size_t read = 0;
  for (uint32_t from = 0; more && stream->SeekTo(from, &doc); from = doc + 1) {
    if ((++read & 1023) == 0 && request.late && request.late()) {
      result->interrupted = true;
      result->exact = false;
      more = false;
      break;
    }
    NameDoc d = index.Doc(doc);
    if (d.id == 0 || changed.count(d.id) != 0) continue;
    name.assign(d.name);
    folded.assign(d.folded);
    consider(d.id, d.parent, static_cast<Kind>(d.kind), d.category, d.size,
             d.mtime, name, folded, doc);
    if (read_error_ != 0) break;
  }
  if (read_error_ == SQLITE_INTERRUPT) {
    result->interrupted = true;
    result->exact = false;
  } else if (read_error_ != 0) {
    return false;
  } else if (more) {
    flush(true);
  }
  auto make_path = [&](Found* hit) {
    if (!hit->candidate.path.empty()) return;
    hit->candidate.path = Path(hit->candidate.parent, hit->name);
    hit->depth = static_cast<int>(std::count(hit->candidate.path.begin(),
                                             hit->candidate.path.end(), '/'));
  };
  bool all_from_file = true;
  for (const Found& hit : found)
    all_from_file = all_from_file && hit.doc != kNoDoc;
  if (request.sort == Sort::kRelevance && all_from_file) {
    // The generation's order is the rank's after the words' matches.
    const bool down = request.descending;
    std::sort(found.begin(), found.end(),
              [down](const Found& a, const Found& b) {
                if (a.inside_word != b.inside_word) {
                  return (a.inside_word < b.inside_word) != down;
                }
                if (a.doc == b.doc) return false;
                return (a.doc < b.doc) != down;
              });
  } else {
    for (Found& hit : found) make_path(&hit);
    Order(request, &found);
  }
  const size_t paths =
      request.page == 0 ? found.size() : std::min(found.size(), request.page);
  for (size_t i = 0; i < paths; ++i) make_path(&found[i]);
  if (read_error_ != 0) return false;
  result->candidates.reserve(found.size());
  for (Found& hit : found) {
    result->candidates.push_back(std::move(hit.candidate));
  }
  return true;
}

}  // namespace quarn_index
