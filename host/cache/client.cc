#include "host/cache/client.h"

#include <utility>

namespace quarn_cache {
namespace {

using quarn::UniqueFd;
using quarn_ipc::Deadline;
using quarn_ipc::Message;
using quarn_ipc::Status;

// The file manager's and the decoders' codes (host/filemanager/harbex.h).
constexpr int kNotAnImage = 1005;
constexpr int kImageTooLarge = 1006;

}  // namespace

bool ShouldRemember(int code) {
  // Not the budgets' failures (1012, 1013): they follow --decode-memory and
  // --decode-time, which a restart may change, and the time on the load.
  return code == kNotAnImage || code == kImageTooLarge;
}

Client::Client(int queue, const ClientOptions& options)
    : queue_(queue), options_(options) {}

LookupReply Client::Lookup(const Key& key) {
  LookupRequest request;
  request.key = KeyText(key);
  request.wait_ms = options_.wait_ms;
  Message message, reply;
  EncodeLookup(request, &message);
  message.id = next_id_++;
  LookupReply answer;
  answer.result = LookupResult::kMiss;
  UniqueFd mine, theirs;
  if (queue_ < 0 || !quarn_ipc::MakeSocketPair(&mine, &theirs)) return answer;
  message.fds.push_back(std::move(theirs));
  // The first answer within a short time; only a held lookup then waits
  // for another worker's decode.
  const Deadline first = Deadline::In(options_.answer_ms);
  Status status = quarn_ipc::Send(queue_, message, first);
  message.fds.clear();  // only the keeper may hold the other end now
  if (status == Status::kOk)
    status = quarn_ipc::Receive(mine.get(), &reply, first);
  if (status == Status::kOk && reply.id == message.id &&
      ParseLookupReply(reply, options_.max_entry_bytes, &answer) &&
      answer.result == LookupResult::kHeld) {
    status =
        quarn_ipc::Receive(mine.get(), &reply,
                           Deadline::In(static_cast<int64_t>(options_.wait_ms) +
                                        options_.margin_ms));
    answer = LookupReply();
    if (status != Status::kOk || reply.id != message.id ||
        !ParseLookupReply(reply, options_.max_entry_bytes, &answer) ||
        answer.result == LookupResult::kHeld) {
      status = Status::kError;
    }
  }
  if (status != Status::kOk || reply.id != message.id) {
    answer = LookupReply();
    answer.result = LookupResult::kMiss;
  }
  return answer;
}

bool Client::Send(StoreRequest request) {
  Message message, reply;
  if (queue_ < 0 || !EncodeStore(request, &message)) return false;
  message.id = next_id_++;
  bool stored = false;
  return quarn_ipc::Call(queue_, message, &reply,
                         Deadline::In(options_.answer_ms)) == Status::kOk &&
         reply.id == message.id && ParseStoreReply(reply, &stored) && stored;
}

bool Client::Store(const Key& key, const std::string& content_type,
                   std::string data) {
  StoreRequest request;
  request.key = KeyText(key);
  request.outcome = StoreOutcome::kThumbnail;
  request.content_type = content_type;
  request.data = std::move(data);
  return Send(std::move(request));
}

bool Client::StoreFailure(const Key& key, int code) {
  StoreRequest request;
  request.key = KeyText(key);
  request.outcome = StoreOutcome::kFailure;
  request.code = code;
  return Send(std::move(request));
}

bool Client::Abandon(const Key& key) {
  StoreRequest request;
  request.key = KeyText(key);
  request.outcome = StoreOutcome::kAbandon;
  Message message, reply;
  EncodeStore(request, &message);
  message.id = next_id_++;
  bool stored = false;
  return queue_ >= 0 &&
         quarn_ipc::Call(queue_, message, &reply,
                         Deadline::In(options_.answer_ms)) == Status::kOk &&
         ParseStoreReply(reply, &stored);
}

bool GetThumbnail(Client* client, const Key& key, const DecodeFn& decode,
                  std::string* content_type, std::string* data, int* code) {
  if (client == nullptr) return decode(content_type, data, code);
  LookupReply cached = client->Lookup(key);
  if (cached.result == LookupResult::kHit) {
    *content_type = std::move(cached.content_type);
    *data = std::move(cached.data);
    return true;
  }
  if (cached.result == LookupResult::kFailure) {
    *code = cached.code;
    return false;
  }
  if (decode(content_type, data, code)) {
    // One round trip, small beside the decode; the store gets a copy.
    client->Store(key, *content_type, *data);
    return true;
  }
  if (ShouldRemember(*code)) {
    client->StoreFailure(key, *code);
  } else {
    client->Abandon(key);
  }
  return false;
}

}  // namespace quarn_cache
