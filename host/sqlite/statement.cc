/*
 * Prepares, binds and steps SQLite statements, holding on to the first failure of a run. A
 * Statement either owns a statement prepared for it alone or borrows one from a Statements cache.
 * Binds record their errors through Keep, and Step refuses to run once one is recorded. On
 * destruction an owned statement is finalized, while a borrowed one is reset and unbound for the
 * next run.
 */
#include "host/sqlite/statement.h"

namespace quarn_sqlite {

void Statements::Clear() {
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  kept_.clear();
}

sqlite3_stmt* Statements::Get(const char* sql, int* rc) {
  for (auto& [text, stmt] : kept_) {
    // Compares pointers, not characters: equal text at another address is prepared again. A hit
    // leaves `*rc` untouched, so the caller must set it beforehand.
    if (text == sql) return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  *rc = db_ == nullptr
            ? SQLITE_MISUSE
            : sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                                 nullptr);
  // Empty or comment-only SQL prepares with SQLITE_OK and a null statement. Finalizing null does
  // nothing.
  if (*rc != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    if (*rc == SQLITE_OK) *rc = SQLITE_ERROR;  // no statement in the text
    return nullptr;
  }
  kept_.emplace_back(sql, stmt);
  return stmt;
}

Statement::Statement(sqlite3* db, const std::string& sql) : owned_(true) {
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()),
                              &stmt_, nullptr);
  if (rc != SQLITE_OK || stmt_ == nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    error_ = rc == SQLITE_OK ? SQLITE_ERROR : rc;
  }
}

// The statement is shared, so two runs of the same literal must not overlap: the end of one would
// reset the other.
Statement::Statement(Statements& statements, const char* sql) {
  int rc = SQLITE_OK;
  stmt_ = statements.Get(sql, &rc);
  if (stmt_ == nullptr) error_ = rc;
}

Statement::~Statement() {
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    Reset();
  }
}

void Statement::Reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::Keep(int rc) {
  // Later errors do not replace the first, which is the cause worth reporting.
  if (error_ == SQLITE_OK && !Good(rc)) error_ = rc;
}

Statement& Statement::Bind(int index, int64_t value) {
  if (stmt_ != nullptr) Keep(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::BindText(int index, std::string_view text) {
  if (stmt_ != nullptr) {
    // A null pointer would bind NULL: an empty text is still a text.
    Keep(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(),
                             text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  if (stmt_ != nullptr) {
    Keep(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(),
                             bytes.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

Statement& Statement::BindNull(int index) {
  if (stmt_ != nullptr) Keep(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::BindPointer(int index, void* pointer, const char* type) {
  if (stmt_ != nullptr) {
    // No destructor is passed: the pointer stays the caller's and must outlive its use by the
    // statement.
    Keep(sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr));
  }
  return *this;
}

int Statement::Step() {
  // After a bind fails with SQLITE_RANGE, for example, this returns that code and the statement
  // never executes.
  if (error_ != SQLITE_OK) return error_;
  int rc = sqlite3_step(stmt_);
  Keep(rc);
  return rc;
}

int Statement::Run() {
  int rc;
  while ((rc = Step()) == SQLITE_ROW) {
  }
  return rc;
}

std::string Statement::Text(int column) const {
  // The text is fetched before its size, since fetching may convert the value to UTF-8 and change
  // the byte count.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(size));
}

std::string Statement::Blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return data == nullptr || size <= 0
             ? std::string()
             : std::string(static_cast<const char*>(data),
                           static_cast<size_t>(size));
}

int Exec(sqlite3* db, const char* sql, std::string* message) {
  char* text = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr,
                        message != nullptr ? &text : nullptr);
  if (message != nullptr) {
    *message = text != nullptr   ? text
               : rc == SQLITE_OK ? ""
                                 : sqlite3_errstr(rc);
  }
  // The message was allocated by SQLite and has been copied by now; freeing null is harmless.
  sqlite3_free(text);
  return rc;
}

}  // namespace quarn_sqlite
