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

void DecoderClient::Decode(int fd, int edge, bool animate, int client_gone_fd,
                           DecodeReply* reply, std::string* why) {
  *reply = DecodeReply();
  why->clear();
  auto fail = [&](int code, std::string text) {
    *reply = DecodeReply();
    reply->code = code;
    *why = std::move(text);
  };
  int queue = options_.queue;
  if (queue < 0) {
    if (own_pool_ == nullptr) {
      PoolOptions pool = options_.on_demand;
      pool.decoders = 1;
      std::string error;
      own_pool_ = DecoderPool::Create(pool, &error);
      if (own_pool_ == nullptr || !own_pool_->Start(&error)) {
        own_pool_.reset();
        return fail(harbex::kErrorDecoderFailed, "no decoder: " + error);
      }
    }
    queue = own_pool_->queue();
  }

  DecodeRequest request;
  request.edge = edge;
  request.animate = animate;
  request.max_bytes = options_.max_bytes;
  request.max_ms = options_.max_ms;
  quarn_ipc::Message message;
  if (!MakeRequestMessage(request, fd, &message)) {
    return fail(harbex::kErrorIo, "cannot pass the picture on");
  }
  quarn_ipc::Deadline deadline =
      quarn_ipc::Deadline::In(options_.max_ms + kReplyGraceMs);

  // The call by hand: the wait also watches the client of the request.
  quarn::UniqueFd mine, theirs;
  if (!quarn_ipc::MakeSocketPair(&mine, &theirs)) {
    return fail(harbex::kErrorIo, "cannot make a reply socket");
  }
  message.fds.push_back(std::move(theirs));
  quarn_ipc::Status sent = quarn_ipc::Send(queue, message, deadline);
  message.fds.clear();  // only the decoder may hold the other end now
  if (sent == quarn_ipc::Status::kTimeout) {
    return fail(harbex::kErrorDecodeTime, "the decoders' queue stayed full");
  }
  if (sent != quarn_ipc::Status::kOk) {
    return fail(harbex::kErrorDecoderFailed, "no decoder can be reached");
  }
  for (;;) {
    struct pollfd fds[2] = {{mine.get(), POLLIN, 0},
                            {client_gone_fd, POLLIN | POLLRDHUP, 0}};
    int n = poll(fds, client_gone_fd >= 0 ? 2 : 1, deadline.PollTimeout());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(harbex::kErrorIo, "cannot wait for the decoder");
    if (n == 0) {
      return fail(harbex::kErrorDecodeTime,
                  "the decoder did not answer within its time budget");
    }
    if (fds[0].revents != 0) break;
    // Closing our end tells the decoder to stop.
    return fail(harbex::kErrorIo, "the client left before the thumbnail");
  }
  quarn_ipc::Message answer;
  quarn_ipc::Status got =
      quarn_ipc::Receive(mine.get(), &answer, quarn_ipc::Deadline::In(1000));
  if (got == quarn_ipc::Status::kClosed) {
    return fail(harbex::kErrorDecoderFailed, "the decoder died decoding");
  }
  if (got != quarn_ipc::Status::kOk || !ReadReplyMessage(answer, reply)) {
    return fail(harbex::kErrorDecoderFailed, "the decoder's answer is broken");
  }
  if (reply->code == harbex::kErrorDecodeTime) {
    *why = "the decode ran past its time budget";
  } else if (reply->code == harbex::kErrorDecodeMemory) {
    *why = "the decode would need more memory than its budget";
  }
}

}  // namespace quarn_decoder
