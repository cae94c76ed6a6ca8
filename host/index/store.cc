#include "host/index/store.h"

#include <sys/stat.h>
#include <unicode/uvernum.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "host/index/properties_table.h"
#include "host/index/text.h"

namespace quarn_index {
namespace {

// Changes with the schema and with anything that changes Fold's answers.
const char kSchemaVersion[] = "4 icu " U_ICU_VERSION;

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
    // The names' text (IndexedText), contentless: the rows above hold the
    // names, and a row's text is made again from its name to delete it.
    // Documents' text, when it comes, goes in a table of its own. Nothing
    // is ranked by FTS5, so no column sizes are kept.
    "CREATE VIRTUAL TABLE IF NOT EXISTS names USING fts5(t, content='',"
    " tokenize='trigram case_sensitive 1', detail=none, columnsize=0);";

constexpr char kWordMarker = '\x01';
constexpr char kShortMarker = '\x02';
constexpr char kHeadsMarker = '\x03';

// The code points of a UTF-8 text, each as its bytes.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (i + n < text.size() &&
           (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
      ++n;
    }
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string Quote(const std::string& token) {
  std::string out = "\"";
  for (char c : token) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The FTS expression every name containing `part` matches; for a short
// part (one or two characters) every name with a word starting with it.
// Empty when the part gives nothing to look up.
std::string Source(const std::string& part, bool word_start) {
  std::vector<std::string> chars = Split(part);
  if (chars.empty()) return "";
  if (chars.size() < 3) {
    if (!word_start) return "";
    std::string token = chars.size() == 1
                            ? std::string{kShortMarker, kWordMarker} + part
                            : std::string(1, kWordMarker) + part;
    return Quote(token);
  }
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i + 3 <= chars.size(); ++i) {
    std::string token = chars[i] + chars[i + 1] + chars[i + 2];
    if (seen.insert(token).second) tokens.push_back(token);
  }
  // A few trigrams narrow a long phrase down well enough; the check after
  // does the rest.
  constexpr size_t kMaxTokens = 12;
  std::string out;
  for (size_t i = 0; i < tokens.size() && i < kMaxTokens; ++i) {
    size_t at = tokens.size() <= kMaxTokens
                    ? i
                    : i * (tokens.size() - 1) / (kMaxTokens - 1);
    if (!out.empty()) out += " AND ";
    out += Quote(tokens[at]);
  }
  return out;
}

std::string And(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " AND " + b;
}

// The FTS expression a clause's names match, when every condition of it
// is a word or an extension that gives one (else empty: the clause is
// only checked on each candidate).
std::string ClauseSource(const std::vector<Condition>& clause) {
  std::string out;
  for (const Condition& condition : clause) {
    const std::string& last = condition.term.parts.empty()
                                  ? std::string()
                                  : condition.term.parts.back();
    std::string source;
    if (!condition.negated && condition.field == Field::kWord) {
      source = Source(last, condition.term.short_word || condition.term.path);
    } else if (!condition.negated && condition.field == Field::kExt) {
      // ".jpg" is no word start: an extension of one letter gives the
      // words starting with it.
      source =
          last.size() >= 2 ? Source("." + last, false) : Source(last, true);
    }
    if (source.empty()) return "";
    out += out.empty() ? "(" : " OR (";
    out += source + ")";
  }
  return clause.size() > 1 ? "(" + out + ")" : out;
}

// The SQL conditions of the clauses that are one range alone.
std::vector<std::string> RangeConditions(const Query& query) {
  std::vector<std::string> out;
  for (const std::vector<Condition>& clause : query.clauses) {
    if (clause.size() != 1 || clause[0].negated) continue;
    std::string property = PropertyCandidates(clause[0]);
    if (!property.empty()) out.push_back(std::move(property));
    const Range& range = clause[0].range;
    const char* column = clause[0].field == Field::kSize       ? "e.size"
                         : clause[0].field == Field::kModified ? "e.mtime"
                                                               : nullptr;
    if (column == nullptr) continue;
    out.push_back(std::string(column) + " BETWEEN " + std::to_string(range.lo) +
                  " AND " + std::to_string(range.hi));
  }
  return out;
}

int64_t Int(sqlite3_stmt* stmt, int column) {
  return sqlite3_column_int64(stmt, column);
}

std::string Blob(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  return data == nullptr ? std::string()
                         : std::string(static_cast<const char*>(data),
                                       static_cast<size_t>(size));
}

void BindName(sqlite3_stmt* stmt, int index, const std::string& name) {
  sqlite3_bind_blob(stmt, index, name.data(), static_cast<int>(name.size()),
                    SQLITE_TRANSIENT);
}

struct Reset {
  sqlite3_stmt* stmt;
  ~Reset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

std::string IndexedText(const std::string& name) {
  std::string folded = Fold(name);
  std::string text = folded;
  text += kHeadsMarker;
  for (size_t start : WordStarts(folded)) {
    std::vector<std::string> chars = Split(folded.substr(start, 8));
    text += kShortMarker;
    text += kWordMarker;
    for (size_t i = 0; i < chars.size() && i < 2; ++i) text += chars[i];
  }
  return text;
}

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
  sqlite3_busy_timeout(store->db_, 1000);
  // 4 MiB of pages each: a few readers beside the writer's 16.
  if (!store->Exec("PRAGMA query_only=1") ||
      !store->Exec("PRAGMA temp_store=MEMORY") ||
      !store->Exec("PRAGMA cache_size=-4096")) {
    *error = sqlite3_errmsg(store->db_);
    return nullptr;
  }
  if (store->Info("schema") != kSchemaVersion) {
    *error = "an index of another version";
    return nullptr;
  }
  return store;
}

void Store::BeginRead() {
  Exec("BEGIN");
  // What another connection committed since may have moved folders.
  int64_t version = -1;
  if (sqlite3_stmt* stmt = Prepared("PRAGMA data_version")) {
    Reset reset{stmt};
    if (sqlite3_step(stmt) == SQLITE_ROW) version = Int(stmt, 0);
  }
  if (version != data_version_) {
    folders_.clear();
    all_folders_ = false;
    data_version_ = version;
  }
}

void Store::EndRead() { Exec("COMMIT"); }

std::unique_ptr<Store> Store::Open(const std::string& dir, std::string* error,
                                   bool lazy) {
  std::unique_ptr<Store> store(new Store());
  store->dir_ = dir;
  std::string path = dir + "/names.sqlite";
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (sqlite3_open_v2(
            path.c_str(), &store->db_,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
            nullptr) == SQLITE_OK &&
        store->Init(error)) {
      if (!lazy) store->LoadFolders();
      store->Begin();
      store->Root();
      store->Commit();
      return store;
    }
    int code = SQLITE_NOTADB;
    if (store->db_ != nullptr) {
      code =
          error->empty() ? sqlite3_errcode(store->db_) & 0xff : SQLITE_NOTADB;
      if (error->empty()) *error = sqlite3_errmsg(store->db_);
      for (auto& [sql, stmt] : store->prepared_) sqlite3_finalize(stmt);
      store->prepared_.clear();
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
}

Store::~Store() {
  for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close(db_);
}

bool Store::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3_stmt* Store::Prepared(const char* sql) {
  auto it = prepared_.find(sql);
  if (it != prepared_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    if (in_transaction_) Fail(rc);
    return nullptr;
  }
  prepared_[sql] = stmt;
  return stmt;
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
      !Exec("PRAGMA foreign_keys=OFF")) {
    return false;
  }
  if (!Exec(kSchema) || !MakePropertiesTable(db_)) return false;
  std::string version = Info("schema");
  if (version.empty()) {
    sqlite3_stmt* count = Prepared("SELECT count(*) FROM entries");
    bool empty = count != nullptr && sqlite3_step(count) == SQLITE_ROW &&
                 Int(count, 0) == 0;
    if (count != nullptr) sqlite3_reset(count);
    if (!empty) {
      *error = "an index without a version";
      return false;
    }
    SetInfo("schema", kSchemaVersion);
  } else if (version != kSchemaVersion) {
    *error = "an index of another version (" + version + ")";
    return false;
  }
  return true;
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

bool Store::Change(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  Fail(rc);
  return false;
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
  sqlite3_stmt* stmt = Prepared("SELECT value FROM info WHERE key = ?1");
  if (stmt == nullptr) return "";
  Reset reset{stmt};
  sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) != SQLITE_ROW) return "";
  const unsigned char* text = sqlite3_column_text(stmt, 0);
  return text == nullptr ? "" : reinterpret_cast<const char*>(text);
}

void Store::SetInfo(const std::string& key, const std::string& value) {
  sqlite3_stmt* stmt =
      Prepared("INSERT OR REPLACE INTO info(key, value) VALUES(?1, ?2)");
  if (stmt == nullptr) return;
  Reset reset{stmt};
  sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, value.c_str(), -1, SQLITE_TRANSIENT);
  Change(stmt);
}

void Store::LoadFolders() {
  folders_.clear();
  if (sqlite3_stmt* count =
          Prepared("SELECT count(*) FROM entries WHERE kind = 1")) {
    Reset reset{count};
    if (sqlite3_step(count) == SQLITE_ROW && Int(count, 0) > 0) {
      folders_.reserve(static_cast<size_t>(Int(count, 0)) * 5 / 4);
    }
  }
  sqlite3_stmt* stmt = Prepared(
      "SELECT id, parent, name, dev, ino, scanned FROM entries WHERE kind = 1");
  if (stmt == nullptr) return;
  Reset reset{stmt};
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    FolderRow row{Int(stmt, 1), Blob(stmt, 2),
                  static_cast<uint64_t>(Int(stmt, 3)),
                  static_cast<uint64_t>(Int(stmt, 4)), Int(stmt, 5)};
    folders_.emplace(Int(stmt, 0), std::move(row));
  }
  all_folders_ = true;
}

const Store::FolderRow* Store::Row(int64_t id) const {
  auto it = folders_.find(id);
  if (it != folders_.end()) return &it->second;
  if (all_folders_) return nullptr;
  Store* self = const_cast<Store*>(this);
  sqlite3_stmt* stmt = self->Prepared(
      "SELECT parent, name, dev, ino, scanned FROM entries"
      " WHERE id = ?1 AND kind = 1");
  if (stmt == nullptr) return nullptr;
  Reset reset{stmt};
  sqlite3_bind_int64(stmt, 1, id);
  if (sqlite3_step(stmt) != SQLITE_ROW) return nullptr;
  FolderRow row{Int(stmt, 0), Blob(stmt, 1),
                static_cast<uint64_t>(Int(stmt, 2)),
                static_cast<uint64_t>(Int(stmt, 3)), Int(stmt, 4)};
  return &folders_.emplace(id, std::move(row)).first->second;
}

Node Store::Root() {
  Node root;
  if (!Find(0, "", &root)) {
    root.parent = 0;
    root.kind = Kind::kFolder;
    root.id = Put(root);
  }
  return root;
}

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
  sqlite3_stmt* stmt = Prepared(
      "SELECT id, kind, size, mtime, dev, ino, scanned FROM entries"
      " WHERE parent = ?1 AND name = ?2");
  if (stmt == nullptr) return false;
  Reset reset{stmt};
  sqlite3_bind_int64(stmt, 1, parent);
  BindName(stmt, 2, name);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) {
    // A failed look-up in a transaction would mislead what it changes.
    if (rc != SQLITE_DONE && in_transaction_) Fail(rc);
    return false;
  }
  node->id = Int(stmt, 0);
  node->parent = parent;
  node->name = name;
  node->kind = static_cast<Kind>(Int(stmt, 1));
  node->size = Int(stmt, 2);
  node->mtime = Int(stmt, 3);
  node->dev = static_cast<uint64_t>(Int(stmt, 4));
  node->ino = static_cast<uint64_t>(Int(stmt, 5));
  node->scanned = Int(stmt, 6);
  return true;
}

bool Store::Entry(int64_t id, Node* node) {
  sqlite3_stmt* stmt = Prepared(
      "SELECT parent, name, kind, size, mtime, dev, ino, scanned FROM entries"
      " WHERE id = ?1");
  if (stmt == nullptr) return false;
  Reset reset{stmt};
  sqlite3_bind_int64(stmt, 1, id);
  if (sqlite3_step(stmt) != SQLITE_ROW) return false;
  node->id = id;
  node->parent = Int(stmt, 0);
  const void* name = sqlite3_column_blob(stmt, 1);
  int length = sqlite3_column_bytes(stmt, 1);
  node->name.clear();
  if (name != nullptr && length > 0) {
    node->name.assign(static_cast<const char*>(name),
                      static_cast<size_t>(length));
  }
  node->kind = static_cast<Kind>(Int(stmt, 2));
  node->size = Int(stmt, 3);
  node->mtime = Int(stmt, 4);
  node->dev = static_cast<uint64_t>(Int(stmt, 5));
  node->ino = static_cast<uint64_t>(Int(stmt, 6));
  node->scanned = Int(stmt, 7);
  return true;
}

void Store::IndexName(int64_t id, const std::string& name, bool remove) {
  sqlite3_stmt* stmt =
      remove
          ? Prepared(
                "INSERT INTO names(names, rowid, t) VALUES('delete', ?1, ?2)")
          : Prepared("INSERT INTO names(rowid, t) VALUES(?1, ?2)");
  if (stmt == nullptr) return;
  Reset reset{stmt};
  std::string text = IndexedText(name);
  sqlite3_bind_int64(stmt, 1, id);
  sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
  Change(stmt);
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
      sqlite3_stmt* stmt = Prepared(
          "UPDATE entries SET size = ?2, mtime = ?3, dev = ?4, ino = ?5"
          " WHERE id = ?1");
      if (stmt == nullptr) return 0;
      Reset reset{stmt};
      sqlite3_bind_int64(stmt, 1, old.id);
      sqlite3_bind_int64(stmt, 2, node.size);
      sqlite3_bind_int64(stmt, 3, node.mtime);
      sqlite3_bind_int64(stmt, 4, static_cast<int64_t>(node.dev));
      sqlite3_bind_int64(stmt, 5, static_cast<int64_t>(node.ino));
      if (!Change(stmt)) return 0;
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
  sqlite3_stmt* stmt = Prepared(
      "INSERT INTO entries(parent, name, kind, category, size, mtime, dev,"
      " ino, scanned, id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)");
  if (stmt == nullptr) return 0;
  int64_t id;
  {
    Reset reset{stmt};
    // Never an id a rolled-back transaction gave out: the indexer may still
    // hold it (a walk's queue, a watch), and it must not name another row.
    if (next_id_ == 0) {
      if (sqlite3_stmt* max = Prepared("SELECT max(id) FROM entries")) {
        Reset reset_max{max};
        if (sqlite3_step(max) == SQLITE_ROW) next_id_ = Int(max, 0) + 1;
      }
      if (next_id_ == 0) return 0;
    }
    sqlite3_bind_int64(stmt, 9, next_id_++);
    sqlite3_bind_int64(stmt, 1, node.parent);
    BindName(stmt, 2, node.name);
    sqlite3_bind_int(stmt, 3, static_cast<int>(node.kind));
    if (category >= 0) sqlite3_bind_int(stmt, 4, category);
    sqlite3_bind_int64(stmt, 5, node.size);
    sqlite3_bind_int64(stmt, 6, node.mtime);
    if (node.kind == Kind::kFolder) {
      sqlite3_bind_int64(stmt, 7, static_cast<int64_t>(node.dev));
      sqlite3_bind_int64(stmt, 8, static_cast<int64_t>(node.ino));
    }
    if (!Change(stmt)) return 0;
    id = sqlite3_last_insert_rowid(db_);
  }
  Touched(node.parent);
  if (node.parent != 0) IndexName(id, node.name, false);
  if (node.kind == Kind::kFolder) {
    Keep(id);
    folders_[id] = FolderRow{node.parent, node.name, node.dev, node.ino, 0};
  }
  return id;
}

void Store::RemoveRow(int64_t id, Kind kind, const std::string& name) {
  IndexName(id, name, true);
  sqlite3_stmt* stmt = Prepared("DELETE FROM entries WHERE id = ?1");
  if (stmt == nullptr) return;
  Reset reset{stmt};
  sqlite3_bind_int64(stmt, 1, id);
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
    sqlite3_stmt* stmt =
        Prepared("SELECT name, kind, parent FROM entries WHERE id = ?1");
    if (stmt == nullptr) return;
    Reset reset{stmt};
    sqlite3_bind_int64(stmt, 1, id);
    if (sqlite3_step(stmt) != SQLITE_ROW) return;
    name = Blob(stmt, 0);
    kind = static_cast<Kind>(Int(stmt, 1));
    Touched(Int(stmt, 2));
  }
  // Beneath first, without recursion (a tree can be deep).
  std::vector<std::pair<int64_t, std::string>> folders;
  if (kind == Kind::kFolder) folders.emplace_back(id, name);
  for (size_t i = 0; i < folders.size(); ++i) {
    for (const Node& child : Children(folders[i].first)) {
      if (child.kind == Kind::kFolder) {
        folders.emplace_back(child.id, child.name);
      } else {
        RemoveRow(child.id, child.kind, child.name);
      }
    }
  }
  for (size_t i = folders.size(); i > 1; --i) {
    RemoveRow(folders[i - 1].first, Kind::kFolder, folders[i - 1].second);
  }
  RemoveRow(id, kind, name);
}

void Store::Move(int64_t id, int64_t new_parent, const std::string& new_name) {
  Node there;
  if (Find(new_parent, new_name, &there)) {
    if (there.id == id) return;
    Remove(there.id);
  }
  sqlite3_stmt* get =
      Prepared("SELECT name, kind, parent FROM entries WHERE id = ?1");
  if (get == nullptr) return;
  std::string old_name;
  Kind kind;
  {
    Reset reset{get};
    sqlite3_bind_int64(get, 1, id);
    if (sqlite3_step(get) != SQLITE_ROW) return;
    old_name = Blob(get, 0);
    kind = static_cast<Kind>(Int(get, 1));
    Touched(Int(get, 2));
  }
  Touched(new_parent);
  sqlite3_stmt* stmt = Prepared(
      "UPDATE entries SET parent = ?2, name = ?3, category = ?4 WHERE id = ?1");
  if (stmt == nullptr) return;
  {
    Reset reset{stmt};
    sqlite3_bind_int64(stmt, 1, id);
    sqlite3_bind_int64(stmt, 2, new_parent);
    BindName(stmt, 3, new_name);
    int category = kind == Kind::kFile ? CategoryOf(new_name) : -1;
    if (category >= 0) sqlite3_bind_int(stmt, 4, category);
    if (!Change(stmt)) return;
  }
  if (old_name != new_name) {
    IndexName(id, old_name, true);
    IndexName(id, new_name, false);
  }
  auto folder = folders_.find(id);
  if (folder != folders_.end()) {
    Keep(id);
    folder->second.parent = new_parent;
    folder->second.name = new_name;
  }
}

std::vector<Node> Store::Children(int64_t folder) {
  std::vector<Node> out;
  sqlite3_stmt* stmt = Prepared(
      "SELECT id, name, kind, size, mtime, dev, ino, scanned FROM entries"
      " WHERE parent = ?1");
  if (stmt == nullptr) return out;
  Reset reset{stmt};
  sqlite3_bind_int64(stmt, 1, folder);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Node node;
    node.id = Int(stmt, 0);
    node.parent = folder;
    node.name = Blob(stmt, 1);
    node.kind = static_cast<Kind>(Int(stmt, 2));
    node.size = Int(stmt, 3);
    node.mtime = Int(stmt, 4);
    node.dev = static_cast<uint64_t>(Int(stmt, 5));
    node.ino = static_cast<uint64_t>(Int(stmt, 6));
    node.scanned = Int(stmt, 7);
    out.push_back(std::move(node));
  }
  // Half a list would have the rest taken as gone.
  if (rc != SQLITE_DONE && in_transaction_) Fail(rc);
  return out;
}

void Store::SetScanned(int64_t folder, int64_t scanned_ns) {
  sqlite3_stmt* stmt =
      Prepared("UPDATE entries SET scanned = ?2 WHERE id = ?1");
  if (stmt == nullptr) return;
  Reset reset{stmt};
  sqlite3_bind_int64(stmt, 1, folder);
  sqlite3_bind_int64(stmt, 2, scanned_ns);
  Touched(folder);
  if (!Change(stmt)) return;
  auto it = folders_.find(folder);
  if (it != folders_.end()) {
    Keep(folder);
    it->second.scanned = scanned_ns;
  }
}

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
    sqlite3_stmt* stmt = self->Prepared(
        "SELECT id FROM entries WHERE kind = 1 AND ino = ?1 AND dev = ?2");
    if (stmt == nullptr) return 0;
    Reset reset{stmt};
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(ino));
    sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(dev));
    return sqlite3_step(stmt) == SQLITE_ROW ? Int(stmt, 0) : 0;
  }
  // Asked once per query that names a folder: a pass over the folders costs
  // less than keeping a second map of them.
  for (const auto& [id, row] : folders_) {
    if (row.ino == ino && row.dev == dev) return id;
  }
  return 0;
}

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
  sqlite3_stmt* stmt = Prepared("SELECT count(*) FROM entries");
  if (stmt == nullptr) return 0;
  Reset reset{stmt};
  return sqlite3_step(stmt) == SQLITE_ROW ? Int(stmt, 0) : 0;
}

namespace {

struct Found {
  Candidate candidate;
  std::string folded;
  int inside_word;
  int depth;
};

}  // namespace

bool Store::Search(const SearchRequest& request, SearchResult* result,
                   const SearchFilter& filter) {
  result->candidates.clear();
  result->exact = true;
  result->interrupted = false;
  const Query& query = request.query;
  std::string names;   // every hit's own text
  std::string parent;  // its folder's text
  for (const Term& term : query.terms) {
    const std::string& last = term.parts.back();
    if (!term.path) {
      names = And(names, Source(last, term.short_word));
    } else if (!last.empty()) {
      names = And(names, Source(last, true));
    } else {
      // "docs/": the names in a folder whose name is (or ends with) docs.
      const std::string& folder = term.parts[term.parts.size() - 2];
      parent = And(parent, Source(folder, term.parts.size() > 2));
    }
  }
  for (const std::vector<Condition>& clause : query.clauses) {
    names = And(names, ClauseSource(clause));
  }
  const std::vector<std::string> ranges = RangeConditions(query);
  bool asks_properties = false;
  for (const std::vector<Condition>& clause : query.clauses) {
    for (const Condition& condition : clause) {
      asks_properties = asks_properties || IsPropertyField(condition.field);
    }
  }
  const bool use_category = request.category >= 0;
  bool has_path = ClausesHavePath(query);
  for (const Term& term : query.terms) has_path = has_path || term.path;
  const char* const kColumns =
      "SELECT e.id, e.parent, e.name, e.kind, e.category, e.size, e.mtime"
      " FROM entries e";
  std::string sql = kColumns;
  std::vector<std::string> where;
  if (!names.empty()) {
    where.push_back("e.id IN (SELECT rowid FROM names WHERE names MATCH ?1)");
  }
  if (!parent.empty()) {
    where.push_back(
        "e.parent IN (SELECT rowid FROM names WHERE names MATCH ?2)");
  }
  where.insert(where.end(), ranges.begin(), ranges.end());
  if (use_category) {
    // Other: no category, a file or special file (as InCategory).
    where.push_back(
        request.category == kOtherFiles
            ? "e.category IS NULL AND e.kind IN (" +
                  std::to_string(static_cast<int>(Kind::kFile)) + ", " +
                  std::to_string(static_cast<int>(Kind::kOther)) + ")"
            : std::string("e.category = ?3"));
  }
  // Only a folder given alone (or with "other", which no index narrows)
  // is read by its children: anything else narrows by the text or the
  // category first.
  bool by_folder = request.in != 0 && names.empty() && parent.empty() &&
                   ranges.empty() &&
                   (!use_category || request.category == kOtherFiles);
  if (by_folder) {
    where.clear();
    where.push_back("e.parent = ?4");
  }
  for (size_t i = 0; i < where.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += where[i];
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  std::unordered_map<int64_t, std::string> folder_paths;
  std::unordered_map<int64_t, bool> inside;
  std::vector<Found> found;
  std::deque<int64_t> folders;
  if (by_folder) folders.push_back(request.in);
  // Matches wait here until the filter has seen them.
  constexpr size_t kBatch = 256;
  std::vector<Candidate> batch;
  std::vector<Found> waiting;
  std::vector<bool> keep;
  bool more = true;  // the scan goes on
  auto flush = [&] {
    if (waiting.empty()) return;
    keep.assign(waiting.size(), true);
    if (filter) {
      batch.clear();
      for (Found& hit : waiting) batch.push_back(std::move(hit.candidate));
      if (!filter(batch, &keep)) {
        more = false;
        result->exact = false;
      }
      for (size_t i = 0; i < waiting.size(); ++i) {
        waiting[i].candidate = std::move(batch[i]);
      }
    }
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (!keep[i]) continue;
      if (found.size() >= request.max_candidates) {
        result->exact = false;
        more = false;
        break;
      }
      found.push_back(std::move(waiting[i]));
    }
    waiting.clear();
  };
  int rc = SQLITE_DONE;
  while (more) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (!names.empty()) {
      sqlite3_bind_text(stmt, 1, names.c_str(), -1, SQLITE_TRANSIENT);
    }
    if (!parent.empty()) {
      sqlite3_bind_text(stmt, 2, parent.c_str(), -1, SQLITE_TRANSIENT);
    }
    if (use_category && request.category != kOtherFiles && !by_folder) {
      sqlite3_bind_int(stmt, 3, request.category);
    }
    if (by_folder) {
      if (folders.empty()) break;
      sqlite3_bind_int64(stmt, 4, folders.front());
      folders.pop_front();
    }
    while (more && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      int64_t parent_id = Int(stmt, 1);
      if (parent_id == 0) continue;  // the root itself
      Kind kind = static_cast<Kind>(Int(stmt, 3));
      int64_t id = Int(stmt, 0);
      if (by_folder && kind == Kind::kFolder) folders.push_back(id);
      if (request.in != 0 && !by_folder) {
        auto known = inside.find(parent_id);
        bool beneath =
            known != inside.end()
                ? known->second
                : (inside[parent_id] = Beneath(parent_id, request.in));
        if (!beneath) continue;
      }
      Found hit;
      hit.candidate.kind = kind;
      int category = sqlite3_column_type(stmt, 4) == SQLITE_NULL
                         ? -1
                         : static_cast<int>(Int(stmt, 4));
      if (use_category && !InCategory(kind, category, request.category)) {
        continue;
      }
      std::string name = Blob(stmt, 2);
      hit.folded = Fold(name);
      Match match;
      const std::string folder_path =
          has_path ? FoldedFolderPath(parent_id, &folder_paths) : std::string();
      if (!query.terms.empty() &&
          !Matches(query, hit.folded, folder_path, &match)) {
        continue;
      }
      EntryFacts facts;
      facts.file = kind == Kind::kFile;
      facts.folder = kind == Kind::kFolder;
      facts.size = Int(stmt, 5);
      facts.mtime = Int(stmt, 6);
      quarn_ipc::FileProperties properties;
      if (asks_properties && kind == Kind::kFile &&
          ReadProperties(db_, id, facts.size, facts.mtime, &properties)) {
        facts.properties = &properties;
      }
      if (!MatchesClauses(query, hit.folded, folder_path, facts)) continue;
      hit.inside_word = match.inside_word;
      hit.candidate.id = id;
      hit.candidate.parent = parent_id;
      hit.candidate.category = category;
      hit.candidate.size = Int(stmt, 5);
      hit.candidate.mtime = Int(stmt, 6);
      hit.candidate.path = Path(parent_id, name);
      hit.depth = static_cast<int>(std::count(hit.candidate.path.begin(),
                                              hit.candidate.path.end(), '/'));
      waiting.push_back(std::move(hit));
      if (waiting.size() >= kBatch) flush();
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) break;
    if (!by_folder) break;
  }
  if (more) flush();
  sqlite3_finalize(stmt);
  if (rc == SQLITE_INTERRUPT) {
    result->interrupted = true;
    result->exact = false;
  } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return false;
  }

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
    }
    return ties();
  };
  std::sort(found.begin(), found.end(), order);
  result->candidates.reserve(found.size());
  for (Found& hit : found) {
    result->candidates.push_back(std::move(hit.candidate));
  }
  return true;
}

}  // namespace quarn_index
