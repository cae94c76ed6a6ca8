// The index of every name beneath the root: one SQLite database (WAL, so a
// crash loses nothing committed) in the index's folder. Each name is one
// row with its parent folder's row, so renaming or moving a folder changes
// one row however much lies beneath it. Beside it, the names' generation
// file (name_index.h) holds trigram postings of every name as of its
// snapshot; a search takes its candidates from there, plus the rows added
// or changed since from the database, and checks each one exactly
// (query.h).
//
// Only the indexer opens a store; it keeps every folder's row in memory,
// so paths are made without reading the database.
#ifndef QUARN_HOST_INDEX_STORE_H_
#define QUARN_HOST_INDEX_STORE_H_

#include <sqlite3.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/index/name_index.h"
#include "host/index/query.h"
#include "host/sqlite/statement.h"

namespace quarn_index {

enum class Kind : int { kFile = 0, kFolder = 1, kLink = 2, kOther = 3 };
const char* KindName(Kind kind);

// The root folder's row; its children have it as their parent.
constexpr int64_t kRootId = 1;

struct Node {
  int64_t id = 0;
  int64_t parent = 0;
  std::string name;  // bytes, as the filesystem has it
  Kind kind = Kind::kFile;
  int64_t size = 0;
  int64_t mtime = 0;  // seconds
  // Folders: which folder it is, and its mtime (ns) when its names were
  // last read in whole (0: never), so a restart reads only what changed.
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t scanned = 0;
};

// kTaken: when a picture was taken, else its mtime (as the years facet
// counts); kDuration: a sound's or a video's, those without one last.
enum class Sort { kRelevance, kName, kMtime, kSize, kTaken, kDuration };

struct Candidate;

struct SearchRequest {
  Query query;
  // Only hits of this category, or kOtherFiles: part of the candidate
  // query, so the bound counts only names of it.
  int category = -1;
  int64_t in = 0;  // a folder's row: only hits beneath it; 0 for all
  Sort sort = Sort::kRelevance;
  bool descending = false;
  size_t max_candidates = 20000;
  // The first so many in relevance order are what is answered (0: all of
  // them). Read from a generation, the scan then stops once that many of
  // the best kind are kept, or, when `keep_counting` says so, goes on to
  // count what the filter keeps without ranking it.
  size_t page = 0;
  std::function<bool()> keep_counting;
  // Asked now and then while no statement runs: true ends the scan as
  // interrupted.
  std::function<bool()> late;
  // Nothing is kept, only shown to the filter, as far as `keep_counting`
  // lets it (read from a generation).
  bool count_only = false;
  // False: the database alone answers, as it would without a generation
  // (to check one against it).
  bool use_generation = true;
  // Each candidate carries what its file said of itself that the sorts
  // and the facets use (always for kTaken and kDuration).
  bool properties = false;
  // Told of every candidate the filter keeps, those only counted past a
  // settled page too.
  std::function<void(const Candidate&)> counted;
};

struct Candidate {
  int64_t id = 0;
  int64_t parent = 0;  // its folder's row (in the indexer only)
  std::string path;    // relative to the root, "a/b/name"
  Kind kind = Kind::kFile;
  int category = -1;
  int64_t size = 0;
  int64_t mtime = 0;
  // A match of the file's text rather than its name: the file it was read
  // from (the searcher shows it only to those who may read that very
  // file), a snippet and its marks (contents.h).
  bool content = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::string snippet;
  std::vector<std::pair<int, int>> marks;
  // With SearchRequest::properties (indexer only): -1 or "" where the
  // file said nothing.
  int64_t taken = -1;
  int64_t duration = -1;
  std::string artist;
  std::string camera;
};

// Whether an entry of `kind` whose own category is `entry_category` (-1:
// none) is in `category`: one of the four, or kOtherFiles, a file or special
// file in none of them. A link is never other: the index records the link,
// not what it points to, which may be a folder.
bool InCategory(Kind kind, int entry_category, int category);

struct SearchResult {
  std::vector<Candidate> candidates;  // in the order asked for
  // False: more were kept than max_candidates (the first so many found are
  // ranked), or the filter or an interrupt ended the scan.
  bool exact = true;
  bool interrupted = false;  // sqlite3_interrupt or the progress handler
  // How many the filter kept: `candidates` and, past a settled page, those
  // only counted (`cut`: the count stopped before the scan's end).
  size_t kept = 0;
  bool cut = false;
};

// Decides which of a batch of matches (in the order the scan found them)
// are kept: sets `(*keep)[i]`. Returning false ends the scan after this
// batch.
using SearchFilter = std::function<bool(const std::vector<Candidate>& batch,
                                        std::vector<bool>* keep)>;

class Store {
 public:
  // Opens (or makes) the index in the folder `dir`. Null, with `*error`,
  // when it cannot; an index made by another version of this code, or one
  // that is not a database, is replaced by an empty one. `lazy`: the
  // folders' rows are read as they are needed rather than all at once
  // (for a process that answers a query or two and ends).
  static std::unique_ptr<Store> Open(const std::string& dir, std::string* error,
                                     bool lazy = false);
  // A connection of a query thread's own to the index in `dir`, which the
  // indexer made: it only reads (query_only), each query in one read
  // transaction (BeginRead, EndRead), and reads folders' rows as it needs
  // them, kept while nothing else commits. Null, with `*error`, when the
  // index is missing or of another version.
  static std::unique_ptr<Store> OpenReader(const std::string& dir,
                                           std::string* error);
  void BeginRead();
  void EndRead();
  const std::string& dir() const { return dir_; }
  // Removes the index in `dir` (its database and journal files).
  static void Discard(const std::string& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Changes are grouped in transactions; each is committed whole or not
  // at all. A change that fails (a full disk, an I/O error) fails its whole
  // transaction: Commit then rolls it back, the folders' rows in memory go
  // back to what was committed, and it returns false. The folders whose
  // names the lost changes were about are kept for TakeLostFolders.
  bool Begin();
  bool Commit();
  // A first walk writes a lot at once: checkpoints (each with its fsync)
  // come every 32 MiB of changes rather than every 4 MiB. Otherwise the
  // log of changes stays small, so that a disk that fills up has little
  // of it to take into the database before it can be written again.
  void SetBulk(bool bulk);
  // Past this size (bytes) the log file is taken into the database and cut
  // back after a commit, once no reader needs what it holds. Readers that
  // overlap all the time would otherwise keep it from ever being rewound.
  static constexpr int64_t kLogLimit = 64 << 20;
  void SetLogLimit(int64_t bytes) { log_limit_ = bytes; }
  // Why the last commit failed ("disk_full", "io_error", "read_only",
  // "corrupt", "busy", "no_memory", "store_error"); "" once one succeeded.
  const std::string& failure() const { return failure_; }
  // The folders the failed transactions changed since the last call: read
  // them again to have what they lost.
  std::vector<int64_t> TakeLostFolders();
  // The folders whose rows committed transactions removed since the last
  // call (with everything beneath them).
  std::vector<int64_t> TakeRemovedFolders();

  // The root's row, made on first use with the root's folder identity.
  Node Root();
  // Whether the index is of another folder than the one `root_fd` is open
  // on (a walk recorded a root, and it is not this one). `*other` then
  // names it: the path it was given as, or its device and inode.
  bool OfAnotherRoot(int root_fd, std::string* other);
  // The path the root was given as, for messages ("root" in the info).
  void SetRootPath(const std::string& path) { SetInfo("root", path); }
  void SetRoot(uint64_t dev, uint64_t ino);
  // The row named `name` in `parent`; false when there is none.
  bool Find(int64_t parent, const std::string& name, Node* node);
  // The row `id`; false when there is none.
  bool Entry(int64_t id, Node* node);
  // Enters `node` (parent and name) or updates the row there; a row of
  // another kind is replaced, with what was beneath it. Returns its id.
  int64_t Put(const Node& node);
  // Enters `node` where the caller knows there is no row yet (a folder
  // read whole, its known rows in hand). Returns its id.
  int64_t Insert(const Node& node);
  // Removes a row and, for a folder, everything beneath it.
  void Remove(int64_t id);
  // Renames or moves a row; a row already at the target goes first.
  void Move(int64_t id, int64_t new_parent, const std::string& new_name);
  std::vector<Node> Children(int64_t folder);
  void SetScanned(int64_t folder, int64_t scanned_ns);
  // A folder's row, from memory; false when it is none.
  bool Folder(int64_t id, Node* node) const;
  // The folder with this identity, 0 when none has it, or -1 when it
  // cannot be looked up.
  int64_t FolderByInode(uint64_t dev, uint64_t ino) const;
  // A row's path relative to the root ("" for the root).
  std::string Path(int64_t parent, const std::string& name) const;
  std::string FolderPath(int64_t folder) const;
  // Whether the folder `folder` is `ancestor` or lies beneath it.
  bool Beneath(int64_t folder, int64_t ancestor) const;

  // The names matching `request`, at most max_candidates of those
  // `filter` keeps (every match without one). False on a database error;
  // an interrupted scan answers what it found. A query with words reads
  // the current generation's postings (name_index.h), and the rows added
  // or changed since from the database.
  bool Search(const SearchRequest& request, SearchResult* result,
              const SearchFilter& filter = nullptr);

  // The generation this store answers from (a reader's: as of its read
  // transaction), or null when there is none yet.
  const NameIndex* generation() const { return generation_.get(); }
  // Writes a generation of every committed row and records it; the rows
  // changed until now are then answered from it. False, with `*error`,
  // when it cannot be written or recorded (the one before stays).
  bool BuildGeneration(std::string* error);
  // The same in two steps, so that the file may be written from a reader
  // of its own (OpenReader) in another thread while this store changes
  // rows: WriteGeneration writes it from a snapshot of this connection,
  // AdoptGeneration records it on the indexer's (the marks of changes
  // after that snapshot stay).
  struct PreparedGeneration {
    std::string path;
    uint64_t number = 0;
    int64_t high_water = 0;
    int64_t seen_seq = 0;
  };
  bool WriteGeneration(PreparedGeneration* out, std::string* error);
  bool AdoptGeneration(const PreparedGeneration& made, std::string* error);
  // How many rows are answered from the database beside the generation
  // (every row when there is none): when to build the next.
  int64_t Overlay();

  // Small persistent facts ("complete": the first walk finished).
  std::string Info(const std::string& key);
  bool SetInfo(const std::string& key, const std::string& value);

  int64_t RowCount();
  size_t folder_count() const { return folders_.size(); }
  // Every folder's row, from memory (id, parent, name, dev, ino, scanned).
  void ForEachFolder(const std::function<void(const Node&)>& visit) const;
  // The connection, for the documents' text kept beside the names
  // (contents.h); its changes go in this store's transactions.
  sqlite3* db() const { return db_; }
  // A change made on this connection beside the store's own (the
  // documents' text) failed with SQLite's `code`: the transaction under
  // way fails with it, as if one of the store's changes had.
  void Failed(int code) { Fail(code); }

 private:
  struct FolderRow {
    int64_t parent;
    std::string name;
    uint64_t dev;
    uint64_t ino;
    int64_t scanned;
  };

  Store() = default;
  // Makes every file's category again (a new table of them) and keeps
  // the categories' version.
  bool RecomputeCategories();
  bool Init(std::string* error);
  bool Exec(const char* sql);
  // Runs a statement that changes the index; a failure fails the
  // transaction.
  bool Change(quarn_sqlite::Statement& statement);
  // Steps a statement that reads: SQLITE_ROW, SQLITE_DONE or the error,
  // which fails the transaction under way (a look-up that failed would
  // mislead what it changes) and is kept for Search in any case.
  int Read(quarn_sqlite::Statement& statement);
  void Fail(int code);
  // Before a folder's row in memory changes: what to put back on rollback.
  void Keep(int64_t id);
  // A change of the names in `folder`.
  void Touched(int64_t folder);
  void LoadFolders();
  // After a commit: when the log file has outgrown log_limit_, a
  // checkpoint that rewinds and truncates it.
  void BoundLog();
  // A folder's row, read on first use when the store is lazy; null when
  // `id` is no folder.
  const FolderRow* Row(int64_t id) const;
  // A row whose record in the generation no longer holds (removed,
  // renamed, moved, resized, touched): answered from the database.
  void MarkChanged(int64_t id);
  // Maps the generation the database names, when it is not mapped yet.
  void LoadGeneration();
  bool SearchGeneration(const SearchRequest& request, SearchResult* result,
                        const SearchFilter& filter,
                        std::unique_ptr<DocStream> stream);
  std::unique_ptr<DocStream> Postings(const Query& query) const;
  void RemoveRow(int64_t id, Kind kind);
  std::string FoldedFolderPath(int64_t folder,
                               std::unordered_map<int64_t, std::string>* memo);

  sqlite3* db_ = nullptr;
  std::string dir_;
  int64_t data_version_ = -1;  // a reader's, when its folders were read
  quarn_sqlite::Statements statements_;
  // The first error of a read since Search began (SQLite's code).
  int read_error_ = 0;
  mutable std::unordered_map<int64_t, FolderRow> folders_;
  mutable bool all_folders_ = false;
  // The transaction under way: its first error, the folders' rows as they
  // were (none: the row was not there), the folders it changed and those
  // it removed.
  bool bulk_ = false;
  int64_t next_id_ = 0;  // 0: not read yet
  bool in_transaction_ = false;
  int error_ = 0;
  std::unordered_map<int64_t, std::unique_ptr<FolderRow>> undo_;
  std::vector<int64_t> touched_;
  std::vector<int64_t> removing_;
  std::vector<int64_t> lost_;
  std::vector<int64_t> removed_;
  std::string failure_;
  int64_t log_limit_ = kLogLimit;
  int commits_unchecked_ = 0;
  std::chrono::steady_clock::time_point log_checked_;
  std::chrono::steady_clock::time_point log_reported_;
  bool log_ever_reported_ = false;
  std::shared_ptr<const NameIndex> generation_;
  int64_t change_seq_ = -1;  // the last mark's; -1: not read yet
};

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_STORE_H_
