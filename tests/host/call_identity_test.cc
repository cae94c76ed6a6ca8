// Requests under accounts that exist only for the test (through the NSS
// wrapper), against files only one of them may read, so that the kernel,
// not the code under test, decides who gets what. Needs root.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "call_support.h"
#include "host/filemanager/harbex.h"
#include "testing/account_reach.h"
#include "testing/nss_accounts.h"
#include "testing/wrapper_env.h"
#include "testing/zip_reader.h"

namespace quarn_test {
namespace {

constexpr int kCredentials = 503;  // the module's failed identity switch

// A default-made Ids is 0/0, which is root. The table of cases relies on that for the
// administrator, so these defaults must stay 0.
struct Ids {
  uid_t uid = 0;
  gid_t gid = 0;
};

class CallIdentityTest : public ::testing::Test {
 protected:
  // The steps depend on one another: the environment has to be known before IdsOf can look the
  // accounts up, and the ids before Own can give files away. A skip or a failed ASSERT here keeps
  // the test body from running.
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: switching to the test accounts is the "
                      "kernel's decision, which only root can ask for";
    }
    env_ = qeld_testing::WrapperEnvironment(HOST_TEST_WRAPPER_ENV);
    if (env_["LD_PRELOAD"].find("nss_wrapper") == std::string::npos) {
      GTEST_SKIP() << "nss_wrapper is missing (package libnss-wrapper)";
    }
    user_ = IdsOf(qeld_testing::kUser);
    other_ = IdsOf(qeld_testing::kOtherUser);
    // atoi turns empty output from a failed lookup into 0, which is root's id. Without these two
    // checks the files would belong to root, and a broken account set-up would look like a denial.
    ASSERT_GT(user_.uid, 0u);
    ASSERT_GT(other_.uid, 0u);

    // Each file readable by its owner only.
    Own("user.txt", "for the user only\n", user_);
    Own("other.txt", "for the other only\n", other_);
    // A real picture, because the thumbnail tests have to decode it. It is also the reason the
    // other account owns two of the three files.
    Own("other.jpg", ReadFile(kShare + "/photos/harbour.jpg"), other_);
  }

  // The account as the program under the wrapper sees it.
  Ids IdsOf(const std::string& name) {
    Ids ids;
    // The lookup runs in a child that gets env_, so the name is resolved through the same wrapper
    // as in the program under test.
    ids.uid = static_cast<uid_t>(
        atoi(RunProgram({"/usr/bin/id", "-u", name}, env_).out.c_str()));
    ids.gid = static_cast<gid_t>(
        atoi(RunProgram({"/usr/bin/id", "-g", name}, env_).out.c_str()));
    return ids;
  }

  // The file is created by root, then handed to its owner and cut down to mode 0600. After that
  // the owner and root can read it, and the other test account cannot.
  void Own(const std::string& name, const std::string& data, Ids owner) {
    WriteFile(root_ / name, data);
    ASSERT_EQ(chown((root_ / name).c_str(), owner.uid, owner.gid), 0);
    ASSERT_EQ(chmod((root_ / name).c_str(), 0600), 0);
  }

  // The root and user options go first, so args may start with further options such as --output
  // before it names the API, version, method and parameters.
  CallResult CallAs(const std::string& user, std::vector<std::string> args) {
    std::vector<std::string> all = {"--root", root_.path(), "--user", user};
    all.insert(all.end(), args.begin(), args.end());
    return Call(all, env_);
  }

  TempDir root_;
  std::map<std::string, std::string> env_;
  // Ids of the two ordinary accounts; both uids are above 0 once SetUp has passed.
  Ids user_;
  Ids other_;
};

TEST_F(CallIdentityTest, EachUserReadsOnlyWhatTheKernelAllows) {
  const std::string user = qeld_testing::kUser;
  const std::string other = qeld_testing::kOtherUser;
  const std::string admin = qeld_testing::kAdminUser;
  const int denied = harbex::kErrorPermissionDenied;
  const Ids root;
  struct Case {
    std::string user;
    std::string paths;
    int code;  // 0: served
    // The identity the delegated call must report while it runs, which for the administrator
    // differs from the login name's own ids.
    Ids acting;
  };
  const std::vector<Case> cases = {
      {user, R"(["/user.txt"])", 0, user_},
      {user, R"(["/other.txt"])", denied, user_},
      {other, R"(["/other.txt"])", 0, other_},
      {other, R"(["/user.txt"])", denied, other_},
      // One readable file does not let the other one into the zip.
      {user, R"(["/user.txt", "/other.txt"])", denied, user_},
      // Inside a folder what the user may not read is left out instead.
      {user, R"(["/"])", 0, user_},
      // A member of "administrators" acts as root.
      {admin, R"(["/user.txt", "/other.txt"])", 0, root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.paths);
    // A new folder for each case, so that the check for an empty folder after a denial cannot trip
    // over an earlier case's body.
    TempDir out;
    CallResult r = CallAs(c.user, {"--output", out / "body", "QELD.Quarn.File",
                                   "1", "get", "path=" + c.paths});
    ASSERT_FALSE(r.json.isNull()) << Describe(r);
    EXPECT_EQ(r.program.exit_status, c.code == 0 ? 0 : 1) << Describe(r);
    if (c.code == 0) {
      EXPECT_TRUE(r.json["error"].isNull()) << Describe(r);
      EXPECT_FALSE(r.json["body"].isNull());
    } else {
      EXPECT_EQ(r.json["error"]["code"], c.code) << Describe(r);
      EXPECT_TRUE(r.json["body"].isNull());
      EXPECT_TRUE(out.Names().empty());
    }
    // One delegated call is expected even for a denied request: the module passes the request on,
    // and the denial comes from opening the file under the switched identity.
    ASSERT_EQ(r.json["delegated"].size(), 1u) << Describe(r);
    EXPECT_EQ(r.json["delegated"][0]["user"], c.user);
    EXPECT_EQ(r.json["delegated"][0]["euid"].asUInt(), c.acting.uid);
    EXPECT_EQ(r.json["delegated"][0]["egid"].asUInt(), c.acting.gid);
    // Whatever identity served the request, the process must be root again afterwards. A switch
    // that was not undone would show here as the account's ids.
    EXPECT_EQ(r.json["euid_after"].asUInt(), 0u);
    EXPECT_EQ(r.json["egid_after"].asUInt(), 0u);
  }
}

TEST_F(CallIdentityTest, AFolderHoldsOnlyWhatTheUserMayRead) {
  struct Case {
    std::string user;
    std::set<std::string> names;
  };
  for (const Case& c : std::vector<Case>{
           {qeld_testing::kUser, {"user.txt"}},
           {qeld_testing::kOtherUser, {"other.jpg", "other.txt"}},
           {qeld_testing::kAdminUser, {"other.jpg", "other.txt", "user.txt"}},
       }) {
    SCOPED_TRACE(c.user);
    TempDir out;
    CallResult r =
        CallAs(c.user, {"--output", out / "all.zip", "QELD.Quarn.File", "1",
                        "get", R"(path=["/"])"});
    ASSERT_EQ(r.program.exit_status, 0) << Describe(r);
    // Comparing whole sets finds a file that leaked into the zip as well as one that is missing.
    // The names carry no folder prefix because the share's root itself was asked for.
    std::set<std::string> names;
    for (const auto& entry :
         qeld_testing::ZipContents(ReadFile(out / "all.zip"))) {
      names.insert(entry.first);
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(CallIdentityTest, OwnFileArrivesWhole) {
  TempDir out;
  CallResult r = CallAs(qeld_testing::kOtherUser,
                        {"--output", out / "other.txt", "QELD.Quarn.File", "1",
                         "get", R"(path=["/other.txt"])"});
  ASSERT_EQ(r.program.exit_status, 0) << Describe(r);
  EXPECT_EQ(ReadFile(out / "other.txt"), "for the other only\n");
  // The result belongs to whoever ran the command, not to the login user.
  struct stat st;
  ASSERT_EQ(stat((out / "other.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(CallIdentityTest, ThumbnailsAreReadUnderTheUsersIdentity) {
  struct Case {
    std::string user;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {qeld_testing::kOtherUser, 0},
           {qeld_testing::kUser, harbex::kErrorPermissionDenied},
           {qeld_testing::kAdminUser, 0},
       }) {
    SCOPED_TRACE(c.user);
    // No cache option is named, so Call adds --no-thumbnail-cache. A thumbnail made for one
    // account therefore cannot answer the next one's request, and each case has to open the
    // picture itself.
    CallResult r = CallAs(c.user, {"QELD.Quarn.File.Thumbnail", "1", "get",
                                   "full_path=/other.jpg"});
    EXPECT_EQ(r.program.exit_status, c.code == 0 ? 0 : 1) << Describe(r);
    if (c.code == 0) {
      EXPECT_GT(r.json["body"]["bytes"].asInt64(), 0) << Describe(r);
    } else {
      EXPECT_EQ(r.json["error"]["code"], c.code) << Describe(r);
    }
    EXPECT_EQ(r.json["euid_after"].asUInt(), 0u);
    EXPECT_EQ(r.json["egid_after"].asUInt(), 0u);
  }
}

TEST_F(CallIdentityTest, UnknownLoginUserCannotRun) {
  CallResult r =
      CallAs(qeld_testing::kUnknownUser,
             {"QELD.Quarn.File", "1", "get", R"(path=["/user.txt"])"});
  // Status 2 with nothing on stdout means that the request never started; a request that ran and
  // was refused gives 1 and a JSON report.
  EXPECT_EQ(r.program.exit_status, 2) << Describe(r);
  EXPECT_TRUE(r.program.out.empty());
}

TEST_F(CallIdentityTest, OnlyRootMayActAsSomeoneElse) {
  // Run by an ordinary account, the module's own switch is refused.
  const RunAs run_as = {user_.uid, user_.gid};
  // The program, the module beside it, their libraries and the accounts'
  // files, where that account can reach them.
  qeld_testing::ReachableCopies reachable;
  const std::string built = WEBAPI_HOST_PATH;
  const std::string folder = built.substr(0, built.rfind('/'));
  const std::string host = reachable.Add(built);
  reachable.Add(folder + "/QELD.Quarn.File.so");
  reachable.AddLibraries(folder);
  std::map<std::string, std::string> env = env_;
  env["LD_LIBRARY_PATH"] = reachable.path();
  env["NSS_WRAPPER_PASSWD"] = reachable.Add(env_["NSS_WRAPPER_PASSWD"]);
  env["NSS_WRAPPER_GROUP"] = reachable.Add(env_["NSS_WRAPPER_GROUP"]);
  CallResult r =
      Call({"--root", root_.path(), "--user", qeld_testing::kOtherUser,
            "QELD.Quarn.File", "1", "get", R"(path=["/other.txt"])"},
           env, &run_as, host);
  EXPECT_EQ(r.program.exit_status, 1) << Describe(r);
  EXPECT_EQ(r.json["error"]["code"], kCredentials) << Describe(r);
  EXPECT_TRUE(r.json["delegated"].empty());
  EXPECT_EQ(r.json["euid_after"].asUInt(), user_.uid);
  ASSERT_FALSE(r.json["log"].empty()) << Describe(r);
  EXPECT_NE(r.json["log"][0].asString().find("ResetCredentialsByName"),
            std::string::npos)
      << Describe(r);
}

// A warm run opens each file as the user: what the user may not read is
// counted failed, and an administrator reaches everything.
TEST_F(CallIdentityTest, WarmingOpensFilesUnderTheUsersIdentity) {
  // This makes four files, two texts and two pictures. For the user that is one thumbnail, one
  // text and two files that cannot be opened: 1 + 0 + 1 + 2 = 4. The administrator gets 2 + 0 + 2
  // + 0 = 4.
  Own("user.jpg", ReadFile(kShare + "/photos/harbour.jpg"), user_);
  struct Case {
    std::string user;
    std::string counts;
  };
  for (const Case& c : std::vector<Case>{
           {qeld_testing::kUser,
            "4 files, 1 thumbnails made, 0 already cached, 1 not pictures, "
            "2 failed"},
           {qeld_testing::kAdminUser,
            "4 files, 2 thumbnails made, 0 already cached, 2 not pictures, "
            "0 failed"},
       }) {
    SCOPED_TRACE(c.user);
    // mkdtemp finds an unused name and rmdir frees it again, so each account starts without a
    // cache folder and "0 already cached" holds for the second run too.
    std::string cache = "/tmp/warm-identity-XXXXXX";
    ASSERT_NE(mkdtemp(&cache[0]), nullptr);
    ASSERT_EQ(rmdir(cache.c_str()), 0);
    // With a single size each picture yields one thumbnail, so the number made equals the number
    // of readable pictures.
    ProgramResult r =
        RunProgram({kHost, "thumbnails", "--root", root_.path(), "--user",
                    c.user, "--thumbnail-cache", cache, "--sizes", "small"},
                   env_);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(c.counts), std::string::npos) << r.out << r.err;
    RunProgram({"/bin/rm", "-rf", cache});
  }
}

}  // namespace
}  // namespace quarn_test
