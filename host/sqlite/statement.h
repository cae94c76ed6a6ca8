// One run of an SQLite statement with its errors kept: a bind that fails
// is answered by the next step instead of running with a missing value,
// and every step answers SQLite's code, so a store's caller always sees
// why a statement did nothing. The statements a connection runs often are
// kept prepared in a Statements; a run resets and unbinds its statement
// when it ends.
#ifndef QUARN_HOST_SQLITE_STATEMENT_H_
#define QUARN_HOST_SQLITE_STATEMENT_H_

#include <sqlite3.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_sqlite {

// Whether a step or call ended well (SQLITE_OK, SQLITE_ROW, SQLITE_DONE).
inline bool Good(int rc) {
  return rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// The statements of one connection, each prepared on its first use and
// kept until the connection goes. Each is found by the address of its SQL,
// which is a literal.
class Statements {
 public:
  Statements() = default;
  explicit Statements(sqlite3* db) : db_(db) {}
  ~Statements() { Clear(); }
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  // Before a connection is closed (or another one taken): finalizes them.
  void Clear();
  void Reset(sqlite3* db) {
    Clear();
    db_ = db;
  }
  // The statement for `sql`; null, with SQLite's code in `*rc`, when it
  // cannot be prepared.
  sqlite3_stmt* Get(const char* sql, int* rc);

 private:
  sqlite3* db_ = nullptr;
  std::vector<std::pair<const char*, sqlite3_stmt*>> kept_;
};

class Statement {
 public:
  // A run of `sql` prepared for it alone, finalized when it ends.
  Statement(sqlite3* db, const std::string& sql);
  // The next kept statement of `statements` for `sql`.
  Statement(Statements& statements, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Each value is copied. A bind that fails is kept and answered by Step.
  Statement& Bind(int index, int64_t value);
  Statement& BindText(int index, std::string_view text);
  Statement& BindBlob(int index, std::string_view bytes);
  Statement& BindNull(int index);
  Statement& BindPointer(int index, void* pointer, const char* type);

  // SQLITE_ROW, SQLITE_DONE, or the first error of this run: a failed
  // prepare or bind, or the step's own. A statement that failed is not
  // stepped again.
  [[nodiscard]] int Step();
  // Steps to the end of a statement that changes something (any row it
  // returns is passed over): SQLITE_DONE or the first error.
  [[nodiscard]] int Run();
  // Back to its start with no values bound, to be run again; an error
  // it had is kept.
  void Reset();
  // The first error of this run, or SQLITE_OK.
  int error() const { return error_; }

  // The current row's columns.
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  double Double(int column) const {
    return sqlite3_column_double(stmt_, column);
  }
  bool Null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }
  std::string Text(int column) const;
  std::string Blob(int column) const;
  // The result's shape, for a statement whose columns are not known in
  // advance ("SELECT *").
  int Columns() const { return sqlite3_column_count(stmt_); }
  std::string ColumnName(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name == nullptr ? std::string() : name;
  }
  int Type(int column) const { return sqlite3_column_type(stmt_, column); }

 private:
  void Keep(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;
  int error_ = SQLITE_OK;
};

// Runs `sql` (one or more statements, no values): SQLite's code, with its
// message in `*message` when one is given.
int Exec(sqlite3* db, const char* sql, std::string* message = nullptr);

}  // namespace quarn_sqlite

#endif  // QUARN_HOST_SQLITE_STATEMENT_H_
