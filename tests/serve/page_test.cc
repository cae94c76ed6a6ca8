// The page in headless Chromium: it lists the sample share and every
// thumbnail and cover on it loads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "server_process.h"

namespace quarn_test {
namespace {

// Picks the first candidate the current user may execute; an empty string means neither was found,
// and the test skips on it.
std::string FindChromium() {
  for (const char* name : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(name, X_OK) == 0) return name;
  }
  return "";
}

// The pattern needs whitespace before the name and `="` right after it, so asking for
// data-thumbnails cannot pick up data-thumbnails-loaded. The name goes into the regex unescaped. A
// missing attribute and an empty one both come back as "".
std::string BodyAttribute(const std::string& dom, const std::string& name) {
  std::smatch match;
  std::regex pattern("<body[^>]*\\s" + name + "=\"([^\"]*)\"");
  return std::regex_search(dom, match, pattern) ? match[1].str() : "";
}

TEST(ServePageTest, ShowsTheSampleSharesThumbnails) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "Chromium is not installed (apt-get install chromium); "
                    "the page is not tested";
  }
  ServerProcess server({"--workers", "2"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  char profile_template[] = "/tmp/serve-page-XXXXXX";
  // mkdtemp replaces the X's in place, so the template has to be a writable array and the path is
  // copied from it only afterwards.
  ASSERT_NE(mkdtemp(profile_template), nullptr);
  const std::string profile = profile_template;

  struct Case {
    const char* folder;  // the page's #fragment
    int pictures;        // thumbnails and covers it shows
  } cases[] = {
      {"/pictures", 3},
      {"/photos", 2},
      {"/music", 1},                // the album's cover
      {"/music/Night%20Drive", 3},  // cover.jpg and two tracks
      {"/Fotos%20f%C3%BCr%20Oma", 1},
      // A frame, an embedded cover, a first page, a HEIF photo.
      {"/videos", 1},
      {"/songs", 1},
      {"/papers", 1},
      {"/phone", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // The virtual time budget is in milliseconds: it lets the page's scripts and timers run on
    // before --dump-dom prints the DOM as they left it.
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile,
                                     "--virtual-time-budget=10000"};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("--dump-dom");
    argv.push_back(server.url() + "#" + c.folder);
    Finished result = RunToEnd(argv, 60000);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // The page reports its own progress in attributes of the body. Checking for "done" tells a
    // page still loading from one that finished with the wrong counts.
    EXPECT_EQ(BodyAttribute(result.out, "data-thumbnails"), "done")
        << result.out;
    EXPECT_EQ(BodyAttribute(result.out, "data-thumbnails-loaded"),
              std::to_string(c.pictures));
    EXPECT_EQ(BodyAttribute(result.out, "data-thumbnails-failed"), "0");
  }
  system(("rm -rf '" + profile + "'").c_str());
}

}  // namespace
}  // namespace quarn_test
