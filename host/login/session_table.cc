/*
 * Keeps secrets and their accounts in two memory files that several processes can map at once:
 * fixed-size slots behind a small header, and a separate array with one last-use time per slot. A
 * secret is hashed, and the hash both identifies its entry and, for sessions, picks where the
 * search starts. Entries change only through Write, and lookups by secret end in Read; the two
 * meet in the slot's sequence number, so neither takes a lock. Create sizes and seals the files,
 * then maps them through Open. After MakeReadOnly the changing methods return false or 0, while
 * Touch still works.
 */
#include "host/login/session_table.h"

#include <errno.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quarn_login {

namespace {

// Add may reuse both kEmpty and kEnded, but only kEmpty stops the probing in Find. A session slot
// therefore goes to kEnded when its session goes, not back to kEmpty, or sessions placed further
// along the same probe would be lost. kEmpty has to be 0, because a new table is zero-filled
// memory.
enum Kind : uint32_t { kEmpty = 0, kSession = 1, kToken = 2, kEnded = 3 };

constexpr size_t kDigestWords = 4;
// 63 bytes of name and a closing NUL make 64 bytes, so 8 words.
constexpr size_t kUserWords = (kMaxUserName + 1) / 8;
static_assert(kUserWords * 8 == kMaxUserName + 1, "whole words of name");

void Digest(const std::string& secret, uint8_t out[32]) {
  struct sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, secret.size(),
                reinterpret_cast<const uint8_t*>(secret.data()));
  sha256_digest(&context, SHA256_DIGEST_SIZE, out);
}

// Reads errno, so it has to be called before anything else that may set it.
std::string FdError(const char* what) {
  return std::string(what) + ": " + strerror(errno);
}

}  // namespace

// Every member is an atomic word, so readers copying an entry while the
// writer changes it see torn values at worst, never undefined behaviour;
// the sequence number tells them to retry.
struct SessionTable::Slot {
  // Even at rest and odd while Write is at work. Each change moves it on by 2, so a reader that
  // finds the same even value before and after its copy has a whole entry.
  std::atomic<uint32_t> seq;
  std::atomic<uint32_t> kind;
  std::atomic<uint64_t> digest[kDigestWords];
  std::atomic<uint64_t> user[kUserWords];
  std::atomic<int64_t> created_ms;
  std::atomic<int64_t> expires_ms;
};
// At the start of the table's memory: what Open needs to map the rest.
struct TableHeader {
  uint64_t magic;
  uint64_t capacity;
  uint64_t tokens;  // slots [0, tokens) hold tokens, the rest sessions
};
constexpr uint64_t kTableMagic = 0x71656c6473657373ULL;
// The slots start at this offset. The header fills only 24 bytes of it; a multiple of 8 keeps the
// slots' 64-bit words aligned.
constexpr size_t kHeaderSize = 64;
static_assert(sizeof(TableHeader) <= kHeaderSize, "header fits");

// An atomic that is not lock-free may rely on a lock in its own process's memory, which the other
// processes mapping the table would not see.
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<int64_t>::is_always_lock_free,
              "shared between processes, the words must be lock-free");

const char* SessionCookieName(bool secure) {
  return secure ? "__Host-session" : "session";
}

std::string NewSecret() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on from `got` until all 32 are there. On any other error the caller gets an empty string and
    // has to test for it, since Add does not refuse an empty secret.
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string secret;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    secret += kHex[b >> 4];
    secret += kHex[b & 15];
  }
  // A plain memset of an array that is not read again may be optimised away; explicit_bzero is
  // not.
  explicit_bzero(bytes, sizeof(bytes));
  return secret;
}

// Takes over both mappings, which the destructor unmaps. No Slot is constructed here: the entries
// are used as they lie in the shared memory, where zero bytes read as kEmpty with sequence number
// 0.
SessionTable::SessionTable(quarn::UniqueFd table_fd,
                           quarn::UniqueFd activity_fd, size_t capacity,
                           size_t tokens, void* mapping, int64_t* activity)
    : table_fd_(std::move(table_fd)),
      activity_fd_(std::move(activity_fd)),
      capacity_(capacity),
      tokens_(tokens),
      mapping_(mapping),
      slots_(
          reinterpret_cast<Slot*>(static_cast<char*>(mapping) + kHeaderSize)),
      activity_(activity) {}

SessionTable::~SessionTable() {
  munmap(mapping_, kHeaderSize + capacity_ * sizeof(Slot));
  munmap(activity_, capacity_ * sizeof(int64_t));
}

std::unique_ptr<SessionTable> SessionTable::Create(size_t sessions,
                                                   size_t tokens,
                                                   std::string* error,
                                                   const quarn::Clock* clock) {
  // Keeps the capacity above 0, which Open would refuse.
  if (sessions == 0) sessions = 1;
  const size_t capacity = sessions + tokens;
  // Readable and writable by their maker only: a memfd can be opened
  // again through /proc/PID/fd, and that is checked against its mode, so
  // a process of another account that holds the table read-only cannot
  // reopen it for writing. Their sizes are final once set.
  const unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  quarn::UniqueFd table(memfd_create("webapi-sessions", kFlags));
  quarn::UniqueFd activity(memfd_create("webapi-activity", kFlags));
  // The order matters: once F_SEAL_GROW is set, ftruncate could no longer give the files their
  // size. The sealed size also means that no holder of a descriptor can shrink a file under a
  // mapping, which would make access to the lost pages fault. Writing is not sealed, as the header
  // and the entries are still to come.
  if (!table.valid() || !activity.valid() || fchmod(table.get(), 0600) != 0 ||
      fchmod(activity.get(), 0600) != 0 ||
      ftruncate(table.get(), kHeaderSize + capacity * sizeof(Slot)) != 0 ||
      ftruncate(activity.get(), capacity * sizeof(int64_t)) != 0 ||
      fcntl(table.get(), F_ADD_SEALS, kSeals) != 0 ||
      fcntl(activity.get(), F_ADD_SEALS, kSeals) != 0) {
    *error = FdError("cannot make the session table");
    return nullptr;
  }
  TableHeader header = {kTableMagic, capacity, tokens};
  if (pwrite(table.get(), &header, sizeof(header), 0) !=
      static_cast<ssize_t>(sizeof(header))) {
    *error = FdError("cannot make the session table");
    return nullptr;
  }
  // Open duplicates the descriptors, so the table does not depend on the two local ones.
  return Open(table.get(), activity.get(), true, error, clock);
}

std::unique_ptr<SessionTable> SessionTable::Open(int table_fd, int activity_fd,
                                                 bool writable,
                                                 std::string* error,
                                                 const quarn::Clock* clock) {
  TableHeader header;
  struct stat table_stat, activity_stat;
  if (fstat(table_fd, &table_stat) != 0 ||
      fstat(activity_fd, &activity_stat) != 0 ||
      pread(table_fd, &header, sizeof(header), 0) !=
          static_cast<ssize_t>(sizeof(header))) {
    *error = FdError("cannot read the session table");
    return nullptr;
  }
  const size_t capacity = header.capacity;
  // The capacity is bounded before it is multiplied, so the products cannot overflow. Both files
  // must then have exactly the size the header implies, or a slot number below the capacity could
  // reach past the end of one. With 8-byte words a slot takes 120 bytes, so 4096 slots make a
  // table file of 64 + 4096 * 120 = 491584 bytes.
  if (header.magic != kTableMagic || capacity == 0 ||
      header.tokens > capacity || capacity > (1u << 24) ||
      static_cast<size_t>(table_stat.st_size) !=
          kHeaderSize + capacity * sizeof(Slot) ||
      static_cast<size_t>(activity_stat.st_size) !=
          capacity * sizeof(int64_t)) {
    *error = "not a session table";
    return nullptr;
  }
  void* mapping =
      mmap(nullptr, kHeaderSize + capacity * sizeof(Slot),
           PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, table_fd, 0);
  if (mapping == MAP_FAILED) {
    *error = FdError("cannot map the session table");
    return nullptr;
  }
  // Writable even when the table is not, since Touch stores last-use times from processes that
  // only read entries.
  void* activity = mmap(nullptr, capacity * sizeof(int64_t),
                        PROT_READ | PROT_WRITE, MAP_SHARED, activity_fd, 0);
  if (activity == MAP_FAILED) {
    *error = FdError("cannot map the session table");
    // No SessionTable owns the first mapping yet, so it is released by hand.
    munmap(mapping, kHeaderSize + capacity * sizeof(Slot));
    return nullptr;
  }
  // The caller keeps its own descriptors. The copies are numbered 3 or higher, clear of the
  // standard streams, and close on exec.
  quarn::UniqueFd own_table(fcntl(table_fd, F_DUPFD_CLOEXEC, 3));
  quarn::UniqueFd own_activity(fcntl(activity_fd, F_DUPFD_CLOEXEC, 3));
  std::unique_ptr<SessionTable> table(
      new SessionTable(std::move(own_table), std::move(own_activity), capacity,
                       static_cast<size_t>(header.tokens), mapping,
                       static_cast<int64_t*>(activity)));
  table->writable_ = writable;
  table->clock_ = clock;
  return table;
}

// The advice belongs to a mapping, not to the file, so a mapping that later replaces this one
// would be inherited again.
void SessionTable::KeepFromChildren() {
  madvise(mapping_, kHeaderSize + capacity_ * sizeof(Slot), MADV_DONTFORK);
  madvise(activity_, capacity_ * sizeof(int64_t), MADV_DONTFORK);
}

bool SessionTable::MakeReadOnly(std::string* error) {
  // A mapping made from a read-only descriptor cannot be made writable
  // again, so the right is gone for good once the writable one is closed.
  char path[64];
  // Opening the file anew through /proc gives a descriptor with an access mode of its own; a dup
  // would share the writable one.
  snprintf(path, sizeof(path), "/proc/self/fd/%d", table_fd_.get());
  quarn::UniqueFd read_only(open(path, O_RDONLY | O_CLOEXEC));
  if (!read_only.valid()) {
    *error = FdError("cannot reopen the session table read-only");
    return false;
  }
  // MAP_FIXED puts the new mapping over the old at the same address, so `mapping_` and `slots_`
  // stay valid.
  void* mapping = mmap(mapping_, kHeaderSize + capacity_ * sizeof(Slot),
                       PROT_READ, MAP_SHARED | MAP_FIXED, read_only.get(), 0);
  if (mapping == MAP_FAILED) {
    *error = FdError("cannot map the session table read-only");
    return false;
  }
  table_fd_ = std::move(read_only);
  writable_ = false;
  return true;
}

// Replaces a whole slot. There must be one writer per slot, as the sequence number is read and
// then stored, not incremented atomically.
void SessionTable::Write(size_t slot, uint32_t kind, const uint8_t digest[32],
                         const std::string& user, int64_t created_ms,
                         int64_t expires_ms) {
  Slot& s = slots_[slot];
  uint32_t seq = s.seq.load(std::memory_order_relaxed);
  s.seq.store(seq + 1, std::memory_order_relaxed);
  // Pairs with the acquire fence in Read: a reader that saw any of the stores below also sees the
  // odd number when it checks again, and drops its copy.
  std::atomic_thread_fence(std::memory_order_release);
  uint64_t words[kDigestWords];
  memcpy(words, digest, sizeof(words));
  for (size_t i = 0; i < kDigestWords; ++i)
    s.digest[i].store(words[i], std::memory_order_relaxed);
  char name[kUserWords * 8] = {};
  memcpy(name, user.data(), std::min(user.size(), kMaxUserName));
  for (size_t i = 0; i < kUserWords; ++i) {
    uint64_t word;
    memcpy(&word, name + i * 8, 8);
    s.user[i].store(word, std::memory_order_relaxed);
  }
  s.created_ms.store(created_ms, std::memory_order_relaxed);
  s.expires_ms.store(expires_ms, std::memory_order_relaxed);
  s.kind.store(kind, std::memory_order_relaxed);
  // Starts the idle time afresh. Otherwise a new session would inherit the last use of the slot's
  // previous holder and could count as idle at once.
  reinterpret_cast<std::atomic<int64_t>*>(&activity_[slot])
      ->store(created_ms, std::memory_order_relaxed);
  s.seq.store(seq + 2, std::memory_order_release);
}

// Copies the slot between two looks at its sequence number and judges only a copy that no change
// touched. An unknown digest, a free slot and a session that has run out all give false, and
// `entry` is filled only on success.
bool SessionTable::Read(size_t slot, const uint8_t digest[32], int64_t idle_ms,
                        Entry* entry) const {
  const Slot& s = slots_[slot];
  uint64_t want[kDigestWords];
  memcpy(want, digest, sizeof(want));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint32_t before = s.seq.load(std::memory_order_acquire);
    if (before & 1) continue;
    uint32_t kind = s.kind.load(std::memory_order_relaxed);
    bool same = true;
    for (size_t i = 0; i < kDigestWords; ++i) {
      if (s.digest[i].load(std::memory_order_relaxed) != want[i]) same = false;
    }
    char name[kUserWords * 8 + 1] = {};
    for (size_t i = 0; i < kUserWords; ++i) {
      uint64_t word = s.user[i].load(std::memory_order_relaxed);
      memcpy(name + i * 8, &word, 8);
    }
    int64_t created = s.created_ms.load(std::memory_order_relaxed);
    int64_t expires = s.expires_ms.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.seq.load(std::memory_order_relaxed) != before) continue;
    if (!same || (kind != kSession && kind != kToken)) return false;
    int64_t used =
        reinterpret_cast<const std::atomic<int64_t>*>(&activity_[slot])
            ->load(std::memory_order_relaxed);
    int64_t now = clock_->NowMs();
    // A session ends at the very millisecond of `expires`, but idling for exactly `idle_ms` is
    // still allowed: with 1800000, it is live at 1800000 and gone at 1800001. Tokens skip both
    // tests.
    if (kind == kSession && (now >= expires || now - used > idle_ms)) {
      return false;
    }
    entry->slot = slot;
    entry->user = name;
    entry->token = kind == kToken;
    entry->created_ms = created;
    entry->expires_ms = kind == kToken ? 0 : expires;
    entry->last_used_ms = used;
    return true;
  }
  return false;  // the writer kept changing it: treat as absent
}

bool SessionTable::Find(const std::string& secret, int64_t idle_ms,
                        Entry* entry) const {
  uint8_t digest[32];
  Digest(secret, digest);
  // Tokens lie in no particular order, so each of their slots is looked at. The kind is only a
  // quick filter here; Read checks it again under the sequence number.
  for (size_t slot = 0; slot < tokens_; ++slot) {
    if (slots_[slot].kind.load(std::memory_order_acquire) == kToken &&
        Read(slot, digest, idle_ms, entry)) {
      return true;
    }
  }
  const size_t sessions = capacity_ - tokens_;
  if (sessions == 0) return false;
  uint64_t start;
  memcpy(&start, digest, sizeof(start));
  for (size_t i = 0; i < sessions; ++i) {
    // Must walk the slots exactly as Add does. With 2 token slots, 5 session slots and a start of
    // 13, the order is 5, 6, 2, 3, 4.
    size_t slot = tokens_ + (start + i) % sessions;
    uint32_t kind = slots_[slot].kind.load(std::memory_order_acquire);
    // Add would have taken this slot for the secret, so it cannot lie further on.
    if (kind == kEmpty) return false;
    if (kind == kEnded) continue;
    if (Read(slot, digest, idle_ms, entry)) return true;
  }
  return false;
}

bool SessionTable::FindAt(size_t slot, const std::string& secret,
                          int64_t idle_ms, Entry* entry) const {
  if (slot >= capacity_) return false;
  uint8_t digest[32];
  Digest(secret, digest);
  // No probing: if the slot has since gone to another secret, the digests differ and the answer is
  // false.
  return Read(slot, digest, idle_ms, entry);
}

void SessionTable::Touch(size_t slot) {
  if (slot >= capacity_) return;
  reinterpret_cast<std::atomic<int64_t>*>(&activity_[slot])
      ->store(clock_->NowMs(), std::memory_order_relaxed);
}

int64_t SessionTable::UsedAt(size_t slot) const {
  return reinterpret_cast<const std::atomic<int64_t>*>(&activity_[slot])
      ->load(std::memory_order_relaxed);
}

std::string SessionTable::UserAt(size_t slot) const {
  char name[kUserWords * 8 + 1] = {};
  for (size_t i = 0; i < kUserWords; ++i) {
    uint64_t word = slots_[slot].user[i].load(std::memory_order_relaxed);
    memcpy(name + i * 8, &word, 8);
  }
  return name;
}

// Goes by kind alone, so an account whose sessions have run out is still listed until Sweep ends
// them.
std::vector<std::string> SessionTable::SessionUsers() const {
  std::set<std::string> users;
  for (size_t slot = tokens_; slot < capacity_; ++slot) {
    if (slots_[slot].kind.load(std::memory_order_relaxed) == kSession) {
      users.insert(UserAt(slot));
    }
  }
  return std::vector<std::string>(users.begin(), users.end());
}

size_t SessionTable::EndUser(const std::string& user) {
  if (!writable_) return 0;
  size_t ended = 0;
  uint8_t zero[32] = {};
  for (size_t slot = tokens_; slot < capacity_; ++slot) {
    if (slots_[slot].kind.load(std::memory_order_relaxed) == kSession &&
        UserAt(slot) == user) {
      Write(slot, kEnded, zero, "", 0, 0);
      ++ended;
    }
  }
  return ended;
}

bool SessionTable::Add(const std::string& secret, const std::string& user,
                       int64_t max_ms, Entry* added, size_t per_user) {
  // The name is read back up to its first NUL, so "ann\0x" would come back as "ann", another
  // account; such names are refused, as are those Write would cut short.
  if (!writable_ || user.empty() || user.size() > kMaxUserName ||
      user.find('\0') != std::string::npos) {
    return false;
  }
  uint8_t digest[32];
  Digest(secret, digest);
  const bool token = max_ms <= 0;
  // `capacity_` is no valid slot and stands for "none chosen yet".
  size_t chosen = capacity_;
  if (token) {
    for (size_t slot = 0; slot < tokens_ && chosen == capacity_; ++slot) {
      if (slots_[slot].kind.load(std::memory_order_relaxed) != kToken) {
        chosen = slot;
      }
    }
    if (chosen == capacity_) return false;
  } else {
    const size_t sessions = capacity_ - tokens_;
    if (sessions == 0) return false;
    // Each account's sessions, the one idle longest first: the user's
    // own make room first, then those of whoever holds the most.
    std::map<std::string, std::pair<size_t, size_t>> held;  // count, oldest
    for (size_t slot = tokens_; slot < capacity_; ++slot) {
      if (slots_[slot].kind.load(std::memory_order_relaxed) != kSession) {
        continue;
      }
      // A name's first slot starts its entry at count 0 with that slot as the oldest. If an
      // account's slots 3, 7 and 9 were last used at 500, 200 and 900, it ends up as (3, 7).
      auto& entry =
          held.emplace(UserAt(slot), std::make_pair(0, slot)).first->second;
      ++entry.first;
      if (UsedAt(slot) < UsedAt(entry.second)) entry.second = slot;
    }
    uint8_t zero[32] = {};
    auto mine = held.find(user);
    // With a bound of 16 and 16 held, one is ended here and one added below, which makes 16 again.
    // The freed slot also means that the eviction below is not reached, so the outdated count in
    // `held` does no harm.
    if (per_user > 0 && mine != held.end() && mine->second.first >= per_user) {
      Write(mine->second.second, kEnded, zero, "", 0, 0);
    }
    uint64_t start;
    memcpy(&start, digest, sizeof(start));
    for (size_t i = 0; i < sessions && chosen == capacity_; ++i) {
      size_t slot = tokens_ + (start + i) % sessions;
      uint32_t kind = slots_[slot].kind.load(std::memory_order_relaxed);
      if (kind == kEmpty || kind == kEnded) chosen = slot;
    }
    if (chosen == capacity_) {
      // Full (no slot is free, so every probe passes them all): the
      // account holding the most sessions loses its session idle longest.
      auto most = held.begin();
      for (auto h = held.begin(); h != held.end(); ++h) {
        // On equal counts the account whose oldest session was used earlier gives way: with 3
        // each, last used at 200 and 150, the second loses its slot.
        if (h->second.first > most->second.first ||
            (h->second.first == most->second.first &&
             UsedAt(h->second.second) < UsedAt(most->second.second))) {
          most = h;
        }
      }
      if (most == held.end()) return false;
      chosen = most->second.second;
    }
  }
  int64_t now = clock_->NowMs();
  // An evicted session is overwritten in this one change, so readers see either the old entry or
  // the new.
  Write(chosen, token ? kToken : kSession, digest, user, now,
        token ? 0 : now + max_ms);
  if (added != nullptr) {
    added->slot = chosen;
    added->user = user;
    added->token = token;
    added->created_ms = now;
    added->expires_ms = token ? 0 : now + max_ms;
    added->last_used_ms = now;
  }
  return true;
}

// Works in three passes: mark the tokens that stay, write the new ones, then clear the rest. With
// 3 slots holding A and B, a new set of B and C keeps B in slot 1, puts C in slot 2 and empties
// slot 0.
bool SessionTable::ReplaceTokens(
    const std::vector<std::pair<std::string, std::string>>& tokens) {
  if (!writable_ || tokens.size() > tokens_) return false;
  for (const auto& token : tokens) {
    if (token.second.empty() || token.second.size() > kMaxUserName) {
      return false;
    }
  }
  // The new set is written whole before the old one goes, so a token that
  // stays never misses a request.
  std::vector<bool> keep(tokens_, false);
  std::vector<size_t> fresh;
  for (size_t i = 0; i < tokens.size(); ++i) {
    uint8_t digest[32];
    Digest(tokens[i].first, digest);
    bool found = false;
    for (size_t slot = 0; slot < tokens_ && !found; ++slot) {
      Entry entry;
      // A secret now given to another account does not match and is written as new. `keep` also
      // stops a pair listed twice from claiming one slot twice.
      if (slots_[slot].kind.load(std::memory_order_relaxed) == kToken &&
          Read(slot, digest, INT64_MAX, &entry) &&
          entry.user == tokens[i].second && !keep[slot]) {
        keep[slot] = true;
        found = true;
      }
    }
    if (!found) fresh.push_back(i);
  }
  uint8_t zero[32] = {};
  for (size_t i : fresh) {
    size_t chosen = tokens_;
    for (size_t slot = 0; slot < tokens_ && chosen == tokens_; ++slot) {
      if (!keep[slot] &&
          slots_[slot].kind.load(std::memory_order_relaxed) != kToken) {
        chosen = slot;
      }
    }
    // A slot without `keep` must exist, as there are no more tokens than slots.
    if (chosen == tokens_) {
      // Room only where an old token is: the old ones go first then.
      for (size_t slot = 0; slot < tokens_ && chosen == tokens_; ++slot) {
        if (!keep[slot]) chosen = slot;
      }
    }
    uint8_t digest[32];
    Digest(tokens[i].first, digest);
    Write(chosen, kToken, digest, tokens[i].second, clock_->NowMs(), 0);
    keep[chosen] = true;
  }
  for (size_t slot = 0; slot < tokens_; ++slot) {
    if (!keep[slot] &&
        slots_[slot].kind.load(std::memory_order_relaxed) == kToken) {
      // kEmpty is fine for tokens, because Find does not stop at an empty token slot.
      Write(slot, kEmpty, zero, "", 0, 0);
    }
  }
  return true;
}

bool SessionTable::End(const std::string& secret) {
  if (!writable_) return false;
  Entry entry;
  // The idle limit is lifted, so a long unused session can still be signed out; one past its
  // absolute end is not found and is left to Sweep.
  if (!Find(secret, INT64_MAX, &entry) || entry.token) return false;
  uint8_t zero[32] = {};
  Write(entry.slot, kEnded, zero, "", 0, 0);
  return true;
}

size_t SessionTable::Sweep(int64_t idle_ms) {
  if (!writable_) return 0;
  size_t freed = 0;
  int64_t now = clock_->NowMs();
  uint8_t zero[32] = {};
  // Starts after the tokens, whose `expires_ms` of 0 is no end time and is not to be compared with
  // the clock.
  for (size_t slot = tokens_; slot < capacity_; ++slot) {
    Slot& s = slots_[slot];
    if (s.kind.load(std::memory_order_relaxed) != kSession) continue;
    int64_t used = reinterpret_cast<std::atomic<int64_t>*>(&activity_[slot])
                       ->load(std::memory_order_relaxed);
    if (now >= s.expires_ms.load(std::memory_order_relaxed) ||
        now - used > idle_ms) {
      Write(slot, kEnded, zero, "", 0, 0);
      ++freed;
    }
  }
  return freed;
}

}  // namespace quarn_login
