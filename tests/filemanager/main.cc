// Builds the scratch share and registers the file manager on it for all
// tests of this program.
#include <gtest/gtest.h>

#include <filesystem>

#include "harbex.h"
#include "test_share.h"

namespace {

class ShareEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    harbex::RegisterFileManager({harbex_test::Root(), false});
  }
  void TearDown() override {
    harbex::UnregisterFileManager();
    std::filesystem::remove_all(harbex_test::Base());
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ShareEnvironment);
  return RUN_ALL_TESTS();
}
