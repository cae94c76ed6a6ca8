// A decoder's loop: takes decode (or text) requests off the shared queue
// socket one at a time and answers each on its own reply socket. Takes its
// socket as an argument, so a test drives it in-process over a socketpair.
#ifndef QUARN_HOST_THUMBNAILER_LOOP_H_
#define QUARN_HOST_THUMBNAILER_LOOP_H_

#include <stdint.h>

namespace quarn_thumbnailer {

struct LoopOptions {
  // Past a request's time budget by this much, the process sends the
  // time-out answer and exits, wherever the decode is (a loader that never
  // returns to the image library's progress check). 0 turns it off (tests
  // that run the loop in their own process).
  int64_t hard_stop_grace_ms = 500;
  // A decoder of documents' text (text_extract, started by the caller)
  // rather than of pictures; it answers the other kind's requests as
  // failed.
  bool text = false;
  // With no request for this long the loop ends (kDecoderExitIdle in
  // host/ipc/decode.h), giving its memory back; its pool starts another when
  // one is needed. 0: never.
  int64_t idle_exit_ms = 0;
};

// Serves until the queue's other end is gone. Returns 0 then, 1 when the
// queue cannot be read, kDecoderExitIdle after the idle time.
int ServeDecodes(int queue, const LoopOptions& options);

}  // namespace quarn_thumbnailer

#endif  // QUARN_HOST_THUMBNAILER_LOOP_H_
