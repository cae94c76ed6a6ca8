// The keeper's loop: lookups and stores from every worker over one queue
// socket, on one thread, against one Store.
//
// Concurrent misses for one key decode once: the first lookup that misses
// is answered "decode" and holds the key's lease; later lookups of the key
// are held (each up to its own wait, at most max_hold_ms) until the store
// for it arrives, which answers them all. When the lease runs out or is
// abandoned, the first held lookup gets it; a held lookup whose wait runs
// out is answered "miss". Nothing waits without a deadline, and a held
// caller that goes away is simply dropped.
#ifndef QUARN_HOST_CACHE_KEEPER_H_
#define QUARN_HOST_CACHE_KEEPER_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <unordered_map>

#include "host/base/unique_fd.h"
#include "host/cache/protocol.h"
#include "host/cache/store.h"
#include "host/ipc/message.h"

namespace quarn_cache {

struct KeeperOptions {
  int lease_ms = 20000;
  int max_hold_ms = 30000;
  uint64_t max_entry_bytes = 32ULL << 20;
  // Bounds on what the keeper remembers between requests; past them a
  // lookup is answered "miss" (no hold) or "decode" (no lease) at once.
  size_t max_held = 1024;
  size_t max_leases = 4096;
  // How often the store is swept for entries past their age.
  int64_t sweep_interval_ms = 3600 * 1000;
};

class Keeper {
 public:
  Keeper(Store* store, const KeeperOptions& options);

  // Serves `queue` until every writer has closed it, or `stop` (a
  // descriptor, -1 for none) becomes readable. 0 then; 1 when the queue
  // itself fails. With `listener` (a listening SOCK_SEQPACKET socket, -1
  // for none), each connection a process of root or of the keeper's own
  // account makes to it (SO_PEERCRED) is served like the queue.
  int Serve(int queue, int stop, int listener = -1);

  // One request as ReceiveCall gave it: answered at once or held.
  void Handle(quarn_ipc::Message request, quarn::UniqueFd reply_to);
  // Answers what has come due: held lookups past their wait, leases past
  // their time. Serve calls it; a test may too.
  void Tick();

  // Drops the held lookups whose caller closed its end (Serve calls it
  // when poll reports one).
  void DropHungUp();

  size_t held() const { return held_; }
  // Reads the requests waiting on `socket`; false when it is closed.
  bool ReadRequests(int socket, bool* failed);

 private:
  struct Waiter {
    quarn::UniqueFd reply_to;
    uint64_t id;
    int64_t until_ms;
  };
  struct Pending {
    int64_t lease_until_ms;
    std::deque<Waiter> waiters;
  };

  void HandleLookup(const quarn_ipc::Message& request,
                    quarn::UniqueFd reply_to);
  void HandleStore(const quarn_ipc::Message& request, quarn::UniqueFd reply_to);
  void Answer(int reply_to, uint64_t id, const LookupReply& reply);
  // Gives the lease to the first waiter still there; false when none is
  // (the caller then forgets the key).
  bool PassLease(Pending* pending, int64_t now);
  int PollTimeoutMs() const;

  Store* store_;
  KeeperOptions options_;
  std::unordered_map<std::string, Pending> pending_;
  size_t held_ = 0;
  int64_t next_sweep_ms_;
};

}  // namespace quarn_cache

#endif  // QUARN_HOST_CACHE_KEEPER_H_
