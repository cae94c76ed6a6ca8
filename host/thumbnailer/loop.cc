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

#include "host/thumbnailer/decode.h"
#include "host/decoder/protocol.h"
#include "host/base/error_codes.h"
#include "host/ipc/message.h"

namespace quarn_decoder {
namespace {

// What the alarm handler needs, made before the decode starts: it may only
// make async-signal-safe calls.
struct HardStop {
  volatile int reply_fd = -1;
  std::string record;  // a kDecodeReply with kErrorDecodeTime
};
HardStop g_hard_stop;

void OnAlarm(int) {
  int fd = g_hard_stop.reply_fd;
  if (fd >= 0) {
    ssize_t ignored =
        send(fd, g_hard_stop.record.data(), g_hard_stop.record.size(),
             MSG_NOSIGNAL | MSG_DONTWAIT);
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

}  // namespace

int ServeDecodes(int queue, const LoopOptions& options) {
  if (options.hard_stop_grace_ms > 0) {
    quarn_ipc::Message timeout;
    DecodeReply reply;
    reply.code = harbex::kErrorDecodeTime;
    MakeReplyMessage(reply, &timeout);
    quarn_ipc::Encode(timeout, &g_hard_stop.record);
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
    DecodeRequest request;
    DecodeReply reply;
    if (!ReadRequestMessage(message, &request)) {
      reply.code = harbex::kErrorBadParameter;
    } else {
      if (options.hard_stop_grace_ms > 0) {
        g_hard_stop.reply_fd = reply_to.get();
        SetAlarm(request.max_ms + options.hard_stop_grace_ms);
      }
      Decode(message.fds[0].get(), request, reply_to.get(), &reply);
      if (options.hard_stop_grace_ms > 0) {
        SetAlarm(0);
        g_hard_stop.reply_fd = -1;
      }
    }
    message.fds.clear();
    quarn_ipc::Message answer;
    if (!MakeReplyMessage(std::move(reply), &answer)) {
      DecodeReply failed;
      failed.code = harbex::kErrorIo;
      MakeReplyMessage(failed, &answer);
    }
    answer.id = message.id;
    // A caller that left has closed its end: nothing to do about it.
    quarn_ipc::Send(reply_to.get(), answer, quarn_ipc::Deadline::In(1000));
    reply_to.Reset();
    // What one large picture took goes back, so the next starts small.
    malloc_trim(0);
  }
}

}  // namespace quarn_decoder
