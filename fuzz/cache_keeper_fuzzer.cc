// Any record a worker could send the cache keeper, with or without a body
// memfd and a stray descriptor beside it, that passes the message table's
// shape check as ReceiveCall would: the keeper answers a request it takes
// with a well-formed reply and closes the reply socket of any other, never
// crashes, and its store stays within its limit.
//
// Input: one flags byte (bit 0: attach a memfd holding the rest of the
// input; bit 1: attach a pipe), then the record's bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "host/cache/keeper.h"
#include "host/cache/protocol.h"
#include "host/cache/store.h"
#include "host/ipc/message.h"
#include "host/ipc/table.h"

namespace {

using quarn::UniqueFd;
using quarn_ipc::Message;
using quarn_ipc::Type;

constexpr uint64_t kMaxBytes = 1 << 20;

std::string* dir = nullptr;

void RemoveDir() {
  std::error_code ignored;
  if (dir != nullptr) std::filesystem::remove_all(*dir, ignored);
}

quarn_cache::Store* TheStore() {
  static std::unique_ptr<quarn_cache::Store> store = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr ? tmp : "/tmp") + "/cache-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr);
    dir = new std::string(pattern);
    atexit(RemoveDir);
    quarn_cache::StoreOptions options;
    options.max_bytes = kMaxBytes;
    options.max_entry_bytes = 256 * 1024;
    std::string error;
    std::unique_ptr<quarn_cache::Store> opened =
        quarn_cache::Store::Open(*dir, options, &error);
    FUZZ_CHECK(opened != nullptr);
    return opened;
  }();
  return store.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t flags = data[0];
  const char* record = reinterpret_cast<const char*>(data + 1);
  Message request;
  if (!quarn_ipc::Decode(record, size - 1, &request)) return 0;
  if (flags & 1) {
    request.fds.push_back(
        quarn_ipc::BodyToMemfd(std::string(record, size - 1)));
    FUZZ_CHECK(request.fds.back().valid());
  }
  if (flags & 2) {
    int fds[2];
    FUZZ_CHECK(pipe(fds) == 0);
    close(fds[1]);
    request.fds.emplace_back(fds[0]);
  }
  // No waits: held lookups and leases are settled by the Tick below, so
  // nothing carries over from one input to the next but the store.
  quarn_cache::KeeperOptions options;
  options.lease_ms = 0;
  options.max_hold_ms = 0;
  options.max_entry_bytes = 256 * 1024;
  quarn_cache::Keeper keeper(TheStore(), options);
  // As ReceiveCall hands it on: only what has its row's shape.
  if (!quarn_ipc::CheckShape(request)) return 0;
  UniqueFd mine, theirs;
  FUZZ_CHECK(quarn_ipc::MakeSocketPair(&mine, &theirs));
  Type type = request.type;
  // What the keeper must answer; anything else it refuses by closing.
  quarn_cache::LookupRequest lookup;
  quarn_cache::StoreRequest store;
  const bool valid = type == Type::kCacheLookup
                         ? quarn_cache::DecodeLookup(request, &lookup)
                         : type == Type::kCacheStore &&
                               quarn_cache::DecodeStore(
                                   request, options.max_entry_bytes, &store);
  keeper.Handle(std::move(request), std::move(theirs));
  keeper.Tick();
  FUZZ_CHECK(keeper.held() == 0);
  FUZZ_CHECK(TheStore()->total_bytes() <= kMaxBytes);

  Message reply;
  quarn_ipc::Status status =
      quarn_ipc::Receive(mine.get(), &reply, quarn_ipc::Deadline::In(0));
  if (!valid) {
    FUZZ_CHECK(status == quarn_ipc::Status::kClosed);
  } else if (type == Type::kCacheLookup) {
    FUZZ_CHECK(status == quarn_ipc::Status::kOk);
    quarn_cache::LookupReply answer;
    FUZZ_CHECK(quarn_cache::DecodeLookupReply(reply, 1 << 20, &answer));
  } else if (type == Type::kCacheStore) {
    FUZZ_CHECK(status == quarn_ipc::Status::kOk);
    bool stored;
    FUZZ_CHECK(quarn_cache::DecodeStoreReply(reply, &stored));
  }
  return 0;
}
