/*
 * Asks the keeper for a picture's thumbnail over its queue and reports back how a decode ended.
 * GetThumbnail sets the order: a lookup, then, unless that brought a stored picture or failure,
 * the decode, then one of Store, StoreFailure or Abandon, which lets the keeper settle the key for
 * whoever waits on it. No state is kept between calls beyond the queue's descriptor and the
 * options, so a lookup and its later store are tied together by the key alone.
 */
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
  LookupReply answer;
  answer.result = LookupResult::kMiss;
  // Keeps our end of the reply socket open past the first answer, since a held lookup gets its
  // second one there.
  quarn::UniqueFd mine;
  // The first answer within a short time; only a held lookup then waits
  // for another worker's decode, on the same reply socket.
  Status status =
      queue_ < 0 ? Status::kError
                 : quarn_ipc::Call(queue_, message, &reply,
                                   Deadline::In(options_.answer_ms), -1, &mine);
  if (status == Status::kOk &&
      DecodeLookupReply(reply, options_.max_entry_bytes, &answer) &&
      answer.result == LookupResult::kHeld) {
    // With the default options this second wait is 25000 + 2000 = 27000 ms, against 300 ms for the
    // first answer.
    status = quarn_ipc::ReceiveExpect(
        mine.get(), quarn_ipc::Type::kCacheLookupReply, &reply,
        Deadline::In(static_cast<int64_t>(options_.wait_ms) +
                     options_.margin_ms));
    // The wait is granted once: a second held reply counts as an error, so one lookup cannot go on
    // waiting without end.
    answer = LookupReply();
    if (status != Status::kOk ||
        !DecodeLookupReply(reply, options_.max_entry_bytes, &answer) ||
        answer.result == LookupResult::kHeld) {
      status = Status::kError;
    }
  }
  if (status != Status::kOk) {
    answer = LookupReply();
    answer.result = LookupResult::kMiss;
  }
  return answer;
}

bool Client::Send(StoreRequest request) {
  Message message, reply;
  if (queue_ < 0 || !EncodeStore(request, &message)) return false;
  bool stored = false;
  return quarn_ipc::Call(queue_, message, &reply,
                         Deadline::In(options_.answer_ms)) == Status::kOk &&
         DecodeStoreReply(reply, &stored) && stored;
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

// Does not go through Send: the keeper answers an abandon with stored = false, as nothing was
// written, and Send would call that a failure. Here a reply that decodes is enough.
bool Client::Abandon(const Key& key) {
  StoreRequest request;
  request.key = KeyText(key);
  request.outcome = StoreOutcome::kAbandon;
  Message message, reply;
  EncodeStore(request, &message);
  bool stored = false;
  return queue_ >= 0 &&
         quarn_ipc::Call(queue_, message, &reply,
                         Deadline::In(options_.answer_ms)) == Status::kOk &&
         DecodeStoreReply(reply, &stored);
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
  // Both a lease (kDecode) and a plain miss end up here, so a worker without the lease decodes and
  // stores too.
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
