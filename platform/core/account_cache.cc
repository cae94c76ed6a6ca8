// A per-thread cache of the user database lookups: a request asks for the
// same account and groups several times, and each uncached answer re-reads
// /etc/passwd or /etc/group.
//
// An answer is used only while both hold:
// - none of the files the answers come from (/etc/passwd, /etc/group,
//   /etc/nsswitch.conf, and nss_wrapper's files when it is in use) was seen
//   to change since the cache was started: they are stat'ed (device, inode,
//   size, mtime, ctime) when the cache starts and again at most once every
//   kCheckInterval, and any difference drops every answer. A busy worker
//   thus stats them a few times a second rather than several times a
//   request, and a changed file counts within kCheckInterval;
// - the cache was started less than kLifetime ago: this bounds answers
//   from databases that are not files (directory services) and changes the
//   stat cannot see (two writes within one timestamp tick and of one size).
// The stat of a cache's files is taken before any of its answers is read,
// so an answer is never older than the files it is checked against, and an
// identity handed to the kernel never comes from an answer read more than
// kLifetime before the switch. One cache per thread: no lock, and a forked
// child simply carries on with its copy under the same rules. Time and the
// stats go through the current Env, so that tests can step the clock and
// count the stats.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qeld/env.h"
#include "qeld/user.h"
#include "system.h"

namespace qeld {
namespace internal {
namespace {

constexpr int64_t kLifetimeNs = 1000LL * 1000 * 1000;      // kLifetime, 1 s
constexpr int64_t kCheckIntervalNs = 250LL * 1000 * 1000;  // kCheckInterval

struct FileStamp {
  int error = 0;  // errno of the stat, 0 when it succeeded
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};

  bool operator==(const FileStamp& other) const {
    return error == other.error && dev == other.dev && ino == other.ino &&
           size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec &&
           ctime.tv_sec == other.ctime.tv_sec &&
           ctime.tv_nsec == other.ctime.tv_nsec;
  }
};

std::vector<FileStamp> StampSources(Env* env) {
  static const char* const kFiles[] = {"/etc/passwd", "/etc/group",
                                       "/etc/nsswitch.conf"};
  static const char* const kWrapperVariables[] = {"NSS_WRAPPER_PASSWD",
                                                  "NSS_WRAPPER_GROUP"};
  std::vector<const char*> paths(std::begin(kFiles), std::end(kFiles));
  for (const char* variable : kWrapperVariables) {
    if (const char* path = getenv(variable)) paths.push_back(path);
  }
  std::vector<FileStamp> stamps(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat st;
    if (env->Stat(paths[i], &st) != 0) {
      stamps[i].error = errno;
      continue;
    }
    stamps[i].dev = st.st_dev;
    stamps[i].ino = st.st_ino;
    stamps[i].size = st.st_size;
    stamps[i].mtime = st.st_mtim;
    stamps[i].ctime = st.st_ctim;
  }
  return stamps;
}

// Only definite answers are kept: an account or group that exists, or
// one that does not. A failed lookup is asked again next time.
bool Definite(int rc) {
  return rc == 0 || rc == QELD_ERR_NO_SUCH_USER || rc == QELD_ERR_NO_SUCH_GROUP;
}

// Copies an entry; its strings point into its own buffer.
void CopyEntry(const PasswdEntry& from, PasswdEntry* to) {
  to->pw = from.pw;
  if (from.buffer.empty()) {
    to->buffer.clear();
    return;
  }
  to->buffer = from.buffer;
  const char* base = from.buffer.data();
  auto rebase = [&](char* text) -> char* {
    if (text == nullptr) return nullptr;
    if (text < base || text >= base + from.buffer.size()) return text;
    return to->buffer.data() + (text - base);
  };
  to->pw.pw_name = rebase(from.pw.pw_name);
  to->pw.pw_passwd = rebase(from.pw.pw_passwd);
  to->pw.pw_gecos = rebase(from.pw.pw_gecos);
  to->pw.pw_dir = rebase(from.pw.pw_dir);
  to->pw.pw_shell = rebase(from.pw.pw_shell);
}

struct UserAnswer {
  int rc;
  PasswdEntry entry;
};

class AccountCache {
 public:
  // Drops every answer once the cache is too old or a source changed.
  void Refresh() {
    Env* env = CurrentEnv();
    const int64_t now = env->MonotonicNs();
    if (started_ && now - started_ns_ < kLifetimeNs &&
        now - checked_ns_ < kCheckIntervalNs) {
      return;
    }
    std::vector<FileStamp> stamps = StampSources(env);
    checked_ns_ = now;
    if (started_ && now - started_ns_ < kLifetimeNs && stamps == stamps_) {
      return;
    }
    by_uid_.clear();
    by_name_.clear();
    group_ids_.clear();
    group_lists_.clear();
    stamps_ = std::move(stamps);
    started_ = true;
    started_ns_ = now;
  }

  template <typename Key, typename Read>
  int User(std::map<Key, UserAnswer>* answers, const Key& key, Read read,
           PasswdEntry* entry) {
    Refresh();
    auto found = answers->find(key);
    if (found == answers->end()) {
      UserAnswer answer;
      answer.rc = read(&answer.entry);
      if (!Definite(answer.rc)) {
        CopyEntry(answer.entry, entry);
        return answer.rc;
      }
      found = answers->emplace(key, std::move(answer)).first;
    }
    if (found->second.rc == 0) CopyEntry(found->second.entry, entry);
    return found->second.rc;
  }

  std::map<uid_t, UserAnswer> by_uid_;
  std::map<std::string, UserAnswer> by_name_;
  std::map<std::string, std::pair<int, gid_t>> group_ids_;
  std::map<std::pair<std::string, gid_t>, std::vector<gid_t>> group_lists_;

 private:
  std::vector<FileStamp> stamps_;
  bool started_ = false;
  int64_t started_ns_ = 0;
  int64_t checked_ns_ = 0;
};

AccountCache& Cache() {
  thread_local AccountCache cache;
  return cache;
}

}  // namespace

int LookUpUserByUID(uid_t uid, PasswdEntry* entry) {
  AccountCache& cache = Cache();
  return cache.User(
      &cache.by_uid_, uid,
      [uid](PasswdEntry* out) { return ReadUserByUID(uid, out); }, entry);
}

int LookUpUserByName(const std::string& name, PasswdEntry* entry) {
  AccountCache& cache = Cache();
  return cache.User(
      &cache.by_name_, name,
      [&name](PasswdEntry* out) { return ReadUserByName(name, out); }, entry);
}

int LookUpGroupId(const std::string& name, gid_t* gid) {
  AccountCache& cache = Cache();
  cache.Refresh();
  auto found = cache.group_ids_.find(name);
  if (found == cache.group_ids_.end()) {
    gid_t read = 0;
    int rc = ReadGroupId(name, &read);
    if (!Definite(rc)) return rc;
    found = cache.group_ids_.emplace(name, std::make_pair(rc, read)).first;
  }
  if (found->second.first == 0) *gid = found->second.second;
  return found->second.first;
}

int GroupListOf(const std::string& name, gid_t primary,
                std::vector<gid_t>* groups) {
  AccountCache& cache = Cache();
  cache.Refresh();
  const auto key = std::make_pair(name, primary);
  auto found = cache.group_lists_.find(key);
  if (found == cache.group_lists_.end()) {
    std::vector<gid_t> read;
    int rc = ReadGroupList(name, primary, &read);
    if (rc != 0) return rc;
    found = cache.group_lists_.emplace(key, std::move(read)).first;
  }
  *groups = found->second;
  return 0;
}

}  // namespace internal
}  // namespace qeld
