#include "host/index/properties_table.h"

#include "host/index/text.h"
#include "host/sqlite/statement.h"

namespace quarn_index {
namespace {

struct Column {
  Field field;
  const char* name;
  bool text;
};

constexpr Column kColumns[] = {
    {Field::kTitle, "title", true},  {Field::kArtist, "artist", true},
    {Field::kAlbum, "album", true},  {Field::kGenre, "genre", true},
    {Field::kCodec, "codec", true},  {Field::kDuration, "duration", false},
    {Field::kWidth, "width", false}, {Field::kHeight, "height", false},
    {Field::kYear, "year", false},   {Field::kTrack, "track", false},
};

const Column* ColumnOf(Field field) {
  for (const Column& column : kColumns) {
    if (column.field == field) return &column;
  }
  return nullptr;
}

std::string SqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

using quarn_sqlite::Statement;

// What was not said is NULL: an empty text, a negative number.
void BindSaid(Statement& stmt, int at, const std::string& text) {
  if (text.empty()) {
    stmt.BindNull(at);
  } else {
    stmt.BindText(at, text);
  }
}

void BindSaid(Statement& stmt, int at, int64_t value) {
  if (value < 0) {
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
  return quarn_sqlite::Exec(
             db,
             "CREATE TABLE IF NOT EXISTS file_properties(id INTEGER PRIMARY "
             "KEY, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
             " title TEXT, artist TEXT, album TEXT, genre TEXT, codec TEXT,"
             " title_f TEXT, artist_f TEXT, album_f TEXT, genre_f TEXT,"
             " codec_f TEXT, duration INTEGER, width INTEGER, height INTEGER,"
             " year INTEGER, track INTEGER);"
             "CREATE INDEX IF NOT EXISTS file_properties_duration ON"
             " file_properties(duration) WHERE duration IS NOT NULL;"
             "CREATE INDEX IF NOT EXISTS file_properties_year ON"
             " file_properties(year) WHERE year IS NOT NULL;"
             // A row that leaves the index leaves what its file said.
             "CREATE TRIGGER IF NOT EXISTS file_properties_gone AFTER DELETE"
             " ON entries BEGIN DELETE FROM file_properties WHERE id = old.id;"
             " END;") == SQLITE_OK;
}

bool CatchUpProperties(sqlite3* db) {
  // The files read before their properties were kept said "not a
  // document" and nothing more: read each of them again, once.
  const bool done =
      quarn_sqlite::Exec(
          db,
          "BEGIN;"
          "DELETE FROM content_state WHERE outcome = 'not_document' AND"
          " NOT EXISTS (SELECT 1 FROM info WHERE key = 'properties');"
          "INSERT OR REPLACE INTO info(key, value) VALUES('properties',"
          " '1');"
          "COMMIT;") == SQLITE_OK;
  // Stopped part-way: no transaction is left open for the store's next.
  if (!done && !sqlite3_get_autocommit(db)) {
    quarn_sqlite::Exec(db, "ROLLBACK");
  }
  return done;
}

int PutProperties(sqlite3* db, int64_t id, int64_t size, int64_t mtime,
                  const quarn_ipc::FileProperties& p) {
  Statement stmt(
      db,
      "INSERT OR REPLACE INTO file_properties VALUES(?1, ?2, ?3, ?4, ?5,"
      " ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
  stmt.Bind(1, id).Bind(2, size).Bind(3, mtime);
  const std::string* texts[] = {&p.title, &p.artist, &p.album, &p.genre,
                                &p.codec};
  for (int i = 0; i < 5; ++i) {
    BindSaid(stmt, 4 + i, *texts[i]);
    BindSaid(stmt, 9 + i, Fold(*texts[i]));
  }
  BindSaid(stmt, 14, p.duration_seconds);
  BindSaid(stmt, 15, int64_t{p.width});
  BindSaid(stmt, 16, int64_t{p.height});
  BindSaid(stmt, 17, int64_t{p.year});
  BindSaid(stmt, 18, int64_t{p.track});
  return stmt.Run();
}

int DropProperties(sqlite3* db, int64_t id) {
  Statement stmt(db, "DELETE FROM file_properties WHERE id = ?1");
  stmt.Bind(1, id);
  return stmt.Run();
}

int ReadProperties(sqlite3* db, int64_t id, int64_t size, int64_t mtime,
                   quarn_ipc::FileProperties* p) {
  *p = quarn_ipc::FileProperties();
  Statement stmt(db,
                 "SELECT title_f, artist_f, album_f, genre_f, codec_f,"
                 " duration, width, height, year, track FROM"
                 " file_properties WHERE id = ?1 AND size = ?2 AND"
                 " mtime = ?3");
  stmt.Bind(1, id).Bind(2, size).Bind(3, mtime);
  const int rc = stmt.Step();
  if (rc == SQLITE_ROW) {
    std::string* texts[] = {&p->title, &p->artist, &p->album, &p->genre,
                            &p->codec};
    for (int i = 0; i < 5; ++i) *texts[i] = stmt.Text(i);
    p->duration_seconds = NumberAt(stmt, 5);
    p->width = static_cast<int>(NumberAt(stmt, 6));
    p->height = static_cast<int>(NumberAt(stmt, 7));
    p->year = static_cast<int>(NumberAt(stmt, 8));
    p->track = static_cast<int>(NumberAt(stmt, 9));
  }
  return rc;
}

bool IsPropertyField(Field field) { return ColumnOf(field) != nullptr; }

std::string PropertyCandidates(const Condition& condition) {
  const Column* column = ColumnOf(condition.field);
  if (column == nullptr || condition.negated) return "";
  std::string test;
  if (column->text) {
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

bool PropertyHolds(const Condition& condition,
                   const quarn_ipc::FileProperties& p) {
  auto has = [&](const std::string& text) {
    return !condition.term.parts.empty() &&
           text.find(condition.term.parts[0]) != std::string::npos;
  };
  auto in = [&](int64_t value) {
    return value >= 0 && condition.range.Contains(value);
  };
  switch (condition.field) {
    case Field::kTitle:
      return has(p.title);
    case Field::kArtist:
      return has(p.artist);
    case Field::kAlbum:
      return has(p.album);
    case Field::kGenre:
      return has(p.genre);
    case Field::kCodec:
      return has(p.codec);
    case Field::kDuration:
      return in(p.duration_seconds);
    case Field::kWidth:
      return in(p.width);
    case Field::kHeight:
      return in(p.height);
    case Field::kYear:
      return in(p.year);
    case Field::kTrack:
      return in(p.track);
    default:
      return false;
  }
}

}  // namespace quarn_index
