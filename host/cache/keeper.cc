/*
 * Answers cache lookups from the store and makes concurrent misses for one key share a single
 * decode. Serve polls the sockets and hands what is ready to ReadRequests, which passes each
 * request to Handle; Tick then settles whatever has come due. A missed key gets an entry in
 * pending_ that records the running lease and queues the callers held behind it. The same thread
 * does all of this, so there are no locks, but a slow store call delays everyone. held_ must equal
 * the number of waiters across pending_, so code that adds or removes a waiter adjusts it too.
 */
#include "host/cache/keeper.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "host/base/clock.h"
#include "host/base/log.h"

namespace quarn_cache {
namespace {

using quarn::UniqueFd;
using quarn_ipc::Deadline;
using quarn_ipc::Message;
using quarn_ipc::Status;
using quarn_ipc::Type;

using quarn::NowMs;

// A reply socket is a fresh socketpair with room for a whole record, so a
// send that cannot go at once means a caller that is not reading.
constexpr int kReplySendMs = 100;
// Requests taken from the queue before the held lookups are looked at.
constexpr int kBatch = 64;
// Programs connected through the folder's socket at once.
constexpr size_t kMaxClients = 64;

}  // namespace

Keeper::Keeper(Store* store, const KeeperOptions& options)
    : store_(store),
      options_(options),
      next_sweep_ms_(NowMs() + options.sweep_interval_ms) {}

// Sends one reply within a short deadline and ignores a failed send, so callers that must know
// whether it arrived, as PassLease must, send for themselves.
void Keeper::Answer(int reply_to, uint64_t id, const LookupReply& reply) {
  Message message;
  if (!EncodeLookupReply(reply, &message)) {
    QUARN_SYSTEM_LOG(kError) << "cannot make a cache lookup reply";
    return;
  }
  message.id = id;
  // A caller that gave up is no failure of ours.
  quarn_ipc::Send(reply_to, message, Deadline::In(kReplySendMs));
  errno = 0;
}

// Owns reply_to: unless HandleLookup moves it into a waiter, the socket closes when the request is
// done.
void Keeper::Handle(Message request, UniqueFd reply_to) {
  switch (request.type) {
    case Type::kCacheLookup:
      HandleLookup(request, std::move(reply_to));
      return;
    case Type::kCacheStore:
      HandleStore(request, std::move(reply_to));
      return;
    default:
      // Not ours: closing the reply socket tells the caller at once.
      QUARN_SYSTEM_LOG(kError) << "the cache keeper refused a message of type "
                               << static_cast<unsigned>(request.type);
      return;
  }
}

void Keeper::HandleLookup(const Message& request, UniqueFd reply_to) {
  LookupRequest lookup;
  if (!DecodeLookup(request, &lookup)) {
    // No answer: the closed reply socket tells the caller at once.
    errno = 0;
    QUARN_SYSTEM_LOG(kError) << "the cache keeper refused a malformed lookup";
    return;
  }
  Entry entry;
  if (store_->Lookup(lookup.key, &entry) == Store::Found::kHit) {
    LookupReply hit;
    // Remembered failures are stored entries too; a nonzero code is what tells them from
    // thumbnails.
    hit.result = entry.code == 0 ? LookupResult::kHit : LookupResult::kFailure;
    hit.code = entry.code;
    hit.content_type = std::move(entry.content_type);
    hit.data = std::move(entry.data);
    Answer(reply_to.get(), request.id, hit);
    return;
  }
  int64_t now = NowMs();
  auto it = pending_.find(lookup.key);
  // A lapsed lease is settled here without waiting for Tick. If a waiter takes it over, this
  // lookup queues behind that one; if none is left, the key is forgotten and this lookup becomes
  // the new lease holder.
  if (it != pending_.end() && it->second.lease_until_ms <= now &&
      !PassLease(&it->second, now)) {
    pending_.erase(it);
    it = pending_.end();
  }
  LookupReply reply;
  if (it == pending_.end()) {
    // With the table full the caller still decodes, but no lease is recorded, so another lookup of
    // the key may decode at the same time.
    if (pending_.size() < options_.max_leases) {
      pending_[lookup.key].lease_until_ms = now + options_.lease_ms;
    }
    reply.result = LookupResult::kDecode;
  } else if (lookup.wait_ms == 0 || held_ >= options_.max_held) {
    reply.result = LookupResult::kMiss;
  } else {
    // The shorter limit wins: with max_hold_ms at 30000, a caller asking for 25000 is held 25000
    // ms and one asking for 40000 is held 30000 ms.
    int64_t wait = std::min<int64_t>(lookup.wait_ms, options_.max_hold_ms);
    // Said at once, so that the caller can tell a held lookup from a
    // keeper that does not answer.
    LookupReply held;
    held.result = LookupResult::kHeld;
    Answer(reply_to.get(), request.id, held);
    // The socket is moved only after the held notice has gone out on it; the final answer later
    // uses the same socket and id.
    it->second.waiters.push_back({std::move(reply_to), request.id, now + wait});
    ++held_;
    return;
  }
  Answer(reply_to.get(), request.id, reply);
}

void Keeper::HandleStore(const Message& request, UniqueFd reply_to) {
  StoreRequest store;
  bool stored = false;
  if (!DecodeStore(request, options_.max_entry_bytes, &store)) {
    errno = 0;
    QUARN_SYSTEM_LOG(kError) << "the cache keeper refused a malformed store";
    return;
  }
  {
    int64_t now = NowMs();
    auto it = pending_.find(store.key);
    // An abandoned lease goes straight to the next waiter, so nobody sits out the rest of it. The
    // confirmation below then says that nothing was stored.
    if (store.outcome == StoreOutcome::kAbandon) {
      if (it != pending_.end() && !PassLease(&it->second, now)) {
        pending_.erase(it);
      }
    } else {
      // The strings are copied here because the entry below takes the originals. Nothing checks
      // who holds the lease, so a store that comes after its lease was passed on still answers
      // everyone waiting.
      LookupReply answer;
      answer.result = store.outcome == StoreOutcome::kThumbnail
                          ? LookupResult::kHit
                          : LookupResult::kFailure;
      answer.code = store.code;
      answer.content_type = store.content_type;
      answer.data = store.data;
      // The waiters first: they are what a browser is waiting for.
      if (it != pending_.end()) {
        for (Waiter& waiter : it->second.waiters) {
          Answer(waiter.reply_to.get(), waiter.id, answer);
        }
        // Counted before the erase, which destroys the waiters and closes their sockets.
        held_ -= it->second.waiters.size();
        pending_.erase(it);
      }
      Entry entry;
      entry.code = store.outcome == StoreOutcome::kFailure ? store.code : 0;
      entry.content_type = std::move(store.content_type);
      entry.data = std::move(store.data);
      std::string error;
      stored = store_->Put(store.key, entry, &error);
      if (!stored) {
        QUARN_SYSTEM_LOG(kError)
            << "cache entry " << store.key << " not stored: " << error;
      }
    }
  }
  // Sent after Put, so the confirmation reports whether the entry was really kept.
  Message reply;
  EncodeStoreReply(stored, &reply);
  reply.id = request.id;
  quarn_ipc::Send(reply_to.get(), reply, Deadline::In(kReplySendMs));
  errno = 0;
}

// Tries waiters from the front until a send succeeds. With A gone and B and C waiting, A's send
// fails, B gets a full new lease from now, and C stays queued; held_ falls by two. False means the
// queue is empty, so erasing the key cannot upset held_.
bool Keeper::PassLease(Pending* pending, int64_t now) {
  while (!pending->waiters.empty()) {
    Waiter waiter = std::move(pending->waiters.front());
    pending->waiters.pop_front();
    --held_;
    pending->lease_until_ms = now + options_.lease_ms;
    LookupReply decode;
    decode.result = LookupResult::kDecode;
    Message message;
    EncodeLookupReply(decode, &message);
    message.id = waiter.id;
    if (quarn_ipc::Send(waiter.reply_to.get(), message,
                        Deadline::In(kReplySendMs)) == Status::kOk) {
      return true;
    }
    errno = 0;  // gone: the next one gets it
  }
  return false;
}

void Keeper::Tick() {
  int64_t now = NowMs();
  LookupReply miss;
  miss.result = LookupResult::kMiss;
  // Expired waiters go before the lease is looked at, so a lease is not handed to a caller whose
  // wait has just ended.
  for (auto it = pending_.begin(); it != pending_.end();) {
    std::deque<Waiter>& waiters = it->second.waiters;
    for (auto w = waiters.begin(); w != waiters.end();) {
      if (w->until_ms > now) {
        ++w;
        continue;
      }
      Answer(w->reply_to.get(), w->id, miss);
      w = waiters.erase(w);
      --held_;
    }
    if (it->second.lease_until_ms <= now && !PassLease(&it->second, now)) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  if (now >= next_sweep_ms_) {
    store_->Sweep();
    next_sweep_ms_ = now + options_.sweep_interval_ms;
  }
}

// Time until the earliest of the next sweep, a lease's end or a waiter's limit; 0 when one is
// already overdue.
int Keeper::PollTimeoutMs() const {
  int64_t now = NowMs();
  int64_t next = next_sweep_ms_;
  for (const auto& [key, pending] : pending_) {
    next = std::min(next, pending.lease_until_ms);
    for (const Waiter& waiter : pending.waiters) {
      next = std::min(next, waiter.until_ms);
    }
  }
  int64_t left = next - now;
  if (left < 0) return 0;
  // Capped to fit poll's int, at about 12 days. Waking early does no harm, since Tick acts only on
  // what is due.
  return left > (1 << 30) ? (1 << 30) : static_cast<int>(left);
}

// Asks each waiter's socket without blocking; poll reports hang-ups and errors even with no events
// requested. The lease stays, because its holder may still be decoding.
void Keeper::DropHungUp() {
  for (auto& [key, pending] : pending_) {
    std::deque<Waiter>& waiters = pending.waiters;
    for (auto w = waiters.begin(); w != waiters.end();) {
      struct pollfd p = {w->reply_to.get(), 0, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        w = waiters.erase(w);
        --held_;
      } else {
        ++w;
      }
    }
  }
}

bool Keeper::ReadRequests(int socket, bool* failed) {
  // The limit lets Serve get back to Tick under a steady flow; requests left over make the next
  // poll return at once.
  for (int i = 0; i < kBatch; ++i) {
    Message request;
    UniqueFd reply_to;
    std::string why;
    Status status = quarn_ipc::ReceiveCall(socket, &request, &reply_to,
                                           Deadline::In(0), &why);
    if (status == Status::kTimeout) break;
    // An orderly close leaves *failed alone, which is how Serve tells it from an error.
    if (status == Status::kClosed) return false;
    if (status == Status::kMalformed) {
      errno = 0;
      QUARN_SYSTEM_LOG(kError) << "the cache keeper refused " << why;
      continue;
    }
    if (status == Status::kError) {
      *failed = true;
      return false;
    }
    Handle(std::move(request), std::move(reply_to));
  }
  return true;
}

int Keeper::Serve(int queue, int stop, int listener) {
  std::vector<struct pollfd> fds;
  // Other programs on the same folder (`thumbnails` beside serve).
  std::vector<UniqueFd> clients;
  for (;;) {
    // Rebuilt every round as clients and waiters change. Slots 0 to 2 are fixed, clients start at
    // 3, and the waiters follow them.
    fds.clear();
    fds.push_back({queue, POLLIN, 0});
    fds.push_back({stop, POLLIN, 0});  // poll skips a negative descriptor
    fds.push_back({listener, POLLIN, 0});
    for (const UniqueFd& client : clients) {
      fds.push_back({client.get(), POLLIN, 0});
    }
    const size_t waiters_from = fds.size();
    for (const auto& [key, pending] : pending_) {
      for (const Waiter& waiter : pending.waiters) {
        fds.push_back({waiter.reply_to.get(), 0, 0});
      }
    }
    int n = poll(fds.data(), fds.size(), PollTimeoutMs());
    // After an interrupted poll n is negative, so the revents checks are skipped and only Tick
    // runs.
    if (n < 0 && errno != EINTR) {
      QUARN_SYSTEM_LOG(kError) << "the cache keeper cannot wait for requests";
      return 1;
    }
    if (n > 0 && fds[1].revents != 0) return 0;
    bool hung_up = false;
    for (size_t i = waiters_from; n > 0 && i < fds.size(); ++i) {
      hung_up = hung_up || fds[i].revents != 0;
    }
    // Done before new requests are read, so that callers already gone do not use up places under
    // max_held.
    if (hung_up) DropHungUp();
    if (n > 0 && fds[0].revents != 0) {
      bool failed = false;
      if (!ReadRequests(queue, &failed)) {
        if (failed)
          QUARN_SYSTEM_LOG(kError) << "the cache keeper cannot read its queue";
        return failed ? 1 : 0;
      }
    }
    // Served after the queue; one that closes or fails is dropped.
    for (size_t i = 0; n > 0 && i < clients.size(); ++i) {
      // Slot 3 + i matches clients[i] only while the vector keeps its order, so closed clients are
      // reset here and removed after the loop, and new ones are added last.
      if (fds[3 + i].revents == 0) continue;
      bool failed = false;
      if (!ReadRequests(clients[i].get(), &failed)) clients[i].Reset();
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [](const UniqueFd& c) { return !c.valid(); }),
                  clients.end());
    // Takes one connection a round; others still waiting keep the listener readable for the next
    // poll.
    if (n > 0 && listener >= 0 && fds[2].revents != 0) {
      UniqueFd client(
          accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      struct ucred peer = {};
      socklen_t length = sizeof(peer);
      if (client.valid() &&
          getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) ==
              0 &&
          (peer.uid == 0 || peer.uid == geteuid()) &&
          clients.size() < kMaxClients) {
        clients.push_back(std::move(client));
      } else if (client.valid()) {
        QUARN_SYSTEM_LOG(kError)
            << "the cache keeper refused a connection of uid "
            << static_cast<int>(peer.uid);
      }
    }
    Tick();
  }
}

}  // namespace quarn_cache
