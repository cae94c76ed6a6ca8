/*
 * Checks the texts that identify a thumbnail's source file: a key text that must parse back to the
 * same key, an entity tag, a source stamp and an HTTP date. The key tests build a sample or a stat
 * record, change one field of a copy and compare the results. Two further tables check the choice
 * of the cache folder and the parsing of byte sizes. The tests share no state, so their order is
 * free, and a single one creates a real file.
 */
#include "host/cache/key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "host/base/parse.h"
#include "host/cache/options.h"

namespace quarn_cache {
namespace {

// The expected texts below are spelled out from these values: inode 123456 is 1e240 in hex and
// size 4000000 is 3d0900. A change here must be carried into them.
Key Sample() {
  Key key;
  key.device = 0x803;
  key.inode = 123456;
  key.size = 4000000;
  key.mtime_ns = 1700000000123456789;
  key.ctime_ns = 1700000001000000000;
  key.edge = 256;
  key.animate = true;
  return key;
}

TEST(KeyTest, TextRoundTripsAtTheEdgesOfEveryField) {
  Key zero;
  zero.version = 0;
  Key max = Sample();
  max.device = max.inode = max.size = UINT64_MAX;
  max.edge = max.version = UINT32_MAX;
  Key before_1970 = Sample();
  before_1970.mtime_ns = -1;
  before_1970.ctime_ns = INT64_MIN;
  for (const Key& key : {zero, Sample(), max, before_1970}) {
    std::string text = KeyText(key);
    SCOPED_TRACE(text);
    // The text of max has 104 characters: five fields of 16 digits, two of 8, the animate digit
    // and seven hyphens.
    EXPECT_LE(text.size(), kMaxKeyText);
    // The cache uses this text as a file name in its data folder, so a slash or a dot must not
    // appear.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
    Key back;
    ASSERT_TRUE(ParseKeyText(text, &back));
    EXPECT_TRUE(back == key);
  }
}

TEST(KeyTest, TextsKeyTextWouldNotWriteAreRefused) {
  std::string good = KeyText(Sample());
  ASSERT_EQ(good, "1-803-1e240-3d0900-17979cfe3d85cd15-17979cfe71c4ca00-100-1");
  // Apart from the empty text and the two with a wrong field count, each entry keeps eight fields,
  // so it is the content of a field that gets it refused. The last one passes its length, 24,
  // because the string would otherwise end at the embedded NUL.
  const std::vector<std::string> bad = {
      "",
      good + "-0",                            // a field too many
      good.substr(0, good.rfind('-')),        // one too few
      "01" + good.substr(1),                  // a leading zero
      "1-803-1E240" + good.substr(11),        // upper case
      good.substr(0, good.size() - 1) + "2",  // animate is 0 or 1
      "1-803--3d0900-1-1-100-1",              // an empty field
      "1-803-../x-3d0900-1-1-100-1",          // a path
      "1-11111111111111111-1-1-1-1-100-1",    // over 64 bits
      "100000000-1-1-1-1-1-1-1",              // version over 32 bits
      std::string("1-803-1e240\0-1-1-1-100-1", 24),
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    Key key;
    EXPECT_FALSE(ParseKeyText(text, &key));
  }
}

TEST(KeyTest, EveryFieldOfTheSourceChangesKeyAndETag) {
  const std::vector<std::function<void(Key*)>> changes = {
      [](Key* k) { k->device++; },        [](Key* k) { k->inode++; },
      [](Key* k) { k->size++; },          [](Key* k) { k->mtime_ns++; },
      [](Key* k) { k->ctime_ns++; },      [](Key* k) { k->edge = 512; },
      [](Key* k) { k->animate = false; }, [](Key* k) { k->version++; },
  };
  Key base = Sample();
  std::string etag = ETagForKey(base);
  // Quoted hex, and nothing of the file's identity in plain sight.
  ASSERT_EQ(etag.size(), 34u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  EXPECT_EQ(etag.find("1e240"), std::string::npos);
  EXPECT_EQ(ETagForKey(Sample()), etag);
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh copy each round, so that a difference comes from this one change and not from
    // earlier ones.
    Key changed = base;
    changes[i](&changed);
    EXPECT_NE(KeyText(changed), KeyText(base));
    EXPECT_NE(ETagForKey(changed), etag);
  }
}

TEST(KeyTest, FromTheDescriptorOfARealFile) {
  // A writable array, since mkstemp puts the name it chose in place of the Xs.
  char path[] = "/tmp/quarn-key-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  Key key = KeyFromStat(st, 256, false);
  EXPECT_EQ(key.size, 3u);
  EXPECT_EQ(key.inode, st.st_ino);
  EXPECT_EQ(key.version, kFormatVersion);
  // A touch that moves the mtime by a nanosecond is a new key.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The remainder keeps tv_nsec within 0 to 999999999, outside which futimens fails; 999999999
  // becomes 0, which still differs.
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(futimens(fd, times), 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_NE(KeyFromStat(st, 256, false), key);
  close(fd);
  unlink(path);
}

// The stamp a thumbnail's address carries: a new one for each field of
// the file it names; a chmod (ctime alone) keeps it.
TEST(KeyTest, SourceStampFollowsDeviceInodeSizeAndMtime) {
  struct stat base = {};
  base.st_dev = 7;
  base.st_ino = 123456;
  base.st_size = 4096;
  base.st_mtim = {1700000000, 5};
  base.st_ctim = {1700000001, 0};
  const std::string stamp = SourceStamp(base);
  EXPECT_EQ(stamp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stamp.find("1e240"), std::string::npos);
  const std::vector<std::function<void(struct stat*)>> changes = {
      [](struct stat* s) { s->st_dev++; },
      [](struct stat* s) { s->st_ino++; },
      [](struct stat* s) { s->st_size++; },
      [](struct stat* s) { s->st_mtim.tv_nsec++; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    struct stat changed = base;
    changes[i](&changed);
    EXPECT_NE(SourceStamp(changed), stamp);
  }
  // The same ctime change does give a new key text and entity tag; the stamp alone leaves ctime
  // out.
  struct stat chmodded = base;
  chmodded.st_ctim.tv_sec++;
  EXPECT_EQ(SourceStamp(chmodded), stamp);
}

TEST(KeyTest, LastModifiedIsAnHttpDateOfTheWholeSecond) {
  struct Case {
    int64_t mtime_ns;
    const char* date;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1700000000999999999, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  // Seconds round down, also before 1970: -1 ns belongs to second -1, thus 23:59:59, where plain
  // integer division would give 0 and the wrong day.
  for (const Case& c : cases) {
    Key key;
    key.mtime_ns = c.mtime_ns;
    EXPECT_EQ(LastModifiedForKey(key), c.date);
  }
}

TEST(OptionsTest, DefaultFolder) {
  struct Case {
    bool root;
    const char* xdg;
    const char* home;
    const char* dir;
  } cases[] = {
      {true, "/x", "/home/a", "/var/cache/webapi-host/thumbnails"},
      {false, "/x/cache", "/home/a", "/x/cache/webapi-host/thumbnails"},
      {false, "relative", "/home/a", "/home/a/.cache/webapi-host/thumbnails"},
      {false, nullptr, "/home/a", "/home/a/.cache/webapi-host/thumbnails"},
      {false, "", nullptr, ""},
  };
  // Root gets the system folder whatever the other two say; for others a relative xdg is passed
  // over in favour of home.
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultCacheDir(c.root, c.xdg, c.home), c.dir);
  }
}

TEST(OptionsTest, SizesOfTheOptions) {
  struct Case {
    const char* text;
    bool ok;
    int64_t bytes;
  } cases[] = {
      {"1048576", true, 1048576},
      {"64K", true, 65536},
      {"512m", true, 512LL << 20},
      {"1G", true, 1LL << 30},
      {"0", false, 0},
      {"", false, 0},
      {"1T", false, 0},
      {"-1", false, 0},
      {"1 G", false, 0},
      {"9223372036854775808", false, 0},
      {"8589934592G", false, 0},
  };
  // The last two texts are both 2^63, one more than int64_t holds: the first as plain digits, the
  // second only once 2^33 is multiplied by 2^30 for the G.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t bytes = 0;
    EXPECT_EQ(quarn::ParseBytes(c.text, &bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

}  // namespace
}  // namespace quarn_cache
