// A descriptor opened as FFmpeg's input, for the kinds that read containers
// (videos and songs for thumbnails, sound and video for their properties):
// read through Source, probing stopped by the deadline, and no single
// allocation over the decode's memory budget.
#ifndef QUARN_HOST_THUMBNAILER_MEDIA_AV_INPUT_H_
#define QUARN_HOST_THUMBNAILER_MEDIA_AV_INPUT_H_

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <memory>

#include "internal.h"

namespace thumbnail_media {

struct IoContextFree {
  void operator()(AVIOContext* io) const;
};
struct FormatClose {
  void operator()(AVFormatContext* format) const;
};

// The container and what it reads through; it stays where it was opened
// (the I/O context points at `source`, the container at the I/O context).
// The container is closed before its I/O context is freed.
struct AvInput {
  Source source{};
  std::unique_ptr<AVIOContext, IoContextFree> io;
  std::unique_ptr<AVFormatContext, FormatClose> format;
};

// Opens the `size` bytes of `fd` as a container (of the format `hint`, or
// probed when null). Returns 0, or a negative FFmpeg error:
// AVERROR(ENOMEM) when a context could not be made.
int OpenAvInput(int fd, int64_t size, const Limits& limits,
                const Deadline& deadline, const AVInputFormat* hint,
                AvInput* input);

}  // namespace thumbnail_media

#endif  // QUARN_HOST_THUMBNAILER_MEDIA_AV_INPUT_H_
