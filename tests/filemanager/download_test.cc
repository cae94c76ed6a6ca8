// The download API: one file as it is, several files or a folder as one
// zip, and every path checked before the first byte.
#include "download.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>

#include "harbex.h"
#include "qeld/host.h"
#include "test_share.h"

namespace harbex_test {
namespace {

using ::testing::ElementsAre;

std::map<std::string, ZipEntry> ByName(const std::vector<ZipEntry>& list) {
  std::map<std::string, ZipEntry> map;
  for (const ZipEntry& entry : list) map[entry.name] = entry;
  return map;
}

std::vector<std::string> Names(const std::vector<ZipEntry>& list) {
  std::vector<std::string> names;
  for (const ZipEntry& entry : list) names.push_back(entry.name);
  return names;
}

std::vector<ZipEntry> DownloadZip(const std::vector<std::string>& paths,
                                  std::string* filename = nullptr) {
  QELD::APIResponse response;
  EXPECT_EQ(Download(paths, &response), 0);
  EXPECT_FALSE(response.IsError());
  QELD::ResponseBody* body = response.GetBody();
  if (body == nullptr) return {};
  EXPECT_EQ(body->fd, -1);
  EXPECT_EQ(body->content_type, "application/zip");
  if (filename) *filename = body->filename;
  std::string zip;
  EXPECT_TRUE(BodyBytes(body, &zip));
  return ReadZip(zip);
}

TEST(DownloadTest, OneFileIsAnsweredAsItsOwnBytes) {
  struct Case {
    std::string path, filename, content_type;
  } cases[] = {
      {"/photos/harbour.jpg", "harbour.jpg", "image/jpeg"},
      {"/Fotos für Oma/Straße.jpg", "Straße.jpg", "image/jpeg"},
      {"/documents/notes.txt", "notes.txt", "text/plain; charset=utf-8"},
      {"/music/Night Drive/01 Intro.flac", "01 Intro.flac", "audio/flac"},
      // ".." that stays inside, and a link that stays inside, are fine.
      {"/photos/../photos/harbour.jpg", "harbour.jpg", "image/jpeg"},
      {"/traps/inner-link", "inner-link", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    QELD::APIResponse response;
    ASSERT_EQ(Download({c.path}, &response), 0);
    QELD::ResponseBody* body = response.GetBody();
    ASSERT_NE(body, nullptr);
    EXPECT_FALSE(response.IsError());
    EXPECT_FALSE(body->produce);
    EXPECT_EQ(body->filename, c.filename);
    EXPECT_EQ(body->content_type, c.content_type);

    struct stat st;
    ASSERT_EQ(stat((Root() + c.path).c_str(), &st), 0);
    EXPECT_EQ(body->size, st.st_size);
    EXPECT_EQ(body->mtime.tv_sec, st.st_mtim.tv_sec);
    std::string bytes;
    ASSERT_TRUE(BodyBytes(body, &bytes));
    EXPECT_EQ(bytes, ReadRealFile(Root() + c.path));
    EXPECT_EQ(fcntl(body->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  }
}

TEST(DownloadTest, TwoFilesBecomeAZipOfTheirNames) {
  std::string filename;
  auto entries =
      DownloadZip({"/photos/harbour.jpg", "/documents/notes.txt"}, &filename);
  EXPECT_EQ(filename, "download.zip");
  ASSERT_THAT(Names(entries), ElementsAre("harbour.jpg", "notes.txt"));
  EXPECT_EQ(entries[0].data, SampleFile("/photos/harbour.jpg"));
  EXPECT_EQ(entries[1].data, SampleFile("/documents/notes.txt"));
  // Already compressed media is stored, the rest deflated.
  EXPECT_EQ(entries[0].method, 0);
  EXPECT_EQ(entries[1].method, 8);
}

TEST(DownloadTest, FolderBecomesAZipNamedAfterIt) {
  std::string filename;
  auto entries = DownloadZip({"/music/Night Drive"}, &filename);
  EXPECT_EQ(filename, "Night Drive.zip");
  ASSERT_THAT(
      Names(entries),
      ElementsAre("Night Drive/", "Night Drive/01 Intro.flac",
                  "Night Drive/02 Outro.flac", "Night Drive/cover.jpg"));
  EXPECT_TRUE(entries[0].is_dir);
  for (size_t i = 1; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(entries[i].data, SampleFile("/music/" + entries[i].name));
    EXPECT_EQ(entries[i].method, 0);
  }
}

TEST(DownloadTest, NamesBeyondAsciiAreFlaggedUtf8) {
  auto entries = DownloadZip({"/Fotos für Oma", "/documents"});
  ASSERT_THAT(Names(entries),
              ElementsAre("Fotos für Oma/", "Fotos für Oma/Straße.jpg",
                          "documents/", "documents/notes.txt"));
  auto map = ByName(entries);
  EXPECT_TRUE(map["Fotos für Oma/Straße.jpg"].utf8_flag);
  EXPECT_EQ(map["Fotos für Oma/Straße.jpg"].data,
            SampleFile("/Fotos für Oma/Straße.jpg"));
  EXPECT_EQ(map["documents/notes.txt"].method, 8);
}

TEST(DownloadTest, ANameThatIsNotUtf8StillGivesAWholeZip) {
  WriteFile("/odd/bad\xff.txt", "odd");
  WriteFile("/odd/good.txt", "good");
  auto entries = DownloadZip({"/odd"});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].data, "odd");
  EXPECT_EQ(entries[2].name, "odd/good.txt");
  EXPECT_EQ(entries[2].data, "good");
  std::filesystem::remove_all(Root() + "/odd");
}

TEST(DownloadTest, TheRootsEntriesHaveNoPrefix) {
  // A share of its own without traps, so the whole root can be taken.
  std::string root = Base() + "/small-root";
  std::filesystem::create_directories(root + "/sub");
  WriteFile("/../small-root/sub/x.txt", "x");
  struct Reregister {
    ~Reregister() { harbex::RegisterFileManager(ShareOptions(Root())); }
  } reregister;
  harbex::RegisterFileManager(ShareOptions(root));
  std::string filename;
  auto entries = DownloadZip({"/"}, &filename);
  EXPECT_EQ(filename, "download.zip");
  EXPECT_THAT(Names(entries), ElementsAre("sub/", "sub/x.txt"));
}

TEST(DownloadTest, ALinkBackToAFolderBeingWalkedIsLeftOut) {
  auto entries = DownloadZip({"/loopy"});
  EXPECT_THAT(Names(entries), ElementsAre("loopy/", "loopy/a.txt"));
}

TEST(DownloadTest, TheZipIsProducedFromFilesOpenedBeforehand) {
  WriteFile("/gone/a.txt", "first");
  WriteFile("/gone/b.mp3", "second");
  QELD::APIResponse response;
  ASSERT_EQ(Download({"/gone"}, &response), 0);
  ASSERT_NE(response.GetBody(), nullptr);
  std::filesystem::remove_all(Root() + "/gone");
  std::string zip;
  ASSERT_TRUE(BodyBytes(response.GetBody(), &zip));
  auto map = ByName(ReadZip(zip));
  EXPECT_EQ(map["gone/a.txt"].data, "first");
  EXPECT_EQ(map["gone/b.mp3"].data, "second");
}

TEST(DownloadTest, ALargeFileIsStreamedInSmallPieces) {
  std::string real = WriteFile("/big/zeros.bin", "");
  ASSERT_EQ(truncate(real.c_str(), 48 << 20), 0);  // sparse
  QELD::APIResponse response;
  ASSERT_EQ(Download({"/big"}, &response), 0);
  size_t total = 0, largest = 0;
  ASSERT_TRUE(response.GetBody()->produce([&](const char*, size_t size) {
    total += size;
    largest = std::max(largest, size);
    return true;
  }));
  EXPECT_GT(total, 0u);
  EXPECT_LE(largest, 64u * 1024);
  std::filesystem::remove_all(Root() + "/big");
}

// Reads a little-endian number out of `bytes`.
uint64_t Le(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  }
  return value;
}

TEST(DownloadTest, AnEntryBeyondFourGibibytesGetsZip64Sizes) {
  const off_t size = (4LL << 30) + 12345;
  std::string real = WriteFile("/huge/film.mkv", "");
  ASSERT_EQ(truncate(real.c_str(), size), 0);  // sparse: nothing on disk
  QELD::APIResponse response;
  ASSERT_EQ(Download({"/huge"}, &response), 0);
  // Only the end is kept: that is where the directory lies.
  std::string tail;
  uint64_t total = 0;
  ASSERT_TRUE(response.GetBody()->produce([&](const char* data, size_t n) {
    total += n;
    tail.append(data, n);
    if (tail.size() > (1 << 20)) tail.erase(0, tail.size() - (1 << 16));
    return true;
  }));
  std::filesystem::remove_all(Root() + "/huge");
  ASSERT_GT(total, static_cast<uint64_t>(size));
  uint64_t tail_start = total - tail.size();
  size_t record = tail.rfind(std::string("PK\x06\x06", 4));
  ASSERT_NE(record, std::string::npos) << "no zip64 end record";
  uint64_t directory = Le(tail, record + 48, 8);
  ASSERT_GE(directory, tail_start);
  size_t at = directory - tail_start;
  // The folder's entry first, then the film's.
  at += 46 + Le(tail, at + 28, 2) + Le(tail, at + 30, 2) + Le(tail, at + 32, 2);
  ASSERT_EQ(Le(tail, at, 4), 0x02014b50u);
  EXPECT_EQ(Le(tail, at + 10, 2), 0u);  // stored
  EXPECT_EQ(Le(tail, at + 24, 4), 0xffffffffu);
  size_t name_length = Le(tail, at + 28, 2);
  EXPECT_EQ(tail.substr(at + 46, name_length), "huge/film.mkv");
  size_t extra = at + 46 + name_length;
  size_t extra_end = extra + Le(tail, at + 30, 2);
  while (extra < extra_end && Le(tail, extra, 2) != 1) {
    extra += 4 + Le(tail, extra + 2, 2);
  }
  ASSERT_LT(extra, extra_end) << "no zip64 field";
  EXPECT_EQ(Le(tail, extra + 4, 8), static_cast<uint64_t>(size));
}

TEST(DownloadTest, OpenFileLimitIsRaisedOrTheDownloadRefused) {
  for (int i = 0; i < 80; ++i) {
    WriteFile("/many/" + std::to_string(i) + ".txt", "x");
  }
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    struct rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  // Below the hard limit the soft one is raised.
  struct rlimit low = saved;
  low.rlim_cur = 48;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    QELD::APIResponse response;
    EXPECT_EQ(Download({"/many"}, &response), 0);
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  if (geteuid() == 0) {  // only root may raise the hard limit back
    low.rlim_max = 48;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    QELD::APIResponse response;
    EXPECT_EQ(Download({"/many"}, &response), harbex::kErrorTooManyFiles);
    EXPECT_EQ(response.GetBody(), nullptr);
  }
  std::filesystem::remove_all(Root() + "/many");
}

TEST(DownloadTest, AWriterThatFailsEndsTheBody) {
  QELD::APIResponse response;
  ASSERT_EQ(Download({"/photos", "/pictures"}, &response), 0);
  EXPECT_FALSE(
      response.GetBody()->produce([](const char*, size_t) { return false; }));
}

TEST(DownloadTest, EveryPathIsCheckedBeforeAnyByte) {
  struct Case {
    std::vector<std::string> paths;
    int code;
    std::string blamed;
  } cases[] = {
      {{"/photos/none.jpg"}, harbex::kErrorNotFound, "/photos/none.jpg"},
      {{"/photos/harbour.jpg", "/nowhere/x"},
       harbex::kErrorNotFound,
       "/nowhere/x"},
      {{"/documents/notes.txt/x"},
       harbex::kErrorNotFound,
       "/documents/notes.txt/x"},
      {{"/../outside/secret.txt"},
       harbex::kErrorOutsideRoot,
       "/../outside/secret.txt"},
      {{"/photos/../../outside/secret.txt"},
       harbex::kErrorOutsideRoot,
       "/photos/../../outside/secret.txt"},
      {{"/traps/abs-link"}, harbex::kErrorOutsideRoot, "/traps/abs-link"},
      {{"/traps/up-link"}, harbex::kErrorOutsideRoot, "/traps/up-link"},
      {{"/traps/out-dir"}, harbex::kErrorOutsideRoot, "/traps/out-dir"},
      {{"/traps/out-dir/secret.txt"},
       harbex::kErrorOutsideRoot,
       "/traps/out-dir/secret.txt"},
      // A folder that holds a link out is refused whole.
      {{"/traps"}, harbex::kErrorOutsideRoot, "/traps/abs-link"},
      {{"photos/harbour.jpg"},
       harbex::kErrorBadParameter,
       "photos/harbour.jpg"},
      {{}, harbex::kErrorBadParameter, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.empty() ? "(none)" : c.paths.back());
    QELD::APIResponse response;
    EXPECT_EQ(Download(c.paths, &response), c.code);
    EXPECT_TRUE(response.IsError());
    EXPECT_EQ(response.GetErrorCode(), c.code);
    EXPECT_EQ(response.GetErrorData()["path"].asString(), c.blamed);
    EXPECT_EQ(response.GetBody(), nullptr);
  }
}

TEST(DownloadTest, MalformedParametersAreRefused) {
  Json::Value paths(Json::arrayValue);
  paths.append("/photos/harbour.jpg");
  Json::Value not_array, number_inside, wrong_mode, no_mode;
  not_array["path"] = "/photos/harbour.jpg";
  not_array["mode"] = "download";
  number_inside["path"] = paths;
  number_inside["path"].append(7);
  number_inside["mode"] = "download";
  wrong_mode["path"] = paths;
  wrong_mode["mode"] = "open";
  no_mode["path"] = paths;
  for (const Json::Value& params :
       {not_array, number_inside, wrong_mode, no_mode}) {
    SCOPED_TRACE(params.toStyledString());
    QELD::APIResponse response;
    EXPECT_EQ(Call("QELD.Harbex.Download", "download", params, &response),
              harbex::kErrorBadParameter);
    EXPECT_EQ(response.GetErrorCode(), harbex::kErrorBadParameter);
    EXPECT_EQ(response.GetBody(), nullptr);
  }
}

TEST(DownloadTest, NoDescriptorOutlivesTheBody) {
  int before = OpenDescriptorCount();
  {
    QELD::APIResponse response;
    ASSERT_EQ(Download({"/music", "/photos/harbour.jpg"}, &response), 0);
    std::string zip;
    ASSERT_TRUE(BodyBytes(response.GetBody(), &zip));
  }
  {
    QELD::APIResponse response;
    ASSERT_EQ(Download({"/photos/harbour.jpg"}, &response), 0);
  }
  {
    QELD::APIResponse response;
    Download({"/music", "/missing"}, &response);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(DownloadTest, TheKernelDecidesWhatAUserMayRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take on another user";
  std::string real = WriteFile("/private/secret.txt", "mine");
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  std::string thumb_real =
      WriteFile("/private/photo.jpg", SampleFile("/photos/harbour.jpg"));
  ASSERT_EQ(chmod(thumb_real.c_str(), 0600), 0);
  ASSERT_EQ(seteuid(65534), 0);
  QELD::APIResponse download, thumb, readable_response;
  int download_code = Download({"/private/secret.txt"}, &download);
  int thumb_code = Thumb("/private/photo.jpg", "small", &thumb);
  int readable = Download({"/documents/notes.txt"}, &readable_response);
  ASSERT_EQ(seteuid(0), 0);
  EXPECT_EQ(download_code, harbex::kErrorPermissionDenied);
  EXPECT_EQ(download.GetErrorData()["path"], "/private/secret.txt");
  EXPECT_EQ(thumb_code, harbex::kErrorPermissionDenied);
  EXPECT_EQ(readable, 0);
  std::filesystem::remove_all(Root() + "/private");
}

TEST(DownloadTest, RecordOnlyAnswersNothing) {
  struct Reregister {
    ~Reregister() { harbex::RegisterFileManager(ShareOptions(Root())); }
  } reregister;
  harbex::RegisterFileManager(ShareOptions("", true));
  QELD::APIResponse response;
  QELD::RequestScope scope(&response);
  Json::Value result, params;
  params["path"] = Json::arrayValue;
  params["path"].append("/nowhere");
  int download = QELD::APIRunner::Exec(result, "QELD.Harbex.Download", 2,
                                       "download", params, "alice");
  params["path"] = "/nowhere";
  int thumb = QELD::APIRunner::Exec(result, "QELD.Harbex.Thumb", 2, "get",
                                    params, "alice");
  EXPECT_EQ(download, 0);
  EXPECT_EQ(thumb, 0);
  EXPECT_EQ(response.error_calls(), 0);
  EXPECT_EQ(response.GetBody(), nullptr);
  EXPECT_EQ(scope.calls().size(), 2u);
}

TEST(DownloadTest, ContentTypesAndStoredMedia) {
  EXPECT_EQ(harbex::ContentTypeForName("A.JPG"), "image/jpeg");
  EXPECT_EQ(harbex::ContentTypeForName("x.tar.gz"), "application/gzip");
  EXPECT_EQ(harbex::ContentTypeForName("dir.jpg/readme"),
            "application/octet-stream");
  EXPECT_TRUE(harbex::IsCompressedMedia("clip.MKV"));
  EXPECT_FALSE(harbex::IsCompressedMedia("notes.txt"));
}

}  // namespace
}  // namespace harbex_test
