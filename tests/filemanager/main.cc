// Builds the scratch share and registers the file manager on it for all
// tests of this program.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>

#include "harbex.h"
#include "test_share.h"

namespace {

class ShareEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    harbex::RegisterFileManager(harbex_test::ShareOptions(harbex_test::Root()));
  }
  void TearDown() override {
    harbex::UnregisterFileManager();
    std::filesystem::remove_all(harbex_test::Base());
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The tests read the thumbnails back with the image library; the file
  // manager itself never starts it.
  if (VIPS_INIT(argv[0]) != 0) return 1;
  ::testing::AddGlobalTestEnvironment(new ShareEnvironment);
  return RUN_ALL_TESTS();
}
