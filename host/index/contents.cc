#include "host/index/contents.h"

#include <limits.h>
#include <string.h>

#include <algorithm>

#include "host/index/properties_table.h"
#include "host/index/text.h"
#include "host/sqlite/statement.h"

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
    " BEGIN DELETE FROM content_state WHERE id = old.id; END;"
    // Where every kStride-th token of a text starts (little-endian 32-bit
    // byte offsets): a snippet reads a window of the text from the nearest
    // one before its match, never the whole text.
    "CREATE TABLE IF NOT EXISTS content_offsets(id INTEGER PRIMARY KEY,"
    " starts BLOB NOT NULL);";

constexpr int kStride = 64;
// A snippet's window: from a few tokens before the first match, at most so
// many bytes, with the matches among so many tokens after the first marked.
constexpr int kWindowBytes = 16384;
constexpr int kContextTokens = 8;
constexpr int kMarkedTokens = 64;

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

// The positions of a row's matches (each phrase's first token and its
// length in tokens, as 32-bit pairs, by position): the first match and
// those within kMarkedTokens after it. Reads the position lists, never
// the text.
void MatchPositions(const Fts5ExtensionApi* api, Fts5Context* fts,
                    sqlite3_context* context, int, sqlite3_value**) {
  const int phrases = api->xPhraseCount(fts);
  int first = INT_MAX;
  for (int p = 0; p < phrases; ++p) {
    Fts5PhraseIter iter;
    int column = -1, offset = -1;
    if (api->xPhraseFirst(fts, p, &iter, &column, &offset) == SQLITE_OK &&
        column >= 0) {
      first = std::min(first, offset);
    }
  }
  std::vector<std::pair<int, int>> found;
  for (int p = 0; p < phrases && first != INT_MAX; ++p) {
    Fts5PhraseIter iter;
    int column = -1, offset = -1;
    const int size = api->xPhraseSize(fts, p);
    if (api->xPhraseFirst(fts, p, &iter, &column, &offset) != SQLITE_OK) {
      continue;
    }
    while (column >= 0 && offset < first + kMarkedTokens) {
      found.emplace_back(offset, size);
      api->xPhraseNext(fts, &iter, &column, &offset);
    }
  }
  std::sort(found.begin(), found.end());
  std::string out;
  for (const auto& [offset, size] : found) {
    for (int value : {offset, size}) {
      for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  }
  sqlite3_result_blob(context, out.data(), static_cast<int>(out.size()),
                      SQLITE_TRANSIENT);
}

fts5_api* RegisterTokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  {
    quarn_sqlite::Statement stmt(db, "SELECT fts5(?1)");
    stmt.BindPointer(1, &api, "fts5_api_ptr");
    if (stmt.Step() != SQLITE_ROW || api == nullptr) return nullptr;
  }
  static fts5_tokenizer tokenizer = {CreateTokenizer, DeleteTokenizer,
                                     Tokenize};
  if (api->xCreateTokenizer(api, kTokenizerName, api, &tokenizer, nullptr) !=
          SQLITE_OK ||
      api->xCreateFunction(api, "quarn_match_positions", nullptr,
                           MatchPositions, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  return api;
}

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The tokens of a text as FTS5 numbers them: each one's position and
// bytes (half-open).
struct Token {
  int position;
  int start;
  int end;
};
struct Tokens {
  int position = 0;
  std::vector<Token>* out = nullptr;  // or only every kStride-th start:
  std::string* starts = nullptr;
};

int OnPositionedToken(void* data, int flags, const char*, int, int start,
                      int end) {
  Tokens* tokens = static_cast<Tokens*>(data);
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
  if (tokens->out != nullptr) {
    tokens->out->push_back(Token{tokens->position, start, end});
  } else if (tokens->position % kStride == 0) {
    for (int i = 0; i < 4; ++i) {
      tokens->starts->push_back(static_cast<char>((start >> (8 * i)) & 0xFF));
    }
  }
  ++tokens->position;
  return SQLITE_OK;
}

// ---- Statements ----

using quarn_sqlite::Statement;

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The identity kept in the columns dev, ino, size, mtime_ns from `at`.
FileIdentity IdentityAt(const Statement& stmt, int at) {
  FileIdentity kept;
  kept.dev = static_cast<uint64_t>(stmt.Int(at));
  kept.ino = static_cast<uint64_t>(stmt.Int(at + 1));
  kept.size = stmt.Int(at + 2);
  kept.mtime_ns = stmt.Int(at + 3);
  return kept;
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
  std::unique_ptr<ContentIndex> index = OpenReader(db, error);
  if (index == nullptr) return nullptr;
  std::string message;
  if (quarn_sqlite::Exec(db, kSchema, &message) != SQLITE_OK) {
    *error = "cannot make the contents' tables: " + message;
    return nullptr;
  }
  return index;
}

std::unique_ptr<ContentIndex> ContentIndex::OpenReader(sqlite3* db,
                                                       std::string* error) {
  fts5_api* api = RegisterTokenizer(db);
  Fts5Tokenizer* words = nullptr;
  if (api == nullptr || CreateTokenizer(api, nullptr, 0, &words) != SQLITE_OK) {
    *error = "cannot register the word tokenizer";
    return nullptr;
  }
  std::unique_ptr<ContentIndex> index(new ContentIndex(db));
  index->words_ = words;
  return index;
}

ContentIndex::~ContentIndex() {
  statements_.Clear();
  if (words_ != nullptr) DeleteTokenizer(words_);
}

bool ContentIndex::Wanted(int64_t id, const FileIdentity& identity,
                          int64_t now_s) {
  Statement stmt(statements_,
                 "SELECT dev, ino, size, mtime_ns, retry_at FROM content_state"
                 " WHERE id = ?1");
  stmt.Bind(1, id);
  // Nothing remembered, or what was cannot be read: read it.
  if (stmt.Step() != SQLITE_ROW) return true;
  if (!(IdentityAt(stmt, 0) == identity)) return true;
  return !stmt.Null(4) && stmt.Int(4) <= now_s;
}

int ContentIndex::Record(int64_t id, const FileIdentity& identity,
                         const quarn_ipc::ExtractReply& reply, int64_t now_s) {
  using quarn_ipc::TextOutcome;
  // Tries of the same file that ran out of a resource, for the backoff.
  int64_t tries = 0;
  if (IsResource(reply.outcome)) {
    Statement stmt(statements_,
                   "SELECT tries, dev, ino, size, mtime_ns FROM content_state"
                   " WHERE id = ?1 AND retry_at IS NOT NULL");
    stmt.Bind(1, id);
    int rc = stmt.Step();
    if (rc == SQLITE_ROW && IdentityAt(stmt, 1) == identity) {
      tries = stmt.Int(0) + 1;
    } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      return rc;
    }
  }
  bool keeps_text = reply.outcome == TextOutcome::kText ||
                    reply.outcome == TextOutcome::kTime;
  // A failed decoder says nothing of the file: any text it had stays.
  const bool says = reply.outcome != TextOutcome::kFailed &&
                    reply.outcome != TextOutcome::kMemory;
  if (says) {
    for (const char* sql : {"DELETE FROM contents WHERE rowid = ?1",
                            "DELETE FROM content_offsets WHERE id = ?1"}) {
      Statement drop(statements_, sql);
      drop.Bind(1, id);
      if (int rc = drop.Run(); rc != SQLITE_DONE) return rc;
    }
    if (keeps_text && !reply.text.empty()) {
      if (int rc = PutText(id, reply.text); rc != SQLITE_DONE) return rc;
    }
  }
  Statement state(statements_,
                  "INSERT OR REPLACE INTO content_state(id, dev, ino, size,"
                  " mtime, mtime_ns, outcome, format, truncated, tries,"
                  " retry_at)"
                  " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  int64_t seconds = identity.mtime_ns >= 0
                        ? identity.mtime_ns / 1000000000
                        : -((-identity.mtime_ns + 999999999) / 1000000000);
  state.Bind(1, id)
      .Bind(2, static_cast<int64_t>(identity.dev))
      .Bind(3, static_cast<int64_t>(identity.ino))
      .Bind(4, identity.size)
      .Bind(5, seconds)
      .Bind(6, identity.mtime_ns)
      .BindText(7, quarn_ipc::TextOutcomeName(reply.outcome))
      .BindText(8, reply.format)
      .Bind(9, reply.truncated ? 1 : 0)
      .Bind(10, tries);
  if (IsResource(reply.outcome)) {
    int64_t wait = 60;
    for (int64_t i = 0; i < tries && wait < kMaxRetrySeconds; ++i) wait *= 2;
    state.Bind(11, now_s + std::min(wait, kMaxRetrySeconds));
  } else {
    state.BindNull(11);
  }
  if (int rc = state.Run(); rc != SQLITE_DONE) return rc;
  // A sound or a video: what it said, for this version of it.
  int rc = SQLITE_DONE;
  if (reply.has_properties) {
    rc = PutProperties(db_, id, identity.size, seconds, reply.properties);
  } else if (says) {
    rc = DropProperties(db_, id);
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int ContentIndex::PutText(int64_t id, const std::string& text) {
  {
    Statement put(statements_,
                  "INSERT INTO contents(rowid, body) VALUES(?1, ?2)");
    put.Bind(1, id).BindText(2, text);
    if (int rc = put.Run(); rc != SQLITE_DONE) return rc;
  }
  std::string starts;
  Tokens tokens;
  tokens.starts = &starts;
  Tokenize(words_, &tokens, FTS5_TOKENIZE_DOCUMENT, text.data(),
           static_cast<int>(text.size()), OnPositionedToken);
  Statement offsets(
      statements_,
      "INSERT OR REPLACE INTO content_offsets(id, starts) VALUES(?1, ?2)");
  offsets.Bind(1, id).BindBlob(2, starts);
  return offsets.Run();
}

int ContentIndex::Forget(int64_t id) {
  if (int rc = DropProperties(db_, id); rc != SQLITE_DONE) return rc;
  for (const char* sql : {"DELETE FROM contents WHERE rowid = ?1",
                          "DELETE FROM content_offsets WHERE id = ?1",
                          "DELETE FROM content_state WHERE id = ?1"}) {
    Statement stmt(statements_, sql);
    stmt.Bind(1, id);
    if (int rc = stmt.Run(); rc != SQLITE_DONE) return rc;
  }
  return SQLITE_OK;
}

int ContentIndex::Sweep(int64_t after_id, size_t max, int64_t now_s,
                        std::vector<Pending>* pending, int64_t* last) {
  pending->clear();
  *last = 0;
  int64_t span_end = 0;
  {
    Statement span(statements_,
                   "SELECT max(id) FROM (SELECT id FROM entries WHERE id > ?1"
                   " AND kind = 0 ORDER BY id LIMIT ?2)");
    span.Bind(1, after_id).Bind(2, static_cast<int64_t>(max));
    int rc = span.Step();
    if (rc != SQLITE_ROW) return rc;
    if (span.Null(0)) return SQLITE_OK;
    span_end = span.Int(0);
  }
  Statement stmt(statements_,
                 "SELECT e.id, e.parent, e.name FROM entries e"
                 " LEFT JOIN content_state s ON s.id = e.id"
                 " WHERE e.id > ?1 AND e.id <= ?2 AND e.kind = 0 AND"
                 " (s.id IS NULL OR s.size != e.size OR s.mtime != e.mtime OR"
                 " s.retry_at <= ?3)"
                 " ORDER BY e.id");
  stmt.Bind(1, after_id).Bind(2, span_end).Bind(3, now_s);
  int rc;
  while ((rc = stmt.Step()) == SQLITE_ROW) {
    Pending file;
    file.id = stmt.Int(0);
    file.parent = stmt.Int(1);
    file.name = stmt.Blob(2);
    pending->push_back(std::move(file));
  }
  if (rc != SQLITE_DONE) {
    pending->clear();
    return rc;
  }
  *last = span_end;
  return SQLITE_OK;
}

bool ContentIndex::Search(const Query& query, size_t max,
                          std::vector<ContentHit>* hits, bool* exact) {
  hits->clear();
  *exact = true;
  std::string expression = ContentExpression(query);
  if (expression.empty() || max == 0) return true;
  // The text table alone, in its own order (a join would have SQLite match
  // once per state row); each hit's state then by its key. No snippets
  // here: only the page's hits get one (Snippet).
  Statement stmt(statements_,
                 "SELECT rowid, rank FROM contents WHERE contents MATCH ?1"
                 " ORDER BY rank LIMIT ?2");
  stmt.BindText(1, expression).Bind(2, static_cast<int64_t>(max) + 1);
  int rc;
  while ((rc = stmt.Step()) == SQLITE_ROW) {
    if (hits->size() == max) {
      *exact = false;
      break;
    }
    ContentHit hit;
    hit.id = stmt.Int(0);
    hit.rank = stmt.Double(1);
    {
      Statement state(statements_,
                      "SELECT dev, ino FROM content_state WHERE id = ?1");
      state.Bind(1, hit.id);
      int found = state.Step();
      if (found == SQLITE_DONE) continue;  // its file is gone
      if (found != SQLITE_ROW) return false;
      hit.dev = static_cast<uint64_t>(state.Int(0));
      hit.ino = static_cast<uint64_t>(state.Int(1));
    }
    hits->push_back(std::move(hit));
  }
  // A query the table cannot read (only punctuation) matches nothing.
  return rc == SQLITE_ROW || rc == SQLITE_DONE || rc == SQLITE_ERROR;
}

namespace {

// Where the file `id`'s matches of `expression` are, from the position
// lists: each match's first token and its length in tokens.
bool MatchesOf(quarn_sqlite::Statements& statements, int64_t id,
               const std::string& expression,
               std::vector<std::pair<int, int>>* matches) {
  Statement stmt(statements,
                 "SELECT quarn_match_positions(contents) FROM contents"
                 " WHERE contents MATCH ?1 AND rowid = ?2");
  stmt.BindText(1, expression).Bind(2, id);
  if (stmt.Step() != SQLITE_ROW) return false;
  const std::string positions = stmt.Blob(0);
  const unsigned char* p =
      reinterpret_cast<const unsigned char*>(positions.data());
  const int size = static_cast<int>(positions.size());
  for (int i = 0; i + 8 <= size; i += 8) {
    matches->emplace_back(static_cast<int>(Le32(p + i)),
                          static_cast<int>(Le32(p + i + 4)));
  }
  return !matches->empty();
}

// At most kWindowBytes of a text, from a token start the offset map keeps.
struct Window {
  std::string text;
  int base_position = 0;  // the position of its first token
  int base_byte = 0;      // and where it starts in the whole text
  bool cut = false;       // the text goes on after it
};

// The window of the file `id`'s text from the nearest token start kept
// before `from_position`, read through blobs (the text table's own row),
// with no character cut at its end. False when there is none.
bool ReadWindow(sqlite3* db, int64_t id, int from_position, Window* window) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", "content_offsets", "starts", id, 0,
                        &blob) == SQLITE_OK) {
    int stride = from_position / kStride;
    unsigned char bytes[4];
    if (sqlite3_blob_bytes(blob) >= 4 * (stride + 1) &&
        sqlite3_blob_read(blob, bytes, 4, 4 * stride) == SQLITE_OK) {
      window->base_position = stride * kStride;
      window->base_byte = static_cast<int>(Le32(bytes));
    }
  }
  sqlite3_blob_close(blob);
  blob = nullptr;
  std::string& text = window->text;
  int text_size = 0;
  if (sqlite3_blob_open(db, "main", "contents_content", "c0", id, 0, &blob) ==
      SQLITE_OK) {
    text_size = sqlite3_blob_bytes(blob);
    window->base_byte = std::min(window->base_byte, text_size);
    text.resize(static_cast<size_t>(
        std::min(kWindowBytes, text_size - window->base_byte)));
    if (sqlite3_blob_read(blob, text.data(), static_cast<int>(text.size()),
                          window->base_byte) != SQLITE_OK) {
      text.clear();
    }
  }
  sqlite3_blob_close(blob);
  if (text.empty()) return false;
  window->cut = window->base_byte + static_cast<int>(text.size()) < text_size;
  if (window->cut) {
    size_t end = text.size();
    size_t start = end;
    while (start > 0 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
      --start;
    }
    if (start > 0) {
      unsigned char lead = static_cast<unsigned char>(text[start - 1]);
      size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (end - (start - 1) < length) text.resize(start - 1);
    }
  }
  return true;
}

// The window from the first token of the context on, each match between
// \x01 and \x02, and \x03 where the text was cut (as FTS5 marks a
// snippet).
std::string MarkMatches(const Window& window, const std::vector<Token>& tokens,
                        const std::vector<std::pair<int, int>>& matches,
                        int from_position) {
  const std::string& text = window.text;
  size_t begin = 0;
  for (const Token& token : tokens) {
    if (token.position >= from_position) {
      begin = static_cast<size_t>(token.start);
      break;
    }
  }
  std::string marked;
  if (window.base_byte > 0 || begin > 0) marked += '\x03';
  size_t at = begin, next_match = 0;
  auto plain = [&](size_t to) {
    for (; at < to; ++at) {
      char c = text[at];
      marked += c >= '\x01' && c <= '\x03' ? ' ' : c;
    }
  };
  for (const Token& token : tokens) {
    if (static_cast<size_t>(token.start) < begin) continue;
    while (next_match < matches.size() &&
           matches[next_match].first + matches[next_match].second <=
               token.position) {
      ++next_match;
    }
    if (next_match == matches.size()) break;
    if (token.position < matches[next_match].first) continue;
    plain(static_cast<size_t>(token.start));
    marked += '\x01';
    plain(static_cast<size_t>(token.end));
    marked += '\x02';
  }
  plain(text.size());
  if (window.cut) marked += '\x03';
  return marked;
}

}  // namespace

bool ContentIndex::Snippet(int64_t id, const Query& query, std::string* snippet,
                           std::vector<std::pair<int, int>>* marks) {
  snippet->clear();
  marks->clear();
  std::string expression = ContentExpression(query);
  if (expression.empty()) return false;
  std::vector<std::pair<int, int>> matches;
  if (!MatchesOf(statements_, id, expression, &matches)) return false;
  // The nearest token start kept before the first match's context.
  const int from_position = std::max(0, matches[0].first - kContextTokens);
  Window window;
  if (!ReadWindow(db_, id, from_position, &window)) return false;
  std::vector<Token> tokens;
  Tokens collect;
  collect.position = window.base_position;
  collect.out = &tokens;
  Tokenize(words_, &collect, FTS5_TOKENIZE_DOCUMENT, window.text.data(),
           static_cast<int>(window.text.size()), OnPositionedToken);
  PlainSnippet(MarkMatches(window, tokens, matches, from_position), '\x01',
               '\x02', '\x03', snippet, marks);
  return true;
}

int ContentIndex::DropOrphans() {
  return quarn_sqlite::Exec(db_,
                            "DELETE FROM contents WHERE rowid NOT IN"
                            " (SELECT id FROM content_state);"
                            "DELETE FROM content_offsets WHERE id NOT IN"
                            " (SELECT id FROM content_state)");
}

}  // namespace quarn_index
