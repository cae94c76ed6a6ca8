#include "host/decoder/client.h"

#include <errno.h>
#include <poll.h>

#include <utility>

#include "host/base/error_codes.h"
#include "host/ipc/message.h"

namespace quarn_decoder {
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
  if (queue < 0) {
    if (own_pool_ == nullptr) {
      PoolOptions pool = options_.on_demand;
      pool.decoders = 1;
      std::string error;
      own_pool_ = DecoderPool::Create(pool, &error);
      if (own_pool_ == nullptr || !own_pool_->Start(&error)) {
        own_pool_.reset();
        *why = "no decoder: " + error;
        return Exchanged::kUnreachable;
      }
    }
    queue = own_pool_->queue();
  }
  quarn_ipc::Deadline deadline =
      quarn_ipc::Deadline::In(options_.max_ms + kReplyGraceMs);

  // The call by hand: the wait also watches the client of the request.
  quarn::UniqueFd mine, theirs;
  if (!quarn_ipc::MakeSocketPair(&mine, &theirs)) {
    *why = "cannot make a reply socket";
    return Exchanged::kIo;
  }
  message->fds.push_back(std::move(theirs));
  quarn_ipc::Status sent = quarn_ipc::Send(queue, *message, deadline);
  message->fds.clear();  // only the decoder may hold the other end now
  if (sent == quarn_ipc::Status::kTimeout) {
    *why = "the decoders' queue stayed full";
    return Exchanged::kQueueFull;
  }
  if (sent != quarn_ipc::Status::kOk) {
    *why = "no decoder can be reached";
    return Exchanged::kUnreachable;
  }
  for (;;) {
    struct pollfd fds[2] = {{mine.get(), POLLIN, 0},
                            {client_gone_fd, POLLIN | POLLRDHUP, 0}};
    int n = poll(fds, client_gone_fd >= 0 ? 2 : 1, deadline.PollTimeout());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "cannot wait for the decoder";
      return Exchanged::kIo;
    }
    if (n == 0) {
      *why = "the decoder did not answer within its time budget";
      return Exchanged::kTimedOut;
    }
    if (fds[0].revents != 0) break;
    // Closing our end tells the decoder to stop.
    *why = "the client left before the answer";
    return Exchanged::kClientGone;
  }
  quarn_ipc::Status got =
      quarn_ipc::Receive(mine.get(), answer, quarn_ipc::Deadline::In(1000));
  if (got == quarn_ipc::Status::kClosed) {
    *why = "the decoder died decoding";
    return Exchanged::kDied;
  }
  if (got != quarn_ipc::Status::kOk) {
    *why = "the decoder's answer is broken";
    return Exchanged::kBroken;
  }
  return Exchanged::kOk;
}

void DecoderClient::Decode(int fd, int edge, bool animate, int client_gone_fd,
                           DecodeReply* reply, std::string* why) {
  *reply = DecodeReply();
  why->clear();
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
  if (!MakeRequestMessage(request, fd, &message)) {
    *why = "cannot pass the picture on";
    return fail(harbex::kErrorIo);
  }
  quarn_ipc::Message answer;
  switch (Exchange(&message, client_gone_fd, &answer, why)) {
    case Exchanged::kOk:
      break;
    case Exchanged::kQueueFull:
    case Exchanged::kTimedOut:
      return fail(harbex::kErrorDecodeTime);
    case Exchanged::kClientGone:
    case Exchanged::kIo:
      return fail(harbex::kErrorIo);
    case Exchanged::kUnreachable:
    case Exchanged::kDied:
    case Exchanged::kBroken:
      return fail(harbex::kErrorDecoderFailed);
  }
  if (!ReadReplyMessage(answer, reply)) {
    *why = "the decoder's answer is broken";
    return fail(harbex::kErrorDecoderFailed);
  }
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
  if (!MakeExtractRequestMessage(request, fd, &message)) {
    *why = "cannot pass the document on";
    return;
  }
  quarn_ipc::Message answer;
  switch (Exchange(&message, client_gone_fd, &answer, why)) {
    case Exchanged::kOk:
      break;
    case Exchanged::kQueueFull:
    case Exchanged::kTimedOut:
      reply->outcome = TextOutcome::kTime;
      return;
    default:
      reply->outcome = TextOutcome::kFailed;
      return;
  }
  if (!ReadExtractReplyMessage(answer, options_.max_text_bytes, reply)) {
    *reply = ExtractReply();
    *why = "the decoder's answer is broken";
    return;
  }
  if (reply->outcome == TextOutcome::kFailed) {
    *why = "the decoder could not read it";
  }
}

}  // namespace quarn_decoder
