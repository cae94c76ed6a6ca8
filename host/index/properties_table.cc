#include "host/index/properties_table.h"

#include "host/index/text.h"
#include "host/sqlite/statement.h"

namespace quarn_index {
namespace {

using quarn_sqlite::Statement;

// One column a property. A text is kept as said and folded (`name`_f,
// which the words match); a number as it is, -1 being none.
struct Column {
  Field field;
  const char* name;
  std::string quarn_ipc::FileProperties::*text;
  int64_t quarn_ipc::FileProperties::*wide;
  int quarn_ipc::FileProperties::*number;
};

using P = quarn_ipc::FileProperties;
constexpr Column kColumns[] = {
    {Field::kTitle, "title", &P::title, nullptr, nullptr},
    {Field::kArtist, "artist", &P::artist, nullptr, nullptr},
    {Field::kAlbum, "album", &P::album, nullptr, nullptr},
    {Field::kGenre, "genre", &P::genre, nullptr, nullptr},
    {Field::kCodec, "codec", &P::codec, nullptr, nullptr},
    {Field::kCamera, "camera", &P::camera, nullptr, nullptr},
    {Field::kLens, "lens", &P::lens, nullptr, nullptr},
    {Field::kAuthor, "author", &P::author, nullptr, nullptr},
    {Field::kDuration, "duration", nullptr, &P::duration_seconds, nullptr},
    {Field::kTaken, "taken", nullptr, &P::taken_seconds, nullptr},
    {Field::kWidth, "width", nullptr, nullptr, &P::width},
    {Field::kHeight, "height", nullptr, nullptr, &P::height},
    {Field::kYear, "year", nullptr, nullptr, &P::year},
    {Field::kTrack, "track", nullptr, nullptr, &P::track},
    {Field::kOrientation, "orientation", nullptr, nullptr, &P::orientation},
    {Field::kPages, "pages", nullptr, nullptr, &P::pages},
};

// What is read from files and how it is kept: a change of either is a new
// version, and an index of an older one reads its files' properties again.
constexpr char kPropertiesVersion[] = "2";

const Column* ColumnOf(Field field) {
  for (const Column& column : kColumns) {
    if (column.field == field) return &column;
  }
  return nullptr;
}

int64_t NumberOf(const Column& column, const P& p) {
  return column.wide != nullptr ? p.*column.wide : int64_t{p.*column.number};
}

// The version the index's properties were read by: "" when none is kept.
// False when it cannot be read (a lock, an I/O error): never taken for an
// old one.
bool StoredVersion(sqlite3* db, std::string* version) {
  Statement stmt(db, "SELECT value FROM info WHERE key = 'properties'");
  const int rc = stmt.Step();
  *version = rc == SQLITE_ROW ? stmt.Text(0) : "";
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// Runs `sql` as one transaction: all of it or nothing. Deferred, so one
// that finds everything in place writes nothing (the index may be read
// only, or written by another).
bool RunTransaction(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, ("BEGIN;" + sql + "COMMIT;").c_str(), nullptr, nullptr,
                   nullptr) == SQLITE_OK) {
    return true;
  }
  if (!sqlite3_get_autocommit(db)) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return false;
}

std::string SqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// What was not said is NULL: an empty text, a number of -1 (a picture
// taken in the second before 1970 loses its date).
void BindSaid(Statement& stmt, int at, const std::string& text) {
  if (text.empty()) {
    stmt.BindNull(at);
  } else {
    stmt.BindText(at, text);
  }
}

void BindSaid(Statement& stmt, int at, int64_t value) {
  if (value == -1) {
    stmt.BindNull(at);
  } else {
    stmt.Bind(at, value);
  }
}

int64_t NumberAt(const Statement& stmt, int at) {
  return stmt.Null(at) ? -1 : stmt.Int(at);
}

}  // namespace

bool MakePropertiesTable(sqlite3* db) {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS file_properties(id INTEGER PRIMARY KEY,"
      " size INTEGER NOT NULL, mtime INTEGER NOT NULL";
  for (const Column& column : kColumns) {
    sql += std::string(", ") + column.name +
           (column.text != nullptr
                ? " TEXT, " + std::string(column.name) + "_f TEXT"
                : " INTEGER");
  }
  sql += ");";
  // Kept in an older shape: the columns it lacks are added, NULL (nothing
  // said) until CatchUpProperties has the files read again; the rows it
  // has stay, as no file may be there to read them from again.
  const bool existed = HasPropertyColumn(db, "id");
  for (const Column& column : kColumns) {
    if (!existed) break;
    if (!HasPropertyColumn(db, column.name)) {
      sql += std::string("ALTER TABLE file_properties ADD COLUMN ") +
             column.name + (column.text != nullptr ? " TEXT;" : " INTEGER;");
    }
    const std::string folded = std::string(column.name) + "_f";
    if (column.text != nullptr && !HasPropertyColumn(db, folded.c_str())) {
      sql += "ALTER TABLE file_properties ADD COLUMN " + folded + " TEXT;";
    }
  }
  // The ranges and sorts go by index; texts are matched inside words.
  for (const char* indexed : {"duration", "taken", "year", "pages"}) {
    sql += std::string("CREATE INDEX IF NOT EXISTS file_properties_") +
           indexed + " ON file_properties(" + indexed + ") WHERE " + indexed +
           " IS NOT NULL;";
  }
  // A row that leaves the index leaves what its file said.
  sql +=
      "CREATE TRIGGER IF NOT EXISTS file_properties_gone AFTER DELETE"
      " ON entries BEGIN DELETE FROM file_properties WHERE id = old.id;"
      " END;";
  return RunTransaction(db, sql);
}

bool CatchUpProperties(sqlite3* db) {
  std::string version;
  if (!StoredVersion(db, &version)) return false;
  if (version == kPropertiesVersion) return true;
  // Read before what is read now was: the files that may say something
  // (every one that was no document, and the documents whose information
  // is kept) are due again, and the sweep reads them in the background.
  // Their state, texts and properties stay until each is read: searchable
  // meanwhile, and kept for a file that cannot be read again. Marked with
  // the version at once, so an end before they are all read leaves the
  // rest marked for the next start. A file waiting out a resource keeps
  // its wait; one due now starts its backoff afresh.
  return RunTransaction(
      db, std::string("UPDATE content_state SET retry_at = 0, tries = -1"
                      " WHERE retry_at IS NULL AND (outcome = 'not_document'"
                      " OR format IN ('pdf', 'docx', 'xlsx', 'pptx', 'odt',"
                      " 'ods', 'odp', 'odg', 'epub'));"
                      "INSERT OR REPLACE INTO info(key, value)"
                      " VALUES('properties', '") +
              kPropertiesVersion + "');");
}

int PutProperties(sqlite3* db, int64_t id, int64_t size, int64_t mtime,
                  const quarn_ipc::FileProperties& p) {
  std::string sql = "INSERT OR REPLACE INTO file_properties(id, size, mtime";
  std::string values = "?, ?, ?";
  for (const Column& column : kColumns) {
    sql += std::string(", ") + column.name;
    values += ", ?";
    if (column.text != nullptr) {
      sql += std::string(", ") + column.name + "_f";
      values += ", ?";
    }
  }
  sql += ") VALUES(" + values + ")";
  Statement stmt(db, sql);
  stmt.Bind(1, id).Bind(2, size).Bind(3, mtime);
  int at = 4;
  for (const Column& column : kColumns) {
    if (column.text != nullptr) {
      BindSaid(stmt, at++, p.*column.text);
      BindSaid(stmt, at++, Fold(p.*column.text));
    } else {
      BindSaid(stmt, at++, NumberOf(column, p));
    }
  }
  return stmt.Run();
}

int DropProperties(sqlite3* db, int64_t id) {
  Statement stmt(db, "DELETE FROM file_properties WHERE id = ?1");
  stmt.Bind(1, id);
  return stmt.Run();
}

namespace {

// The query of one file's properties, made once: a connection keeps it
// prepared by its address.
const char* ReadSql() {
  static const std::string sql = [] {
    std::string out = "SELECT ";
    for (const Column& column : kColumns) {
      if (&column != kColumns) out += ", ";
      out += std::string(column.name) + (column.text != nullptr ? "_f" : "");
    }
    return out + " FROM file_properties WHERE id = ?1 AND size = ?2 AND" +
           " mtime = ?3";
  }();
  return sql.c_str();
}

int ReadInto(Statement& stmt, int64_t id, int64_t size, int64_t mtime,
             quarn_ipc::FileProperties* p) {
  *p = quarn_ipc::FileProperties();
  stmt.Bind(1, id).Bind(2, size).Bind(3, mtime);
  const int rc = stmt.Step();
  if (rc == SQLITE_ROW) {
    int at = 0;
    for (const Column& column : kColumns) {
      if (column.text != nullptr) {
        p->*column.text = stmt.Text(at);
      } else if (column.wide != nullptr) {
        p->*column.wide = NumberAt(stmt, at);
      } else {
        p->*column.number = static_cast<int>(NumberAt(stmt, at));
      }
      ++at;
    }
  }
  return rc;
}

}  // namespace

int ReadProperties(sqlite3* db, int64_t id, int64_t size, int64_t mtime,
                   quarn_ipc::FileProperties* p) {
  Statement stmt(db, ReadSql());
  return ReadInto(stmt, id, size, mtime, p);
}

int ReadProperties(quarn_sqlite::Statements& statements, int64_t id,
                   int64_t size, int64_t mtime, quarn_ipc::FileProperties* p) {
  Statement stmt(statements, ReadSql());
  return ReadInto(stmt, id, size, mtime, p);
}

bool IsPropertyField(Field field) { return ColumnOf(field) != nullptr; }

std::string PropertyCandidates(const Condition& condition) {
  const Column* column = ColumnOf(condition.field);
  if (column == nullptr || condition.negated) return "";
  std::string test;
  if (column->text != nullptr) {
    if (condition.term.parts.empty()) return "";
    test = std::string("instr(p.") + column->name + "_f, " +
           SqlText(condition.term.parts[0]) + ") > 0";
  } else {
    test = std::string("p.") + column->name + " BETWEEN " +
           std::to_string(condition.range.lo) + " AND " +
           std::to_string(condition.range.hi);
  }
  return "e.id IN (SELECT p.id FROM file_properties p JOIN entries x ON"
         " x.id = p.id AND x.size = p.size AND x.mtime = p.mtime WHERE " +
         test + ")";
}

std::string IndexedPropertyIds(const Condition& condition) {
  const Column* column = ColumnOf(condition.field);
  if (column == nullptr || condition.negated || column->text != nullptr) {
    return "";
  }
  const std::string name = column->name;
  if (name != "duration" && name != "taken" && name != "year" &&
      name != "pages") {
    return "";
  }
  return "SELECT id FROM file_properties WHERE " + name + " BETWEEN " +
         std::to_string(condition.range.lo) + " AND " +
         std::to_string(condition.range.hi);
}

bool PropertyHolds(const Condition& condition,
                   const quarn_ipc::FileProperties& p) {
  const Column* column = ColumnOf(condition.field);
  if (column == nullptr) return false;
  if (column->text != nullptr) {
    return !condition.term.parts.empty() &&
           (p.*column->text).find(condition.term.parts[0]) != std::string::npos;
  }
  const int64_t value = NumberOf(*column, p);
  return value != -1 && condition.range.Contains(value);
}

}  // namespace quarn_index

namespace quarn_index {

bool HasPropertyColumn(sqlite3* db, const char* name) {
  Statement stmt(db,
                 "SELECT 1 FROM pragma_table_info('file_properties')"
                 " WHERE name = ?1");
  stmt.BindText(1, name);
  return stmt.Step() == SQLITE_ROW;
}

std::string CandidateColumns(sqlite3* db) {
  std::string out;
  for (const char* name : {"duration", "artist", "taken", "camera"}) {
    if (!out.empty()) out += ", ";
    out += HasPropertyColumn(db, name) ? std::string("p.") + name : "NULL";
  }
  return out;
}

void CandidateFacts(const Statement& stmt, int first, Candidate* c) {
  c->duration = NumberAt(stmt, first);
  c->artist = stmt.Text(first + 1);
  c->taken = NumberAt(stmt, first + 2);
  c->camera = stmt.Text(first + 3);
}

int ReadCandidateFacts(sqlite3* db, Candidate* c) {
  Statement stmt(db, "SELECT " + CandidateColumns(db) +
                         " FROM file_properties p WHERE p.id = ?1 AND"
                         " p.size = ?2 AND p.mtime = ?3");
  stmt.Bind(1, c->id).Bind(2, c->size).Bind(3, c->mtime);
  const int rc = stmt.Step();
  if (rc == SQLITE_ROW) CandidateFacts(stmt, 0, c);
  return rc;
}

Json::Value ReadMeta(sqlite3* db, int64_t id, int64_t size, int64_t mtime) {
  Statement stmt(db,
                 "SELECT * FROM file_properties WHERE id = ?1 AND size = ?2"
                 " AND mtime = ?3");
  stmt.Bind(1, id).Bind(2, size).Bind(3, mtime);
  if (stmt.Step() != SQLITE_ROW) return Json::Value();
  Json::Value meta(Json::objectValue);
  for (int at = 0; at < stmt.Columns(); ++at) {
    const std::string name = stmt.ColumnName(at);
    // The row's own keys, and the folded copies kept for matching.
    if (name == "id" || name == "size" || name == "mtime" ||
        (name.size() > 2 && name.compare(name.size() - 2, 2, "_f") == 0)) {
      continue;
    }
    if (stmt.Type(at) == SQLITE_INTEGER) {
      meta[name] = static_cast<Json::Int64>(stmt.Int(at));
    } else if (stmt.Type(at) == SQLITE_TEXT) {
      meta[name] = stmt.Text(at);
    }  // else nothing was said
  }
  return meta;
}

}  // namespace quarn_index
