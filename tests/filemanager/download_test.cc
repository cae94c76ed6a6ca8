// The download API: one file as it is, several files or a folder as one
// zip, and every path checked before the first byte.
#include "download.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "harbex.h"
#include "qeld/host.h"
#include "qeld/syslog_capture.h"
#include "test_share.h"
#include "testing/child_wait.h"

namespace harbex_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Asks the file manager for downloads through its API and compares the answer with the real files:
// a single file comes back as a descriptor, several items or a folder as a zip written by a
// `produce` callback. Most tests call Download, drain the body with BodyBytes and take the archive
// apart with ReadZip; the helpers here reduce the entries to names or a lookup table, where a
// repeated name keeps its last entry. Tests that register other options put the shared ones back
// when they end, and those that switch user return to root before they assert.
std::map<std::string, ZipEntry> ByName(const std::vector<ZipEntry>& list) {
  std::map<std::string, ZipEntry> map;
  for (const ZipEntry& entry : list) map[entry.name] = entry;
  return map;
}

// The order of the archive is kept, so tests can check that a folder comes before its contents.
std::vector<std::string> Names(const std::vector<ZipEntry>& list) {
  std::vector<std::string> names;
  for (const ZipEntry& entry : list) names.push_back(entry.name);
  return names;
}

// For requests that must succeed. A zip has no file behind it, so its descriptor is -1 and its
// bytes come from `produce`. Without a body an empty list is returned, and the caller's own
// comparison then fails instead of the process crashing.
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
    // A body has either a descriptor or a producer, and this one must be the file itself.
    EXPECT_FALSE(body->produce);
    EXPECT_EQ(body->filename, c.filename);
    EXPECT_EQ(body->content_type, c.content_type);

    struct stat st;
    // stat follows links, so for inner-link the size and time are those of the target, while the
    // file name above is the link's own.
    ASSERT_EQ(stat((Root() + c.path).c_str(), &st), 0);
    EXPECT_EQ(body->size, st.st_size);
    EXPECT_EQ(body->mtime.tv_sec, st.st_mtim.tv_sec);
    std::string bytes;
    ASSERT_TRUE(BodyBytes(body, &bytes));
    EXPECT_EQ(bytes, ReadRealFile(Root() + c.path));
    // The descriptor leaves the file manager, so it must not allow writing to the user's file.
    EXPECT_EQ(fcntl(body->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  }
}

TEST(DownloadTest, TwoFilesBecomeAZipOfTheirNames) {
  std::string filename;
  auto entries =
      DownloadZip({"/photos/harbour.jpg", "/documents/notes.txt"}, &filename);
  // The items lie in different folders, so the first one names the zip without its extension, and
  // +1 counts the other.
  EXPECT_EQ(filename, "harbour +1.zip");
  ASSERT_THAT(Names(entries), ElementsAre("harbour.jpg", "notes.txt"));
  EXPECT_EQ(entries[0].data, SampleFile("/photos/harbour.jpg"));
  EXPECT_EQ(entries[1].data, SampleFile("/documents/notes.txt"));
  // Already compressed media is stored, the rest deflated.
  EXPECT_EQ(entries[0].method, 0);
  EXPECT_EQ(entries[1].method, 8);
}

TEST(DownloadTest, AZipIsNamedAfterTheFolderOfItsItemsOrTheFirstOne) {
  // Items that share a folder take its name. Otherwise the first item's name is used with the
  // number of the rest: three files from three folders give "cover +2.zip". The root has no name
  // to lend, so its items fall under the same rule.
  struct Case {
    std::vector<std::string> paths;
    const char* filename;
  } cases[] = {
      {{"/photos/harbour.jpg", "/photos/portrait-rotated.jpg"}, "photos.zip"},
      {{"/music/Night Drive/01 Intro.flac", "/music/Night Drive/cover.jpg"},
       "Night Drive.zip"},
      // The root's items, or items of different folders.
      {{"/photos", "/documents"}, "photos +1.zip"},
      {{"/music/Night Drive/cover.jpg", "/photos/harbour.jpg",
        "/documents/notes.txt"},
       "cover +2.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    std::string filename;
    DownloadZip(c.paths, &filename);
    EXPECT_EQ(filename, c.filename);
  }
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
  // Entry names start at the chosen folder, so "/music/" in front of one gives the path of the
  // sample. Both flac and jpg are stored as they are, hence method 0 for each file.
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
  // Looking up a name the archive lacks yields an empty entry, so a missing file would show as a
  // failed comparison.
  auto map = ByName(entries);
  EXPECT_TRUE(map["Fotos für Oma/Straße.jpg"].utf8_flag);
  EXPECT_EQ(map["Fotos für Oma/Straße.jpg"].data,
            SampleFile("/Fotos für Oma/Straße.jpg"));
  EXPECT_EQ(map["documents/notes.txt"].method, 8);
}

TEST(DownloadTest, TheRootsEntriesHaveNoPrefix) {
  // A share of its own without traps, so the whole root can be taken.
  std::string root = Base() + "/small-root";
  std::filesystem::create_directories(root + "/sub");
  // WriteFile takes paths below the share's root, so the path climbs out of it to reach the new
  // one beside it.
  WriteFile("/../small-root/sub/x.txt", "x");
  // A destructor restores the usual registration even when an ASSERT leaves the test early; the
  // tests that follow depend on it.
  struct Reregister {
    ~Reregister() { harbex::RegisterFileManager(ShareOptions(Root())); }
  } reregister;
  harbex::RegisterFileManager(ShareOptions(root));
  std::string filename;
  auto entries = DownloadZip({"/"}, &filename);
  // The root has no name of its own, so the zip gets a fixed one and there is no entry for the
  // root itself.
  EXPECT_EQ(filename, "download.zip");
  EXPECT_THAT(Names(entries), ElementsAre("sub/", "sub/x.txt"));
}

TEST(DownloadTest, ALinkBackToAFolderBeingWalkedIsLeftOut) {
  auto entries = DownloadZip({"/loopy"});
  EXPECT_THAT(Names(entries), ElementsAre("loopy/", "loopy/a.txt"));
}

TEST(DownloadTest, ALargeFileIsStreamedInSmallPieces) {
  std::string real = WriteFile("/big/zeros.bin", "");
  ASSERT_EQ(truncate(real.c_str(), 48 << 20), 0);  // sparse
  QELD::APIResponse response;
  ASSERT_EQ(Download({"/big"}, &response), 0);
  size_t total = 0, largest = 0;
  // `largest` records the biggest piece handed to the writer, which may not pass 1 << 20 = 1048576
  // bytes for a file of 48 times that size.
  ASSERT_TRUE(response.GetBody()->produce([&](const char*, size_t size) {
    total += size;
    largest = std::max(largest, size);
    return true;
  }));
  EXPECT_GT(total, 0u);
  EXPECT_LE(largest, 1u << 20);
  std::filesystem::remove_all(Root() + "/big");
}

// Reads a little-endian number out of `bytes`.
uint64_t Le(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  // Starts at the last byte, the most significant one: the bytes 39 30 give 0x30, then 0x30 << 8 |
  // 0x39 = 0x3039, which is 12345. The cast stops bytes above 7F from being sign-extended.
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  }
  return value;
}

TEST(DownloadTest, AnEntryBeyondFourGibibytesGetsZip64Sizes) {
  // 4294967296 + 12345 = 4294979641, more than the 4294967295 that a 32-bit size field can hold.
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
    // Once more than 1 MiB has gathered, all but the last 64 KiB is dropped. `total` still counts
    // each byte, so the place of the tail within the zip can be worked out afterwards.
    if (tail.size() > (1 << 20)) tail.erase(0, tail.size() - (1 << 16));
    return true;
  }));
  std::filesystem::remove_all(Root() + "/huge");
  // The film is stored without compression, so the zip must be larger than the film.
  ASSERT_GT(total, static_cast<uint64_t>(size));
  uint64_t tail_start = total - tail.size();
  // The search runs backwards because the record lies near the end and the same four bytes could
  // turn up by chance earlier.
  size_t record = tail.rfind(std::string("PK\x06\x06", 4));
  ASSERT_NE(record, std::string::npos) << "no zip64 end record";
  // Bytes 48 to 55 of the zip64 end record give the directory's offset from the start of the zip.
  // Subtracting tail_start turns that into an index into `tail`; the check below makes sure the
  // offset is not among the dropped bytes.
  uint64_t directory = Le(tail, record + 48, 8);
  ASSERT_GE(directory, tail_start);
  size_t at = directory - tail_start;
  // The folder's entry first, then the film's.
  at += 46 + Le(tail, at + 28, 2) + Le(tail, at + 30, 2) + Le(tail, at + 32, 2);
  // A directory entry has 46 fixed bytes, then name, extra data and comment, whose lengths stand
  // at 28, 30 and 32. The signature confirms that the step over the folder's entry landed on the
  // next one.
  ASSERT_EQ(Le(tail, at, 4), 0x02014b50u);
  EXPECT_EQ(Le(tail, at + 10, 2), 0u);  // stored
  // All bits set in the 32-bit size sends a reader to the zip64 field in the extra data.
  EXPECT_EQ(Le(tail, at + 24, 4), 0xffffffffu);
  size_t name_length = Le(tail, at + 28, 2);
  EXPECT_EQ(tail.substr(at + 46, name_length), "huge/film.mkv");
  size_t extra = at + 46 + name_length;
  size_t extra_end = extra + Le(tail, at + 30, 2);
  // Extra data is a chain of fields, each a two-byte id, a two-byte length and then the contents.
  // The loop steps over others until it meets id 1, the zip64 field, whose first eight bytes of
  // contents are the full size.
  while (extra < extra_end && Le(tail, extra, 2) != 1) {
    extra += 4 + Le(tail, extra + 2, 2);
  }
  ASSERT_LT(extra, extra_end) << "no zip64 field";
  EXPECT_EQ(Le(tail, extra + 4, 8), static_cast<uint64_t>(size));
}

TEST(DownloadTest, AWriterThatFailsEndsTheBody) {
  QELD::APIResponse response;
  ASSERT_EQ(Download({"/photos", "/pictures"}, &response), 0);
  // A writer returns false when it can take no more, such as when the client has gone. The
  // producer must pass that on instead of reporting a complete body.
  EXPECT_FALSE(
      response.GetBody()->produce([](const char*, size_t) { return false; }));
}

// "/d/d/d/...", at least `length` bytes long.
std::string DeepPath(size_t length) {
  // Each turn adds two bytes, so 5000 gives 2500 components and exactly 5000 bytes. That exceeds
  // Linux's limit of 4096 for a path although each name is one letter long.
  std::string path;
  while (path.size() < length) path += "/d";
  return path;
}

TEST(DownloadTest, EveryPathIsCheckedBeforeAnyByte) {
  // `blamed` is the path the error must name, as it was asked for and not as it was resolved. In
  // the second row the first path is good, yet the answer is an error about the other. 256 letters
  // go one over the usual limit for a single name, while DeepPath tests the length of the whole.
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
      {{"/traps/loop-a"}, harbex::kErrorOutsideRoot, "/traps/loop-a"},
      {{"/traps/out-dir/secret.txt"},
       harbex::kErrorOutsideRoot,
       "/traps/out-dir/secret.txt"},
      {{"/" + std::string(256, 'n')},
       harbex::kErrorPathTooLong,
       "/" + std::string(256, 'n')},
      {{DeepPath(5000)}, harbex::kErrorPathTooLong, DeepPath(5000)},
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
    // For the empty request there is no path to blame; a missing JSON member reads as null, which
    // turns into an empty string.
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
  // The first element is a valid path, so the check has to go through the whole array and not just
  // its start.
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
  // The count is taken before three ways for a request to end: a zip read to its end, a file whose
  // body is dropped unread, and a request refused at its second path after the first was found
  // good. It must be the same after all three.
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
  // Root may read files of mode 0600 that belong to others, so the refusal can be seen only under
  // another effective user. The files are created and restricted first, while the test still has
  // the right to do so.
  ASSERT_EQ(seteuid(65534), 0);
  QELD::APIResponse download, thumb, readable_response;
  int download_code = Download({"/private/secret.txt"}, &download);
  int thumb_code = Thumb("/private/photo.jpg", "small", &thumb);
  int readable = Download({"/documents/notes.txt"}, &readable_response);
  // Back to root before the results are checked: an ASSERT that returned earlier would leave the
  // remaining tests running as the other user.
  ASSERT_EQ(seteuid(0), 0);
  EXPECT_EQ(download_code, harbex::kErrorPermissionDenied);
  EXPECT_EQ(download.GetErrorData()["path"], "/private/secret.txt");
  EXPECT_EQ(thumb_code, harbex::kErrorPermissionDenied);
  // The same user can read an ordinary file, so the refusals come from the files' modes and not
  // from the change of user.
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
  // Download takes an array of paths and Thumb a single string, so the member is replaced between
  // the calls. The path does not exist, yet neither call may report an error: they are recorded in
  // the scope and nothing is looked up.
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
  // The extension counts without regard to case, the last one decides, and a dot in a folder's
  // name is not an extension.
  EXPECT_EQ(harbex::ContentTypeForName("A.JPG"), "image/jpeg");
  EXPECT_EQ(harbex::ContentTypeForName("x.tar.gz"), "application/gzip");
  EXPECT_EQ(harbex::ContentTypeForName("dir.jpg/readme"),
            "application/octet-stream");
  EXPECT_TRUE(harbex::IsCompressedMedia("clip.MKV"));
  EXPECT_FALSE(harbex::IsCompressedMedia("notes.txt"));
}

// A folder beneath the root made for one test, removed with everything in
// it (by rm, which copes with paths longer than the system's limit).
class Scratch {
 public:
  // Takes the path as the share's users write it and works out the real one on disk from it. The
  // folder must not be one that other tests use, because the destructor deletes it.
  explicit Scratch(const std::string& platform_path)
      : path_(platform_path), real_(Root() + platform_path) {
    std::filesystem::create_directories(real_);
  }
  ~Scratch() {
    // The path goes to a shell in single quotes, so it may hold spaces but no single quote.
    std::string command = "rm -rf '" + real_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  const std::string& path() const { return path_; }
  std::string Real(const std::string& name) const { return real_ + "/" + name; }

 private:
  std::string path_, real_;
};

// These bytes open the record that closes a zip. If they are missing the archive was cut off, and
// readers can tell.
bool HasDirectoryEnd(const std::string& bytes) {
  return bytes.find(std::string("PK\x05\x06", 4)) != std::string::npos;
}

// Matches any part of a line. A line that contains the text for another reason is counted too,
// which matters where tests compare exact numbers.
std::vector<std::string> LinesWith(const qeld::SyslogCapture& capture,
                                   const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : capture.Texts()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST(ZipWalkTest, EachFolderIsWalkedOnceHoweverManyLinksLeadToIt) {
  // Each folder links twice to the next: walked per path, 2^23 folders.
  Scratch graph("/graph");
  constexpr int kLevels = 23;
  for (int i = 0; i < kLevels; ++i) {
    std::string dir = graph.Real("d" + std::to_string(i));
    std::filesystem::create_directories(dir);
    if (i + 1 < kLevels) {
      // The links are relative to the folder that holds them: d0/a points to ../d1, a sibling of
      // d0. The last level has none, so the chain ends at d22.
      for (const char* link : {"a", "b"}) {
        std::filesystem::create_directory_symlink(
            "../d" + std::to_string(i + 1), dir + "/" + link);
      }
    }
  }
  WriteFile("/graph/d22/end.txt", "end");
  auto start = std::chrono::steady_clock::now();
  qeld::SyslogCapture capture;
  QELD::APIResponse response;
  ASSERT_EQ(Download({"/graph/d0"}, &response), 0);
  std::string zip;
  ASSERT_TRUE(BodyBytes(response.GetBody(), &zip));
  // Both bounds are far above what 23 folders need and far below what a walk of every path would
  // take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LT(zip.size(), 64u * 1024);
  // Followed once, through the first link; the second one is left out.
  std::vector<std::string> expected;
  std::string name = "d0/";
  // Builds "d0/", "d0/a/", "d0/a/a/" and so on, one name for each of the 23 folders. The file is
  // then added below the deepest.
  for (int i = 0; i < kLevels; ++i, name += "a/") expected.push_back(name);
  expected.push_back(expected.back() + "end.txt");
  EXPECT_EQ(Names(ReadZip(zip)), expected);
  // Each folder from d0 to d21 has a second link to a folder already taken through the first,
  // which makes 22 lines.
  EXPECT_EQ(LinesWith(capture, "already in the zip").size(),
            static_cast<size_t>(kLevels - 1));

  // The whole graph: each folder under its own name, every link left out.
  QELD::APIResponse whole;
  ASSERT_EQ(Download({"/graph"}, &whole), 0);
  ASSERT_TRUE(BodyBytes(whole.GetBody(), &zip));
  // One entry for graph/, 23 for d0 to d22 and one for end.txt make 25. The real folders take
  // precedence over the links, wherever the walk meets them.
  EXPECT_EQ(ReadZip(zip).size(), 1u + kLevels + 1);
}

TEST(ZipWalkTest, TheEntryCapIsItsOwnError) {
  Scratch capped("/capped");
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
    WriteFile("/capped/" + std::string(name), name);
  }
  struct Reregister {
    ~Reregister() { harbex::RegisterFileManager(ShareOptions(Root())); }
  } reregister;
  // With a cap of 3 the folder itself, 1.txt and 2.txt use it up, so 3.txt is the one blamed; this
  // also fixes the order of the walk. Three names are not more than 3, so the listing passes. With
  // a cap of 2 the listing fails and the folder is blamed.
  struct Case {
    size_t cap;
    int code;
    std::string blamed;
  } cases[] = {
      {4, 0, ""},  // the folder and its three files
      {3, harbex::kErrorTooManyEntries, "/capped/3.txt"},
      // A folder of more names than the cap is refused as it is read.
      {2, harbex::kErrorTooManyEntries, "/capped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    harbex::Options options = ShareOptions(Root());
    options.max_zip_entries = c.cap;
    harbex::RegisterFileManager(options);
    QELD::APIResponse response;
    EXPECT_EQ(Download({"/capped"}, &response), c.code);
    if (c.code == 0) {
      ASSERT_NE(response.GetBody(), nullptr);
    } else {
      EXPECT_EQ(response.GetErrorData()["path"], c.blamed);
      EXPECT_EQ(response.GetBody(), nullptr);
    }
  }
}

// Runs `argv` and returns what it printed; "" and a failure when it failed.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  // Appends the count that was read, not up to a zero byte, so the output may hold any bytes.
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, n);
  // pclose waits for the command and returns its status, so a reader that rejects the zip fails
  // the test here.
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
  return out;
}

// Text after the last line break is dropped: "a\nb" gives just "a". Both readers end each name
// with a line break, so nothing is lost.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(ZipWalkTest, OddNamesAreMadeSafeAndReadEverywhere) {
  Scratch odd("/odd");
  // Backslashes become underscores, so "..\\..\\evil.txt" turns into one harmless name instead of
  // a climb on systems that treat them as separators. "a\\b.txt" would then collide with the real
  // "a_b.txt" and is numbered "a_b (2).txt".
  struct Case {
    std::string on_disk, in_zip;
  } cases[] = {
      {"bad\xff.txt", "odd/bad\xEF\xBF\xBD.txt"},
      {"..\\..\\evil.txt", "odd/.._.._evil.txt"},
      {"tab\tand\x7f.txt", "odd/tab_and_.txt"},
      {"C:boot.ini", "odd/C_boot.ini"},
      {"caf\xC3\xA9.txt", "odd/caf\xC3\xA9.txt"},
      // The name that needs no change keeps it; the other gets a number.
      {"a_b.txt", "odd/a_b.txt"},
      {"a\\b.txt", "odd/a_b (2).txt"},
      {"sub\\", "odd/sub_"},
  };
  std::vector<std::string> expected = {"odd/"};
  for (const Case& c : cases) {
    WriteFile("/odd/" + c.on_disk, c.on_disk);
    expected.push_back(c.in_zip);
  }
  QELD::APIResponse response;
  ASSERT_EQ(Download({"/odd"}, &response), 0);
  std::string zip;
  ASSERT_TRUE(BodyBytes(response.GetBody(), &zip));
  std::vector<ZipEntry> entries = ReadZip(zip);
  EXPECT_THAT(Names(entries), UnorderedElementsAreArray(expected));
  for (const ZipEntry& entry : entries) {
    // A name with a byte of 0x80 or above needs the flag, or a reader may decode it in an old code
    // page. Plain ASCII reads the same with or without it.
    bool ascii = std::all_of(entry.name.begin(), entry.name.end(),
                             [](char c) { return (c & 0x80) == 0; });
    EXPECT_TRUE(ascii || entry.utf8_flag) << entry.name;
  }

  std::string file = Base() + "/odd.zip";
  {
    // The inner block closes the stream, so the whole zip is on disk before another program opens
    // it. It lies outside the share, where no download can pick it up.
    std::ofstream out(file, std::ios::binary);
    out << zip;
  }
  // Two independent readers must list the same names as ReadZip does. The Python one also calls
  // testzip, which reads each member and compares its checksum.
  struct Reader {
    const char* program;
    std::string command;
  } readers[] = {
      {"/usr/bin/python3",
       "/usr/bin/python3 -c 'import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "assert z.testzip() is None\n"
       "sys.stdout.buffer.write(\"\".join(n + \"\\n\" for n in z.namelist())"
       ".encode())' " +
           file},
      {"/usr/bin/bsdtar", "/usr/bin/bsdtar -tf " + file},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.program);
    // A missing reader fails the test instead of skipping it, so the check cannot quietly
    // disappear; the other reader still runs.
    if (access(reader.program, X_OK) != 0) {
      ADD_FAILURE() << reader.program
                    << " is missing (scripts/install-deps.sh)";
      continue;
    }
    EXPECT_THAT(SplitLines(Output(reader.command)),
                UnorderedElementsAreArray(expected));
  }
  std::filesystem::remove(file);
}

TEST(ZipWalkTest, ZipSafeNames) {
  // Each byte that is not part of valid UTF-8 becomes one U+FFFD, written EF BF BD: the two bytes
  // left of a cut sequence give two. A control character becomes one underscore however many bytes
  // it takes, so C2 85 gives a single "_".
  struct Case {
    std::string name, safe;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"\xF0\x9F\x8E\xB5 song.mp3", "\xF0\x9F\x8E\xB5 song.mp3"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80",  // past U+10FFFF
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"c1\xC2\x85", "c1_"},
      {"C:", "C_"},  // a drive letter's colon, not any other
      {"ab:c", "ab:c"},
      {"\x01\n\r", "___"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(harbex::ZipSafeName(c.name), c.safe);
  }
  // The number goes before the last extension. A leading dot starts a hidden name and not an
  // extension, so .profile gets it at the end.
  EXPECT_EQ(harbex::NumberedName("a.tar.gz", 2), "a.tar (2).gz");
  EXPECT_EQ(harbex::NumberedName(".profile", 3), ".profile (3)");
  EXPECT_EQ(harbex::NumberedName("folder", 2), "folder (2)");
}

TEST(ZipWalkTest, WhatCannotGoInsideAFolderIsLeftOutWithALogLine) {
  Scratch mixed("/mixed");
  WriteFile("/mixed/ok.txt", "ok");
  WriteFile("/mixed/sub/inner.txt", "inner");
  std::string hidden = WriteFile("/mixed/private.txt", "private");
  ASSERT_EQ(chmod(hidden.c_str(), 0600), 0);
  std::filesystem::create_symlink(Base() + "/outside/secret.txt",
                                  mixed.Real("out-link"));
  std::filesystem::create_symlink("nowhere", mixed.Real("dead-link"));
  ASSERT_EQ(mkfifo(mixed.Real("fifo").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string sock_path = mixed.Real("sock");
  // The address has room for a limited path and must end in a zero byte, which the zeroed struct
  // supplies as long as the path is shorter than the field.
  ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
  memcpy(address.sun_path, sock_path.c_str(), sock_path.size());
  // bind creates the socket's entry in the folder, and it stays there after the descriptor is
  // closed.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
            0);
  close(sock);

  // As root the unreadable file is unreadable only to another user; the
  // zip is then produced after switching back, as the host does.
  const bool as_other = geteuid() == 0;
  if (!as_other) {
    // Without root the file belongs to the test's own user, for whom 0600 would still allow
    // reading. Mode 0 shuts the owner out as well.
    ASSERT_EQ(chmod(hidden.c_str(), 0), 0);
  }
  qeld::SyslogCapture capture;
  QELD::APIResponse response;
  if (as_other) {
    ASSERT_EQ(seteuid(65534), 0);
  }
  int code = Download({"/mixed"}, &response);
  if (as_other) {
    ASSERT_EQ(seteuid(0), 0);
  }
  ASSERT_EQ(code, 0);
  std::string zip;
  ASSERT_TRUE(BodyBytes(response.GetBody(), &zip));
  EXPECT_THAT(Names(ReadZip(zip)),
              ElementsAre("mixed/", "mixed/ok.txt", "mixed/sub/",
                          "mixed/sub/inner.txt"));
  for (const char* name :
       {"private.txt", "out-link", "dead-link", "fifo", "sock"}) {
    SCOPED_TRACE(name);
    // One line for each thing left out: none vanishes without a trace and none is reported twice.
    EXPECT_EQ(LinesWith(capture, "/mixed/" + std::string(name)).size(), 1u);
  }
  EXPECT_EQ(LinesWith(capture, "left out").size(), 5u);

  // Named in the request, the same things are refused outright.
  QELD::APIResponse refused;
  // The same link that was skipped within a folder is an error here, because the user asked for it
  // by name.
  EXPECT_EQ(Download({"/mixed/ok.txt", "/mixed/out-link"}, &refused),
            harbex::kErrorOutsideRoot);
}

TEST(ZipWalkTest, LeftOutLinesAreBounded) {
  Scratch links("/links");
  for (int i = 0; i < 150; ++i) {
    // The links lead to the system's root, outside the share, so each of the 150 has to be left
    // out.
    std::filesystem::create_symlink("/", links.Real(std::to_string(i)));
  }
  qeld::SyslogCapture capture;
  QELD::APIResponse response;
  ASSERT_EQ(Download({"/links"}, &response), 0);
  // The closing summary contains the words "left out" as well. So 99 entries are named, the
  // summary is the hundredth line, and it accounts for the remaining 150 - 99 = 51.
  EXPECT_EQ(LinesWith(capture, "left out").size(), 100u);
  EXPECT_THAT(LinesWith(capture, "51 more entries left out"),
              ::testing::SizeIs(1));
}

TEST(ZipWalkTest, APathTooLongForTheSystemInsideAFolder) {
  Scratch deep("/deep");
  // Made step by step from descriptors: the whole path is over PATH_MAX.
  int fd = open(deep.Real("").c_str(), O_RDONLY | O_DIRECTORY);
  const std::string component(200, 'x');
  // 22 names of 200 bytes, each with its slash, make 4422 bytes, beyond the limit of 4096. Each
  // step names just one component relative to the open folder, and the previous descriptor is
  // closed as soon as the next is open.
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0);
    int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  close(fd);
  QELD::APIResponse response;
  EXPECT_EQ(Download({"/deep"}, &response), harbex::kErrorPathTooLong);
  // rfind from position 0 matches only at the very start, so this checks that the blamed path is
  // the user's path below /deep. Unlike a link that leads outside, a path of this length fails the
  // whole request.
  EXPECT_EQ(response.GetErrorData()["path"].asString().rfind("/deep/", 0), 0u);
}

// A folder of two files (sparse, so the zip holds no directory record by
// chance), zipped with `change` done to the second one once `after` bytes
// of the zip have gone out: before it is opened, or while it is read.
struct ChangeCase {
  const char* what;
  // The change is made once the output is longer than this. 0 means right after the first piece,
  // while a.mkv is still going out. 3 << 20 lies past the 2 MiB of a.mkv, about 1 MiB into b.mkv.
  size_t after;
  std::function<void(const std::string& real)> change;
};

TEST(ZipWalkTest, AFileThatChangesAfterItsCheckCutsTheZip) {
  constexpr off_t kLarge = 8 << 20;
  const ChangeCase cases[] = {
      {"shrunk before", 0,
       [](const std::string& real) {
         ASSERT_EQ(truncate(real.c_str(), 10), 0);
       }},
      {"grown before", 0,
       [&](const std::string& real) {
         ASSERT_EQ(truncate(real.c_str(), kLarge + 1), 0);
       }},
      {"removed", 0,
       [](const std::string& real) { ASSERT_EQ(unlink(real.c_str()), 0); }},
      {"replaced", 0,
       [&](const std::string& real) {
         // The replacement has the same name and the same 8 MiB size, so neither can give it away;
         // the walk has to notice that it is another file.
         std::string other = real + ".new";
         ASSERT_EQ(
             truncate(WriteFile("/changing/b.mkv.new", "").c_str(), kLarge), 0);
         ASSERT_EQ(rename(other.c_str(), real.c_str()), 0);
       }},
      {"shrunk while read", 3 << 20,
       [](const std::string& real) {
         ASSERT_EQ(truncate(real.c_str(), 1 << 20), 0);
       }},
      {"grown while read", 3 << 20,
       [&](const std::string& real) {
         ASSERT_EQ(truncate(real.c_str(), 2 * kLarge), 0);
       }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch changing("/changing");
    // Stored, so that its data goes out before the large one is opened.
    ASSERT_EQ(truncate(WriteFile("/changing/a.mkv", "").c_str(), 2 << 20), 0);
    std::string large = WriteFile("/changing/b.mkv", "");
    ASSERT_EQ(truncate(large.c_str(), kLarge), 0);
    qeld::SyslogCapture capture;
    QELD::APIResponse response;
    ASSERT_EQ(Download({"/changing"}, &response), 0);
    std::string zip;
    bool changed = false;
    bool produced =
        response.GetBody()->produce([&](const char* data, size_t size) {
          zip.append(data, size);
          // The flag lets the change happen once, at the first piece that passes the mark. It runs
          // inside the writer, so production stands still while the file is altered.
          if (!changed && zip.size() > c.after) {
            changed = true;
            c.change(large);
          }
          return true;
        });
    EXPECT_TRUE(changed);
    // The headers already sent cannot be taken back, so the body is broken off: `produce` reports
    // failure, no end record is written, and one log line names the file.
    EXPECT_FALSE(produced);
    EXPECT_FALSE(HasDirectoryEnd(zip));
    EXPECT_THAT(LinesWith(capture, "zip cut short at /changing/b.mkv"),
                ::testing::SizeIs(1));
  }
}

TEST(ZipWalkTest, LateOpensAreMadeAsTheUserWhoAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take on another user";
  Scratch late("/late");
  std::string real = WriteFile("/late/f.txt", "for everyone, at first");
  ASSERT_EQ(seteuid(65534), 0);
  QELD::APIResponse response;
  // The request is made and checked as the other user, who can still read the file at this point.
  // Its contents are not opened until the body is produced, after the switch back to root.
  int code = Download({"/late"}, &response);
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_EQ(code, 0);
  // Root could still open it; the user who asked no longer can.
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  qeld::SyslogCapture capture;
  std::string zip;
  // The producer must open the file as the user who asked, whom the new mode shuts out. Afterwards
  // the process has to be root again, though the open failed.
  EXPECT_FALSE(BodyBytes(response.GetBody(), &zip));
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_THAT(LinesWith(capture, "/late/f.txt"), ::testing::SizeIs(1));
}

TEST(ZipWalkTest, ThousandsOfFilesUnderALowDescriptorLimit) {
  Scratch many("/many");
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(many.Real(std::to_string(i) + ".txt")) << i;
  }
  // In a child: the limit, hard and soft, stays put for the other tests.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With 64 descriptors for 3000 files, a walk that kept each file open from its check until its
    // turn would run out.
    struct rlimit low = {64, 64};
    // Each step has its own exit status from 10 to 15, so the number the parent sees tells which
    // one failed.
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(10);
    QELD::APIResponse response;
    if (Download({"/many"}, &response) != 0) _exit(11);
    int most = 0;
    std::string zip;
    bool ok = response.GetBody()->produce([&](const char* data, size_t size) {
      // Counted at each piece of output, while the walk is under way, since the files are closed
      // again by the end.
      most = std::max(most, OpenDescriptorCount());
      zip.append(data, size);
      return true;
    });
    if (!ok) _exit(12);
    // An exception must not leave this block, or the child would go on as a second copy of the
    // test program.
    try {
      if (ReadZip(zip).size() != kFiles + 1) _exit(13);
    } catch (...) {
      _exit(14);
    }
    _exit(most < 40 ? 0 : 15);
  }
  int status = 0;
  ASSERT_TRUE(qeld_testing::WaitForExit(child, 30000, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace harbex_test
