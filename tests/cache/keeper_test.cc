#include "host/cache/keeper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/cache/client.h"
#include "host/cache/key.h"
#include "testing/temp_dir.h"

namespace quarn_cache {
namespace {

using quarn::UniqueFd;
using quarn_ipc::Deadline;
using quarn_ipc::Message;
using quarn_ipc::Status;
using quarn_ipc::Type;

Key KeyOf(int n) {
  Key key;
  key.inode = static_cast<uint64_t>(n);
  key.edge = 256;
  return key;
}

Message Lookup(const Key& key, uint32_t wait_ms) {
  Message message;
  EncodeLookup({KeyText(key), wait_ms}, &message);
  return message;
}

Message StoreOf(const Key& key, StoreOutcome outcome,
                const std::string& data = "", int code = 0) {
  StoreRequest request;
  request.key = KeyText(key);
  request.outcome = outcome;
  request.content_type = "image/jpeg";
  request.data = data;
  request.code = code;
  Message message;
  EXPECT_TRUE(EncodeStore(request, &message));
  return message;
}

// Drives a keeper by hand: each request gets a reply socket of its own,
// and the test decides when time-driven work happens.
class KeeperTest : public ::testing::Test {
 protected:
  KeeperTest() {
    std::string error;
    store_ = Store::Open(dir_.path(), StoreOptions(), &error);
    EXPECT_TRUE(store_) << error;
    options_.max_hold_ms = 5000;
  }

  Keeper* keeper() {
    if (!keeper_) keeper_.reset(new Keeper(store_.get(), options_));
    return keeper_.get();
  }
  // Hands `request` to the keeper; the returned socket gets its answer.
  // A held lookup's word that it is held is taken off here, so that
  // Answered and Reply see its answer only.
  UniqueFd Send(Message request) {
    UniqueFd mine, theirs;
    EXPECT_TRUE(quarn_ipc::MakeSocketPair(&mine, &theirs));
    const bool lookup = request.type == Type::kCacheLookup;
    keeper()->Handle(std::move(request), std::move(theirs));
    struct pollfd p = {mine.get(), POLLIN, 0};
    if (lookup && poll(&p, 1, 0) == 1) {
      Message reply;
      LookupReply answer;
      EXPECT_EQ(quarn_ipc::Receive(mine.get(), &reply, Deadline::In(1000)),
                Status::kOk);
      EXPECT_TRUE(DecodeLookupReply(reply, 64 << 20, &answer));
      if (answer.result != LookupResult::kHeld) early_[mine.get()] = answer;
    }
    return mine;
  }
  // The answer on `socket`, if one is there already.
  bool Answered(int socket) {
    struct pollfd p = {socket, POLLIN, 0};
    return early_.count(socket) != 0 || poll(&p, 1, 0) == 1;
  }
  LookupReply Reply(int socket) {
    auto early = early_.find(socket);
    if (early != early_.end()) {
      LookupReply answer = std::move(early->second);
      early_.erase(early);
      return answer;
    }
    Message reply;
    LookupReply answer;
    EXPECT_EQ(quarn_ipc::Receive(socket, &reply, Deadline::In(1000)),
              Status::kOk);
    EXPECT_TRUE(DecodeLookupReply(reply, 64 << 20, &answer));
    return answer;
  }
  bool Stored(int socket) {
    Message reply;
    bool stored = false;
    EXPECT_EQ(quarn_ipc::Receive(socket, &reply, Deadline::In(1000)),
              Status::kOk);
    EXPECT_TRUE(DecodeStoreReply(reply, &stored));
    return stored;
  }
  // Runs the keeper's timed work until `socket` is answered (2 s at most).
  void TickUntilAnswered(int socket) {
    Deadline deadline = Deadline::In(2000);
    while (!Answered(socket) && !deadline.Passed()) {
      keeper()->Tick();
      struct pollfd p = {socket, POLLIN, 0};
      poll(&p, 1, 5);
    }
  }

  qeld_testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  KeeperOptions options_;
  std::unique_ptr<Keeper> keeper_;
  std::map<int, LookupReply> early_;  // answers Send took off, by socket
};

TEST_F(KeeperTest, OneDecodePerKeyAndTheHeldLookupsGetItsBytes) {
  UniqueFd first = Send(Lookup(KeyOf(1), 5000));
  EXPECT_EQ(Reply(first.get()).result, LookupResult::kDecode);
  UniqueFd second = Send(Lookup(KeyOf(1), 5000));
  UniqueFd third = Send(Lookup(KeyOf(1), 5000));
  // Another key is not held up by the first one's decode.
  UniqueFd other = Send(Lookup(KeyOf(2), 5000));
  EXPECT_EQ(Reply(other.get()).result, LookupResult::kDecode);
  EXPECT_FALSE(Answered(second.get()));
  EXPECT_EQ(keeper()->held(), 2u);
  // Larger than an inline body: it travels as a memfd both ways.
  std::string bytes(300000, 'p');
  UniqueFd store = Send(StoreOf(KeyOf(1), StoreOutcome::kThumbnail, bytes));
  EXPECT_TRUE(Stored(store.get()));
  for (int socket : {second.get(), third.get()}) {
    LookupReply reply = Reply(socket);
    EXPECT_EQ(reply.result, LookupResult::kHit);
    EXPECT_EQ(reply.content_type, "image/jpeg");
    EXPECT_EQ(reply.data, bytes);
  }
  EXPECT_EQ(keeper()->held(), 0u);
  LookupReply later = Reply(Send(Lookup(KeyOf(1), 0)).get());
  EXPECT_EQ(later.result, LookupResult::kHit);
  EXPECT_EQ(later.data, bytes);
}

TEST_F(KeeperTest, ARememberedFailureAnswersHeldAndLaterLookups) {
  EXPECT_EQ(Reply(Send(Lookup(KeyOf(1), 5000)).get()).result,
            LookupResult::kDecode);
  UniqueFd held = Send(Lookup(KeyOf(1), 5000));
  UniqueFd store = Send(StoreOf(KeyOf(1), StoreOutcome::kFailure, "", 1005));
  EXPECT_TRUE(Stored(store.get()));
  UniqueFd later = Send(Lookup(KeyOf(1), 0));
  for (int socket : {held.get(), later.get()}) {
    LookupReply reply = Reply(socket);
    EXPECT_EQ(reply.result, LookupResult::kFailure);
    EXPECT_EQ(reply.code, 1005);
  }
}

TEST_F(KeeperTest, TheLeasePassesOnWhenAbandonedOrRunOut) {
  options_.lease_ms = 50;
  EXPECT_EQ(Reply(Send(Lookup(KeyOf(1), 5000)).get()).result,
            LookupResult::kDecode);
  UniqueFd second = Send(Lookup(KeyOf(1), 5000));
  UniqueFd third = Send(Lookup(KeyOf(1), 5000));
  // Abandoned: the first one held decodes, the next still waits.
  UniqueFd abandon = Send(StoreOf(KeyOf(1), StoreOutcome::kAbandon));
  EXPECT_FALSE(Stored(abandon.get()));
  EXPECT_EQ(Reply(second.get()).result, LookupResult::kDecode);
  EXPECT_FALSE(Answered(third.get()));
  // Its decoder never comes back: when the lease runs out, the next one.
  TickUntilAnswered(third.get());
  EXPECT_EQ(Reply(third.get()).result, LookupResult::kDecode);
  EXPECT_EQ(keeper()->held(), 0u);
}

TEST_F(KeeperTest, AHeldLookupIsAnsweredMissWhenItsWaitRunsOut) {
  EXPECT_EQ(Reply(Send(Lookup(KeyOf(1), 5000)).get()).result,
            LookupResult::kDecode);
  // No wait at all: at once.
  EXPECT_EQ(Reply(Send(Lookup(KeyOf(1), 0)).get()).result, LookupResult::kMiss);
  UniqueFd held = Send(Lookup(KeyOf(1), 30));
  EXPECT_FALSE(Answered(held.get()));
  TickUntilAnswered(held.get());
  EXPECT_EQ(Reply(held.get()).result, LookupResult::kMiss);
}

TEST_F(KeeperTest, AHeldCallerThatGoesAwayIsForgotten) {
  EXPECT_EQ(Reply(Send(Lookup(KeyOf(1), 5000)).get()).result,
            LookupResult::kDecode);
  UniqueFd gone = Send(Lookup(KeyOf(1), 5000));
  UniqueFd stays = Send(Lookup(KeyOf(1), 5000));
  ASSERT_EQ(keeper()->held(), 2u);
  gone.Reset();
  keeper()->DropHungUp();
  EXPECT_EQ(keeper()->held(), 1u);
  // The lease, given up, goes to the caller that is still there.
  Send(StoreOf(KeyOf(1), StoreOutcome::kAbandon));
  EXPECT_EQ(Reply(stays.get()).result, LookupResult::kDecode);
}

// The keeper's loop on a thread, as the process runs it, with clients.
class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    std::string error;
    store_ = Store::Open(dir_.path(), StoreOptions(), &error);
    EXPECT_TRUE(store_) << error;
    EXPECT_TRUE(quarn_ipc::MakeSocketPair(&workers_, &queue_));
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    stop_read_.Reset(fds[0]);
    stop_write_.Reset(fds[1]);
    keeper_.reset(new Keeper(store_.get(), KeeperOptions()));
    thread_ = std::thread(
        [this] { status_ = keeper_->Serve(queue_.get(), stop_read_.get()); });
  }
  ~ServeTest() override {
    stop_write_.Reset();
    if (thread_.joinable()) thread_.join();
  }

  qeld_testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Keeper> keeper_;
  UniqueFd workers_, queue_, stop_read_, stop_write_;
  std::thread thread_;
  std::atomic<int> status_{-1};
};

TEST_F(ServeTest, ConcurrentMissesForOneKeyDecodeOnce) {
  constexpr int kClients = 8;
  const std::string bytes(5000, 't');
  std::atomic<int> decodes{0}, hits{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Client client(workers_.get());
      LookupReply reply = client.Lookup(KeyOf(7));
      if (reply.result == LookupResult::kDecode) {
        ++decodes;
        EXPECT_TRUE(client.Store(KeyOf(7), "image/jpeg", bytes));
      } else if (reply.result == LookupResult::kHit && reply.data == bytes) {
        ++hits;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(decodes, 1);
  EXPECT_EQ(hits, kClients - 1);
  // A new modification time is a new key: a miss, whatever is stored.
  Key touched = KeyOf(7);
  touched.mtime_ns += 1;
  EXPECT_EQ(Client(workers_.get()).Lookup(touched).result,
            LookupResult::kDecode);
}

TEST_F(ServeTest, AHeldLookupOutwaitsTheFirstAnswersBound) {
  ClientOptions options;
  options.answer_ms = 100;
  Client decoding(workers_.get(), options), waiting(workers_.get(), options);
  ASSERT_EQ(decoding.Lookup(KeyOf(9)).result, LookupResult::kDecode);
  std::thread store([&] {
    usleep(400 * 1000);  // a decode well past answer_ms
    EXPECT_TRUE(decoding.Store(KeyOf(9), "image/jpeg", "late bytes"));
  });
  LookupReply reply = waiting.Lookup(KeyOf(9));
  store.join();
  EXPECT_EQ(reply.result, LookupResult::kHit);
  EXPECT_EQ(reply.data, "late bytes");
}

// A keeper that is stopped (or swamped, or gone) is given a short time
// for its first answer, then the thumbnail is decoded without it.
TEST(CacheClientTest, AKeeperThatDoesNotAnswerCostsAShortWait) {
  UniqueFd workers, keeper;
  ASSERT_TRUE(quarn_ipc::MakeSocketPair(&workers, &keeper));
  ClientOptions options;
  options.answer_ms = 200;
  Client client(workers.get(), options);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Lookup(KeyOf(i)).result, LookupResult::kMiss);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(1000));
  }
}

TEST_F(ServeTest, GetThumbnailDecodesOnlyWhatTheCacheCannotAnswer) {
  struct Case {
    const char* name;
    bool decodes;
    int code;            // of the decode; 0 for a thumbnail
    int second_decodes;  // decodes when asked again
  } cases[] = {
      {"thumbnail", true, 0, 0},
      {"not a picture: remembered", false, 1005, 0},
      {"decoder died: decoded again", false, 1014, 1},
  };
  Client client(workers_.get());
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key key = KeyOf(++n);
    int decodes = 0;
    DecodeFn decode = [&](std::string* type, std::string* data, int* code) {
      ++decodes;
      *type = "image/jpeg";
      *data = "made";
      *code = c.code;
      return c.decodes;
    };
    for (int round = 0; round < 2; ++round) {
      std::string type, data;
      int code = 0;
      EXPECT_EQ(GetThumbnail(&client, key, decode, &type, &data, &code),
                c.decodes);
      if (c.decodes) {
        EXPECT_EQ(data, "made");
        EXPECT_EQ(type, "image/jpeg");
      } else {
        EXPECT_EQ(code, c.code);
      }
    }
    EXPECT_EQ(decodes, 1 + c.second_decodes);
  }
  // No cache at all: the decode alone, each time.
  int decodes = 0;
  std::string type, data;
  int code = 0;
  DecodeFn decode = [&](std::string*, std::string*, int*) {
    return ++decodes > 0;
  };
  EXPECT_TRUE(GetThumbnail(nullptr, KeyOf(1), decode, &type, &data, &code));
  EXPECT_EQ(decodes, 1);
}

TEST_F(ServeTest, MalformedRequestsAreRefusedWithoutHarm) {
  auto with = [](Message m, const char* name, Json::Value value) {
    m.meta[name] = value;
    return m;
  };
  auto lookup = [] { return Lookup(KeyOf(1), 0); };
  auto thumb = [] {
    return StoreOf(KeyOf(2), StoreOutcome::kThumbnail, "bytes");
  };
  Message with_body = lookup();
  with_body.body = "x";
  Message extra_fd = thumb();
  extra_fd.fds.emplace_back(dup(0));
  Message lookup_fd = lookup();
  lookup_fd.fds.emplace_back(dup(0));
  Message empty_thumb = StoreOf(KeyOf(2), StoreOutcome::kThumbnail, "");
  Message not_ours = lookup();
  not_ours.type = Type::kDecodeRequest;
  struct Case {
    const char* name;
    Message request;
  } cases[] = {
      {"path as key", with(lookup(), "key", "../../etc/passwd")},
      {"unknown member", with(lookup(), "path", "/x")},
      {"unknown member in a store", with(thumb(), "path", "/x")},
      {"wait as text", with(lookup(), "wait_ms", "10")},
      {"wait too long", with(lookup(), "wait_ms", 3600000)},
      {"lookup body", std::move(with_body)},
      {"header in type", with(thumb(), "content_type", "image/jpeg\r\nX: y")},
      {"code outside",
       with(StoreOf(KeyOf(2), StoreOutcome::kFailure, "", 1005), "code", 200)},
      {"no such outcome", with(thumb(), "outcome", "other")},
      {"body fd", with(thumb(), "body_fd", 0)},
      {"extra fd", std::move(extra_fd)},
      {"a descriptor with a lookup", std::move(lookup_fd)},
      {"empty thumbnail", std::move(empty_thumb)},
      {"not ours", std::move(not_ours)},
  };
  // No answer at all: the reply socket is closed, so the caller hears at
  // once (and decodes).
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message reply;
    EXPECT_EQ(
        quarn_ipc::Call(workers_.get(), c.request, &reply, Deadline::In(2000)),
        Status::kClosed);
  }
  // Records that are no call at all: no reply socket, not a record.
  ASSERT_EQ(quarn_ipc::Send(workers_.get(), lookup(), Deadline::In(1000)),
            Status::kOk);
  ASSERT_EQ(send(workers_.get(), "junk", 4, 0), 4);
  // The keeper is still there, and stored nothing of the above.
  Client client(workers_.get());
  EXPECT_EQ(client.Lookup(KeyOf(2)).result, LookupResult::kDecode);
}

TEST_F(ServeTest, EndsWhenEveryWorkerHasGone) {
  workers_.Reset();
  thread_.join();
  EXPECT_EQ(status_, 0);
}

}  // namespace
}  // namespace quarn_cache
