/*
 * Keeps one table of client connections in shared memory, so that limits on the total and on each
 * address hold across processes. Create makes the memory and its lock, and Map attaches to the
 * same memory through a descriptor. Each slot has a fixed run of entries: Take claims one after
 * checking both limits, Give frees it by its index, and Close wipes the slot whole. Changes to the
 * counts are made under one cross-process mutex, while a few single fields are also read as
 * atomics without it.
 */
#include "host/front/connection_counts.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace quarn_front {

namespace {

struct Entry {
  uint8_t key[16];  // the address, IPv4 as IPv4-mapped IPv6
  // Nonzero while the entry stands for a connection; a freed entry keeps its old key, so the key
  // means nothing without this.
  uint32_t used;
};

struct Slot {
  uint32_t open;
  // Kept equal to the number of used entries in the slot; the shared total is the sum of these
  // over the slots.
  uint32_t held;
  uint32_t high;  // entries beyond it are unused
  uint32_t accepting;
  uint32_t serving;  // its front has begun to serve
};

void KeyOf(const struct sockaddr* address, socklen_t length, uint8_t* key) {
  memset(key, 0, 16);
  if (address == nullptr) return;
  if (address->sa_family == AF_INET &&
      length >= static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
    const auto* in4 = reinterpret_cast<const struct sockaddr_in*>(address);
    // The ff ff prefix gives an IPv4 client the same key whether it came over an IPv4 socket or as
    // a mapped address over an IPv6 one.
    key[10] = key[11] = 0xff;
    memcpy(key + 12, &in4->sin_addr, 4);
  } else if (address->sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(struct sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(address);
    memcpy(key, &in6->sin6_addr, 16);
  }
}

}  // namespace

// Head of the mapping. Places are worked out from `this` and the two sizes, never stored as
// pointers, because each process may map the memory at a different address.
struct ConnectionCounts::Shared {
  pthread_mutex_t lock;
  uint32_t slots;
  uint32_t per_slot;
  uint32_t total;
  // Counts every connection taken or given back (read without the lock).
  uint32_t changes;
  // Then Slot[slots], then Entry[slots * per_slot].
  Slot* slot(int i) { return reinterpret_cast<Slot*>(this + 1) + i; }
  // With 2 slots of 3 entries, entries(1) skips both Slot records and then 3 entries.
  Entry* entries(int i) {
    return reinterpret_cast<Entry*>(reinterpret_cast<Slot*>(this + 1) + slots) +
           static_cast<size_t>(i) * per_slot;
  }
};

namespace {

// Held across processes; a front that dies holding it leaves it to the
// next taker, which finds the counts as they were (each change is made
// whole before the unlock, and a front that died is cleared anyway).
class Locked {
 public:
  explicit Locked(pthread_mutex_t* lock) : lock_(lock) {
    // EOWNERDEAD still means the lock was obtained. Unlocking without marking it consistent would
    // make the mutex unusable for everyone.
    if (pthread_mutex_lock(lock_) == EOWNERDEAD) {
      pthread_mutex_consistent(lock_);
    }
  }
  ~Locked() { pthread_mutex_unlock(lock_); }

 private:
  pthread_mutex_t* lock_;
};

}  // namespace

std::unique_ptr<ConnectionCounts> ConnectionCounts::Create(int slots,
                                                           unsigned per_slot) {
  if (slots <= 0 || per_slot == 0) return nullptr;
  const size_t size = sizeof(Shared) + sizeof(Slot) * slots +
                      sizeof(Entry) * static_cast<size_t>(slots) * per_slot;
  // Root's alone; each front is handed the descriptor.
  const int fd =
      memfd_create("webapi-connections", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  void* memory = MAP_FAILED;
  // The size is set before the seals, since F_SEAL_GROW would refuse it afterwards. With the size
  // fixed, no holder of the descriptor can truncate the memory under another's mapping, where an
  // access would then raise SIGBUS.
  if (fchmod(fd, 0600) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (memory == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  std::unique_ptr<ConnectionCounts> counts(new ConnectionCounts);
  counts->shared_ = static_cast<Shared*>(memory);
  counts->size_ = size;
  counts->fd_ = fd;
  Shared* shared = counts->shared_;
  // The new memory reads as zeros, so all slots start closed and all entries free; only the mutex
  // and the two sizes need setting.
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&shared->lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  shared->slots = static_cast<uint32_t>(slots);
  shared->per_slot = per_slot;
  return counts;
}

std::unique_ptr<ConnectionCounts> ConnectionCounts::Map(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(Shared)) {
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) return nullptr;
  // The object takes the mapping before the sizes are checked, so the null return below also
  // unmaps it.
  std::unique_ptr<ConnectionCounts> counts(new ConnectionCounts);
  counts->shared_ = static_cast<Shared*>(memory);
  counts->size_ = size;
  const Shared* shared = counts->shared_;
  if (shared->slots == 0 || sizeof(Shared) + sizeof(Slot) * shared->slots +
                                    sizeof(Entry) *
                                        static_cast<size_t>(shared->slots) *
                                        shared->per_slot !=
                                size) {
    return nullptr;
  }
  return counts;
}

ConnectionCounts::~ConnectionCounts() {
  if (shared_ != nullptr) munmap(shared_, size_);
  if (fd_ >= 0) close(fd_);
}

int ConnectionCounts::slots() const { return static_cast<int>(shared_->slots); }

// Returns the entry's index, to be passed to Give with the same slot, or -1 when the slot is out
// of range or full or a limit is reached. Checking and claiming under one lock keeps two processes
// from both taking the last place.
int ConnectionCounts::Take(int slot, const struct sockaddr* address,
                           socklen_t length, unsigned max_total,
                           unsigned max_per_address) {
  if (slot < 0 || slot >= slots()) return -1;
  uint8_t key[16];
  KeyOf(address, length, key);
  Locked locked(&shared_->lock);
  if (shared_->total >= max_total) return -1;
  unsigned same = 0;
  for (int s = 0; s < slots(); ++s) {
    const Slot* other = shared_->slot(s);
    const Entry* entries = shared_->entries(s);
    for (uint32_t i = 0; i < other->high; ++i) {
      same += entries[i].used != 0 && memcmp(entries[i].key, key, 16) == 0;
    }
  }
  // The count spans all slots: with a limit of 2 and one connection in each of two slots, a third
  // from that address is refused in any slot.
  if (same >= max_per_address) return -1;
  Slot* mine = shared_->slot(slot);
  Entry* entries = shared_->entries(slot);
  // Taking the lowest free entry keeps `high` small, and with it the scan above.
  for (uint32_t i = 0; i < shared_->per_slot; ++i) {
    if (entries[i].used != 0) continue;
    memcpy(entries[i].key, key, 16);
    entries[i].used = 1;
    ++mine->held;
    ++shared_->total;
    __atomic_add_fetch(&shared_->changes, 1, __ATOMIC_RELAXED);
    mine->high = std::max(mine->high, i + 1);
    return static_cast<int>(i);
  }
  return -1;
}

void ConnectionCounts::Give(int slot, int entry) {
  if (slot < 0 || slot >= slots() || entry < 0 ||
      static_cast<uint32_t>(entry) >= shared_->per_slot) {
    return;
  }
  Locked locked(&shared_->lock);
  Entry& it = shared_->entries(slot)[entry];
  // Giving back an entry that is already free changes nothing, so the counts cannot drop twice for
  // it.
  if (it.used == 0) return;
  it.used = 0;
  Slot* mine = shared_->slot(slot);
  --mine->held;
  --shared_->total;
  __atomic_add_fetch(&shared_->changes, 1, __ATOMIC_RELAXED);
  // Steps back over all free entries at the end: with 0 and 2 used, `high` is 3, and freeing 2
  // brings it to 1.
  while (mine->high > 0 && shared_->entries(slot)[mine->high - 1].used == 0) {
    --mine->high;
  }
}

unsigned ConnectionCounts::Held(int slot) const {
  if (slot < 0 || slot >= slots()) return 0;
  return __atomic_load_n(&shared_->slot(slot)->held, __ATOMIC_RELAXED);
}

unsigned ConnectionCounts::Changes() const {
  return __atomic_load_n(&shared_->changes, __ATOMIC_RELAXED);
}

unsigned ConnectionCounts::Fewest() const {
  unsigned fewest = UINT32_MAX;
  for (int s = 0; s < slots(); ++s) {
    const Slot* slot = shared_->slot(s);
    // A closed slot holds 0 and would otherwise always win: open slots with 5 and 3 beside a
    // closed one give 3.
    if (__atomic_load_n(&slot->open, __ATOMIC_RELAXED) == 0) continue;
    fewest = std::min<unsigned>(fewest,
                                __atomic_load_n(&slot->held, __ATOMIC_RELAXED));
  }
  return fewest == UINT32_MAX ? 0 : fewest;
}

void ConnectionCounts::StartAccepting(int slot) {
  if (slot < 0 || slot >= slots()) return;
  Locked locked(&shared_->lock);
  shared_->slot(slot)->accepting = 1;
}

// Stops the slot accepting only if another open slot still accepts; false leaves it as it was.
// Under the lock, two slots handing off at once cannot both step down, as the second no longer
// finds the first accepting.
bool ConnectionCounts::HandOff(int slot) {
  if (slot < 0 || slot >= slots()) return true;
  Locked locked(&shared_->lock);
  for (int s = 0; s < slots(); ++s) {
    const Slot* other = shared_->slot(s);
    if (s != slot && other->open != 0 && other->accepting != 0) {
      shared_->slot(slot)->accepting = 0;
      return true;
    }
  }
  return false;
}

void ConnectionCounts::Leave(int slot) {
  if (slot < 0 || slot >= slots()) return;
  Locked locked(&shared_->lock);
  shared_->slot(slot)->accepting = 0;
}

void ConnectionCounts::Open(int slot) {
  if (slot < 0 || slot >= slots()) return;
  Locked locked(&shared_->lock);
  shared_->slot(slot)->open = 1;
  // Cleared so that IsServing does not report the slot's earlier use.
  shared_->slot(slot)->serving = 0;
}

void ConnectionCounts::Serving(int slot) {
  if (slot < 0 || slot >= slots()) return;
  // The release pairs with the acquire in IsServing: whoever sees 1 also sees what this front
  // wrote to shared memory before it.
  __atomic_store_n(&shared_->slot(slot)->serving, 1, __ATOMIC_RELEASE);
}

bool ConnectionCounts::IsServing(int slot) const {
  if (slot < 0 || slot >= slots()) return false;
  return __atomic_load_n(&shared_->slot(slot)->serving, __ATOMIC_ACQUIRE) != 0;
}

void ConnectionCounts::Close(int slot) {
  if (slot < 0 || slot >= slots()) return;
  Locked locked(&shared_->lock);
  Slot* it = shared_->slot(slot);
  // Gives back all the slot's connections at once; the min keeps the unsigned total from wrapping
  // below zero.
  shared_->total -= std::min(shared_->total, it->held);
  memset(shared_->entries(slot), 0, sizeof(Entry) * shared_->per_slot);
  it->open = 0;
  it->held = 0;
  it->high = 0;
  it->accepting = 0;
  it->serving = 0;
}

}  // namespace quarn_front
