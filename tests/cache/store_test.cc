/*
 * Exercises the thumbnail store on a real scratch folder: entries are put, looked up, evicted,
 * aged out, damaged and found again after a restart. The fixture holds the folder, the options and
 * a clock the tests move by hand, so no test waits for real time. Options are set before Open(). A
 * folder admits one store at a time, so a restart is played by destroying one store before opening
 * the next. Results are checked both through the store's own counts and by looking at the files on
 * disk.
 */
#include "host/cache/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "host/cache/key.h"
#include "testing/temp_dir.h"

namespace quarn_cache {
namespace {

// Keys that differ only in their inode; the text serves as the entry's key and as its file name
// under data.
std::string KeyOf(int n) {
  Key key;
  key.inode = static_cast<uint64_t>(n);
  key.edge = 256;
  return KeyText(key);
}

Entry Thumb(size_t size, char fill = 'x') {
  Entry entry;
  entry.content_type = "image/jpeg";
  entry.data.assign(size, fill);
  return entry;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    // 262144 bytes, little enough for a few dozen one-block thumbnails to reach the limit.
    options_.max_bytes = 64 * 4096;
    options_.max_age_seconds = 1000;
    options_.touch_interval_seconds = 10;
    // Reads now_ at each call, so a test that raises now_ moves the time of a store already open.
    options_.now = [this] { return now_; };
  }

  std::unique_ptr<Store> Open() {
    std::string error;
    std::unique_ptr<Store> store = Store::Open(dir_.path(), options_, &error);
    EXPECT_TRUE(store) << error;
    return store;
  }
  void Put(Store* store, const std::string& key, const Entry& entry) {
    std::string error;
    EXPECT_TRUE(store->Put(key, entry, &error)) << error;
  }
  std::string DataFile(const std::string& key) {
    return dir_.path() + "/data/" + key;
  }

  qeld_testing::TempDir dir_;
  StoreOptions options_;
  int64_t now_ = 1000000;
};

TEST_F(StoreTest, HitAfterMissAndAfterRestart) {
  Entry failure;
  failure.code = 1005;
  {
    std::unique_ptr<Store> store = Open();
    Entry got;
    EXPECT_EQ(store->Lookup(KeyOf(1), &got), Store::Found::kMiss);
    Put(store.get(), KeyOf(1), Thumb(5000, 'a'));
    Put(store.get(), KeyOf(2), failure);
    // A thumbnail counts in whole 4096-byte blocks, so 5000 bytes make 8192; a failure has no file
    // and counts 256.
    EXPECT_EQ(store->total_bytes(), 8192u + 256u);
  }
  std::unique_ptr<Store> store = Open();
  EXPECT_EQ(store->total_bytes(), 8192u + 256u);
  Entry got;
  ASSERT_EQ(store->Lookup(KeyOf(1), &got), Store::Found::kHit);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.content_type, "image/jpeg");
  EXPECT_EQ(got.data, std::string(5000, 'a'));
  ASSERT_EQ(store->Lookup(KeyOf(2), &got), Store::Found::kHit);
  EXPECT_EQ(got.code, 1005);
  // got still held the 5000 bytes of the hit before, so Lookup has to clear what a failure does
  // not have.
  EXPECT_TRUE(got.data.empty());
  // Replacing an entry counts it once; a failure replacing a thumbnail
  // takes its file away.
  Put(store.get(), KeyOf(1), Thumb(100, 'b'));
  EXPECT_EQ(store->total_bytes(), 4096u + 256u);
  Put(store.get(), KeyOf(1), failure);
  EXPECT_EQ(store->total_bytes(), 512u);
  EXPECT_NE(access(DataFile(KeyOf(1)).c_str(), F_OK), 0);
}

TEST_F(StoreTest, EvictsTheLeastRecentlyUsedBelowTheLimit) {
  std::unique_ptr<Store> store = Open();
  Entry got;
  int first_eviction = -1;
  for (int i = 1; i < 80; ++i) {
    // A hit each time keeps 0 the most recent.
    now_ += 100;
    // Each round moves the clock 100 seconds, well past the touch interval of 10, before anything
    // is stored or looked up.
    Put(store.get(), KeyOf(i), Thumb(4096));
    if (i == 1) Put(store.get(), KeyOf(0), Thumb(4096));
    ASSERT_EQ(store->Lookup(KeyOf(0), &got), Store::Found::kHit) << i;
    ASSERT_LE(store->disk_bytes(), options_.max_bytes) << i;
    // Keys 0 to i have been stored by now, i + 1 entries; a lower count means that some were
    // evicted.
    if (first_eviction < 0 && store->entry_count() < i + 1) {
      first_eviction = i;
      // Over the limit: down to 90% of it, the folder's files included.
      EXPECT_LE(store->disk_bytes(), options_.max_bytes / 10 * 9);
    }
  }
  ASSERT_GT(first_eviction, 0);
  // The oldest went first, and only they: 1 to some k.
  int k = 1;
  // Walks up from the oldest key to the first one still present. The loop after it then requires
  // all later keys to be hits, so a gap in the order of eviction fails there.
  while (store->Lookup(KeyOf(k), &got) == Store::Found::kMiss) {
    EXPECT_NE(access(DataFile(KeyOf(k)).c_str(), F_OK), 0);
    ++k;
  }
  EXPECT_GT(k, 1);
  for (int i = k; i < 80; ++i) {
    EXPECT_EQ(store->Lookup(KeyOf(i), &got), Store::Found::kHit) << i;
  }
  // Larger than the whole cache: refused, nothing evicted for it.
  const int64_t count = store->entry_count();
  std::string error;
  EXPECT_FALSE(store->Put(KeyOf(100), Thumb(options_.max_bytes + 1), &error));
  EXPECT_EQ(store->entry_count(), count);
}

TEST_F(StoreTest, EverythingInTheFolderStaysWithinTheLimit) {
  // Small entries and remembered failures: most of the writes are the
  // index's, which its log would hold (4 MiB by SQLite's default).
  options_.max_bytes = 300 * 1024;
  std::unique_ptr<Store> store = Open();
  // Measures the folder independently of disk_bytes(), so that the store's own sum is not its only
  // witness. Adding 4095 before dividing rounds up: 100 bytes count 4096, and 4096 stay 4096.
  const auto folder_bytes = [&] {
    uint64_t bytes = 0;
    // Every file and folder beneath it, in the 4 KiB blocks they take.
    for (const auto& item :
         std::filesystem::recursive_directory_iterator(dir_.path())) {
      struct stat st;
      lstat(item.path().c_str(), &st);
      bytes += (static_cast<uint64_t>(st.st_size) + 4095) / 4096 * 4096;
    }
    return bytes;
  };
  Entry failure;
  failure.code = 1005;
  for (int i = 0; i < 3000; ++i) {
    now_ += 1;
    // The 1000 thumbnails alone would take about 4 MB in blocks against a limit of 307200 bytes,
    // so the store has to evict again and again.
    Put(store.get(), KeyOf(i), i % 3 == 0 ? Thumb(100) : failure);
    if (i % 100 == 99) {
      ASSERT_LE(folder_bytes(), options_.max_bytes) << i;
    }
  }
  EXPECT_LE(store->disk_bytes(), options_.max_bytes);
}

TEST_F(StoreTest, EntriesUnusedForTheirAgeGo) {
  std::unique_ptr<Store> store = Open();
  Put(store.get(), KeyOf(1), Thumb(10));
  now_ += 600;
  Put(store.get(), KeyOf(2), Thumb(10));
  now_ += 600;
  // Entry 1 has now been unused for 1200 seconds, over the limit of 1000, and entry 2 for only
  // 600.
  store->Sweep();
  Entry got;
  EXPECT_EQ(store->Lookup(KeyOf(1), &got), Store::Found::kMiss);
  EXPECT_EQ(store->Lookup(KeyOf(2), &got), Store::Found::kHit);
  // And at the next start, when the keeper was down meanwhile.
  store.reset();
  // The old store is destroyed first because the assignment alone would call Open() while it still
  // held the folder, and that is refused.
  now_ += 2000;
  store = Open();
  EXPECT_EQ(store->entry_count(), 0);
  EXPECT_EQ(store->total_bytes(), 0u);
}

TEST_F(StoreTest, ADamagedEntryIsDroppedAndMissesAfterwards) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> damage;
  } cases[] = {
      {"flipped byte",
       [](const std::string& file) {
         // Opening for both reading and writing keeps the content; for writing alone it would
         // empty the file. The length stays 300, so only a check of the bytes themselves can
         // notice this damage.
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('y');
       }},
      {"truncated",
       [](const std::string& file) {
         ASSERT_EQ(truncate(file.c_str(), 99), 0);
       }},
      {"gone", [](const std::string& file) { unlink(file.c_str()); }},
      {"longer",
       [](const std::string& file) {
         std::ofstream(file, std::ios::app) << "more";
       }},
  };
  std::unique_ptr<Store> store = Open();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = KeyOf(++n);
    Put(store.get(), key, Thumb(300));
    c.damage(DataFile(key));
    Entry got;
    // The store stays open throughout, so the damage has to be noticed by the lookup and not by a
    // cleaning at start. The first lookup reports the drop; the next finds nothing, as for a key
    // never stored.
    EXPECT_EQ(store->Lookup(key, &got), Store::Found::kDropped);
    EXPECT_TRUE(got.data.empty());
    EXPECT_EQ(store->Lookup(key, &got), Store::Found::kMiss);
    EXPECT_NE(access(DataFile(key).c_str(), F_OK), 0);
    EXPECT_EQ(store->total_bytes(), 0u);
  }
}

TEST_F(StoreTest, WhatACrashLeavesIsCleanedAtStart) {
  {
    std::unique_ptr<Store> store = Open();
    Put(store.get(), KeyOf(1), Thumb(10));
  }
  // A temporary never renamed, and a file renamed but never entered.
  std::ofstream(DataFile(".tmp-" + KeyOf(2))) << "half";
  // With no row in the index nothing would ever look up, count or evict this file, so it would
  // take space unnoticed.
  std::ofstream(DataFile(KeyOf(3))) << "whole, unnamed";
  std::unique_ptr<Store> store = Open();
  EXPECT_NE(access(DataFile(".tmp-" + KeyOf(2)).c_str(), F_OK), 0);
  EXPECT_NE(access(DataFile(KeyOf(3)).c_str(), F_OK), 0);
  Entry got;
  EXPECT_EQ(store->Lookup(KeyOf(1), &got), Store::Found::kHit);
  EXPECT_EQ(store->Lookup(KeyOf(3), &got), Store::Found::kMiss);
}

TEST_F(StoreTest, AnIndexThatIsNotADatabaseIsReplaced) {
  // These bytes lack the header SQLite expects, so opening has to start a new index instead of
  // failing.
  std::ofstream(dir_.path() + "/index.sqlite") << std::string(8192, 'z');
  std::ofstream(DataFile(KeyOf(1))) << "left over";
  std::unique_ptr<Store> store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->entry_count(), 0);
  Put(store.get(), KeyOf(1), Thumb(10));
  Entry got;
  EXPECT_EQ(store->Lookup(KeyOf(1), &got), Store::Found::kHit);
}

TEST_F(StoreTest, OneStorePerFolderAndFilesForTheAccountOnly) {
  // A umask of 022 would leave default modes readable by others, so 0700 and 0600 can only come
  // from the store. It belongs to the whole process, hence it is put back before the checks.
  mode_t old_umask = umask(022);
  std::unique_ptr<Store> store = Open();
  Put(store.get(), KeyOf(1), Thumb(10));
  umask(old_umask);
  std::string error;
  EXPECT_FALSE(Store::Open(dir_.path(), options_, &error));
  EXPECT_NE(error.find("another keeper"), std::string::npos) << error;
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {
      {dir_.path() + "/data", S_IFDIR | 0700},
      {dir_.path() + "/index.sqlite", S_IFREG | 0600},
      {dir_.path() + "/index.sqlite-wal", S_IFREG | 0600},
      {DataFile(KeyOf(1)), S_IFREG | 0600},
  };
  // Checked while the store is open, since SQLite normally removes the -wal file when the last
  // connection closes.
  for (const Case& c : cases) {
    struct stat st;
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode, c.mode) << c.path;
  }
}

}  // namespace
}  // namespace quarn_cache
