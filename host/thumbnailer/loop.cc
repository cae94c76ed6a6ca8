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
#include "host/base/log.h"
#include "host/ipc/decode.h"
#include "host/ipc/message.h"
#include "host/thumbnailer/decode.h"
#include "host/thumbnailer/media/properties.h"
#include "host/thumbnailer/text/text.h"

namespace quarn_thumbnailer {

using quarn_ipc::Decode;
using quarn_ipc::DecodeReply;
using quarn_ipc::DecodeRequest;
using quarn_ipc::Encode;
using quarn_ipc::ExtractReply;
using quarn_ipc::ExtractRequest;
using quarn_ipc::TextOutcome;

namespace {

// What the alarm handler needs, made before the decode starts: it may only
// make async-signal-safe calls.
struct HardStop {
  volatile int reply_fd = -1;
  quarn_ipc::Message decode_timeout;   // a kDecodeReply with kErrorDecodeTime
  quarn_ipc::Message extract_timeout;  // a kExtractReply with the time outcome
  std::string record;  // the one for the request, with its id, encoded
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
  _exit(quarn_ipc::kDecoderExitTimedOut);
}

void SetAlarm(int64_t ms) {
  struct itimerval timer = {};
  timer.it_value.tv_sec = ms / 1000;
  timer.it_value.tv_usec = (ms % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

// One line on stderr for a request that gets no answer; the caller hears
// it from the closed reply socket.
void Refused(const std::string& why) {
  quarn::LogLine(quarn::LogLevel::kError, "refused " + why);
}

// Runs `work` with the hard stop armed for `max_ms`: past it, `timeout`
// goes out as the answer to the request `id`.
template <typename Work>
void Armed(int reply_fd, uint64_t id, quarn_ipc::Message* timeout,
           int64_t max_ms, const LoopOptions& options, Work work) {
  if (options.hard_stop_grace_ms > 0) {
    // The caller checks that its answer echoes its request's id.
    timeout->id = id;
    quarn_ipc::Encode(*timeout, &g_hard_stop.record);
    g_hard_stop.reply_fd = reply_fd;
    SetAlarm(max_ms + options.hard_stop_grace_ms);
  }
  work();
  if (options.hard_stop_grace_ms > 0) {
    SetAlarm(0);
    g_hard_stop.reply_fd = -1;
  }
}

// False, with no answer made, for a request it refuses.
bool ServeDecode(const quarn_ipc::Message& message, int reply_fd,
                 const LoopOptions& options, quarn_ipc::Message* answer) {
  DecodeRequest request;
  if (options.text) {
    Refused("a decode request: this decoder reads text");
    return false;
  }
  if (!quarn_ipc::Decode(message, &request)) {
    Refused("a decode request with values out of range");
    return false;
  }
  DecodeReply reply;
  Armed(reply_fd, message.id, &g_hard_stop.decode_timeout, request.max_ms,
        options,
        [&] { Decode(message.fds[0].get(), request, reply_fd, &reply); });
  if (!Encode(std::move(reply), answer)) {
    DecodeReply failed;
    failed.code = harbex::kErrorIo;
    Encode(failed, answer);
  }
  return true;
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

// What a file that is no document says of itself: a sound or a video
// through FFmpeg, a picture (a camera RAW too) from its headers.
bool ReadProperties(int fd, const ExtractRequest& request,
                    quarn_ipc::FileProperties* p) {
  const thumbnail_media::Kind kind = thumbnail_media::Sniff(fd);
  const thumbnail_media::Limits limits{0, request.max_read_bytes,
                                       request.max_ms};
  if (kind == thumbnail_media::Kind::kVideo ||
      kind == thumbnail_media::Kind::kSong) {
    thumbnail_media::MediaProperties media;
    if (!thumbnail_media::ReadMediaProperties(fd, limits, &media)) {
      return false;
    }
    p->title = std::move(media.title);
    p->artist = std::move(media.artist);
    p->album = std::move(media.album);
    p->genre = std::move(media.genre);
    p->codec = std::move(media.codec);
    p->duration_seconds = media.duration_seconds;
    p->width = media.width;
    p->height = media.height;
    p->year = media.year;
    p->track = media.track;
    return true;
  }
  if (kind != thumbnail_media::Kind::kNone &&
      kind != thumbnail_media::Kind::kCameraRaw) {
    return false;
  }
  thumbnail_media::PictureProperties picture;
  if (!thumbnail_media::ReadPictureProperties(fd, limits, &picture)) {
    return false;
  }
  p->camera = std::move(picture.camera);
  p->lens = std::move(picture.lens);
  p->taken = std::move(picture.taken);
  p->title = std::move(picture.title);
  p->author = std::move(picture.author);
  p->width = picture.width;
  p->height = picture.height;
  p->orientation = picture.orientation;
  return true;
}

bool ServeExtract(const quarn_ipc::Message& message, int reply_fd,
                  const LoopOptions& options, quarn_ipc::Message* answer) {
  ExtractRequest request;
  ExtractReply reply;
  if (!options.text) {
    Refused("an extract request: this decoder reads pictures");
    return false;
  }
  if (!Decode(message, &request)) {
    Refused("an extract request with values out of range");
    return false;
  }
  {
    text_extract::Limits limits;
    limits.max_text_bytes = request.max_text_bytes;
    limits.max_read_bytes = request.max_read_bytes;
    limits.max_ms = request.max_ms;
    text_extract::Result result;
    quarn_ipc::FileProperties& p = reply.properties;
    Armed(reply_fd, message.id, &g_hard_stop.extract_timeout, request.max_ms,
          options, [&] {
            const int fd = message.fds[0].get();
            text_extract::Extract(fd, limits, &result);
            reply.has_properties =
                result.outcome == text_extract::Outcome::kNotDocument &&
                ReadProperties(fd, request, &p);
          });
    reply.outcome = OutcomeOf(result.outcome);
    reply.format = std::move(result.format);
    reply.truncated = result.truncated;
    reply.text = std::move(result.text);
    // A document's own information comes with its text.
    if (!result.title.empty() || !result.author.empty() || result.pages > 0) {
      reply.has_properties = true;
      p.title = std::move(result.title);
      p.author = std::move(result.author);
      p.pages = result.pages;
    }
  }
  if (!Encode(std::move(reply), answer)) Encode(ExtractReply(), answer);
  return true;
}

}  // namespace

int ServeDecodes(int queue, const LoopOptions& options) {
  if (options.hard_stop_grace_ms > 0) {
    DecodeReply reply;
    reply.code = harbex::kErrorDecodeTime;
    Encode(reply, &g_hard_stop.decode_timeout);
    // Without the text read so far: the alarm may only send what is made.
    ExtractReply text_timeout;
    text_timeout.outcome = TextOutcome::kTime;
    text_timeout.format = "unknown";
    Encode(text_timeout, &g_hard_stop.extract_timeout);
    struct sigaction action = {};
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
  }
  for (;;) {
    quarn_ipc::Message message;
    quarn::UniqueFd reply_to;
    std::string why;
    quarn_ipc::Status status = quarn_ipc::ReceiveCall(
        queue, &message, &reply_to,
        options.idle_exit_ms > 0 ? quarn_ipc::Deadline::In(options.idle_exit_ms)
                                 : quarn_ipc::Deadline::Never(),
        &why);
    if (status == quarn_ipc::Status::kClosed) return 0;
    // A request sent meanwhile stays on the queue for another decoder.
    if (status == quarn_ipc::Status::kTimeout)
      return quarn_ipc::kDecoderExitIdle;
    if (status == quarn_ipc::Status::kMalformed) {
      Refused(why);  // its reply socket is closed already
      continue;
    }
    if (status != quarn_ipc::Status::kOk) {
      if (errno == EINTR) continue;
      return 1;
    }
    quarn_ipc::Message answer;
    const bool served =
        message.type == quarn_ipc::Type::kExtractRequest
            ? ServeExtract(message, reply_to.get(), options, &answer)
        : message.type == quarn_ipc::Type::kDecodeRequest
            ? ServeDecode(message, reply_to.get(), options, &answer)
            : (Refused("a request that is not a decoder's"), false);
    message.fds.clear();
    if (!served) continue;
    answer.id = message.id;
    // A caller that left has closed its end: nothing to do about it.
    quarn_ipc::Send(reply_to.get(), answer, quarn_ipc::Deadline::In(1000));
    reply_to.Reset();
    // What one large picture took goes back, so the next starts small.
    malloc_trim(0);
  }
}

}  // namespace quarn_thumbnailer
