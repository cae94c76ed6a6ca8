// Documents' text beside the names: which words find which file (case,
// accents, prefixes, phrases, scripts without spaces), the snippet and its
// marks in UTF-16 offsets, what is remembered of a file that is damaged or
// ran out of time, and the sweep that finds what is to be read.
#include "host/index/contents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/index/store.h"
#include "testing/temp_dir.h"

namespace quarn_index {
namespace {

using qeld_testing::TempDir;
using quarn_ipc::ExtractReply;
using quarn_ipc::TextOutcome;

// The UTF-16 code units of `utf8` from `start` to `end`, back as UTF-8.
std::string Units(const std::string& utf8, int start, int end) {
  // A character is copied whole when its first unit lies in the range. In "𝄞a" the clef takes
  // units 0 and 1, so Units(text, 2, 3) gives "a". The length is read from the lead byte, which
  // assumes valid UTF-8.
  std::string out;
  int unit = 0;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (unit >= start && unit < end) out += utf8.substr(i, length);
    unit += length == 4 ? 2 : 1;
    i += length;
  }
  return out;
}

int Utf16Length(const std::string& utf8) {
  int units = 0;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A four-byte sequence lies beyond the basic plane and takes a surrogate pair in UTF-16;
    // shorter ones take one unit.
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

class ContentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = Store::Open(tmp_.path(), &error);
    ASSERT_NE(store_, nullptr) << error;
    contents_ = ContentIndex::Open(store_->db(), &error);
    ASSERT_NE(contents_, nullptr) << error;
    store_->Begin();
    // The root's row has to exist before entries name kRootId as their parent.
    store_->Root();
  }
  void TearDown() override { store_->Commit(); }

  // A file row holding `text`, read as a document.
  int64_t File(const std::string& name, const std::string& text) {
    Node node;
    node.parent = kRootId;
    node.name = name;
    node.size = static_cast<int64_t>(text.size());
    node.mtime = 1000;
    int64_t id = store_->Put(node);
    ExtractReply reply;
    reply.outcome = TextOutcome::kText;
    reply.format = "text";
    reply.text = text;
    EXPECT_EQ(contents_->Record(id, Identity(id, text.size()), reply, 0),
              SQLITE_OK);
    return id;
  }

  std::vector<Pending> Sweep(int64_t after, size_t max, int64_t now,
                             int64_t* last) {
    std::vector<Pending> pending;
    EXPECT_EQ(contents_->Sweep(after, max, now, &pending, last), SQLITE_OK);
    return pending;
  }

  // The inode number is made from the row id, so that no two entries share an identity.
  static FileIdentity Identity(int64_t id, size_t size,
                               int64_t mtime_ns = 1000000000000LL) {
    FileIdentity identity;
    identity.dev = 1;
    identity.ino = static_cast<uint64_t>(id);
    identity.size = static_cast<int64_t>(size);
    identity.mtime_ns = mtime_ns;
    return identity;
  }

  std::vector<ContentHit> Find(const std::string& words) {
    Query query;
    std::string error;
    EXPECT_TRUE(ParseQuery(words, &query, &error)) << error;
    std::vector<ContentHit> hits;
    bool exact;
    EXPECT_TRUE(contents_->Search(query, 100, &hits, &exact));
    return hits;
  }

  struct Snipped {
    bool made = false;
    std::string snippet;
    std::vector<std::pair<int, int>> marks;
  };
  Snipped SnippetOf(int64_t id, const std::string& words) {
    Query query;
    std::string error;
    EXPECT_TRUE(ParseQuery(words, &query, &error)) << error;
    Snipped out;
    out.made = contents_->Snippet(id, query, &out.snippet, &out.marks);
    return out;
  }

  std::vector<int64_t> Ids(const std::string& words) {
    // Keeps the order of the hits, which the ranking test relies on.
    std::vector<int64_t> ids;
    for (const ContentHit& hit : Find(words)) ids.push_back(hit.id);
    return ids;
  }

  TempDir tmp_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ContentIndex> contents_;
};

TEST_F(ContentsTest, WordsFindTheirFilesInEveryScript) {
  int64_t latin = File("a.txt", "The Café on the Straße serves crème brûlée.");
  int64_t chinese = File("b.txt", "我们都是中国人，我们热爱自己的祖国。");
  int64_t japanese = File("c.txt", "吾輩は猫である。名前はまだ無い。");
  int64_t thai = File("d.txt", "ภาษาไทยเขียนติดกัน");
  int64_t greek = File("e.txt", "Η ΚΑΛΗΜΈΡΑ του κόσμου");
  int64_t other = File("f.txt", "nothing of the sort, cafeteria");
  using Ids = std::vector<int64_t>;
  struct Case {
    const char* words;
    Ids expected;
  } cases[] = {
      {"cafe", {latin, other}},  // a prefix, without accents
      {"CAFÉ SERVES", {latin}},  // every word, without case
      {"creme brulee", {latin}},
      {"\"creme brulee\"", {latin}},  // a phrase
      {"\"brulee creme\"", {}},
      {"serv", {latin}},
      {"中国", {chinese}},  // the characters in a row
      {"国中", {}},
      {"祖国", {chinese}},
      {"猫", {japanese}},
      {"名前", {japanese}},
      {"ไทย", {thai}},
      {"καλημερα", {greek}},
      {"of", {other}},    // a short word is whole: "office" would not do
      {"docs/cafe", {}},  // a path matches names only
      {"!!!", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // Needs this->, because the local alias Ids hides the method of that name.
    Ids ids = this->Ids(c.words);
    // Only which files match is tested here, not their rank; the expected lists are in the order
    // the files were added.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.expected);
  }
}

TEST_F(ContentsTest, BetterMatchesComeFirst) {
  // The weaker match is added first, so plain insertion order would fail the test: one "harbour"
  // in a long text against three in a short one.
  int64_t once = File("once.txt", "harbour " + std::string(2000, 'x') +
                                      " and much other text besides");
  int64_t often = File("often.txt", "harbour harbour harbour lights");
  EXPECT_EQ(Ids("harbour"), (std::vector<int64_t>{often, once}));
}

TEST_F(ContentsTest, TheSnippetMarksTheMatchesInUtf16Units) {
  std::string before;
  for (int i = 0; i < 60; ++i) before += "filler" + std::to_string(i) + " ";
  // An astral character (two UTF-16 units) ahead of the match.
  int64_t id =
      File("a.txt", before + "𝄞 Größe matters, and so does GRÖSSE.\n" + before);
  std::vector<ContentHit> hits = Find("grosse");
  ASSERT_EQ(hits.size(), 1u);
  Snipped hit = SnippetOf(id, "grosse");
  ASSERT_TRUE(hit.made);
  EXPECT_LE(Utf16Length(hit.snippet), kMaxSnippetUnits);
  EXPECT_NE(hit.snippet.find("𝄞"), std::string::npos) << hit.snippet;
  ASSERT_FALSE(hit.marks.empty()) << hit.snippet;
  for (const auto& [start, end] : hit.marks) {
    std::string marked = Units(hit.snippet, start, end);
    EXPECT_TRUE(marked == "Größe" || marked == "GRÖSSE") << marked;
  }
  EXPECT_EQ(hit.snippet.find('\n'), std::string::npos);
}

// A snippet reads a window of the text near its match, never the whole
// text: a match deep in a long text is found and marked, and a text of one
// word said over and over is as quick as any other.
TEST_F(ContentsTest, SnippetsComeFromAWindowNearTheMatch) {
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i)
    text += "w" + std::to_string(i) + " ";
  int64_t deep = File("deep.txt", text + "needle, then the end.");
  std::string repeated;
  for (int i = 0; i < 131072; ++i) repeated += "dosword ";
  int64_t hostile = File("hostile.txt", repeated);
  struct Case {
    int64_t id;
    const char* words;
    const char* marked;
    bool cut_before, cut_after;
  } cases[] = {
      {deep, "needle", "needle", true, false},
      {deep, "w5", "w5", false, true},  // whole, at the very start
      {deep, "\"w9999 w10000\"", "w9999", true, true},
      {hostile, "dosword", "dosword", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    Snipped s = SnippetOf(c.id, c.words);
    ASSERT_TRUE(s.made);
    ASSERT_FALSE(s.marks.empty()) << s.snippet;
    EXPECT_EQ(Units(s.snippet, s.marks[0].first, s.marks[0].second), c.marked)
        << s.snippet;
    EXPECT_LE(Utf16Length(s.snippet), kMaxSnippetUnits);
    EXPECT_EQ(s.snippet.rfind("…", 0) == 0, c.cut_before) << s.snippet;
    EXPECT_EQ(s.snippet.size() >= 3 &&
                  s.snippet.compare(s.snippet.size() - 3, 3, "…") == 0,
              c.cut_after)
        << s.snippet;
  }
  EXPECT_FALSE(SnippetOf(deep, "absent").made);
}

TEST_F(ContentsTest, PlainSnippetCutsAroundTheFirstMatch) {
  std::string marked = "\x03";
  for (int i = 0; i < 100; ++i) marked += "word ";
  // \x01 and \x02 bracket the match. A word starting with a hex digit, such as "apple", could not
  // follow \x01 directly in the literal, as the escape would swallow its first letters.
  marked += "\x01target\x02 ";
  for (int i = 0; i < 100; ++i) marked += "tail ";
  std::string snippet;
  std::vector<std::pair<int, int>> marks;
  PlainSnippet(marked, '\x01', '\x02', '\x03', &snippet, &marks);
  EXPECT_LE(Utf16Length(snippet), kMaxSnippetUnits);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(Units(snippet, marks[0].first, marks[0].second), "target");
  // The ellipsis is three bytes in UTF-8. Text is left out on both sides, since 500 units stand
  // before the match and 500 after it.
  EXPECT_EQ(snippet.substr(0, 3), "…");
  EXPECT_EQ(snippet.substr(snippet.size() - 3), "…");
}

TEST_F(ContentsTest, WhatIsRememberedOfAFileUntilItChanges) {
  Node node;
  node.parent = kRootId;
  node.name = "broken.docx";
  node.size = 10;
  node.mtime = 1000;
  int64_t id = store_->Put(node);
  FileIdentity identity = Identity(id, 10);
  EXPECT_TRUE(contents_->Wanted(id, identity, 0)) << "never read";
  int64_t last;
  EXPECT_EQ(Sweep(0, 100, 0, &last).size(), 1u);

  ExtractReply damaged;
  damaged.outcome = TextOutcome::kDamaged;
  ASSERT_EQ(contents_->Record(id, identity, damaged, 0), SQLITE_OK);
  EXPECT_FALSE(contents_->Wanted(id, identity, 1000000)) << "not retried";
  EXPECT_TRUE(Sweep(0, 100, 1000000, &last).empty());
  FileIdentity changed = identity;
  changed.mtime_ns += 1;
  EXPECT_TRUE(contents_->Wanted(id, changed, 0)) << "changed since";

  // Out of time: tried again after a minute, then after two.
  ExtractReply late;
  late.outcome = TextOutcome::kTime;
  late.format = "pdf";
  late.text = "partial words";
  ASSERT_EQ(contents_->Record(id, identity, late, 0), SQLITE_OK);
  EXPECT_FALSE(contents_->Wanted(id, identity, 30));
  EXPECT_TRUE(contents_->Wanted(id, identity, 60));
  EXPECT_EQ(Sweep(0, 100, 60, &last).size(), 1u);
  EXPECT_EQ(Ids("partial"), std::vector<int64_t>{id}) << "kept meanwhile";
  ASSERT_EQ(contents_->Record(id, identity, late, 60), SQLITE_OK);
  EXPECT_FALSE(contents_->Wanted(id, identity, 60 + 119));
  EXPECT_TRUE(contents_->Wanted(id, identity, 60 + 120));

  // A file that leaves the index leaves its text.
  store_->Remove(id);
  ASSERT_EQ(contents_->DropOrphans(), SQLITE_OK);
  EXPECT_TRUE(Ids("partial").empty());
  EXPECT_TRUE(contents_->Wanted(id, identity, 0));
}

// A change that fails is answered, never dropped, and takes the store's
// whole transaction with it: no text is kept without its offsets.
TEST_F(ContentsTest, AFailedRecordFailsTheStoresTransaction) {
  const int64_t kept = File("kept.txt", "harbour lights");
  ASSERT_TRUE(store_->Commit());
  ASSERT_TRUE(store_->Begin());
  Node node;
  node.parent = kRootId;
  node.name = "lost.txt";
  node.size = 5;
  const int64_t lost = store_->Put(node);
  ASSERT_EQ(sqlite3_exec(store_->db(), "DROP TABLE content_offsets", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  ExtractReply reply;
  reply.outcome = TextOutcome::kText;
  reply.text = "harbour walls";
  const int rc = contents_->Record(lost, Identity(lost, 5), reply, 0);
  ASSERT_NE(rc, SQLITE_OK);
  store_->Failed(rc);
  EXPECT_FALSE(store_->Commit());
  EXPECT_EQ(store_->failure(), "store_error");

  ASSERT_TRUE(store_->Begin());
  EXPECT_FALSE(store_->Entry(lost, &node));
  EXPECT_EQ(Ids("harbour"), std::vector<int64_t>{kept});
  // Rolled back with the rest: the table is there again.
  EXPECT_EQ(contents_->Record(kept, Identity(kept, 14), reply, 0), SQLITE_OK);
  EXPECT_EQ(Ids("walls"), std::vector<int64_t>{kept});
}

TEST_F(ContentsTest, TheSweepGoesInStepsAndSeesChanges) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(File("f" + std::to_string(i), "x"));
  int64_t last = 0;
  EXPECT_TRUE(Sweep(0, 2, 0, &last).empty());
  EXPECT_EQ(last, ids[1]);
  // The entry's size moved on: to be read again.
  Node node;
  ASSERT_TRUE(store_->Entry(ids[3], &node));
  node.size = 99;
  store_->Put(node);
  std::vector<Pending> pending = Sweep(last, 2, 0, &last);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, ids[3]);
  EXPECT_EQ(pending[0].name, "f3");
  EXPECT_EQ(last, ids[3]);
  Sweep(last, 2, 0, &last);
  EXPECT_EQ(last, ids[4]);
  Sweep(last, 2, 0, &last);
  EXPECT_EQ(last, 0) << "done";
}

}  // namespace
}  // namespace quarn_index
