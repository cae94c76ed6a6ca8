#include "av_input.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace thumbnail_media {
namespace {

constexpr int kIoBufferSize = 64 * 1024;
// The largest single allocation when a request names no memory budget.
constexpr long long kDefaultMaxAlloc = 256LL << 20;

int Interrupted(void* opaque) {
  return static_cast<const Deadline*>(opaque)->Passed() ? 1 : 0;
}

}  // namespace

void IoContextFree::operator()(AVIOContext* io) const {
  av_freep(&io->buffer);
  avio_context_free(&io);
}

void FormatClose::operator()(AVFormatContext* format) const {
  avformat_close_input(&format);
}

int OpenAvInput(int fd, int64_t size, const Limits& limits,
                const Deadline& deadline, const AVInputFormat* hint,
                AvInput* input) {
  input->source = Source{fd, 0, size};
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return AVERROR(ENOMEM);
  input->io.reset(avio_alloc_context(buffer, kIoBufferSize, 0, &input->source,
                                     ReadPacket, nullptr, SeekSource));
  if (!input->io) {
    av_free(buffer);
    return AVERROR(ENOMEM);
  }
  AVFormatContext* opened = avformat_alloc_context();
  if (!opened) return AVERROR(ENOMEM);
  opened->pb = input->io.get();
  opened->flags |= AVFMT_FLAG_CUSTOM_IO;
  opened->interrupt_callback.callback = Interrupted;
  opened->interrupt_callback.opaque = const_cast<Deadline*>(&deadline);
  opened->probesize = 4 << 20;
  opened->max_analyze_duration = 5 * AV_TIME_BASE;
  // A header can ask for any amount (a sample table of a few bytes that
  // claims a billion entries): no one allocation may exceed the decode's
  // memory budget, and one that is refused is that budget's failure, not
  // "not a video".
  av_max_alloc(static_cast<size_t>(limits.max_bytes > 0 ? limits.max_bytes
                                                        : kDefaultMaxAlloc));
  // On failure the context is freed, and `opened` set to null.
  const int open = avformat_open_input(&opened, nullptr, hint, nullptr);
  if (open < 0) return open;
  input->format.reset(opened);
  return 0;
}

}  // namespace thumbnail_media
