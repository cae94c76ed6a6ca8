#include "host/index/properties_table.h"

#include "host/index/text.h"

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

void Bind(sqlite3_stmt* stmt, int at, const std::string& text) {
  if (text.empty()) {
    sqlite3_bind_null(stmt, at);
  } else {
    sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
}

void Bind(sqlite3_stmt* stmt, int at, int64_t value) {
  if (value < 0) {
    sqlite3_bind_null(stmt, at);
  } else {
    sqlite3_bind_int64(stmt, at, value);
  }
}

std::string TextAt(sqlite3_stmt* stmt, int at) {
  const unsigned char* text = sqlite3_column_text(stmt, at);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text));
}

int64_t NumberAt(sqlite3_stmt* stmt, int at) {
  return sqlite3_column_type(stmt, at) == SQLITE_NULL
             ? -1
             : sqlite3_column_int64(stmt, at);
}

}  // namespace

bool MakePropertiesTable(sqlite3* db) {
  return sqlite3_exec(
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
             " END;",
             nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool CatchUpProperties(sqlite3* db) {
  // The files read before their properties were kept said "not a
  // document" and nothing more: read each of them again, once.
  return sqlite3_exec(
             db,
             "BEGIN;"
             "DELETE FROM content_state WHERE outcome = 'not_document' AND"
             " NOT EXISTS (SELECT 1 FROM info WHERE key = 'properties');"
             "INSERT OR REPLACE INTO info(key, value) VALUES('properties',"
             " '1');"
             "COMMIT;",
             nullptr, nullptr, nullptr) == SQLITE_OK;
}

void PutProperties(sqlite3* db, int64_t id, int64_t size, int64_t mtime,
                   const quarn_ipc::FileProperties& p) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(
          db,
          "INSERT OR REPLACE INTO file_properties VALUES(?1, ?2, ?3, ?4, ?5,"
          " ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
          -1, &stmt, nullptr) != SQLITE_OK) {
    return;
  }
  sqlite3_bind_int64(stmt, 1, id);
  sqlite3_bind_int64(stmt, 2, size);
  sqlite3_bind_int64(stmt, 3, mtime);
  const std::string* texts[] = {&p.title, &p.artist, &p.album, &p.genre,
                                &p.codec};
  for (int i = 0; i < 5; ++i) {
    Bind(stmt, 4 + i, *texts[i]);
    Bind(stmt, 9 + i, Fold(*texts[i]));
  }
  Bind(stmt, 14, p.duration_seconds);
  Bind(stmt, 15, int64_t{p.width});
  Bind(stmt, 16, int64_t{p.height});
  Bind(stmt, 17, int64_t{p.year});
  Bind(stmt, 18, int64_t{p.track});
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
}

void DropProperties(sqlite3* db, int64_t id) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "DELETE FROM file_properties WHERE id = ?1", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    return;
  }
  sqlite3_bind_int64(stmt, 1, id);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
}

bool ReadProperties(sqlite3* db, int64_t id, int64_t size, int64_t mtime,
                    quarn_ipc::FileProperties* p) {
  *p = quarn_ipc::FileProperties();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT title_f, artist_f, album_f, genre_f, codec_f,"
                         " duration, width, height, year, track FROM"
                         " file_properties WHERE id = ?1 AND size = ?2 AND"
                         " mtime = ?3",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_bind_int64(stmt, 1, id);
  sqlite3_bind_int64(stmt, 2, size);
  sqlite3_bind_int64(stmt, 3, mtime);
  const bool found = sqlite3_step(stmt) == SQLITE_ROW;
  if (found) {
    std::string* texts[] = {&p->title, &p->artist, &p->album, &p->genre,
                            &p->codec};
    for (int i = 0; i < 5; ++i) *texts[i] = TextAt(stmt, i);
    p->duration_seconds = NumberAt(stmt, 5);
    p->width = static_cast<int>(NumberAt(stmt, 6));
    p->height = static_cast<int>(NumberAt(stmt, 7));
    p->year = static_cast<int>(NumberAt(stmt, 8));
    p->track = static_cast<int>(NumberAt(stmt, 9));
  }
  sqlite3_finalize(stmt);
  return found;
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
