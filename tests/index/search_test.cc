// The index over a small tree: what each query finds, in which order, and
// the walk's own rules (links as names, excludes, reconcile).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/base/unique_fd.h"
#include "host/index/properties_table.h"
#include "host/index/query.h"
#include "host/index/store.h"
#include "host/index/text.h"
#include "host/index/walker.h"
#include "testing/temp_dir.h"

namespace quarn_index {
namespace {

using qeld_testing::TempDir;

void Touch(const std::string& path, int64_t mtime = 0, size_t size = 0) {
  // The stream is a temporary, closed at the end of this statement. If it were still open, writing
  // out its buffer later would overwrite the time set below.
  std::ofstream(path) << std::string(size, 'x');
  if (mtime != 0) {
    // Access time first, then modification time. An mtime of 0 means the file keeps the current
    // time.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

// Every case is asked of the database alone, of a generation holding every
// row, and of one made halfway, so that some rows are answered beside it
// (added since, or changed since).
enum class Generation { kNone, kWhole, kHalfway };

class SearchTest : public ::testing::TestWithParam<Generation> {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    for (const char* dir :
         {"", "/Photos", "/Photos/2019", "/Photos/2019/Holiday", "/Music",
          "/Music/Ærøskøbing Band", "/Music/Ærøskøbing Band/Live", "/docs",
          "/docs/src", "/docs/src/deep", "/Café"}) {
      mkdir((root_ + dir).c_str(), 0755);
    }
    Touch(root_ + "/harbour.jpg", 1000, 10);
    Touch(root_ + "/Photos/2019/IMG_0001.JPG", 2000, 30);
    Touch(root_ + "/Photos/2019/IMG_0002.jpg", 3000, 20);
    Touch(root_ + "/Photos/2019/Holiday/beach harbour.png", 4000, 5);
    Touch(root_ + "/Music/Ærøskøbing Band/Live/01 Straße.flac", 500, 40);
    Touch(root_ + "/docs/Strasse notes.txt", 600, 1);
    Touch(root_ + "/docs/src/deep/main.cc", 700, 2);
    Touch(root_ + "/docs/100%_*?[x].md", 800, 3);
    Touch(root_ + "/docs/100abc.md", 800, 3);
    Touch(root_ + "/docs/picture.xcf", 900, 3);
    // Precomposed in the folder's name above, decomposed here.
    Touch(root_ + "/Cafe\xCC\x81 menu.pdf", 950, 3);
    Touch(root_ + "/bad\xff name.txt", 960, 3);
    symlink("/etc", (root_ + "/etc link").c_str());
    const std::string away = tmp_ / "docs-away";
    if (GetParam() == Generation::kHalfway) {
      ASSERT_EQ(rename((root_ + "/docs").c_str(), away.c_str()), 0);
      Touch(root_ + "/harbour.jpg", 1, 10);
    }
    // A folder read within a clock tick of a change is read again by the
    // next walk; the cases below count the folders a walk reads.
    usleep(30000);
    OpenAndWalk();
    if (GetParam() == Generation::kNone) return;
    std::string error;
    ASSERT_TRUE(store_->BuildGeneration(&error)) << error;
    ASSERT_TRUE(store_->generation());
    if (GetParam() == Generation::kHalfway) {
      ASSERT_EQ(rename(away.c_str(), (root_ + "/docs").c_str()), 0);
      Touch(root_ + "/harbour.jpg", 1000, 10);
      WalkOptions full = options_;
      full.full = true;
      stats_ = Walk(root_fd_.get(), store_.get(), full, kRootId, nullptr);
      // A folder read within a clock tick of its change is read once more.
      usleep(30000);
      Walk(root_fd_.get(), store_.get(), options_, kRootId, nullptr);
      ASSERT_GT(store_->Overlay(), 5);
    }
  }

  void OpenAndWalk() {
    std::string error;
    store_ = Store::Open(tmp_.path(), &error);
    ASSERT_TRUE(store_) << error;
    root_fd_.Reset(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    store_->Begin();
    store_->Root();
    // The walk starts from kRootId, so the root's row is committed before it begins. ExcludedNames
    // calls this method again after deleting the database.
    store_->Commit();
    stats_ = Walk(root_fd_.get(), store_.get(), options_, kRootId, nullptr);
  }

  // By default results are sorted by name, over the whole tree and in no particular category,
  // which gives the expected lists a fixed order.
  std::vector<std::string> Find(const std::string& q, Sort sort = Sort::kName,
                                bool down = false, int category = -1,
                                int64_t in = 0) {
    SearchRequest request;
    std::string error;
    EXPECT_TRUE(ParseQuery(q, &request.query, &error)) << error;
    request.sort = sort;
    request.descending = down;
    request.category = category;
    request.in = in;
    SearchResult result;
    EXPECT_TRUE(store_->Search(request, &result));
    std::vector<std::string> paths;
    for (const Candidate& c : result.candidates) paths.push_back(c.path);
    return paths;
  }

  TempDir tmp_{"index-test"};
  std::string root_;
  quarn::UniqueFd root_fd_;
  std::unique_ptr<Store> store_;
  WalkOptions options_;
  WalkStats stats_;
};

using Paths = std::vector<std::string>;

TEST_P(SearchTest, QueryCases) {
  struct Case {
    const char* q;
    Paths expected;  // by name
  };
  const Case cases[] = {
      {"arbou", {"Photos/2019/Holiday/beach harbour.png", "harbour.jpg"}},
      {"HARBOUR JPG", {"harbour.jpg"}},
      {"STRASSE",
       {"Music/Ærøskøbing Band/Live/01 Straße.flac", "docs/Strasse notes.txt"}},
      {"straße",
       {"Music/Ærøskøbing Band/Live/01 Straße.flac", "docs/Strasse notes.txt"}},
      // Precomposed and decomposed é, either way round, and without accent.
      {"café", {"Café", "Cafe\xCC\x81 menu.pdf"}},
      {"cafe\xCC\x81", {"Café", "Cafe\xCC\x81 menu.pdf"}},
      {"CAFE", {"Café", "Cafe\xCC\x81 menu.pdf"}},
      {"aeroskobing", {}},  // æ and ø are letters of their own
      {"ærøskøbing", {"Music/Ærøskøbing Band"}},
      {"\"beach harbour\"", {"Photos/2019/Holiday/beach harbour.png"}},
      {"\"harbour beach\"", {}},
      {"beach harbour", {"Photos/2019/Holiday/beach harbour.png"}},
      // Short words only where a word starts.
      {"im", {"Photos/2019/IMG_0001.JPG", "Photos/2019/IMG_0002.jpg"}},
      {"mg", {}},
      {"b",
       {"bad\xff name.txt", "Photos/2019/Holiday/beach harbour.png",
        "Music/Ærøskøbing Band"}},
      {"00", {"Photos/2019/IMG_0001.JPG", "Photos/2019/IMG_0002.jpg"}},
      // No wildcards.
      {"%_*?[", {"docs/100%_*?[x].md"}},
      {"100%", {"docs/100%_*?[x].md"}},
      {"_", {}},
      {"1*", {}},
      // Paths: a folder's end, whole folders between, the name's start.
      {"2019/img", {"Photos/2019/IMG_0001.JPG", "Photos/2019/IMG_0002.jpg"}},
      {"tos/2019/img",
       {"Photos/2019/IMG_0001.JPG", "Photos/2019/IMG_0002.jpg"}},
      {"otos/019/img", {}},
      {"photos/2019/h", {"Photos/2019/Holiday"}},
      {"2019/mg", {}},
      {"src/", {"docs/src/deep"}},
      {"/docs/str", {"docs/Strasse notes.txt"}},
      {"deep/main.cc", {"docs/src/deep/main.cc"}},
      {"zzz", {}},
      // A name that is not UTF-8 is still found, by its valid part.
      {"bad", {"bad\xff name.txt"}},
      // Links are names.
      {"etc", {"etc link"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.q), c.expected) << "q=" << c.q;
  }
}

// The fields the index holds, '-' and OR, in the candidate query and in
// the check of each candidate alike.
TEST_P(SearchTest, FieldsNegationAndAlternatives) {
  struct Case {
    const char* q;
    Paths expected;  // by name
  };
  const Paths jpgs = {"harbour.jpg", "Photos/2019/IMG_0001.JPG",
                      "Photos/2019/IMG_0002.jpg"};
  const Case cases[] = {
      {"ext:jpg", jpgs},
      {"EXT:.JPG", jpgs},
      {"ext:cc", {"docs/src/deep/main.cc"}},
      {"ext:c", {}},  // not "cc", though a word starts with c
      {"ext:md", {"docs/100%_*?[x].md", "docs/100abc.md"}},
      {"ext:jpg OR ext:png",
       {"Photos/2019/Holiday/beach harbour.png", "harbour.jpg",
        "Photos/2019/IMG_0001.JPG", "Photos/2019/IMG_0002.jpg"}},
      {"-ext:jpg img", {}},
      // Sizes are files' only: the folders' own sizes never match.
      {"size:>=30",
       {"Music/Ærøskøbing Band/Live/01 Straße.flac",
        "Photos/2019/IMG_0001.JPG"}},
      {"size:5..10 harbour",
       {"Photos/2019/Holiday/beach harbour.png", "harbour.jpg"}},
      {"size:<5 ext:md", {"docs/100%_*?[x].md", "docs/100abc.md"}},
      {"harbour modified:<1971",
       {"Photos/2019/Holiday/beach harbour.png", "harbour.jpg"}},
      {"2019 modified:<1971", {}},
      // Nothing here was taken: a date is the mtime's.
      {"harbour date:1970",
       {"Photos/2019/Holiday/beach harbour.png", "harbour.jpg"}},
      {"2019 date:>=2020", {"Photos/2019"}},
      {"2019 modified:>=2020", {"Photos/2019"}},
      {"harbour -beach", {"harbour.jpg"}},
      {"img -0002", {"Photos/2019/IMG_0001.JPG"}},
      {"strasse OR harbour",
       {"Music/Ærøskøbing Band/Live/01 Straße.flac",
        "Photos/2019/Holiday/beach harbour.png", "harbour.jpg",
        "docs/Strasse notes.txt"}},
      {"strasse OR -notes ext:txt",
       {"bad\xff name.txt", "docs/Strasse notes.txt"}},
      {"ext:md -docs/", {}},
      {"ext:flac OR 2019/img",
       {"Music/Ærøskøbing Band/Live/01 Straße.flac", "Photos/2019/IMG_0001.JPG",
        "Photos/2019/IMG_0002.jpg"}},
      // A field the index does not hold yet matches nothing.
      {"harbour artist:x", {}},
      {"harbour -artist:x",
       {"Photos/2019/Holiday/beach harbour.png", "harbour.jpg"}},
      // Not a field: an ordinary word, colon and all.
      {"note:", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.q), c.expected) << "q=" << c.q;
  }
}

// What files said of themselves, kept for the version that said it.
TEST_P(SearchTest, PropertiesOfTheVersionRead) {
  auto id_of = [&](const std::string& q) {
    SearchRequest request;
    std::string error;
    EXPECT_TRUE(ParseQuery(q, &request.query, &error));
    SearchResult result;
    EXPECT_TRUE(store_->Search(request, &result));
    EXPECT_EQ(result.candidates.size(), 1u) << q;
    return result.candidates.empty() ? int64_t{0} : result.candidates[0].id;
  };
  quarn_ipc::FileProperties tags;
  tags.title = "Straße";
  tags.artist = "Ærøskøbing Band";
  tags.album = "Live at the Harbour";
  tags.duration_seconds = 215;
  tags.year = 2019;
  tags.codec = "flac";
  store_->Begin();
  PutProperties(store_->db(), id_of("straße.flac"), 40, 500, tags);
  // Said by an earlier version of the file: never used.
  quarn_ipc::FileProperties stale;
  stale.artist = "Harbour Lights";
  stale.duration_seconds = 9000;
  PutProperties(store_->db(), id_of("IMG_0001"), 30, 1999, stale);
  store_->Commit();
  const std::string song_path = "Music/Ærøskøbing Band/Live/01 Straße.flac";
  struct Case {
    const char* q;
    Paths expected;
  } cases[] = {
      {"artist:ærøskøbing", {song_path}},
      {"artist:\"ÆRØSKØBING BAND\"", {song_path}},
      {"album:harbour", {song_path}},
      {"title:strasse", {song_path}},
      {"duration:>3m", {song_path}},
      {"duration:3:35", {song_path}},
      {"duration:<3m", {}},
      // A word first, then the range on the files that have it.
      {"straße duration:>3m", {song_path}},
      {"straße duration:<3m", {}},
      {"img duration:>1m", {}},  // said by a version gone since
      {"year:2010..2019 codec:flac", {song_path}},
      {"artist:harbour", {}},  // the stale row's
      {"duration:>1h", {}},
      {"live -artist:band", {"Music/Ærøskøbing Band/Live"}},
      {"year:2019 OR ext:png",
       {song_path, "Photos/2019/Holiday/beach harbour.png"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.q), c.expected) << "q=" << c.q;
  }
}

// An index whose categories were made by another table of them (before
// HEIF was a picture, say) makes them again when it is opened, once.
TEST_P(SearchTest, AnIndexOfOlderCategoriesMakesThemAgain) {
  ASSERT_EQ(
      sqlite3_exec(store_->db(),
                   "UPDATE entries SET category = NULL WHERE name ="
                   " CAST('harbour.jpg' AS BLOB);"
                   "UPDATE entries SET category = 1 WHERE name ="
                   " CAST('picture.xcf' AS BLOB);"
                   "UPDATE info SET value = '1' WHERE key = 'categories';",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  EXPECT_EQ(Find("", Sort::kName, false, kAudio).size(), 2u);
  // A generation of names made under the old table holds them too.
  std::string error;
  if (GetParam() != Generation::kNone) {
    ASSERT_TRUE(store_->BuildGeneration(&error)) << error;
  }
  store_.reset();
  OpenAndWalk();
  EXPECT_EQ(Find("picture", Sort::kName, false, kAudio), Paths{});
  EXPECT_EQ(Find("harbour", Sort::kName, false, kImage),
            (Paths{"Photos/2019/Holiday/beach harbour.png", "harbour.jpg"}));
  EXPECT_EQ(Find("", Sort::kName, false, kAudio),
            Paths{"Music/Ærøskøbing Band/Live/01 Straße.flac"});
  EXPECT_EQ(Find("", Sort::kName, false, kImage).size(), 4u);
  EXPECT_EQ(Find("", Sort::kName, false, kOtherFiles),
            Paths{"docs/picture.xcf"});
}

TEST_P(SearchTest, CategoriesByExtension) {
  EXPECT_EQ(CategoryOf("IMG_0001.JPG"), kImage);
  EXPECT_EQ(CategoryOf("a.tar.flac"), kAudio);
  EXPECT_EQ(CategoryOf("notes.TXT"), kDocument);
  EXPECT_EQ(CategoryOf("x.dvr-ms"), kVideo);
  // The host's additions to the package's lists.
  EXPECT_EQ(CategoryOf("picture.webp"), kImage);
  EXPECT_EQ(CategoryOf("IMG_0001.HEIC"), kImage);
  EXPECT_EQ(CategoryOf("scan.jxl"), kImage);
  EXPECT_EQ(CategoryOf("raw.cr3"), kImage);
  EXPECT_EQ(CategoryOf("clip.webm"), kVideo);
  EXPECT_EQ(CategoryOf("song.opus"), kAudio);
  EXPECT_EQ(CategoryOf("archive.zip"), kNoCategory);
  EXPECT_EQ(CategoryOf("README"), kNoCategory);
  EXPECT_EQ(CategoryOf("trailing."), kNoCategory);
  EXPECT_EQ(CategoryByName("image"), kImage);
  EXPECT_EQ(CategoryByName("images"), kNoCategory);

  // A category alone lists its files (by name: folded, then by path);
  // with words every category comes back (the caller counts them), each
  // with its category.
  EXPECT_EQ(Find("", Sort::kName, false, kImage),
            (Paths{"Photos/2019/Holiday/beach harbour.png", "harbour.jpg",
                   "Photos/2019/IMG_0001.JPG", "Photos/2019/IMG_0002.jpg"}));
  EXPECT_EQ(Find("", Sort::kName, false, kAudio),
            Paths{"Music/Ærøskøbing Band/Live/01 Straße.flac"});
  // Other: the files in none of the four; never a folder or a link (the
  // "Café" folder and "etc link" have no category either).
  EXPECT_EQ(CategoryByName("other"), kOtherFiles);
  EXPECT_EQ(Find("", Sort::kName, false, kOtherFiles),
            Paths{"docs/picture.xcf"});
  struct {
    Kind kind;
    int own;
    int asked;
    bool in;
  } memberships[] = {
      {Kind::kFile, kNoCategory, kOtherFiles, true},
      {Kind::kOther, kNoCategory, kOtherFiles, true},
      {Kind::kFolder, kNoCategory, kOtherFiles, false},
      {Kind::kLink, kNoCategory, kOtherFiles, false},
      {Kind::kFile, kImage, kOtherFiles, false},
      {Kind::kFile, kImage, kImage, true},
      {Kind::kFile, kNoCategory, kImage, false},
  };
  for (const auto& m : memberships) {
    EXPECT_EQ(InCategory(m.kind, m.own, m.asked), m.in)
        << KindName(m.kind) << " " << m.own << " in " << m.asked;
  }
  SearchRequest request;
  std::string error;
  ASSERT_TRUE(ParseQuery("str", &request.query, &error));
  SearchResult result;
  ASSERT_TRUE(store_->Search(request, &result));
  int categories[kCategories] = {};
  for (const Candidate& c : result.candidates) {
    if (c.category >= 0) ++categories[c.category];
  }
  EXPECT_EQ(categories[kAudio], 1);
  EXPECT_EQ(categories[kDocument], 1);
}

TEST_P(SearchTest, SortingAndFolders) {
  // Relevance: at a word's start before inside one, fewer levels first,
  // then newer, then by path.
  EXPECT_EQ(Find("harbour", Sort::kRelevance),
            (Paths{"harbour.jpg", "Photos/2019/Holiday/beach harbour.png"}));
  EXPECT_EQ(Find("arbour", Sort::kRelevance),
            (Paths{"harbour.jpg", "Photos/2019/Holiday/beach harbour.png"}));
  EXPECT_EQ(Find("jpg", Sort::kRelevance),
            (Paths{"harbour.jpg", "Photos/2019/IMG_0002.jpg",
                   "Photos/2019/IMG_0001.JPG"}));
  EXPECT_EQ(Find("jpg", Sort::kSize),
            (Paths{"harbour.jpg", "Photos/2019/IMG_0002.jpg",
                   "Photos/2019/IMG_0001.JPG"}));
  EXPECT_EQ(Find("jpg", Sort::kSize, true),
            (Paths{"Photos/2019/IMG_0001.JPG", "Photos/2019/IMG_0002.jpg",
                   "harbour.jpg"}));
  EXPECT_EQ(Find("jpg", Sort::kMtime, true),
            (Paths{"Photos/2019/IMG_0002.jpg", "Photos/2019/IMG_0001.JPG",
                   "harbour.jpg"}));
  // Only beneath a folder, the folder itself not.
  int64_t photos = 0;
  Node node;
  ASSERT_TRUE(store_->Find(kRootId, "Photos", &node));
  photos = node.id;
  EXPECT_EQ(Find("harbour", Sort::kName, false, -1, photos),
            Paths{"Photos/2019/Holiday/beach harbour.png"});
  EXPECT_EQ(Find("", Sort::kName, false, -1, photos),
            (Paths{"Photos/2019", "Photos/2019/Holiday/beach harbour.png",
                   "Photos/2019/Holiday", "Photos/2019/IMG_0001.JPG",
                   "Photos/2019/IMG_0002.jpg"}));
}

TEST_P(SearchTest, BoundedCandidatesSayTheyAreNotExact) {
  SearchRequest request;
  std::string error;
  ASSERT_TRUE(ParseQuery("jpg", &request.query, &error));
  request.max_candidates = 2;
  SearchResult result;
  ASSERT_TRUE(store_->Search(request, &result));
  EXPECT_EQ(result.candidates.size(), 2u);
  EXPECT_FALSE(result.exact);
  request.max_candidates = 3;
  ASSERT_TRUE(store_->Search(request, &result));
  EXPECT_TRUE(result.exact);
}

TEST_P(SearchTest, AFirstPageStopsEarlyAndIsTheRankedOne) {
  // Enough names that the scan has batches to stop between: the best at
  // the top, inside a word one level down, newer ones deeper still.
  mkdir((root_ + "/deep").c_str(), 0755);
  mkdir((root_ + "/deep/er").c_str(), 0755);
  for (int i = 0; i < 400; ++i) {
    Touch(root_ + "/summer " + std::to_string(i) + ".txt", 100 + i % 7);
    Touch(root_ + "/deep/insummer" + std::to_string(i), 5000);
    Touch(root_ + "/deep/er/summer " + std::to_string(i), 9000);
  }
  Walk(root_fd_.get(), store_.get(), options_, kRootId, nullptr);
  if (GetParam() != Generation::kNone) {
    std::string error;
    ASSERT_TRUE(store_->BuildGeneration(&error)) << error;
  }
  // A few changed since: one made newest, one renamed to the very best.
  Touch(root_ + "/summer 5.txt", 99999);
  WalkOptions full = options_;
  full.full = true;
  Walk(root_fd_.get(), store_.get(), full, kRootId, nullptr);
  Node node;
  ASSERT_TRUE(store_->Find(kRootId, "summer 398.txt", &node));
  store_->Begin();
  store_->Move(node.id, kRootId, "summer 0000.txt");
  store_->Commit();

  // At a word's start, only inside words, and both (where "txt" may start
  // a word until the last name read: no stop before it).
  struct Case {
    std::string q;
    size_t matches;
    bool stops;
  };
  const std::vector<Case> queries = {
      {"summer", 1200, true}, {"ummer", 1200, true}, {"mmer txt", 400, false}};
  for (const auto& [q, matches, stops] : queries) {
    SCOPED_TRACE(q);
    SearchRequest request;
    std::string error;
    ASSERT_TRUE(ParseQuery(q, &request.query, &error));
    request.sort = Sort::kRelevance;
    SearchResult all;
    request.use_generation = false;
    ASSERT_TRUE(store_->Search(request, &all));
    ASSERT_EQ(all.candidates.size(), matches);
    if (q == "summer") {
      EXPECT_EQ(all.candidates[0].path, "summer 5.txt");
      EXPECT_EQ(all.candidates[1].path, "summer 0000.txt");
    }
    request.use_generation = true;
    request.page = 20;
    for (bool counting : {false, true}) {
      request.keep_counting = [counting] { return counting; };
      SearchResult page;
      ASSERT_TRUE(store_->Search(request, &page));
      ASSERT_GE(page.candidates.size(), 20u);
      for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(page.candidates[i].path, all.candidates[i].path) << i;
      }
      if (GetParam() == Generation::kNone || counting || !stops) {
        EXPECT_EQ(page.kept, matches);
        EXPECT_TRUE(page.exact);
      } else {
        // Stopped once the page was certain; what was read is counted.
        EXPECT_TRUE(page.cut);
        EXPECT_FALSE(page.exact);
        EXPECT_LT(page.kept, matches);
        EXPECT_GE(page.kept, 20u);
      }
    }
  }
}

TEST_P(SearchTest, ParserLimitsAndText) {
  Query query;
  std::string error;
  EXPECT_FALSE(ParseQuery(std::string(257, 'a'), &query, &error));
  EXPECT_TRUE(ParseQuery(std::string(256, 'a'), &query, &error));
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "w ";
  EXPECT_FALSE(ParseQuery(seventeen, &query, &error));
  ASSERT_TRUE(ParseQuery("  \"a  b\" c/d \"unclosed", &query, &error));
  ASSERT_EQ(query.terms.size(), 3u);
  EXPECT_EQ(query.terms[0].parts, std::vector<std::string>{"a  b"});
  EXPECT_TRUE(query.terms[1].path);
  EXPECT_EQ(query.terms[2].parts, std::vector<std::string>{"unclosed"});

  EXPECT_EQ(Fold("STRASSE"), Fold("Straße"));
  EXPECT_EQ(Fold("ÉCOLE"), "ecole");
  EXPECT_EQ(Fold("ﬁle"), "file");  // compatibility forms
  bool valid = true;
  EXPECT_EQ(DisplayName("a\xff"
                        "b",
                        &valid),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(valid);
  EXPECT_EQ(DisplayName("Café", &valid), "Café");
  EXPECT_TRUE(valid);
}

TEST_P(SearchTest, WalkAndReconcile) {
  EXPECT_EQ(stats_.unreadable, 0u);
  EXPECT_GE(stats_.folders, 11u);
  // Nothing changed: no folder is read again.
  WalkStats again =
      Walk(root_fd_.get(), store_.get(), options_, kRootId, nullptr);
  EXPECT_EQ(again.read, 0u);
  // A rename and a new file in one folder: that folder only.
  ASSERT_EQ(rename((root_ + "/docs/Strasse notes.txt").c_str(),
                   (root_ + "/docs/Renamed notes.txt").c_str()),
            0);
  Touch(root_ + "/docs/new file.txt");
  // The folder's mtime must move on, whatever the clock's granularity.
  struct timespec later[2] = {{0, UTIME_OMIT}, {4000000000, 0}};
  utimensat(AT_FDCWD, (root_ + "/docs").c_str(), later, 0);
  again = Walk(root_fd_.get(), store_.get(), options_, kRootId, nullptr);
  EXPECT_EQ(again.read, 1u);
  EXPECT_EQ(Find("strasse"),
            Paths{"Music/Ærøskøbing Band/Live/01 Straße.flac"});
  EXPECT_EQ(Find("renamed"), Paths{"docs/Renamed notes.txt"});
  EXPECT_EQ(Find("new file"), Paths{"docs/new file.txt"});

  // A folder renamed is one row moved: what is beneath follows.
  Node photos;
  ASSERT_TRUE(store_->Find(kRootId, "Photos", &photos));
  store_->Begin();
  store_->Move(photos.id, kRootId, "Pictures");
  store_->Commit();
  EXPECT_EQ(Find("pictures/2019/img"), (Paths{"Pictures/2019/IMG_0001.JPG",
                                              "Pictures/2019/IMG_0002.jpg"}));
  store_->Begin();
  store_->Remove(photos.id);
  store_->Commit();
  EXPECT_EQ(Find("img"), Paths{});
  EXPECT_EQ(Find("harbour"), Paths{"harbour.jpg"});

  // Reopened, the index holds what was committed.
  store_.reset();
  std::string error;
  store_ = Store::Open(tmp_.path(), &error);
  ASSERT_TRUE(store_);
  EXPECT_EQ(Find("harbour"), Paths{"harbour.jpg"});
}

TEST_P(SearchTest, ExcludedNames) {
  store_.reset();
  for (const char* f :
       {"/names.sqlite", "/names.sqlite-wal", "/names.sqlite-shm"}) {
    unlink((tmp_.path() + f).c_str());
  }
  options_.exclude = {"*.md", "src"};
  OpenAndWalk();
  EXPECT_EQ(Find("md"), Paths{});
  EXPECT_EQ(Find("main"), Paths{});
  EXPECT_EQ(Find("strasse"), (Paths{"Music/Ærøskøbing Band/Live/01 Straße.flac",
                                    "docs/Strasse notes.txt"}));
}

// Killed at any moment while it changes rows and writes generations, the
// index answers on reopening just as its database alone does.
TEST(GenerationCrashTest, AKillLosesNothingCommitted) {
  TempDir tmp{"index-kill"};
  const std::vector<std::string> queries = {"summer",     "er", "summer 1",
                                            "win OR sum", "s",  "-er ter"};
  for (int round = 0; round < 6; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string error;
      std::unique_ptr<Store> store = Store::Open(tmp.path(), &error);
      if (!store) _exit(3);
      std::mt19937 random(static_cast<unsigned>(round));
      for (int step = 0;; ++step) {
        store->Begin();
        for (int i = 0; i < 50; ++i) {
          Node node;
          node.parent = kRootId;
          node.name = (random() % 2 ? "summer " : "winter ") +
                      std::to_string(random() % 400);
          node.mtime = static_cast<int64_t>(random() % 1000);
          Node there;
          if (!store->Find(kRootId, node.name, &there)) {
            store->Put(node);
          } else if (random() % 2) {
            store->Remove(there.id);
          } else {
            store->Move(there.id, kRootId, node.name + " later");
          }
        }
        store->Commit();
        if (step % 3 == 0) store->BuildGeneration(&error);
      }
    }
    usleep(20000 + 30000 * round);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    std::string error;
    std::unique_ptr<Store> store = Store::Open(tmp.path(), &error);
    ASSERT_TRUE(store) << error;
    for (const std::string& q : queries) {
      SearchRequest request;
      ASSERT_TRUE(ParseQuery(q, &request.query, &error)) << error;
      request.sort = Sort::kRelevance;
      SearchResult database, generation;
      request.use_generation = false;
      ASSERT_TRUE(store->Search(request, &database));
      request.use_generation = true;
      request.page = 10;
      request.keep_counting = [] { return true; };
      ASSERT_TRUE(store->Search(request, &generation));
      ASSERT_EQ(generation.kept, database.candidates.size()) << q;
      for (size_t i = 0; i < database.candidates.size() && i < 10; ++i) {
        ASSERT_EQ(generation.candidates[i].path, database.candidates[i].path)
            << q << " " << i;
      }
    }
  }
}

// Queries that overlap all the time never leave the log unused, so it is
// never rewound by itself; the store cuts it back once it outgrows its
// limit, and loses nothing that was committed.
TEST(StoreLogTest, OverlappingReadersDoNotGrowTheLog) {
  TempDir tmp{"index-log"};
  std::string error;
  std::unique_ptr<Store> store = Store::Open(tmp.path(), &error);
  ASSERT_TRUE(store) << error;
  constexpr int64_t kLimit = 1 << 20;
  store->SetLogLimit(kLimit);
  std::unique_ptr<Store> readers[2] = {Store::OpenReader(tmp.path(), &error),
                                       Store::OpenReader(tmp.path(), &error)};
  ASSERT_TRUE(readers[0] && readers[1]) << error;

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Two read transactions in turn, the next begun before the last ends,
  // so that one is always open.
  std::thread reading([&] {
    readers[0]->BeginRead();
    readers[0]->RowCount();
    for (int i = 1; !done; ++i) {
      Store& next = *readers[i % 2];
      next.BeginRead();
      next.RowCount();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      readers[(i + 1) % 2]->EndRead();
      ++reads;
    }
    readers[0]->EndRead();
    readers[1]->EndRead();
  });

  const std::string log = tmp.path() + "/names.sqlite-wal";
  int64_t largest = 0;
  constexpr int kCommits = 1500, kRows = 10;
  for (int c = 0; c < kCommits; ++c) {
    ASSERT_TRUE(store->Begin());
    for (int r = 0; r < kRows; ++r) {
      Node node;
      node.parent = kRootId;
      node.name = "row " + std::to_string(c) + " " + std::to_string(r);
      store->Put(node);
    }
    ASSERT_TRUE(store->Commit()) << store->failure();
    struct stat st;
    if (stat(log.c_str(), &st) == 0) largest = std::max(largest, st.st_size);
  }
  done = true;
  reading.join();
  EXPECT_GT(reads, 100);
  // It grows for a few commits between two looks at its size, and a few
  // more when a look finds the readers in the way.
  EXPECT_LT(largest, 8 * kLimit);
  EXPECT_EQ(store->RowCount(), 1 + kCommits * kRows);
  std::unique_ptr<Store> reader = Store::OpenReader(tmp.path(), &error);
  ASSERT_TRUE(reader) << error;
  reader->BeginRead();
  EXPECT_EQ(reader->RowCount(), 1 + kCommits * kRows);
  Node node;
  EXPECT_TRUE(reader->Find(kRootId, "row 1499 9", &node));
  reader->EndRead();
}

INSTANTIATE_TEST_SUITE_P(Generations, SearchTest,
                         ::testing::Values(Generation::kNone,
                                           Generation::kWhole,
                                           Generation::kHalfway));

}  // namespace
}  // namespace quarn_index
