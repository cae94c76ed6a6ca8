// Video frames and song covers through libavformat and libavcodec, read
// from the descriptor through a custom I/O context, single-threaded.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "av_input.h"
#include "host/base/error_codes.h"
#include "internal.h"

namespace thumbnail_media {

int ReadPacket(void* opaque, uint8_t* buffer, int length) {
  Source* source = static_cast<Source*>(opaque);
  ssize_t n;
  do {
    n = pread(source->fd, buffer, length, source->position);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  source->position += n;
  return static_cast<int>(n);
}

int64_t SeekSource(void* opaque, int64_t offset, int whence) {
  Source* source = static_cast<Source*>(opaque);
  whence &= ~AVSEEK_FORCE;
  int64_t to;
  switch (whence) {
    case AVSEEK_SIZE:
      return source->size;
    case SEEK_SET:
      to = offset;
      break;
    case SEEK_CUR:
      to = source->position + offset;
      break;
    case SEEK_END:
      to = source->size + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (to < 0) return AVERROR(EINVAL);
  source->position = to;
  return to;
}

namespace {

// Packets read (of every stream) while looking for one frame at one place.
constexpr int kMaxPacketsPerTry = 600;
// Where to look, as fractions of the duration: the first frame that is not
// black wins, else the first one found. The start comes last, for a file
// cut short whose index promises more than it holds.
constexpr double kPlaces[] = {0.10, 0.30, 0.50, 0.0};
// A decoder holds this many frames of the stream's format at most (the
// references and the one being made), for the memory estimate.
constexpr long long kFramesHeld = 8;
struct CodecFree {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The clockwise quarter turns the stream's display matrix asks for.
int Rotation(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* matrix =
      av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 9 * sizeof(int32_t)) return 0;
  double counterclockwise =
      av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(counterclockwise)) return 0;
  int quarters = static_cast<int>(std::lround(-counterclockwise / 90.0));
  return ((quarters % 4) + 4) % 4 * 90;
}

// The cover among the attached pictures: the front one when it is named.
const AVPacket* Cover(const AVFormatContext* format) {
  const AVPacket* first = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (!(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
        stream->attached_pic.size <= 0) {
      continue;
    }
    const AVDictionaryEntry* comment =
        av_dict_get(stream->metadata, "comment", nullptr, 0);
    if (comment && av_strcasecmp(comment->value, "Cover (front)") == 0) {
      return &stream->attached_pic;
    }
    if (!first) first = &stream->attached_pic;
  }
  return first;
}

int VideoStream(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Mostly black: the mean of a sample of the luma (or first) plane.
bool LooksBlack(const AVFrame* frame) {
  const AVPixFmtDescriptor* descriptor =
      av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (!descriptor || (descriptor->flags & AV_PIX_FMT_FLAG_RGB) ||
      !(descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) ||
      descriptor->comp[0].depth != 8 || !frame->data[0]) {
    return false;
  }
  long long sum = 0;
  long long count = 0;
  for (int y = 0; y < frame->height; y += 8) {
    const uint8_t* row = frame->data[0] + y * frame->linesize[0];
    for (int x = 0; x < frame->width; x += 8) {
      sum += row[x];
      ++count;
    }
  }
  int black = frame->color_range == AVCOL_RANGE_JPEG ? 0 : 16;
  return count > 0 && sum / count < black + 12;
}

// The formats that say "full range" by their name.
AVPixelFormat Unjpeg(AVPixelFormat format, bool* full_range) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      *full_range = true;
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      *full_range = true;
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      *full_range = true;
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      *full_range = true;
      return AV_PIX_FMT_YUV440P;
    default:
      return format;
  }
}

// Scales while converting to RGB, straight to the thumbnail's size.
bool EncodeFrame(const AVFrame* frame, AVRational aspect, int degrees, int edge,
                 std::string* jpeg, int* code) {
  double width = frame->width;
  if (aspect.num > 0 && aspect.den > 0) width = width * aspect.num / aspect.den;
  double height = frame->height;
  // A square fit: a quarter turn does not change the factor.
  double longest = std::max(width, height);
  double factor = std::min(1.0, edge / longest);
  int out_width = std::max(1, static_cast<int>(std::lround(width * factor)));
  int out_height = std::max(1, static_cast<int>(std::lround(height * factor)));

  bool full_range = frame->color_range == AVCOL_RANGE_JPEG;
  AVPixelFormat format =
      Unjpeg(static_cast<AVPixelFormat>(frame->format), &full_range);
  SwsContext* scaler =
      sws_getContext(frame->width, frame->height, format, out_width, out_height,
                     AV_PIX_FMT_RGB24, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr,
                     nullptr, nullptr);
  if (!scaler) {
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  int space = SWS_CS_DEFAULT;
  if (frame->colorspace == AVCOL_SPC_BT709) space = SWS_CS_ITU709;
  if (frame->colorspace == AVCOL_SPC_BT2020_NCL ||
      frame->colorspace == AVCOL_SPC_BT2020_CL) {
    space = SWS_CS_BT2020;
  }
  sws_setColorspaceDetails(scaler, sws_getCoefficients(space), full_range,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                           1 << 16);
  std::vector<uint8_t> rgb(static_cast<size_t>(out_width) * out_height * 3);
  uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {out_width * 3, 0, 0, 0};
  int rows = sws_scale(scaler, frame->data, frame->linesize, 0, frame->height,
                       planes, strides);
  sws_freeContext(scaler);
  if (rows != out_height) {
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  return EncodeRgb(rgb.data(), out_width, out_height, degrees, jpeg, code);
}

// Decodes the first frame from where the demuxer stands, within the packet
// bound. Null at the end, on a broken stream, or past the deadline.
FramePtr FirstFrame(AVFormatContext* format, AVCodecContext* codec, int stream,
                    const Deadline& deadline) {
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return nullptr;
  bool draining = false;
  for (int read = 0; read < kMaxPacketsPerTry && !deadline.Passed();) {
    if (!draining) {
      int status = av_read_frame(format, packet.get());
      if (status < 0) {
        draining = true;
        avcodec_send_packet(codec, nullptr);
      } else {
        ++read;
        bool ours = packet->stream_index == stream;
        if (ours) status = avcodec_send_packet(codec, packet.get());
        av_packet_unref(packet.get());
        if (!ours) continue;
        if (status < 0 && status != AVERROR(EAGAIN)) continue;
      }
    }
    int status = avcodec_receive_frame(codec, frame.get());
    if (status == 0) return frame;
    if (status == AVERROR_EOF || (draining && status != AVERROR(EAGAIN))) {
      return nullptr;
    }
    if (draining) return nullptr;
  }
  return nullptr;
}

bool FrameThumbnail(AVFormatContext* format, int index, int edge,
                    const Limits& limits, const Deadline& deadline,
                    std::string* jpeg, int* code) {
  AVStream* stream = format->streams[index];
  AVCodecParameters* parameters = stream->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (!decoder || parameters->width <= 0 || parameters->height <= 0) {
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  long long pixels =
      static_cast<long long>(parameters->width) * parameters->height;
  if (pixels > limits.max_pixels) {
    *code = harbex::kErrorImageTooLarge;
    return false;
  }
  int frame_bytes =
      av_image_get_buffer_size(static_cast<AVPixelFormat>(parameters->format),
                               parameters->width, parameters->height, 1);
  long long bytes = (frame_bytes > 0 ? frame_bytes : pixels * 3) * kFramesHeld;
  if (bytes > limits.max_bytes) {
    *code = harbex::kErrorDecodeMemory;
    return false;
  }

  std::unique_ptr<AVCodecContext, CodecFree> codec(
      avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0) {
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  codec->thread_count = 1;
  codec->max_pixels = limits.max_pixels;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) {
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  // Only the chosen stream's packets are wanted.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    format->streams[i]->discard =
        static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }

  int64_t duration = stream->duration;
  AVRational base = stream->time_base;
  if (duration == AV_NOPTS_VALUE || duration <= 0) {
    duration = format->duration;
    base = AVRational{1, AV_TIME_BASE};
  }
  int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;

  FramePtr chosen;
  bool seekable = duration != AV_NOPTS_VALUE && duration > 0;
  for (double place : kPlaces) {
    if (seekable) {
      int64_t at = start + av_rescale_q(static_cast<int64_t>(duration * place),
                                        base, stream->time_base);
      if (av_seek_frame(format, index, at, AVSEEK_FLAG_BACKWARD) < 0) {
        seekable = false;
        if (avio_seek(format->pb, 0, SEEK_SET) < 0) break;
        avformat_flush(format);
      }
      avcodec_flush_buffers(codec.get());
    }
    FramePtr frame = FirstFrame(format, codec.get(), index, deadline);
    if (deadline.Passed()) {
      *code = harbex::kErrorDecodeTime;
      return false;
    }
    if (!frame) {
      if (chosen || !seekable) break;
      continue;
    }
    bool black = LooksBlack(frame.get());
    if (!chosen || !black) chosen = std::move(frame);
    if (!black || !seekable) break;
  }
  if (!chosen || chosen->width <= 0 || chosen->height <= 0) {
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  if (static_cast<long long>(chosen->width) * chosen->height >
      limits.max_pixels) {
    *code = harbex::kErrorImageTooLarge;
    return false;
  }
  AVRational aspect =
      av_guess_sample_aspect_ratio(format, stream, chosen.get());
  return EncodeFrame(chosen.get(), aspect, Rotation(stream), edge, jpeg, code);
}

// The demuxer for a song whose first bytes already name it. Probing every
// demuxer over a large ID3 tag (the cover is inside it) costs more than the
// rest of the thumbnail.
const AVInputFormat* KnownFormat(int fd) {
  char head[4] = {};
  if (pread(fd, head, sizeof head, 0) != sizeof head) return nullptr;
  if (memcmp(head, "ID3", 3) == 0) return av_find_input_format("mp3");
  if (memcmp(head, "fLaC", 4) == 0) return av_find_input_format("flac");
  return nullptr;
}

}  // namespace

bool VideoThumbnail(int fd, Kind kind, int edge, const Limits& limits,
                    const Deadline& deadline, std::string* jpeg, int* code) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *code = harbex::kErrorIo;
    return false;
  }
  AvInput input;
  const int open =
      OpenAvInput(fd, st.st_size, limits, deadline, KnownFormat(fd), &input);
  if (open < 0) {
    *code = deadline.Passed()         ? harbex::kErrorDecodeTime
            : open == AVERROR(ENOMEM) ? harbex::kErrorDecodeMemory
                                      : harbex::kErrorNotAnImage;
    return false;
  }
  const std::unique_ptr<AVFormatContext, FormatClose>& format = input.format;

  const AVPacket* cover = Cover(format.get());
  if (kind == Kind::kSong && cover) {
    return ScaleEncoded(cover->data, cover->size, edge, kFollowTags, limits,
                        jpeg, code);
  }
  int index = VideoStream(format.get());
  // Some containers (FLV) announce their streams in the packets, not the
  // header, and some leave the size to the stream itself: both are
  // probed, and each stream's probe decoder stays on one thread too.
  const bool streams_later = (format->ctx_flags & AVFMTCTX_NOHEADER) != 0;
  if (streams_later ||
      (index >= 0 && format->streams[index]->codecpar->width <= 0)) {
    std::vector<AVDictionary*> options(format->nb_streams, nullptr);
    for (AVDictionary*& entry : options) av_dict_set(&entry, "threads", "1", 0);
    avformat_find_stream_info(format.get(), options.data());
    for (AVDictionary*& entry : options) av_dict_free(&entry);
    if (deadline.Passed()) {
      *code = harbex::kErrorDecodeTime;
      return false;
    }
    index = VideoStream(format.get());
  }
  if (index >= 0 && kind == Kind::kVideo) {
    return FrameThumbnail(format.get(), index, edge, limits, deadline, jpeg,
                          code);
  }
  if (cover) {
    return ScaleEncoded(cover->data, cover->size, edge, kFollowTags, limits,
                        jpeg, code);
  }
  *code = harbex::kErrorNotAnImage;
  return false;
}

}  // namespace thumbnail_media
