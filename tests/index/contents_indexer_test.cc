// Documents' text through the indexer in-process, read by real text
// decoders: content matches come after name matches with their snippets, a
// file saved again is read again, a damaged file is not, and the searcher
// shows a content match only to a user who may read that very file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dng_writer.h"
#include "host/decoder/pool.h"
#include "host/index/client.h"
#include "host/index/indexer.h"
#include "host/index/properties_table.h"
#include "host/index/protocol.h"
#include "host/index/walker.h"
#include "host/ipc/message.h"
#include "testing/child_wait.h"
#include "testing/documents.h"
#include "testing/photos.h"
#include "testing/temp_dir.h"

namespace quarn_index {
namespace {

using qeld_testing::TempDir;

class ContentIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    index_ = tmp_ / "index";
    mkdir(root_.c_str(), 0755);
    mkdir(index_.c_str(), 0700);
    mkdir((root_ + "/docs").c_str(), 0755);
    Write("/docs/report.docx",
          qeld_testing::DocxWith("Quarterly walrus revenue grew"));
    Write("/docs/notes.pdf", qeld_testing::PdfWith("Pelican migration notes"));
    Write("/docs/walrus.txt", "a walrus by name and by word");
    Write("/docs/broken.docx", "PK\x03\x04 broken");
    // Opened before the assertions that can end SetUp early, so TearDown has a real descriptor to
    // close.
    root_fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    quarn_decoder::PoolOptions pool;
    pool.text = true;
    std::string error;
    pool_ = quarn_decoder::DecoderPool::Create(pool, &error);
    ASSERT_NE(pool_, nullptr) << error;
    ASSERT_TRUE(pool_->Start(&error)) << error;
    options_.contents.text_queue = pool_->queue();
    // No wait between sweeps, so a second Settle can notice a saved file at once.
    options_.contents.sweep_interval_ms = 0;
  }
  void TearDown() override {
    // The indexer was given a raw pointer to the store and the root's descriptor, so it goes
    // before both.
    indexer_.reset();
    store_.reset();
    close(root_fd_);
  }

  void Write(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // indexer looks. An existing file is truncated, which is how a test saves a document again.
    std::ofstream(root_ + path, std::ios::binary) << bytes;
  }

  // As serve's indexer, reading with the decoders or (`decoders` false,
  // as with no index jobs) without any.
  void StartIndexer(bool decoders = true) {
    std::string error;
    store_ = Store::Open(index_, &error);
    ASSERT_TRUE(store_) << error;
    IndexerOptions options = options_;
    if (!decoders) options.contents.text_queue = -1;
    indexer_ = std::make_unique<Indexer>(store_.get(), root_fd_, options);
    ASSERT_TRUE(indexer_->Start(&error)) << error;
    indexer_->Settle(30000);
  }

  // As the search command's indexer of its own: answers, reads nothing.
  void StartAnswering() {
    std::string error;
    store_ = Store::Open(index_, &error, true);
    ASSERT_TRUE(store_) << error;
    indexer_ = std::make_unique<Indexer>(store_.get(), root_fd_, options_);
    indexer_->StartAnswering();
  }

  // As the index command without a running indexer: a walk, no decoders.
  void WalkAlone() {
    Stop();
    std::string error;
    std::unique_ptr<Store> store = Store::Open(index_, &error);
    ASSERT_TRUE(store) << error;
    Walk(root_fd_, store.get(), WalkOptions(), kRootId, nullptr);
    store->Begin();
    store->SetInfo("complete", "1");
    store->Commit();
  }

  void Stop() {
    indexer_.reset();
    store_.reset();
  }

  uint64_t Recorded() {
    return indexer_->extractor() == nullptr ? 0
                                            : indexer_->extractor()->recorded();
  }

  // What the files below said, each found by its field or its text: the
  // song's tags, the photo's camera, the document's pages and words.
  void WriteSayingFiles() {
    Write("/song.wav", qeld_testing::WavWith(1, {{"IART", "Harbour Lights"}}));
    qeld_testing::PhotoTags photo;
    photo.make = "PENTAX";
    Write("/photo.jpg", qeld_testing::PhotoWith(photo));
  }
  void ExpectAllFound(const std::string& when) {
    for (const char* q :
         {"artist:harbour", "camera:pentax", "pelican", "quarterly"}) {
      EXPECT_EQ(Find(q).candidates.size(), 1u) << q << " " << when;
    }
  }

  QueryReply Find(const std::string& q) {
    QueryRequest request;
    request.q = q;
    QueryReply reply;
    indexer_->Answer(request, &reply);
    return reply;
  }

  TempDir tmp_{"content-indexer-test"};
  std::string root_, index_;
  int root_fd_ = -1;
  std::unique_ptr<quarn_decoder::DecoderPool> pool_;
  IndexerOptions options_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Indexer> indexer_;
};

TEST_F(ContentIndexerTest, ContentMatchesFollowNameMatches) {
  StartIndexer();
  QueryReply reply = Find("walrus");
  ASSERT_EQ(reply.candidates.size(), 2u);
  EXPECT_EQ(reply.candidates[0].path, "docs/walrus.txt");
  EXPECT_FALSE(reply.candidates[0].content) << "a name match, once";
  const Candidate& content = reply.candidates[1];
  EXPECT_EQ(content.path, "docs/report.docx");
  EXPECT_TRUE(content.content);
  EXPECT_EQ(content.category, 0) << "a document by its extension";
  EXPECT_NE(content.snippet.find("Quarterly walrus revenue"), std::string::npos)
      << content.snippet;
  ASSERT_EQ(content.marks.size(), 1u);
  // This text is ASCII, so UTF-16 offsets also index the string's bytes. With a snippet starting
  // at "Quarterly", the mark would run from 10 to 16.
  EXPECT_EQ(
      content.snippet.substr(content.marks[0].first,
                             content.marks[0].second - content.marks[0].first),
      "walrus");
  EXPECT_EQ(Find("pelican migr").candidates.size(), 1u);

  // Over the wire as well.
  quarn_ipc::Message message;
  ASSERT_TRUE(EncodeQueryReply(reply, &message));
  QueryReply parsed;
  ASSERT_TRUE(DecodeQueryReply(message, &parsed));
  ASSERT_EQ(parsed.candidates.size(), 2u);
  EXPECT_EQ(parsed.candidates[1].snippet, content.snippet);
  EXPECT_EQ(parsed.candidates[1].marks, content.marks);
  EXPECT_EQ(parsed.candidates[1].ino, content.ino);
}

TEST_F(ContentIndexerTest, ASavedFileIsReadAgainAndADamagedOneIsNot) {
  StartIndexer();
  const uint64_t read = indexer_->extractor()->recorded();
  // One record for each file of SetUp; the damaged one counts too.
  EXPECT_EQ(read, 4u);
  // Swept again: nothing changed, nothing is read again, the damaged file
  // included.
  indexer_->Settle(30000);
  EXPECT_EQ(indexer_->extractor()->recorded(), read);

  Write("/docs/report.docx", qeld_testing::DocxWith("Octopus ink sales"));
  indexer_->Settle(30000);
  EXPECT_EQ(indexer_->extractor()->recorded(), read + 1);
  EXPECT_EQ(Find("octopus").candidates.size(), 1u);
  EXPECT_EQ(Find("quarterly").candidates.size(), 0u);
}

// A song's tags come from the text decoders, are found by field, and
// follow the file when it changes.
TEST_F(ContentIndexerTest, ASongIsFoundByItsTagsAndAChangedTagAgain) {
  Write("/song.wav", qeld_testing::WavWith(
                         2, {{"IART", "Harbour Lights"}, {"INAM", "Quay"}}));
  StartIndexer();
  QueryReply reply = Find("artist:harbour duration:2");
  ASSERT_EQ(reply.candidates.size(), 1u);
  EXPECT_EQ(reply.candidates[0].path, "song.wav");
  EXPECT_EQ(Find("title:quay").candidates.size(), 1u);
  EXPECT_EQ(Find("artist:pier").candidates.size(), 0u);

  Write("/song.wav", qeld_testing::WavWith(3, {{"IART", "Pier Band"}}));
  indexer_->Settle(30000);
  EXPECT_EQ(Find("artist:pier duration:3").candidates.size(), 1u);
  EXPECT_EQ(Find("artist:harbour").candidates.size(), 0u);
  EXPECT_EQ(Find("title:quay").candidates.size(), 0u);
}

// An index made by an older version of what is read (here: the table of
// songs' tags only, before pictures' and documents' were kept) makes the
// table again and has its files read again, by itself.
TEST_F(ContentIndexerTest, AnIndexFromBeforeReadsItsFilesAgain) {
  Write("/song.wav", qeld_testing::WavWith(1, {{"IART", "Harbour Lights"}}));
  qeld_testing::PhotoTags photo;
  photo.make = "PENTAX";
  Write("/photo.jpg", qeld_testing::PhotoWith(photo));
  StartIndexer();
  ASSERT_EQ(Find("artist:harbour").candidates.size(), 1u);
  indexer_.reset();
  ASSERT_EQ(
      sqlite3_exec(
          store_->db(),
          "DROP TABLE file_properties;"
          "CREATE TABLE file_properties(id INTEGER PRIMARY KEY, size INTEGER"
          " NOT NULL, mtime INTEGER NOT NULL, title TEXT, artist TEXT, album"
          " TEXT, genre TEXT, codec TEXT, title_f TEXT, artist_f TEXT,"
          " album_f TEXT, genre_f TEXT, codec_f TEXT, duration INTEGER,"
          " width INTEGER, height INTEGER, year INTEGER, track INTEGER);"
          "UPDATE info SET value = '1' WHERE key = 'properties';",
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  store_.reset();
  StartIndexer();
  EXPECT_EQ(Find("artist:harbour").candidates.size(), 1u);
  EXPECT_EQ(Find("camera:pentax").candidates.size(), 1u);
  // Once: opened again, nothing is read again.
  const uint64_t read = indexer_->extractor()->recorded();
  indexer_.reset();
  store_.reset();
  StartIndexer();
  EXPECT_EQ(indexer_->extractor()->recorded(), 0u) << read;
  EXPECT_EQ(Find("camera:pentax").candidates.size(), 1u);
}

// A version that cannot be read is no older version: what the table holds
// stays, and nothing is marked to be read again. (abs() of the smallest
// integer fails as the row is read.)
TEST(PropertiesTableTest, AnUnreadVersionKeepsTheTable) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const auto exec = [db](const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  };
  ASSERT_EQ(exec("CREATE TABLE entries(id INTEGER PRIMARY KEY);"
                 "CREATE TABLE info(key TEXT PRIMARY KEY, value TEXT);"),
            SQLITE_OK);
  ASSERT_TRUE(MakePropertiesTable(db));
  ASSERT_EQ(exec("INSERT INTO file_properties(id, size, mtime)"
                 " VALUES(1, 2, 3);"
                 "DROP TABLE info;"
                 "CREATE VIEW info AS SELECT 'properties' AS key,"
                 " abs(-9223372036854775807 - 1) AS value;"),
            SQLITE_OK);
  // The table's shape does not depend on the version.
  EXPECT_TRUE(MakePropertiesTable(db));
  EXPECT_FALSE(CatchUpProperties(db));
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM file_properties", -1,
                               &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(count, 0), 1);
  sqlite3_finalize(count);
  sqlite3_close(db);
}

// An index opened again as it is, by each of the programs that open it,
// keeps what its files said and reads none of them again; without
// decoders nothing could be read back.
TEST_F(ContentIndexerTest, ACurrentIndexOpenedAgainKeepsWhatWasRead) {
  WriteSayingFiles();
  WalkAlone();
  StartIndexer();
  ExpectAllFound("as first read");
  const struct {
    const char* as;
    std::function<void()> open;
  } openers[] = {
      {"serve again", [this] { StartIndexer(); }},
      {"the index command", [this] { WalkAlone(); }},
      {"serve without decoders", [this] { StartIndexer(false); }},
      {"the search command", [this] { StartAnswering(); }},
  };
  for (const auto& opener : openers) {
    Stop();
    opener.open();
    if (indexer_ != nullptr) ExpectAllFound(opener.as);
    Stop();
    StartIndexer();
    EXPECT_EQ(Recorded(), 0u) << "after " << opener.as;
    ExpectAllFound(std::string("serve after ") + opener.as);
  }
}

// An index whose files were read by an older version, its rows kept in
// the table's older shape (songs' tags only). Nothing is dropped that
// could not be read back: the index command, serve without decoders and
// the search command leave the rows and the texts found; the first start
// with decoders reads the files again, and a start stopped before they
// were read goes on at the next.
TEST_F(ContentIndexerTest, AnOlderIndexKeepsItsRowsUntilItsFilesAreRead) {
  WriteSayingFiles();
  StartIndexer();
  ExpectAllFound("as first read");
  Stop();
  std::string error;
  {
    std::unique_ptr<Store> store = Store::Open(index_, &error);
    ASSERT_TRUE(store) << error;
    std::string sql =
        "DROP INDEX file_properties_taken; DROP INDEX file_properties_pages;"
        "UPDATE info SET value = '1' WHERE key = 'properties';";
    for (const char* column : {"camera", "camera_f", "lens", "lens_f", "author",
                               "author_f", "taken", "orientation", "pages"}) {
      sql += std::string("ALTER TABLE file_properties DROP COLUMN ") + column +
             ";";
    }
    ASSERT_EQ(sqlite3_exec(store->db(), sql.c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(store->db());
  }
  auto expect_old_rows = [this](const std::string& when) {
    for (const char* q : {"artist:harbour", "pelican", "quarterly"}) {
      EXPECT_EQ(Find(q).candidates.size(), 1u) << q << " " << when;
    }
  };
  WalkAlone();
  StartIndexer(false);
  expect_old_rows("without decoders");
  Stop();
  StartAnswering();
  expect_old_rows("by the search command");
  Stop();

  // Started with decoders and stopped before the sweep read anything.
  store_ = Store::Open(index_, &error);
  ASSERT_TRUE(store_) << error;
  indexer_ = std::make_unique<Indexer>(store_.get(), root_fd_, options_);
  ASSERT_TRUE(indexer_->Start(&error)) << error;
  expect_old_rows("while read again");
  Stop();
  StartIndexer(false);
  expect_old_rows("after a stop while read again");
  Stop();

  StartIndexer();
  EXPECT_GE(Recorded(), 3u) << "the song, the photo and the documents";
  ExpectAllFound("caught up");
  Stop();
  StartIndexer();
  EXPECT_EQ(Recorded(), 0u) << "once";
  ExpectAllFound("opened again");
}

// Photos, camera RAWs and documents say what they are through the text
// decoders, and each field finds them.
TEST_F(ContentIndexerTest, PhotosAndDocumentsAreFoundByWhatTheySay) {
  mkdir((root_ + "/photos").c_str(), 0755);
  qeld_testing::PhotoTags beach;
  beach.make = "PENTAX";
  beach.model = "PENTAX K-1";
  beach.lens = "smc PENTAX-FA 50mm";
  beach.date_time = "2019:07:14 10:00:00";
  beach.orientation = 6;
  Write("/photos/beach.jpg", qeld_testing::PhotoWith(beach));
  qeld_testing::PhotoTags city;
  city.make = "Harbex";
  city.model = "One";
  city.date_time = "2020:01:02 08:00:00";
  Write("/photos/city.heic", qeld_testing::PhotoWith(city, ".heic"));
  thumbnail_media_testing::DngParts raw;
  raw.preview_jpeg = qeld_testing::PhotoWith({});
  raw.preview_width = 64;
  raw.preview_height = 48;
  raw.date_time = "2021:12:24 18:30:05";
  Write("/photos/night.dng", thumbnail_media_testing::MakeDng(raw));
  Write("/docs/survey.pdf",
        qeld_testing::PdfWith("Tide tables", 60, "Harbour Survey", "Ana Lind"));
  Write("/docs/plan.docx",
        qeld_testing::DocxWith("Quay works", "Quay Plan", "Ben Ode", 12));
  Write("/docs/book.epub", qeld_testing::EpubWith("Gulls", "Tides", "Cy Wren"));
  StartIndexer();
  const struct {
    const char* q;
    std::vector<std::string> paths;  // in order of path
  } cases[] = {
      {"taken:2019", {"photos/beach.jpg"}},
      {"taken:2019-07-14", {"photos/beach.jpg"}},
      {"taken:>2020", {"photos/night.dng"}},
      {"taken:2019..2020", {"photos/beach.jpg", "photos/city.heic"}},
      {"camera:pentax", {"photos/beach.jpg"}},
      {"camera:\"harbex one\"", {"photos/city.heic"}},
      {"camera:\"quarn test sensor one\"", {"photos/night.dng"}},
      {"lens:50mm", {"photos/beach.jpg"}},
      {"orientation:6", {"photos/beach.jpg"}},
      {"camera:pentax beach", {"photos/beach.jpg"}},
      {"taken:2019 -camera:pentax", {}},
      {"pages:>50", {"docs/survey.pdf"}},
      {"pages:12", {"docs/plan.docx"}},
      {"author:lind", {"docs/survey.pdf"}},
      {"title:\"harbour survey\"", {"docs/survey.pdf"}},
      {"title:tides", {"docs/book.epub"}},
      {"author:wren OR author:ode", {"docs/book.epub", "docs/plan.docx"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Candidate& hit : Find(c.q).candidates) got.push_back(hit.path);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.paths) << c.q;
  }
  // Another camera's picture under the same name is read again.
  beach.make = "NIKON CORPORATION";
  beach.model = "NIKON Z 6";
  beach.date_time = "2022:03:01 12:00:00";
  Write("/photos/beach.jpg", qeld_testing::PhotoWith(beach));
  indexer_->Settle(30000);
  EXPECT_EQ(Find("camera:pentax").candidates.size(), 0u);
  // The maker once: "NIKON CORPORATION" "NIKON Z 6" is the model alone.
  EXPECT_EQ(Find("camera:\"nikon z 6\" taken:2022").candidates.size(), 1u);
}

TEST_F(ContentIndexerTest, OnlyAReaderOfTheFileSeesItsContentMatch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Write("/docs/secret.docx", qeld_testing::DocxWith("Walrus secrets kept"));
  chmod((root_ + "/docs/secret.docx").c_str(), 0600);
  StartIndexer();
  quarn::UniqueFd callers, server;
  ASSERT_TRUE(quarn_ipc::MakeSocketPair(&callers, &server));
  pid_t indexer = fork();
  if (indexer == 0) {
    callers.Reset();
    _exit(indexer_->Serve(server.get(), -1, -1));
  }
  server.Reset();
  // As nobody, who may list docs/ but not read secret.docx.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t searcher = fork();
  if (searcher == 0) {
    close(pipe_fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
        setuid(65534) != 0) {
      _exit(2);
    }
    SearchParams params;
    params.q = "walrus";
    Json::Value data;
    int code = 0;
    if (!Search(root_fd_, callers.get(), params, &data, &code)) _exit(3);
    std::string paths;
    for (const Json::Value& hit : data["hits"]) {
      paths += hit["path"].asString() + ":" + hit["match"].asString() + ";";
    }
    ssize_t ignored = write(pipe_fds[1], paths.data(), paths.size());
    (void)ignored;
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string said;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
    said.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  EXPECT_TRUE(qeld_testing::WaitForExit(searcher, 30000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "/docs/walrus.txt:name;/docs/report.docx:content;");
  callers.Reset();
  EXPECT_TRUE(qeld_testing::WaitForExit(indexer, 30000, &status));
}

}  // namespace
}  // namespace quarn_index
