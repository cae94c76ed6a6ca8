// Short seeded storms against a real indexer (tests/index/storm.h). A seed
// that once failed stays in the table; QUARN_STORM_SEED runs that one alone
// (with kills, a full disk and a small queue, less QUARN_STORM_WITHOUT's),
// for QUARN_STORM_OPS operations.
#include "tests/index/storm.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace quarn_index_testing {
namespace {

struct Case {
  const char* what;
  uint64_t seed;
  int kill_permille;
  bool full_disk;
  size_t max_queued_events;
};

TEST(IndexStormTest, TheIndexEqualsTheFilesystemAtEveryPause) {
  std::vector<Case> cases = {
      {"changes alone", 1, 0, false, 0},
      {"kills", 2, 15, false, 0},
      {"a small event queue", 3, 0, false, 30},
      {"a full disk midway", 4, 0, true, 0},
      {"all at once", 5, 10, true, 40},
  };
  if (const char* seed = getenv("QUARN_STORM_SEED")) {
    // QUARN_STORM_WITHOUT: any of "kills", "disk", "queue".
    std::string without =
        getenv("QUARN_STORM_WITHOUT") ? getenv("QUARN_STORM_WITHOUT") : "";
    cases = {{"QUARN_STORM_SEED", strtoull(seed, nullptr, 10),
              without.find("kills") == std::string::npos ? 10 : 0,
              without.find("disk") == std::string::npos,
              without.find("queue") == std::string::npos ? 40u : 0u}};
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StormOptions options;
    options.seed = c.seed;
    options.operations = getenv("QUARN_STORM_OPS") != nullptr
                             ? atoi(getenv("QUARN_STORM_OPS"))
                             : 400;
    options.pause_every = 100;
    options.kill_permille = c.kill_permille;
    options.full_disk = c.full_disk;
    options.max_queued_events = c.max_queued_events;
    StormResult result = RunStorm(options);
    EXPECT_TRUE(result.ok) << result.failure;
    // Every single change made after a pause showed.
    EXPECT_EQ(result.visible_ms.size(), static_cast<size_t>(result.probes))
        << result.missed;
    if (c.kill_permille > 0) {
      EXPECT_GT(result.kills, 0);
    }
    if (result.disk_was_full) {
      EXPECT_TRUE(result.stale_seen);
    }
  }
}

}  // namespace
}  // namespace quarn_index_testing
