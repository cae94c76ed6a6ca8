// The caller's side of decoding: sends an open picture (or document) to a
// decoder and waits for its answer, within the time budget, and stops
// waiting when the client of the request has gone. Maps no image or
// document library.
#ifndef QUARN_HOST_DECODER_CLIENT_H_
#define QUARN_HOST_DECODER_CLIENT_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "host/decoder/pool.h"
#include "host/ipc/decode.h"

namespace quarn_decoder {

struct ClientOptions {
  // The pool's queue (DecoderPool::queue()); -1: start a decoder of our
  // own on first use (for `call`), as `on_demand` says.
  int queue = -1;
  PoolOptions on_demand;
  // A pool the caller launched ahead (`call`'s, started while the module
  // loads), used before `queue` and `on_demand`: its decoder is waited for
  // at the first use. When it was warmed for one kind and answers a
  // picture as unprepared, the picture goes again to a decoder of this
  // client's own, started from `on_demand` for every kind.
  std::shared_ptr<DecoderPool> launched;
  int64_t max_bytes = kDefaultDecodeMemory;
  int64_t max_ms = kDefaultDecodeTimeMs;
  // Text kept of a document (Extract); the decode memory above is the most
  // a document's container may unpack to.
  int64_t max_text_bytes = kDefaultMaxTextBytes;
};

class DecoderClient {
 public:
  explicit DecoderClient(ClientOptions options);
  ~DecoderClient();  // stops a decoder started on demand
  DecoderClient(const DecoderClient&) = delete;
  DecoderClient& operator=(const DecoderClient&) = delete;

  // Decodes the picture `fd` to fit `edge` x `edge`. `client_gone_fd`,
  // when not -1, becomes readable or hangs up once the request's client
  // has left; the decode is then abandoned. `reply->code` is 0 or an
  // error code; `*why` says what went wrong with the decoder, if it did.
  void Decode(int fd, int edge, bool animate, int client_gone_fd,
              quarn_ipc::DecodeReply* reply, std::string* why);

  // The text of the document `fd`, from decoders started with
  // PoolOptions::text. `reply->outcome` says how it went; kFailed comes
  // with `*why`.
  void Extract(int fd, int client_gone_fd, quarn_ipc::ExtractReply* reply,
               std::string* why);

 private:
  enum class Exchanged {
    kOk,
    kUnreachable,  // no decoder (none started, or the queue is gone)
    kTimedOut,     // no answer by the deadline (or the queue stayed full)
    kClientGone,   // the request's client left first
    kDied,         // the decoder closed the reply socket without answering
                   // (it died, or refused a malformed request)
    kBroken,       // what came back is not an answer of the request's type
  };
  // Sends `message` through ipc::Call and waits for the answer.
  Exchanged Exchange(quarn_ipc::Message* message, int client_gone_fd,
                     quarn_ipc::Message* answer, std::string* why);

  ClientOptions options_;
  std::unique_ptr<DecoderPool> own_pool_;
};

}  // namespace quarn_decoder

#endif  // QUARN_HOST_DECODER_CLIENT_H_
