#include "host/index/contents.h"

#include <string.h>

#include <algorithm>

#include "host/index/text.h"

namespace quarn_index {
namespace {

const char kTokenizerName[] = "quarn_words";

const char kSchema[] =
    // The text of each file (rowid: its entry's id), positions and all.
    "CREATE VIRTUAL TABLE IF NOT EXISTS contents USING fts5(body,"
    " tokenize='quarn_words');"
    // The last reading of each file: the identity it had then (mtime also
    // in seconds, as the entries have it), what came of it, and for a
    // reading that ran out of a resource, when to try again.
    "CREATE TABLE IF NOT EXISTS content_state(id INTEGER PRIMARY KEY,"
    " dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
    " outcome TEXT NOT NULL, format TEXT, truncated INTEGER NOT NULL,"
    " tries INTEGER NOT NULL, retry_at INTEGER);"
    // A file that leaves the index leaves its state with it; its text row
    // is dropped by DropOrphans (a trigger on the text would need the
    // tokenizer on every connection that deletes names).
    "CREATE TRIGGER IF NOT EXISTS content_state_gone AFTER DELETE ON entries"
    " BEGIN DELETE FROM content_state WHERE id = old.id; END;";

// The longest wait before a file whose reading ran out of time or memory
// is read again; the first wait is a minute, doubled each time.
constexpr int64_t kMaxRetrySeconds = 24 * 3600;

// ---- The tokenizer ----

uint32_t DecodeAt(const char* text, int size, int* at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  unsigned char b = p[*at];
  int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (*at + length > size) length = size - *at;
  uint32_t c = length == 1 ? b : b & (0x3F >> (length - 1));
  for (int i = 1; i < length; ++i) c = (c << 6) | (p[*at + i] & 0x3F);
  *at += length;
  return c;
}

// Scripts written without spaces between words: each character is a token.
bool WrittenWithoutSpaces(uint32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) ||    // Hiragana, Katakana
         (c >= 0x31F0 && c <= 0x31FF) ||    // Katakana extensions
         (c >= 0x3400 && c <= 0x4DBF) ||    // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||    // CJK unified ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||    // CJK compatibility
         (c >= 0xFF66 && c <= 0xFF9F) ||    // half-width Katakana
         (c >= 0x20000 && c <= 0x3FFFF) ||  // CJK extensions B and on
         (c >= 0x0E00 && c <= 0x0EFF) ||    // Thai, Lao
         (c >= 0x1000 && c <= 0x109F) ||    // Myanmar
         (c >= 0x1780 && c <= 0x17FF);      // Khmer
}

// Pieces of a token: runs of other characters, and each character of
// those scripts alone. Byte offsets, half-open.
std::vector<std::pair<int, int>> Pieces(const char* text, int size) {
  std::vector<std::pair<int, int>> pieces;
  int run = -1;
  for (int at = 0; at < size;) {
    int start = at;
    if (WrittenWithoutSpaces(DecodeAt(text, size, &at))) {
      if (run >= 0) pieces.emplace_back(run, start);
      run = -1;
      pieces.emplace_back(start, at);
    } else if (run < 0) {
      run = start;
    }
  }
  if (run >= 0) pieces.emplace_back(run, size);
  return pieces;
}

struct WordTokenizer {
  fts5_tokenizer parent;
  Fts5Tokenizer* instance = nullptr;
};

struct Splitting {
  void* context;
  int (*token)(void*, int, const char*, int, int, int);
  const char* text;
};

int OnToken(void* data, int flags, const char* raw, int raw_size, int start,
            int end) {
  Splitting* split = static_cast<Splitting*>(data);
  // unicode61 folds case and removes Latin accents only: the names' own
  // folding (compatibility forms, every mark, full case folding) makes
  // "καλημερα" find "ΚΑΛΗΜΈΡΑ" and "strasse" find "Straße".
  bool ascii = true, wide = false;
  for (int i = 0; i < raw_size; ++i) {
    unsigned char b = static_cast<unsigned char>(raw[i]);
    ascii = ascii && b < 0x80;
    wide = wide || b >= 0xE0;  // those scripts take three bytes or more
  }
  if (ascii)
    return split->token(split->context, flags, raw, raw_size, start, end);
  std::string folded_token =
      Fold(std::string(raw, static_cast<size_t>(raw_size)));
  const char* token = folded_token.data();
  int size = static_cast<int>(folded_token.size());
  if (size == 0) return SQLITE_OK;
  if (!wide)
    return split->token(split->context, flags, token, size, start, end);
  // The folded token and its source split alike: those characters are
  // neither folded nor stripped, so the pieces pair up.
  std::vector<std::pair<int, int>> folded = Pieces(token, size);
  std::vector<std::pair<int, int>> source =
      Pieces(split->text + start, end - start);
  if (folded.size() != source.size() || folded.size() < 2) {
    return split->token(split->context, flags, token, size, start, end);
  }
  for (size_t i = 0; i < folded.size(); ++i) {
    int rc = split->token(split->context, i == 0 ? flags : 0,
                          token + folded[i].first,
                          folded[i].second - folded[i].first,
                          start + source[i].first, start + source[i].second);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int CreateTokenizer(void* context, const char**, int, Fts5Tokenizer** out) {
  fts5_api* api = static_cast<fts5_api*>(context);
  auto tokenizer = std::make_unique<WordTokenizer>();
  void* user = nullptr;
  if (api->xFindTokenizer(api, "unicode61", &user, &tokenizer->parent) !=
      SQLITE_OK) {
    return SQLITE_ERROR;
  }
  const char* args[] = {"remove_diacritics", "2"};
  int rc = tokenizer->parent.xCreate(user, args, 2, &tokenizer->instance);
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(tokenizer.release());
  return SQLITE_OK;
}

void DeleteTokenizer(Fts5Tokenizer* pointer) {
  WordTokenizer* tokenizer = reinterpret_cast<WordTokenizer*>(pointer);
  tokenizer->parent.xDelete(tokenizer->instance);
  delete tokenizer;
}

int Tokenize(Fts5Tokenizer* pointer, void* context, int flags, const char* text,
             int size, int (*token)(void*, int, const char*, int, int, int)) {
  WordTokenizer* tokenizer = reinterpret_cast<WordTokenizer*>(pointer);
  Splitting split{context, token, text};
  return tokenizer->parent.xTokenize(tokenizer->instance, &split, flags, text,
                                     size, OnToken);
}

bool RegisterTokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    return false;
  }
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (api == nullptr) return false;
  static fts5_tokenizer tokenizer = {CreateTokenizer, DeleteTokenizer,
                                     Tokenize};
  return api->xCreateTokenizer(api, kTokenizerName, api, &tokenizer, nullptr) ==
         SQLITE_OK;
}

// ---- Statements ----

struct Reset {
  sqlite3_stmt* stmt;
  ~Reset() {
    if (stmt) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
};

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

bool IsResource(quarn_ipc::TextOutcome outcome) {
  return outcome == quarn_ipc::TextOutcome::kTime ||
         outcome == quarn_ipc::TextOutcome::kMemory ||
         outcome == quarn_ipc::TextOutcome::kFailed;
}

}  // namespace

std::string ContentExpression(const Query& query) {
  std::string expression;
  for (const Term& term : query.terms) {
    if (term.path || term.parts.empty()) return "";
    const std::string& part = term.parts[0];
    std::string piece = Quote(part);
    // A quoted text is a phrase; a word (not a short one) a prefix too.
    if (part.find(' ') == std::string::npos && !term.short_word) piece += "*";
    if (!expression.empty()) expression += " AND ";
    expression += piece;
  }
  return expression;
}

void PlainSnippet(const std::string& marked, char open, char close,
                  char ellipsis, std::string* snippet,
                  std::vector<std::pair<int, int>>* marks) {
  // The plain text, the UTF-16 offset where each of its characters starts
  // (and its end), and the marks in those offsets.
  std::string plain;
  std::vector<size_t> byte_at;  // per character: its first byte in `plain`
  std::vector<int> unit_at;     // per character: its UTF-16 offset
  std::vector<std::pair<int, int>> all;
  int units = 0, mark_start = -1;
  auto add_char = [&](const std::string& bytes, int width) {
    byte_at.push_back(plain.size());
    unit_at.push_back(units);
    plain += bytes;
    units += width;
  };
  for (size_t i = 0; i < marked.size();) {
    char c = marked[i];
    if (c == open) {
      mark_start = units;
      ++i;
    } else if (c == close) {
      if (mark_start >= 0 && units > mark_start) {
        all.emplace_back(mark_start, units);
      }
      mark_start = -1;
      ++i;
    } else if (c == ellipsis) {
      add_char("\xE2\x80\xA6", 1);  // U+2026
      ++i;
    } else {
      unsigned char b = static_cast<unsigned char>(c);
      size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      if (i + length > marked.size()) length = marked.size() - i;
      std::string bytes = marked.substr(i, length);
      if (bytes == "\n" || bytes == "\t" || bytes == "\r") bytes = " ";
      add_char(bytes, length == 4 ? 2 : 1);
      i += length;
    }
  }
  byte_at.push_back(plain.size());
  unit_at.push_back(units);
  if (units <= kMaxSnippetUnits) {
    *snippet = std::move(plain);
    *marks = std::move(all);
    return;
  }
  // A window of whole characters around the first mark, with an ellipsis
  // for each end that was cut.
  const int first = all.empty() ? 0 : all[0].first;
  size_t from = 0;
  while (from + 1 < unit_at.size() && unit_at[from + 1] <= first - 40) ++from;
  const int prefix = from > 0 ? 1 : 0;
  size_t to = from;
  while (to + 1 < unit_at.size() &&
         unit_at[to + 1] - unit_at[from] + prefix + 1 <= kMaxSnippetUnits) {
    ++to;
  }
  const bool suffix = to + 1 < unit_at.size();
  snippet->clear();
  if (prefix) *snippet += "\xE2\x80\xA6";
  *snippet += plain.substr(byte_at[from], byte_at[to] - byte_at[from]);
  if (suffix) *snippet += "\xE2\x80\xA6";
  marks->clear();
  const int base = unit_at[from] - prefix;
  const int limit = unit_at[to];
  for (const auto& [start, end] : all) {
    if (start < unit_at[from] || end > limit) continue;
    marks->emplace_back(start - base, end - base);
  }
}

std::unique_ptr<ContentIndex> ContentIndex::Open(sqlite3* db,
                                                 std::string* error) {
  if (!RegisterTokenizer(db)) {
    *error = "cannot register the word tokenizer";
    return nullptr;
  }
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = std::string("cannot make the contents' tables: ") +
             (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return nullptr;
  }
  return std::unique_ptr<ContentIndex>(new ContentIndex(db));
}

ContentIndex::~ContentIndex() {
  for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
}

sqlite3_stmt* ContentIndex::Prepared(const char* sql) {
  for (auto& [text, stmt] : prepared_) {
    if (text == sql) return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    return nullptr;
  }
  prepared_.emplace_back(sql, stmt);
  return stmt;
}

bool ContentIndex::Wanted(int64_t id, const FileIdentity& identity,
                          int64_t now_s) {
  sqlite3_stmt* stmt = Prepared(
      "SELECT dev, ino, size, mtime_ns, retry_at FROM content_state"
      " WHERE id = ?1");
  if (stmt == nullptr) return true;
  Reset reset{stmt};
  sqlite3_bind_int64(stmt, 1, id);
  if (sqlite3_step(stmt) != SQLITE_ROW) return true;
  FileIdentity then;
  then.dev = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
  then.ino = static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
  then.size = sqlite3_column_int64(stmt, 2);
  then.mtime_ns = sqlite3_column_int64(stmt, 3);
  if (!(then == identity)) return true;
  return sqlite3_column_type(stmt, 4) != SQLITE_NULL &&
         sqlite3_column_int64(stmt, 4) <= now_s;
}

void ContentIndex::Record(int64_t id, const FileIdentity& identity,
                          const quarn_ipc::ExtractReply& reply, int64_t now_s) {
  using quarn_ipc::TextOutcome;
  // Tries of the same file that ran out of a resource, for the backoff.
  int64_t tries = 0;
  if (IsResource(reply.outcome)) {
    sqlite3_stmt* stmt = Prepared(
        "SELECT tries, dev, ino, size, mtime_ns FROM content_state"
        " WHERE id = ?1 AND retry_at IS NOT NULL");
    if (stmt != nullptr) {
      Reset reset{stmt};
      sqlite3_bind_int64(stmt, 1, id);
      if (sqlite3_step(stmt) == SQLITE_ROW &&
          static_cast<uint64_t>(sqlite3_column_int64(stmt, 1)) ==
              identity.dev &&
          static_cast<uint64_t>(sqlite3_column_int64(stmt, 2)) ==
              identity.ino &&
          sqlite3_column_int64(stmt, 3) == identity.size &&
          sqlite3_column_int64(stmt, 4) == identity.mtime_ns) {
        tries = sqlite3_column_int64(stmt, 0) + 1;
      }
    }
  }
  bool keeps_text = reply.outcome == TextOutcome::kText ||
                    reply.outcome == TextOutcome::kTime;
  // A failed decoder says nothing of the file: any text it had stays.
  if (reply.outcome != TextOutcome::kFailed &&
      reply.outcome != TextOutcome::kMemory) {
    sqlite3_stmt* drop = Prepared("DELETE FROM contents WHERE rowid = ?1");
    if (drop != nullptr) {
      Reset reset{drop};
      sqlite3_bind_int64(drop, 1, id);
      sqlite3_step(drop);
    }
    if (keeps_text && !reply.text.empty()) {
      sqlite3_stmt* put =
          Prepared("INSERT INTO contents(rowid, body) VALUES(?1, ?2)");
      if (put != nullptr) {
        Reset reset{put};
        sqlite3_bind_int64(put, 1, id);
        sqlite3_bind_text(put, 2, reply.text.data(),
                          static_cast<int>(reply.text.size()), SQLITE_STATIC);
        sqlite3_step(put);
      }
    }
  }
  sqlite3_stmt* state = Prepared(
      "INSERT OR REPLACE INTO content_state(id, dev, ino, size, mtime,"
      " mtime_ns, outcome, format, truncated, tries, retry_at)"
      " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (state == nullptr) return;
  Reset reset{state};
  sqlite3_bind_int64(state, 1, id);
  sqlite3_bind_int64(state, 2, static_cast<int64_t>(identity.dev));
  sqlite3_bind_int64(state, 3, static_cast<int64_t>(identity.ino));
  sqlite3_bind_int64(state, 4, identity.size);
  int64_t seconds = identity.mtime_ns >= 0
                        ? identity.mtime_ns / 1000000000
                        : -((-identity.mtime_ns + 999999999) / 1000000000);
  sqlite3_bind_int64(state, 5, seconds);
  sqlite3_bind_int64(state, 6, identity.mtime_ns);
  sqlite3_bind_text(state, 7, quarn_ipc::TextOutcomeName(reply.outcome), -1,
                    SQLITE_STATIC);
  sqlite3_bind_text(state, 8, reply.format.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(state, 9, reply.truncated ? 1 : 0);
  sqlite3_bind_int64(state, 10, tries);
  if (IsResource(reply.outcome)) {
    int64_t wait = 60;
    for (int64_t i = 0; i < tries && wait < kMaxRetrySeconds; ++i) wait *= 2;
    sqlite3_bind_int64(state, 11, now_s + std::min(wait, kMaxRetrySeconds));
  } else {
    sqlite3_bind_null(state, 11);
  }
  sqlite3_step(state);
}

void ContentIndex::Forget(int64_t id) {
  for (const char* sql : {"DELETE FROM contents WHERE rowid = ?1",
                          "DELETE FROM content_state WHERE id = ?1"}) {
    sqlite3_stmt* stmt = Prepared(sql);
    if (stmt == nullptr) continue;
    Reset reset{stmt};
    sqlite3_bind_int64(stmt, 1, id);
    sqlite3_step(stmt);
  }
}

std::vector<Pending> ContentIndex::Sweep(int64_t after_id, size_t max,
                                         int64_t now_s, int64_t* last) {
  std::vector<Pending> pending;
  *last = 0;
  sqlite3_stmt* span = Prepared(
      "SELECT max(id) FROM (SELECT id FROM entries WHERE id > ?1 AND kind = 0"
      " ORDER BY id LIMIT ?2)");
  if (span == nullptr) return pending;
  {
    Reset reset{span};
    sqlite3_bind_int64(span, 1, after_id);
    sqlite3_bind_int64(span, 2, static_cast<int64_t>(max));
    if (sqlite3_step(span) != SQLITE_ROW ||
        sqlite3_column_type(span, 0) == SQLITE_NULL) {
      return pending;
    }
    *last = sqlite3_column_int64(span, 0);
  }
  sqlite3_stmt* stmt = Prepared(
      "SELECT e.id, e.parent, e.name FROM entries e"
      " LEFT JOIN content_state s ON s.id = e.id"
      " WHERE e.id > ?1 AND e.id <= ?2 AND e.kind = 0 AND (s.id IS NULL OR"
      " s.size != e.size OR s.mtime != e.mtime OR s.retry_at <= ?3)"
      " ORDER BY e.id");
  if (stmt == nullptr) return pending;
  Reset reset{stmt};
  sqlite3_bind_int64(stmt, 1, after_id);
  sqlite3_bind_int64(stmt, 2, *last);
  sqlite3_bind_int64(stmt, 3, now_s);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Pending file;
    file.id = sqlite3_column_int64(stmt, 0);
    file.parent = sqlite3_column_int64(stmt, 1);
    const void* name = sqlite3_column_blob(stmt, 2);
    int length = sqlite3_column_bytes(stmt, 2);
    if (name != nullptr && length > 0) {
      file.name.assign(static_cast<const char*>(name),
                       static_cast<size_t>(length));
    }
    pending.push_back(std::move(file));
  }
  return pending;
}

bool ContentIndex::Search(const Query& query, size_t max, size_t snippets,
                          std::vector<ContentHit>* hits, bool* exact) {
  hits->clear();
  *exact = true;
  std::string expression = ContentExpression(query);
  if (expression.empty() || max == 0) return true;
  // The text table alone, in its own order (a join would have SQLite match
  // once per state row); each hit's state then by its key. The best hits
  // with their snippets (made only for the rows returned), then the rest.
  sqlite3_stmt* best = Prepared(
      "SELECT rowid, rank, snippet(contents, 0, char(1), char(2), char(3),"
      " 32) FROM contents WHERE contents MATCH ?1 ORDER BY rank LIMIT ?2");
  sqlite3_stmt* rest = Prepared(
      "SELECT rowid, rank, NULL FROM contents WHERE contents MATCH ?1"
      " ORDER BY rank LIMIT ?2 OFFSET ?3");
  sqlite3_stmt* state =
      Prepared("SELECT dev, ino FROM content_state WHERE id = ?1");
  if (best == nullptr || rest == nullptr || state == nullptr) return false;
  const int64_t wanted = static_cast<int64_t>(max) + 1;
  const int64_t first = std::min<int64_t>(
      wanted, static_cast<int64_t>(std::max<size_t>(snippets, 1)));
  int rc = SQLITE_DONE;
  int64_t rows = 0;
  for (sqlite3_stmt* stmt : {best, rest}) {
    if (stmt == rest && (rows < first || wanted <= first)) break;
    Reset reset{stmt};
    sqlite3_bind_text(stmt, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, stmt == best ? first : wanted - first);
    if (stmt == rest) sqlite3_bind_int64(stmt, 3, first);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      ++rows;
      if (hits->size() == max) {
        *exact = false;
        break;
      }
      ContentHit hit;
      hit.id = sqlite3_column_int64(stmt, 0);
      hit.rank = sqlite3_column_double(stmt, 1);
      {
        Reset reset_state{state};
        sqlite3_bind_int64(state, 1, hit.id);
        if (sqlite3_step(state) != SQLITE_ROW) continue;  // its file is gone
        hit.dev = static_cast<uint64_t>(sqlite3_column_int64(state, 0));
        hit.ino = static_cast<uint64_t>(sqlite3_column_int64(state, 1));
      }
      const unsigned char* marked = sqlite3_column_text(stmt, 2);
      if (marked != nullptr) {
        PlainSnippet(reinterpret_cast<const char*>(marked), '\x01', '\x02',
                     '\x03', &hit.snippet, &hit.marks);
      }
      hits->push_back(std::move(hit));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) break;
  }
  // A query the table cannot read (only punctuation) matches nothing.
  return rc == SQLITE_ROW || rc == SQLITE_DONE || rc == SQLITE_ERROR;
}

void ContentIndex::DropOrphans() {
  sqlite3_exec(db_,
               "DELETE FROM contents WHERE rowid NOT IN"
               " (SELECT id FROM content_state)",
               nullptr, nullptr, nullptr);
}

}  // namespace quarn_index
