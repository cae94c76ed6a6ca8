/*
 * Passes one open file to a decoder as a message and turns the answer, or the lack of one, into a
 * reply plus a sentence in `*why`. Decode and Extract each build a request with the budgets from
 * options_, hand it to Exchange and then unpack what it brings back. Exchange chooses the queue
 * and, when it has neither a launched pool nor a queue, starts a pool that own_pool_ keeps for
 * later calls. Exchange may set own_pool_ and Decode may drop options_.launched, both without a
 * lock, so a client must not be shared between threads.
 */
#include "host/decoder/client.h"

#include <utility>

#include "host/base/error_codes.h"
#include "host/ipc/message.h"

namespace quarn_decoder {

using quarn_ipc::Decode;
using quarn_ipc::DecodeReply;
using quarn_ipc::DecodeRequest;
using quarn_ipc::ExtractReply;
using quarn_ipc::ExtractRequest;
using quarn_ipc::TextOutcome;

namespace {

// Beyond the budget the decoder stops itself (and answers); past this much
// more it is taken for hung.
constexpr int64_t kReplyGraceMs = 2000;

}  // namespace

DecoderClient::DecoderClient(ClientOptions options)
    : options_(std::move(options)) {}

DecoderClient::~DecoderClient() = default;

DecoderClient::Exchanged DecoderClient::Exchange(quarn_ipc::Message* message,
                                                 int client_gone_fd,
                                                 quarn_ipc::Message* answer,
                                                 std::string* why) {
  int queue = options_.queue;
  if (options_.launched != nullptr) {
    std::string error;
    if (!options_.launched->AwaitStarted(&error)) {
      *why = "no decoder: " + error;
      return Exchanged::kUnreachable;
    }
    queue = options_.launched->queue();
  } else if (queue < 0) {
    if (own_pool_ == nullptr) {
      // A copy, so the caller's options stay as given. One decoder is enough, since this client
      // waits for each answer before it sends again.
      PoolOptions pool = options_.on_demand;
      pool.decoders = 1;
      pool.warm.clear();
      std::string error;
      pool.decode_memory = options_.max_bytes;
      own_pool_ = DecoderPool::Create(pool, &error);
      if (own_pool_ == nullptr || !own_pool_->Start(&error)) {
        // Dropped so that the next call tries a fresh start instead of taking the queue of a pool
        // that never started.
        own_pool_.reset();
        *why = "no decoder: " + error;
        return Exchanged::kUnreachable;
      }
    }
    queue = own_pool_->queue();
  }
  // Leaving early closes our end of the reply socket, which tells the
  // decoder to stop.
  switch (
      quarn_ipc::Call(queue, *message, answer,
                      quarn_ipc::Deadline::In(options_.max_ms + kReplyGraceMs),
                      client_gone_fd)) {
    case quarn_ipc::Status::kOk:
      return Exchanged::kOk;
    // The wait outlasts the decoder's own budget: with max_ms at 5000 it ends after 7000 ms, which
    // leaves a decoder that stops itself at 5000 time to say so.
    case quarn_ipc::Status::kTimeout:
      *why = "the decoder did not answer within its time budget";
      return Exchanged::kTimedOut;
    case quarn_ipc::Status::kAborted:
      *why = "the client left before the answer";
      return Exchanged::kClientGone;
    case quarn_ipc::Status::kClosed:
      *why = "the decoder died, or refused the request";
      return Exchanged::kDied;
    case quarn_ipc::Status::kMalformed:
      *why = "the decoder's answer is broken";
      return Exchanged::kBroken;
    case quarn_ipc::Status::kError:
      break;
  }
  *why = "no decoder can be reached";
  return Exchanged::kUnreachable;
}

void DecoderClient::Decode(int fd, int edge, bool animate, int client_gone_fd,
                           DecodeReply* reply, std::string* why) {
  *reply = DecodeReply();
  why->clear();
  // Clears whatever was already unpacked, so a failed reply carries only its code; `*why` is left
  // as set.
  auto fail = [&](int code) {
    *reply = DecodeReply();
    reply->code = code;
  };
  DecodeRequest request;
  request.edge = edge;
  request.animate = animate;
  request.max_bytes = options_.max_bytes;
  request.max_ms = options_.max_ms;
  quarn_ipc::Message message;
  if (!quarn_ipc::Encode(request, fd, &message)) {
    *why = "cannot pass the picture on";
    return fail(harbex::kErrorIo);
  }
  quarn_ipc::Message answer;
  switch (Exchange(&message, client_gone_fd, &answer, why)) {
    case Exchanged::kOk:
      break;
    case Exchanged::kTimedOut:
      return fail(harbex::kErrorDecodeTime);
    case Exchanged::kClientGone:
      return fail(harbex::kErrorIo);
    case Exchanged::kUnreachable:
    case Exchanged::kDied:
    case Exchanged::kBroken:
      return fail(harbex::kErrorDecoderFailed);
  }
  if (!quarn_ipc::Decode(answer, reply)) {
    *why = "the decoder's answer is broken";
    return fail(harbex::kErrorDecoderFailed);
  }
  if (reply->unprepared) {
    // Only a decoder started for one kind may say so; from any other it is
    // a failure like any.
    if (options_.launched != nullptr &&
        options_.launched->warmed_for_one_kind()) {
      // Stop ends the pool for every holder of the shared pointer. With launched then null, the
      // repeated call uses options_.queue or own_pool_ and cannot come back here, so there is one
      // retry at most. It gets a full new deadline: with max_ms at 5000, the two waits may add up
      // to 14000 ms.
      options_.launched->Stop();
      options_.launched.reset();
      return Decode(fd, edge, animate, client_gone_fd, reply, why);
    }
    *why = "the decoder was started for another kind of picture";
    return fail(harbex::kErrorDecoderFailed);
  }
  // These codes come from the decoder itself and stay in the reply. Any other code is passed on
  // with `*why` empty.
  if (reply->code == harbex::kErrorDecodeTime) {
    *why = "the decode ran past its time budget";
  } else if (reply->code == harbex::kErrorDecodeMemory) {
    *why = "the decode would need more memory than its budget";
  }
}

void DecoderClient::Extract(int fd, int client_gone_fd, ExtractReply* reply,
                            std::string* why) {
  *reply = ExtractReply();
  why->clear();
  ExtractRequest request;
  request.max_text_bytes = options_.max_text_bytes;
  request.max_read_bytes = options_.max_bytes;
  request.max_ms = options_.max_ms;
  quarn_ipc::Message message;
  if (!quarn_ipc::Encode(request, fd, &message)) {
    *why = "cannot pass the document on";
    return;
  }
  quarn_ipc::Message answer;
  // Unlike Decode, this never sends the document a second time.
  switch (Exchange(&message, client_gone_fd, &answer, why)) {
    case Exchanged::kOk:
      break;
    case Exchanged::kTimedOut:
      reply->outcome = TextOutcome::kTime;
      return;
    // A client that left, a dead decoder, a broken answer and an unreachable queue all end as
    // kFailed; only `*why` tells them apart.
    default:
      reply->outcome = TextOutcome::kFailed;
      return;
  }
  if (!quarn_ipc::Decode(answer, options_.max_text_bytes, reply)) {
    *reply = ExtractReply();
    *why = "the decoder's answer is broken";
    return;
  }
  if (reply->outcome == TextOutcome::kFailed) {
    *why = "the decoder could not read it";
  }
}

}  // namespace quarn_decoder
