// The request frame switching the process's identity for real, with test
// accounts served by nss_wrapper (as root, or simulated by uid_wrapper).
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qeld/credentials.h"
#include "qeld/syslog_capture.h"
#include "qeld/webapi.h"
#include "testing/ids.h"
#include "testing/nss_accounts.h"
#include "webapi/quarn_api.h"

namespace qeldquarn {
namespace webapi {
namespace {

using qeld_testing::Account;
using qeld_testing::Ids;
using qeld_testing::LookUpAccount;
using qeld_testing::ReadIds;

Ids g_during;

// Records the identity in force while the request runs.
class ProbeAPI : public QuarnAPI {
 public:
  using QuarnAPI::QuarnAPI;

 protected:
  void Execute() override { g_during = ReadIds(); }
};

class RealSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qeld_testing::TestAccountsServed()) {
      GTEST_SKIP() << "test accounts not served (run under nss_wrapper)";
    }
    if (geteuid() != 0) GTEST_SKIP() << "switching needs root or uid_wrapper";
    qeld::SetSyslogForwarding(false);
    // The restore puts back the recorded account's identity, group list
    // included, so start from exactly that.
    ASSERT_TRUE(ResetCredentialsByName("root", true));
    before_ = ReadIds();
  }

  void Serve(const std::string& user, QELD::APIResponse* response) {
    QELD::APIRequest request({}, 0, user, "s");
    HandleRequest<ProbeAPI>(&request, response);
    EXPECT_EQ(ReadIds(), before_) << "identity not restored";
  }

  Ids before_;
};

TEST_F(RealSwitchTest, OrdinaryUsersRunUnderTheirOwnIds) {
  for (const char* name : {qeld_testing::kUser, qeld_testing::kOtherUser}) {
    SCOPED_TRACE(name);
    const Account account = *LookUpAccount(name);
    QELD::APIResponse response;
    Serve(name, &response);
    EXPECT_TRUE(response.IsSuccessSet());
    // Real and saved ids stay root's so that the process can switch back.
    EXPECT_EQ(g_during.ruid, before_.ruid);
    EXPECT_EQ(g_during.euid, account.uid);
    EXPECT_EQ(g_during.suid, before_.suid);
    EXPECT_EQ(g_during.rgid, before_.rgid);
    EXPECT_EQ(g_during.egid, account.gid);
    EXPECT_EQ(g_during.groups, account.groups);
  }
}

TEST_F(RealSwitchTest, AdministratorsRunAsRoot) {
  const Account root = *LookUpAccount("root");
  for (const char* name :
       {qeld_testing::kAdminUser, qeld_testing::kAdminPrimaryUser}) {
    SCOPED_TRACE(name);
    g_during = Ids{};
    g_during.euid = 12345;
    QELD::APIResponse response;
    Serve(name, &response);
    EXPECT_TRUE(response.IsSuccessSet());
    EXPECT_EQ(g_during.euid, 0u);
    EXPECT_EQ(g_during.egid, root.gid);
  }
}

TEST_F(RealSwitchTest, UnknownUserIsRefusedWith503AndNothingChanges) {
  qeld::SyslogCapture log;
  QELD::APIResponse response;
  Serve(qeld_testing::kUnknownUser, &response);
  EXPECT_EQ(response.GetErrorCode(), 503);
  EXPECT_EQ(log.Texts().size(), 2u);
}

}  // namespace
}  // namespace webapi
}  // namespace qeldquarn
