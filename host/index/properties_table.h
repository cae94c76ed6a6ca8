// What files said of themselves (the text decoders read it, contents.h
// records it): a sound's or a video's tags, a picture's camera data, a
// document's information. One row a file beside its entry, kept with the
// size and mtime of the version read: a row of another version is never
// used. Texts are kept as said (`artist`) and folded (`artist_f`, matched
// as names are); numbers as they are (`taken` in seconds since the epoch,
// the camera's clock read in local time), NULL when the file said nothing.
// Columns: title artist album genre codec camera lens author (texts),
// duration taken width height year track orientation pages (numbers).
#ifndef QUARN_HOST_INDEX_PROPERTIES_TABLE_H_
#define QUARN_HOST_INDEX_PROPERTIES_TABLE_H_

#include <json/json.h>
#include <sqlite3.h>
#include <stdint.h>

#include <string>

#include "host/index/query.h"
#include "host/index/store.h"
#include "host/ipc/decode.h"
#include "host/sqlite/statement.h"

namespace quarn_index {

// Makes the table and its indexes when they are missing; a table kept in
// an older shape gains the columns it lacks and keeps its rows. One
// transaction. False on a database error.
bool MakePropertiesTable(sqlite3* db);

// In an index whose files were read before what is read now was (its
// properties' version is older), marks the files that may say something
// due, for the contents' sweep to read again in the background, once (the
// contents' tables must exist). What they had stays until each is read.
// Only for an indexer that reads files. False on a database error.
bool CatchUpProperties(sqlite3* db);

// Keeps `properties` for the file `id` as it was (`size`, `mtime` in
// seconds), replacing what was kept of it: SQLITE_DONE or the error.
int PutProperties(sqlite3* db, int64_t id, int64_t size, int64_t mtime,
                  const quarn_ipc::FileProperties& properties);
int DropProperties(sqlite3* db, int64_t id);

// The properties kept of `id` at this version, their texts folded:
// SQLITE_ROW, SQLITE_DONE when there are none, or the error.
int ReadProperties(sqlite3* db, int64_t id, int64_t size, int64_t mtime,
                   quarn_ipc::FileProperties* folded);
// The same through a connection's kept statements, for a scan that reads
// many.
int ReadProperties(quarn_sqlite::Statements& statements, int64_t id,
                   int64_t size, int64_t mtime,
                   quarn_ipc::FileProperties* folded);

// An SQL condition on the entry `e` for a positive property condition
// (those of the files that have it, at their current version), or "" when
// `condition` is none. Values are bound by no parameter: texts are quoted.
std::string PropertyCandidates(const Condition& condition);

// Whether the table has the column `name` (an index made before it was
// kept may not).
bool HasPropertyColumn(sqlite3* db, const char* name);

// What the properties table adds to a query of the entries `e` joined to
// it as `p` for the version of each file: "p.duration, p.artist, p.taken,
// p.camera", NULL for a column the table lacks (CandidateFacts reads them).
std::string CandidateColumns(sqlite3* db);
void CandidateFacts(const quarn_sqlite::Statement& stmt, int first,
                    Candidate* candidate);

// The same for one candidate (its id, size and mtime), read by itself:
// SQLITE_ROW, SQLITE_DONE when nothing is kept, or the error.
int ReadCandidateFacts(sqlite3* db, Candidate* candidate);

// What the file `id` said of itself at this version, its texts as said,
// for showing: {"artist": "...", "duration": 215, ...}, a member for each
// column that has a value. Null when nothing is kept.
Json::Value ReadMeta(sqlite3* db, int64_t id, int64_t size, int64_t mtime);

// The ids of the files whose indexed number (duration, taken, year,
// pages) the positive `condition` holds for, at any version: an SQL
// query, or "" when `condition` is not on such a column.
std::string IndexedPropertyIds(const Condition& condition);

// Whether `condition` is about a property (artist:, duration:, ...).
bool IsPropertyField(Field field);

// Whether the folded `properties` satisfy the property condition.
bool PropertyHolds(const Condition& condition,
                   const quarn_ipc::FileProperties& folded);

}  // namespace quarn_index

#endif  // QUARN_HOST_INDEX_PROPERTIES_TABLE_H_
