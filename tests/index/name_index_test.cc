// The generation file on its own: what it keeps of each row, the order of
// its documents, the postings a query reads, and that a damaged or
// half-written file is never taken for a generation.
#include "host/index/name_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/index/text.h"
#include "testing/temp_dir.h"

namespace quarn_index {
namespace {

using qeld_testing::TempDir;

NameRow Row(int64_t id, const std::string& name, int depth, uint32_t folder,
            int64_t mtime) {
  NameRow row;
  row.id = id;
  row.parent = 100 + folder;
  row.name = name;
  row.folded = Fold(name);
  row.kind = 0;
  row.category = CategoryOf(name);
  row.size = id * 1000;
  row.mtime = mtime;
  row.depth = depth;
  row.folder_rank = folder;
  return row;
}

bool Write(const std::string& path, std::vector<NameRow> rows,
           std::string* error) {
  size_t at = 0;
  return WriteNameIndex(
      path, 7, 99,
      [&](NameRow* row) {
        if (at == rows.size()) return false;
        *row = rows[at++];
        return true;
      },
      error);
}

std::vector<int64_t> Ids(const NameIndex& index, std::unique_ptr<DocStream> s) {
  std::vector<int64_t> out;
  uint32_t doc = 0;
  for (uint32_t from = 0; s->SeekTo(from, &doc); from = doc + 1) {
    out.push_back(index.Doc(doc).id);
  }
  return out;
}

class NameIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.path() + "/names.gen";
    std::string error;
    ASSERT_TRUE(Write(
        path_,
        {Row(1, "Summer Holiday.JPG", 2, 1, 500),
         Row(2, "summer.mp3", 1, 0, 400), Row(3, "Straße.txt", 1, 0, 900),
         Row(4, "b-summer.txt", 1, 0, 400), Row(5, "a-summer.txt", 1, 1, 400),
         Row(6, "notes", 0, 0, 100), Row(7, "winter.mp3", 1, 0, 400)},
        &error))
        << error;
    index_ = NameIndex::Open(path_, &error);
    ASSERT_TRUE(index_) << error;
  }

  TempDir tmp_;
  std::string path_;
  std::shared_ptr<const NameIndex> index_;
};

TEST_F(NameIndexTest, KeepsRowsInRankOrder) {
  EXPECT_EQ(index_->generation(), 7u);
  EXPECT_EQ(index_->high_water(), 99);
  ASSERT_EQ(index_->size(), 7u);
  // Shallow first, then newest, then the folder's rank, then the name.
  std::vector<int64_t> order;
  for (uint32_t doc = 0; doc < index_->size(); ++doc) {
    order.push_back(index_->Doc(doc).id);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{6, 3, 4, 2, 7, 5, 1}));
  NameDoc straße = index_->Doc(1);
  EXPECT_EQ(straße.name, "Straße.txt");
  EXPECT_EQ(straße.folded, Fold("Straße.txt"));
  EXPECT_EQ(straße.parent, 100);
  EXPECT_EQ(straße.size, 3000);
  EXPECT_EQ(straße.mtime, 900);
  EXPECT_EQ(straße.category, CategoryOf("Straße.txt"));
  EXPECT_EQ(index_->Doc(0).category, -1);
  // A name that is its own folded form is kept once.
  EXPECT_EQ(index_->Doc(3).name, "summer.mp3");
}

TEST_F(NameIndexTest, FindsNamesByTrigramsAndWordHeads) {
  struct Case {
    std::string part;
    bool head;
    std::vector<int64_t> ids;  // in rank order
  };
  const std::vector<Case> cases = {
      {"summer", false, {4, 2, 5, 1}},
      {"strasse", false, {3}},  // folded: ß is ss
      {"mer", false, {4, 2, 5, 1}},
      {"zzz", false, {}},
      {"ho", true, {1}},  // "Holiday" starts a word
      {"s", true, {3, 4, 2, 5, 1}},
      {"ol", true, {}},  // inside a word only
      {"mp", true, {2, 7}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> keys =
        c.head ? std::vector<uint64_t>{HeadKey(c.part)} : TrigramKeys(c.part);
    EXPECT_EQ(Ids(*index_, AllOf(*index_, keys)), c.ids) << c.part;
  }
  std::vector<std::unique_ptr<DocStream>> either;
  either.push_back(AllOf(*index_, TrigramKeys("notes")));
  either.push_back(AllOf(*index_, TrigramKeys("holiday")));
  EXPECT_EQ(Ids(*index_, Union(std::move(either))),
            (std::vector<int64_t>{6, 1}));
  EXPECT_EQ(Ids(*index_, AllOf(*index_, {})).size(), 7u);
}

TEST_F(NameIndexTest, RefusesDamagedAndPartialFiles) {
  std::ifstream in(path_, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"empty", ""},
      {"header only", whole.substr(0, 64)},
      {"cut short", whole.substr(0, whole.size() - 3)},
      {"a byte flipped",
       [&] {
         std::string s = whole;
         s[s.size() / 2] ^= 0x10;
         return s;
       }()},
      {"another version",
       [&] {
         std::string s = whole;
         s[8] = 9;
         return s;
       }()},
      {"longer", whole + "x"},
  };
  for (const auto& [what, bytes] : damaged) {
    const std::string path = tmp_.path() + "/damaged.gen";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::string error;
    EXPECT_FALSE(NameIndex::Open(path, &error)) << what;
    EXPECT_FALSE(error.empty()) << what;
  }
  std::string error;
  EXPECT_FALSE(NameIndex::Open(tmp_.path() + "/missing.gen", &error));
}

TEST_F(NameIndexTest, WritesWholeOrNothing) {
  // A write that fails leaves neither the target nor its temporary file.
  std::string error;
  const std::string nowhere = tmp_.path() + "/no/such/folder/names.gen";
  EXPECT_FALSE(Write(nowhere, {Row(1, "a", 0, 0, 1)}, &error));
  EXPECT_FALSE(error.empty());
  // An existing generation is replaced in one step; an empty one is valid.
  ASSERT_TRUE(Write(path_, {}, &error)) << error;
  std::shared_ptr<const NameIndex> empty = NameIndex::Open(path_, &error);
  ASSERT_TRUE(empty) << error;
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(Ids(*empty, AllOf(*empty, TrigramKeys("summer"))).size(), 0u);
  EXPECT_NE(access((path_ + ".new").c_str(), F_OK), 0);
  // The one mapped before still reads as it was.
  EXPECT_EQ(index_->Doc(0).id, 6);
}

}  // namespace
}  // namespace quarn_index
