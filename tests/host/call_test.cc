// Drives the built `webapi-host call` with the built module and the real
// file manager, and judges what it printed and wrote.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "call_support.h"
#include "host/filemanager/harbex.h"
#include "testing/child_wait.h"
#include "testing/zip_reader.h"

namespace quarn_test {
namespace {

using ::testing::HasSubstr;

constexpr int kInvalidParam = 120;  // the module's refused parameter
constexpr int kNotFound = harbex::kErrorNotFound;
constexpr int kOutsideRoot = harbex::kErrorOutsideRoot;

// Longest edge of a thumbnail of each size.
constexpr int kSmallEdge = 256;
constexpr int kMediumEdge = 512;
constexpr int kLargeEdge = 1024;

class CallTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so tests never see each other's output. The cases
  // looped over inside one test do share this folder.
  TempDir out_;
};

// Follows one request through each stage that the JSON reports: the parameter check, the handler,
// the call it delegates to the file manager, the body that was served, and the user ids at the
// end.
TEST_F(CallTest, DownloadsOneFileExactly) {
  const std::string target = out_ / "notes.txt";
  CallResult r = Call({"--output", target, "QELD.Quarn.File", "1", "get",
                       R"(path=["/documents/notes.txt"])"});
  ASSERT_EQ(r.program.exit_status, 0) << Describe(r);
  const Json::Value& j = r.json;
  EXPECT_TRUE(j["check"].asBool());
  EXPECT_TRUE(j["handled"].asBool());
  EXPECT_TRUE(j["error"].isNull());
  EXPECT_TRUE(j["success"].isNull());
  // False here and in record mode, where a call was delegated; a refused parameter leaves it true.
  EXPECT_FALSE(j["output_enabled"].asBool());
  // Asserted rather than expected, because the checks below read element 0.
  ASSERT_EQ(j["delegated"].size(), 1u) << Describe(r);
  const Json::Value& call = j["delegated"][0];
  EXPECT_EQ(call["api"], "QELD.Harbex.Download");
  EXPECT_EQ(call["version"], 2);
  EXPECT_EQ(call["method"], "download");
  EXPECT_EQ(
      call["params"],
      JsonOf(R"({"path": ["/documents/notes.txt"], "mode": "download"})"));
  // Call got no run_as, so the delegated call must have run as the user running the test.
  EXPECT_EQ(call["user"], CurrentUserName());
  EXPECT_EQ(call["euid"].asUInt(), geteuid());

  const std::string expected = ReadFile(kShare + "/documents/notes.txt");
  // ReadFile gives an empty string for a file it cannot open, so without this a missing sample and
  // a missing download would compare equal.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ReadFile(target), expected);
  EXPECT_EQ(j["body"]["bytes"].asInt64(),
            static_cast<long long>(expected.size()));
  EXPECT_EQ(j["body"]["filename"], "notes.txt");
  EXPECT_THAT(j["body"]["content_type"].asString(), HasSubstr("text/plain"));
  EXPECT_EQ(j["post_action_children"], 1);
  // The effective ids must be the test's own again once the request is over, whatever was done in
  // between.
  EXPECT_EQ(j["euid_after"].asUInt(), geteuid());
  EXPECT_EQ(j["egid_after"].asUInt(), getegid());
  // Only the finished file is left: no temporary beside it.
  EXPECT_EQ(out_.Names(), std::vector<std::string>{"notes.txt"});
}

// With no --output the body is not written anywhere; the JSON still gives its name, type and
// length, which are compared with the sample file.
TEST_F(CallTest, WithoutOutputOnlySummarisesTheBody) {
  const std::string name = "Fotos für Oma/Straße.jpg";
  CallResult r =
      Call({"QELD.Quarn.File", "1", "get", "path=[\"/" + name + "\"]"});
  ASSERT_EQ(r.program.exit_status, 0) << Describe(r);
  // Only the last part of the path becomes the file name, so the folder "Fotos für Oma" is
  // dropped.
  EXPECT_EQ(r.json["body"]["filename"], "Straße.jpg");
  EXPECT_EQ(r.json["body"]["content_type"], "image/jpeg");
  EXPECT_EQ(r.json["body"]["bytes"].asInt64(),
            static_cast<long long>(ReadFile(kShare + "/" + name).size()));
  // The UTF-8 name is printed as it is, not escaped.
  EXPECT_THAT(r.program.out, HasSubstr("Straße.jpg"));
}

TEST_F(CallTest, DownloadsUtf8NameExactly) {
  const std::string name = "Fotos für Oma/Straße.jpg";
  // The target has a non-ASCII name too, so UTF-8 has to survive both in the request's path and in
  // the output path.
  const std::string target = out_ / "Straße.jpg";
  CallResult r = Call({"--output", target, "QELD.Quarn.File", "1", "get",
                       "path=[\"/" + name + "\"]"});
  ASSERT_EQ(r.program.exit_status, 0) << Describe(r);
  EXPECT_EQ(ReadFile(target), ReadFile(kShare + "/" + name));
}

TEST_F(CallTest, DownloadsSeveralFilesOrAFolderAsZip) {
  struct Case {
    std::string paths;  // the "path" parameter
    // Entry name to the sample file that it must hold ("" for a folder).
    std::map<std::string, std::string> entries;
  };
  const std::vector<Case> cases = {
      {R"(["/documents/notes.txt", "/photos/harbour.jpg"])",
       {{"notes.txt", "documents/notes.txt"},
        {"harbour.jpg", "photos/harbour.jpg"}}},
      {R"(["/music/Night Drive"])",
       {{"Night Drive/", ""},
        {"Night Drive/01 Intro.flac", "music/Night Drive/01 Intro.flac"},
        {"Night Drive/02 Outro.flac", "music/Night Drive/02 Outro.flac"},
        {"Night Drive/cover.jpg", "music/Night Drive/cover.jpg"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths);
    // Both cases write to the same name, so the second zip has to replace the first.
    const std::string target = out_ / "download.zip";
    CallResult r = Call(
        {"--output", target, "QELD.Quarn.File", "1", "get", "path=" + c.paths});
    ASSERT_EQ(r.program.exit_status, 0) << Describe(r);
    EXPECT_EQ(r.json["body"]["content_type"], "application/zip");
    EXPECT_EQ(r.json["body"]["bytes"].asInt64(),
              static_cast<long long>(ReadFile(target).size()));
    std::map<std::string, std::string> zip =
        qeld_testing::ZipContents(ReadFile(target));
    // The names are compared as whole sets first, so an entry too many fails the test just as a
    // missing one does.
    std::set<std::string> names;
    for (const auto& [name, data] : zip) names.insert(name);
    std::set<std::string> expected_names;
    for (const auto& [name, file] : c.entries) expected_names.insert(name);
    EXPECT_EQ(names, expected_names);
    for (const auto& [name, file] : c.entries) {
      // A folder has no sample file to compare with, and a missing entry was already reported by
      // the set comparison. Skipping it also keeps zip[name] from inserting an empty entry.
      if (file.empty() || zip.count(name) == 0) continue;
      EXPECT_EQ(zip[name], ReadFile(kShare + "/" + file)) << name;
    }
  }
}

TEST_F(CallTest, ThumbnailsHaveTheSizeAsked) {
  struct Case {
    std::string path;
    std::string size;
    int longest_edge;
  };
  // The thumbnail's longest edge is the size's, for pictures larger than it.
  const std::vector<Case> cases = {
      {"/photos/harbour.jpg", "small", kSmallEdge},
      {"/photos/harbour.jpg", "medium", kMediumEdge},
      {"/photos/harbour.jpg", "large", kLargeEdge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string target = out_ / ("thumb-" + c.size);
    CallResult r = Call({"--output", target, "QELD.Quarn.File.Thumbnail", "1",
                         "get", "full_path=" + c.path, "size=" + c.size});
    ASSERT_EQ(r.program.exit_status, 0) << Describe(r);
    ImageInfo info = ReadImageInfo(target);
    // For "medium" the width should be 512 and the height 512 * 3 / 4 = 384. The check below
    // allows one pixel for rounding.
    EXPECT_EQ(std::max(info.width, info.height), c.longest_edge);
    // harbour.jpg is 4:3 landscape.
    EXPECT_NEAR(info.width * 3.0 / 4.0, info.height, 1.0);
  }
}

TEST_F(CallTest, ThumbnailFollowsExifOrientation) {
  // Stored 640x480 with the orientation "rotate 90": upright it is portrait.
  const std::string target = out_ / "thumb";
  CallResult r =
      Call({"--output", target, "QELD.Quarn.File.Thumbnail", "1", "get",
            "full_path=/photos/portrait-rotated.jpg", "size=medium"});
  ASSERT_EQ(r.program.exit_status, 0) << Describe(r);
  ImageInfo info = ReadImageInfo(target);
  // Upright, the picture is 480x640, which at medium size comes to about 384x512. Had the
  // orientation been ignored it would be about 512x384, and this would fail.
  EXPECT_GT(info.height, info.width);
}

TEST_F(CallTest, AnimatedGifThumbnailMovesOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> params;
    bool moves;
  };
  // Covers the default and both explicit values. The still case comes last and writes over an
  // animated thumbnail, so the page count has to drop from 8 to 1 in the same file.
  const std::vector<Case> cases = {
      {{}, true},  // the module passes animate=true by default
      {{"animate=true"}, true},
      {{"animate=false"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.params));
    const std::string target = out_ / "thumb";
    std::vector<std::string> args = {
        "--output", target, "QELD.Quarn.File.Thumbnail",
        "1",        "get",  "full_path=/pictures/spinner.gif"};
    args.insert(args.end(), c.params.begin(), c.params.end());
    CallResult r = Call(args);
    ASSERT_EQ(r.program.exit_status, 0) << Describe(r);
    // The flag must reach the file manager even when the request leaves it out, so the delegated
    // parameters are checked as well as the picture.
    EXPECT_EQ(r.json["delegated"][0]["params"]["animate"].asBool(), c.moves);
    ImageInfo info = ReadImageInfo(target);
    if (c.moves) {
      EXPECT_EQ(info.pages, 8);
    } else {
      // ReadImageInfo keeps pages at 1 when the file has no page count, so a plain still picture
      // passes here.
      EXPECT_EQ(info.pages, 1);
    }
  }
}

// The module replaces the track's file name with cover.jpg in the same folder and asks the file
// manager for a thumbnail of that.
TEST_F(CallTest, CoverIsTheAlbumPictureBesideTheTrack) {
  const std::string target = out_ / "cover";
  CallResult r = Call({"--output", target, "QELD.Quarn.File.Cover", "1", "get",
                       "full_path=/music/Night Drive/01 Intro.flac"});
  ASSERT_EQ(r.program.exit_status, 0) << Describe(r);
  ASSERT_EQ(r.json["delegated"].size(), 1u);
  EXPECT_EQ(r.json["delegated"][0]["api"], "QELD.Harbex.Thumb");
  // The whole object is compared, so an extra key would fail. The size was not in the request and
  // falls back to "small", and unlike File.Thumbnail no "animate" is passed on.
  EXPECT_EQ(r.json["delegated"][0]["params"],
            JsonOf(R"({"path": "/music/Night Drive/cover.jpg",
                       "size": "small"})"));
  ImageInfo info = ReadImageInfo(target);  // cover.jpg is square
  EXPECT_EQ(info.width, kSmallEdge);
  EXPECT_EQ(info.height, kSmallEdge);
}

TEST_F(CallTest, FileManagerRefusalsAreErrors) {
  TempDir root;
  // A link inside the root that leads out of it. The request "/etc/passwd" has no ".." in it, so
  // only following the link shows that it leaves the root.
  ASSERT_EQ(symlink("/etc", (root / "etc").c_str()), 0);
  struct Case {
    std::string root;
    std::vector<std::string> request;
    int code;
  };
  // In "/documents/../../x" the first ".." only returns to the root and the second one leaves it.
  // The name of 300 letters is longer than the 255 bytes that common Linux file systems allow for
  // one name.
  const std::vector<Case> cases = {
      {kShare,
       {"QELD.Quarn.File", "1", "get", R"(path=["/../etc/passwd"])"},
       kOutsideRoot},
      {kShare,
       {"QELD.Quarn.File", "1", "get", R"(path=["/documents/../../x"])"},
       kOutsideRoot},
      {root.path(),
       {"QELD.Quarn.File", "1", "get", R"(path=["/etc/passwd"])"},
       kOutsideRoot},
      {kShare,
       {"QELD.Quarn.File.Thumbnail", "1", "get", "full_path=/../etc/passwd"},
       kOutsideRoot},
      {kShare,
       {"QELD.Quarn.File", "1", "get", R"(path=["/missing.txt"])"},
       kNotFound},
      {kShare,
       {"QELD.Quarn.File", "1", "get",
        "path=[\"/documents/" + std::string(300, 'x') + "\"]"},
       harbex::kErrorPathTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.back() + " in " + c.root);
    const std::string target = out_ / "out";
    // The options go before the API name, and the request's own words follow.
    std::vector<std::string> args = {"--root", c.root, "--output", target};
    args.insert(args.end(), c.request.begin(), c.request.end());
    CallResult r = Call(args);
    // Status 1 means that the request ran and ended in an error; a request that could not be run
    // at all exits with 2.
    EXPECT_EQ(r.program.exit_status, 1) << Describe(r);
    // The parameters were acceptable and the handler ran, so the refusal came from the file
    // manager. A parameter refused by the check leaves this false.
    EXPECT_TRUE(r.json["handled"].asBool());
    EXPECT_EQ(r.json["error"]["code"], c.code) << Describe(r);
    EXPECT_TRUE(r.json["body"].isNull());
    // Nothing at all is left where the body would have gone.
    EXPECT_TRUE(out_.Names().empty());
  }
}

// A file cut short while its zip is written: the command is stopped at the
// zip's first write, the file truncated, and the command let go on.
TEST_F(CallTest, AZipCutShortLeavesNoFile) {
  // The root, the zip's folder and the folder for stdout are kept apart, so that changes in one
  // are not mistaken for changes in another.
  TempDir root;
  ASSERT_EQ(mkdir((root / "album").c_str(), 0755), 0);
  // Stored, so that its bytes go out before the second file is read; the
  // second deflates for a good while, and is sparse: nothing on disk.
  WriteFile(root / "album/a.mkv", "");
  // truncate needs a file that exists, hence the empty write before it. It then extends the file
  // with zeros, here to 2 MiB (2 << 20).
  ASSERT_EQ(truncate((root / "album/a.mkv").c_str(), 2 << 20), 0);
  WriteFile(root / "album/b.bin", "");
  // 512 MiB of zeros, long enough to be still in progress when the first write to the zip is
  // noticed.
  ASSERT_EQ(truncate((root / "album/b.bin").c_str(), 512 << 20), 0);

  // Set up before the program starts, so that its first write cannot be missed. IN_CLOEXEC keeps
  // the descriptor out of the child.
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The folder is watched rather than album.zip, so a write under a temporary name is noticed as
  // well.
  ASSERT_GE(inotify_add_watch(watch, out_.path().c_str(), IN_MODIFY), 0);
  // stdout goes to a folder of its own: in out_ it would set off the watch and also show up in the
  // final check that the folder is empty.
  TempDir printed;
  const std::string stdout_path = printed / "stdout";
  // Started directly instead of through Call, because the test needs the process id while the
  // program is still running.
  std::vector<std::string> args = {kHost,
                                   "call",
                                   "--root",
                                   root.path(),
                                   "--output",
                                   out_ / "album.zip",
                                   "QELD.Quarn.File",
                                   "1",
                                   "get",
                                   R"(path=["/album"])"};
  // posix_spawn wants a null-terminated array of writable strings. The pointers lead into args,
  // which must not change while they are in use.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  ASSERT_EQ(
      posix_spawn(&pid, kHost.c_str(), &actions, nullptr, argv.data(), environ),
      0);
  posix_spawn_file_actions_destroy(&actions);
  struct pollfd event = {watch, POLLIN, 0};
  // Waits up to 30 seconds for the first write. The outcome is only kept here and asserted after
  // the child has been waited for, so a timeout does not leave the child running.
  bool written = poll(&event, 1, 30000) == 1;
  kill(pid, SIGSTOP);
  // Cuts b.bin from 512 MiB to 1 MiB while the program is stopped, so it finds the shorter file
  // when it goes on.
  ASSERT_EQ(truncate((root / "album/b.bin").c_str(), 1 << 20), 0);
  kill(pid, SIGCONT);
  int status = 0;
  ASSERT_TRUE(qeld_testing::WaitForExit(pid, 30000, &status));
  close(watch);
  ASSERT_TRUE(written) << "the zip was never written";
  ASSERT_TRUE(WIFEXITED(status));
  // The module raised no error, as the null "error" below shows. The failure appears in the exit
  // status and in the log.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(out_.Names().empty());
  Json::Value json = JsonOf(ReadFile(stdout_path));
  EXPECT_TRUE(json["error"].isNull());
  std::string log;
  // The lines are joined because the message may stand in any of them.
  for (const Json::Value& line : json["log"]) log += line.asString() + "\n";
  EXPECT_THAT(log, HasSubstr("zip cut short at /album/b.bin"));
}

// The check refuses these requests, so the handler never runs, nothing is delegated and no child
// is started. The error's data names the parameter and the reason.
TEST_F(CallTest, RefusedParameterStopsBeforeTheHandler) {
  struct Case {
    std::vector<std::string> request;
    std::string data;
  };
  // The reasons differ: "required" for a missing parameter, "type" for a 3 among the paths or
  // "yes" as a boolean, "condition" for a size of the right type but not an accepted value. The
  // last request has two faults, and the missing full_path is the one reported.
  const std::vector<Case> cases = {
      {{"QELD.Quarn.File", "1", "get"},
       R"({"name": "path", "reason": "required"})"},
      {{"QELD.Quarn.File", "1", "get", R"(path=["/a", 3])"},
       R"({"name": "path", "reason": "type"})"},
      {{"QELD.Quarn.File.Thumbnail", "1", "get",
        "full_path=/photos/harbour.jpg", "size=huge"},
       R"({"name": "size", "reason": "condition"})"},
      {{"QELD.Quarn.File.Thumbnail", "1", "get",
        "full_path=/photos/harbour.jpg", "animate=yes"},
       R"({"name": "animate", "reason": "type"})"},
      {{"QELD.Quarn.File.Cover", "1", "get", "size=huge"},
       R"({"name": "full_path", "reason": "required"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.request));
    CallResult r = Call(c.request);
    EXPECT_EQ(r.program.exit_status, 1) << Describe(r);
    EXPECT_FALSE(r.json["check"].asBool());
    EXPECT_FALSE(r.json["handled"].asBool());
    EXPECT_EQ(r.json["error"]["code"], kInvalidParam);
    EXPECT_EQ(r.json["error"]["data"], JsonOf(c.data));
    EXPECT_TRUE(r.json["delegated"].empty());
    EXPECT_EQ(r.json["post_action_children"], 0);
    EXPECT_TRUE(r.json["output_enabled"].asBool());
  }
}

TEST_F(CallTest, ModuleErrorIsLoggedAndCaptured) {
  // A path without "/" gets past the check and fails inside the handler.
  CallResult r =
      Call({"QELD.Quarn.File.Cover", "1", "get", "full_path=track.mp3"});
  EXPECT_EQ(r.program.exit_status, 1) << Describe(r);
  EXPECT_TRUE(r.json["check"].asBool());
  EXPECT_TRUE(r.json["handled"].asBool());
  EXPECT_EQ(r.json["error"]["code"], kInvalidParam);
  // The code is the same as for a parameter refused by the check; the absent data and the true
  // "handled" tell the two apart.
  EXPECT_TRUE(r.json["error"]["data"].isNull());
  EXPECT_TRUE(r.json["delegated"].empty());
  EXPECT_EQ(r.json["post_action_children"], 0);
  ASSERT_EQ(r.json["log"].size(), 1u) << Describe(r);
  const std::string line = r.json["log"][0].asString();
  // The log line names the source it came from and ends straight after "Error: ", with no message
  // text behind it.
  EXPECT_THAT(line, HasSubstr("src/include/webapi/quarn_api"));
  EXPECT_THAT(line, ::testing::EndsWith(") Error: "));
}

TEST_F(CallTest, RecordModeShowsDelegatedCallsAndServesNothing) {
  struct Case {
    std::vector<std::string> request;
    std::string params;
  };
  // Paths are passed on as typed: "/b/../c" is not shortened, and for "a//b" only what follows the
  // last slash is replaced, giving "a//cover.jpg". The shortest thumbnail request shows the
  // defaults, "small" and animate true.
  const std::vector<Case> cases = {
      {{"QELD.Quarn.File", "1", "get", R"(path=["/a", "/b/../c"])"},
       R"({"path": ["/a", "/b/../c"], "mode": "download"})"},
      {{"QELD.Quarn.File.Thumbnail", "1", "get", "full_path=/x.gif"},
       R"({"path": "/x.gif", "size": "small", "animate": true})"},
      {{"QELD.Quarn.File.Thumbnail", "1", "get", "full_path=/x.gif",
        "size=large", "animate=false"},
       R"({"path": "/x.gif", "size": "large", "animate": false})"},
      {{"QELD.Quarn.File.Cover", "1", "get", "full_path=a//b", "size=medium"},
       R"({"path": "a//cover.jpg", "size": "medium"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.request));
    // An output file is named on purpose, so that the empty folder at the end shows that nothing
    // was served.
    std::vector<std::string> args = {"--record", "--output", out_ / "out"};
    args.insert(args.end(), c.request.begin(), c.request.end());
    CallResult r = Call(args);
    // Succeeds whether or not the paths exist, since the delegated call is recorded and not
    // carried out.
    EXPECT_EQ(r.program.exit_status, 0) << Describe(r);
    ASSERT_EQ(r.json["delegated"].size(), 1u) << Describe(r);
    EXPECT_EQ(r.json["delegated"][0]["params"], JsonOf(c.params));
    EXPECT_EQ(r.json["delegated"][0]["version"], 2);
    EXPECT_TRUE(r.json["error"].isNull());
    EXPECT_TRUE(r.json["body"].isNull());
    EXPECT_FALSE(r.json["output_enabled"].asBool());
    EXPECT_TRUE(out_.Names().empty());
  }
}

TEST_F(CallTest, RequestsThatCannotRunExitWithTwo) {
  // An unknown API, version or method, a malformed or repeated parameter, an unknown option, and a
  // module, root, user or output folder that cannot be used.
  const std::vector<std::vector<std::string>> cases = {
      {"QELD.Quarn.Nothing", "1", "get"},
      {"QELD.Quarn.File", "2", "get", R"(path=["/a"])"},
      {"QELD.Quarn.File", "1", "put"},
      {"QELD.Quarn.File", "one", "get"},
      {"QELD.Quarn.File", "1"},
      {"QELD.Quarn.File", "1", "get", "path"},
      {"QELD.Quarn.File", "1", "get", "=x"},
      {"QELD.Quarn.File", "1", "get", "path=[]", "path=[]"},
      {"--bogus", "QELD.Quarn.File", "1", "get"},
      {"--module", "/nonexistent/QELD.Quarn.File.so", "QELD.Quarn.File", "1",
       "get"},
      {"--module", kShare + "/documents/notes.txt", "QELD.Quarn.File", "1",
       "get"},
      {"--root", "/nonexistent", "QELD.Quarn.File", "1", "get"},
      {"--user", "no-such-user-here", "QELD.Quarn.File", "1", "get"},
      {"--output", "/nonexistent/out", "QELD.Quarn.File", "1", "get",
       R"(path=["/documents/notes.txt"])"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    CallResult r = Call(args);
    EXPECT_EQ(r.program.exit_status, 2) << Describe(r);
    // No JSON is printed in these cases, only a message on stderr, while a request that ends in an
    // API error still prints its report.
    EXPECT_TRUE(r.program.out.empty()) << Describe(r);
    EXPECT_THAT(r.program.err, HasSubstr("webapi-host call: "));
  }
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// What the three commands say about their command lines: a refusal is one
// line naming the option typed, and --help lists what the command takes.
TEST(CommandLineTest, ARefusedCommandLineIsOneLine) {
  // The first word is the command, and message is just the part between the program's prefix and
  // the closing hint. An option known to one command can be unknown to another: call takes
  // --no-thumbnail-cache and thumbnails does not.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"call", "--root"}, "--root needs a folder"},
      {{"call", "--record=yes", "A", "1", "get"}, "--record takes no value"},
      {{"call", "--decode-time", "soon", "A", "1", "get"},
       "--decode-time is not a number of seconds: soon"},
      {{"serve", "--workers", "0"},
       "--workers is not a number from 1 to 256: 0"},
      {{"serve", "--max-body", "1M"}, "--max-body is not a size up to 96K: 1M"},
      {{"serve", "--token"}, "--token needs a token"},
      {{"serve", "extra"}, "unexpected argument extra"},
      {{"thumbnails", "--jobs", "many"},
       "--jobs is not a number from 1 to 256: many"},
      {{"thumbnails", "--sizes", "huge"},
       "--sizes is not a list of small, medium, large: huge"},
      {{"thumbnails", "--no-thumbnail-cache"},
       "unknown option --no-thumbnail-cache"},
      {{"thumbnails", "--decoders", "2"}, "unknown option --decoders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Built by hand because Call would put "call" and perhaps --no-thumbnail-cache in front of the
    // arguments.
    std::vector<std::string> argv = {kHost};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramResult r = RunProgram(argv);
    const std::string& command = c.args[0];
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    // All of stderr is compared, so a second line would fail. For a missing token it reads:
    // webapi-host serve: --token needs a token; try 'webapi-host serve --help'.
    EXPECT_EQ(r.err, "webapi-host " + command + ": " + c.message +
                         "; try 'webapi-host " + command + " --help'\n");
  }
}

TEST(CommandLineTest, HelpListsWhatEachCommandTakes) {
  // The absent texts are options that belong to other commands, which catches one shared list
  // being printed for all. The space at the end of "--record " keeps a longer option name from
  // matching.
  const struct {
    std::string command;
    std::vector<std::string> listed;
    std::vector<std::string> absent;
  } cases[] = {
      {"call",
       {"--record ", "--output FILE", "--decode-memory BYTES",
        "(default: 256M)", "--no-thumbnail-cache"},
       {"--listen", "--jobs"}},
      {"serve",
       {"--listen ADDR:PORT", "(default: 127.0.0.1:5080)", "WEBAPI_HOST_TOKEN",
        "--max-body BYTES", "(default: 64K)", "--decoders N"},
       {"--record", "--jobs"}},
      {"thumbnails",
       {"--jobs N", "--sizes LIST", "--thumbnail-cache DIR"},
       {"--decoders", "--no-thumbnail-cache", "--module", "--listen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ProgramResult r = RunProgram({kHost, c.command, "--help"});
    EXPECT_EQ(r.exit_status, 0);
    // Help that was asked for goes to stdout with status 0, whereas a refused command line goes to
    // stderr with status 2.
    EXPECT_EQ(r.err, "");
    for (const std::string& text : c.listed) {
      EXPECT_THAT(r.out, HasSubstr(text));
    }
    for (const std::string& text : c.absent) {
      EXPECT_THAT(r.out, ::testing::Not(HasSubstr(text)));
    }
  }
}

}  // namespace
}  // namespace quarn_test
