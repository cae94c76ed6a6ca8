#include "host/thumbnailer/loop.h"

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "host/base/error_codes.h"
#include "host/decoder/protocol.h"
#include "host/ipc/message.h"
#include "host/thumbnailer/decode.h"
#include "host/thumbnailer/text/text.h"

namespace quarn_decoder {
namespace {

// What the alarm handler needs, made before the decode starts: it may only
// make async-signal-safe calls.
struct HardStop {
  volatile int reply_fd = -1;
  std::string decode_record;   // a kDecodeReply with kErrorDecodeTime
  std::string extract_record;  // a kExtractReply with the time outcome
  const std::string* volatile record = &decode_record;
};
HardStop g_hard_stop;

void OnAlarm(int) {
  int fd = g_hard_stop.reply_fd;
  const std::string* record = g_hard_stop.record;
  if (fd >= 0) {
    ssize_t ignored =
        send(fd, record->data(), record->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }
  _exit(kExitTimedOut);
}

void SetAlarm(int64_t ms) {
  struct itimerval timer = {};
  timer.it_value.tv_sec = ms / 1000;
  timer.it_value.tv_usec = (ms % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

// Runs `work` with the hard stop armed for `max_ms`.
template <typename Work>
void Armed(int reply_fd, int64_t max_ms, const LoopOptions& options,
           Work work) {
  if (options.hard_stop_grace_ms > 0) {
    g_hard_stop.reply_fd = reply_fd;
    SetAlarm(max_ms + options.hard_stop_grace_ms);
  }
  work();
  if (options.hard_stop_grace_ms > 0) {
    SetAlarm(0);
    g_hard_stop.reply_fd = -1;
  }
}

void ServeDecode(const quarn_ipc::Message& message, int reply_fd,
                 const LoopOptions& options, quarn_ipc::Message* answer) {
  DecodeRequest request;
  DecodeReply reply;
  if (options.text || !ReadRequestMessage(message, &request)) {
    reply.code = harbex::kErrorBadParameter;
  } else {
    Armed(reply_fd, request.max_ms, options,
          [&] { Decode(message.fds[0].get(), request, reply_fd, &reply); });
  }
  if (!MakeReplyMessage(std::move(reply), answer)) {
    DecodeReply failed;
    failed.code = harbex::kErrorIo;
    MakeReplyMessage(failed, answer);
  }
}

TextOutcome OutcomeOf(text_extract::Outcome outcome) {
  switch (outcome) {
    case text_extract::Outcome::kText:
      return TextOutcome::kText;
    case text_extract::Outcome::kNotDocument:
      return TextOutcome::kNotDocument;
    case text_extract::Outcome::kDamaged:
      return TextOutcome::kDamaged;
    case text_extract::Outcome::kTime:
      return TextOutcome::kTime;
    case text_extract::Outcome::kMemory:
      return TextOutcome::kMemory;
  }
  return TextOutcome::kFailed;
}

void ServeExtract(const quarn_ipc::Message& message, int reply_fd,
                  const LoopOptions& options, quarn_ipc::Message* answer) {
  ExtractRequest request;
  ExtractReply reply;
  if (options.text && ReadExtractRequestMessage(message, &request)) {
    text_extract::Limits limits;
    limits.max_text_bytes = request.max_text_bytes;
    limits.max_read_bytes = request.max_read_bytes;
    limits.max_ms = request.max_ms;
    text_extract::Result result;
    Armed(reply_fd, request.max_ms, options, [&] {
      text_extract::Extract(message.fds[0].get(), limits, &result);
    });
    reply.outcome = OutcomeOf(result.outcome);
    reply.format = std::move(result.format);
    reply.truncated = result.truncated;
    reply.text = std::move(result.text);
  }
  if (!MakeExtractReplyMessage(std::move(reply), answer)) {
    MakeExtractReplyMessage(ExtractReply(), answer);
  }
}

}  // namespace

int ServeDecodes(int queue, const LoopOptions& options) {
  if (options.hard_stop_grace_ms > 0) {
    quarn_ipc::Message timeout;
    DecodeReply reply;
    reply.code = harbex::kErrorDecodeTime;
    MakeReplyMessage(reply, &timeout);
    quarn_ipc::Encode(timeout, &g_hard_stop.decode_record);
    // Without the text read so far: the alarm may only send what is made.
    ExtractReply text_timeout;
    text_timeout.outcome = TextOutcome::kTime;
    text_timeout.format = "unknown";
    MakeExtractReplyMessage(text_timeout, &timeout);
    quarn_ipc::Encode(timeout, &g_hard_stop.extract_record);
    struct sigaction action = {};
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
  }
  for (;;) {
    quarn_ipc::Message message;
    quarn::UniqueFd reply_to;
    quarn_ipc::Status status = quarn_ipc::ReceiveCall(
        queue, &message, &reply_to, quarn_ipc::Deadline::Never());
    if (status == quarn_ipc::Status::kClosed) return 0;
    if (status == quarn_ipc::Status::kMalformed) continue;  // nobody to answer
    if (status != quarn_ipc::Status::kOk) {
      if (errno == EINTR) continue;
      return 1;
    }
    quarn_ipc::Message answer;
    if (message.type == quarn_ipc::Type::kExtractRequest) {
      g_hard_stop.record = &g_hard_stop.extract_record;
      ServeExtract(message, reply_to.get(), options, &answer);
    } else {
      g_hard_stop.record = &g_hard_stop.decode_record;
      ServeDecode(message, reply_to.get(), options, &answer);
    }
    message.fds.clear();
    answer.id = message.id;
    // A caller that left has closed its end: nothing to do about it.
    quarn_ipc::Send(reply_to.get(), answer, quarn_ipc::Deadline::In(1000));
    reply_to.Reset();
    // What one large picture took goes back, so the next starts small.
    malloc_trim(0);
  }
}

}  // namespace quarn_decoder
