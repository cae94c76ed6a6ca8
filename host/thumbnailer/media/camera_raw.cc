// Camera RAW files through the preview their camera embedded (LibRaw reads
// the headers and the preview's bytes, never the sensor data), turned the
// way the RAW says the camera was held.
#include <errno.h>
#include <libraw/libraw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/base/error_codes.h"
#include "internal.h"

namespace thumbnail_media {

namespace {

// LibRaw's reads, served by pread through a window of the file, so that
// the many small reads of header parsing stay cheap and the offset of the
// descriptor is left alone.
class DescriptorStream : public LibRaw_abstract_datastream {
 public:
  explicit DescriptorStream(int fd) : fd_(fd) {
    struct stat st;
    size_ = fstat(fd, &st) == 0 ? st.st_size : -1;
  }

  int valid() override { return size_ >= 0; }

  int read(void* out, size_t size, size_t count) override {
    if (size == 0 || count == 0) return 0;
    size_t want = size * count;
    if (count != want / size) return 0;
    char* to = static_cast<char*>(out);
    size_t done = 0;
    while (done < want && position_ < size_) {
      if (InWindow(position_)) {
        size_t n = std::min<size_t>(want - done,
                                    window_start_ + window_size_ - position_);
        memcpy(to + done, window_ + (position_ - window_start_), n);
        done += n;
        position_ += n;
      } else if (want - done >= sizeof window_) {
        ssize_t n = Pread(to + done, want - done, position_);
        if (n <= 0) break;
        done += n;
        position_ += n;
      } else if (!Fill(position_)) {
        break;
      }
    }
    return static_cast<int>((done + size - 1) / size);
  }

  int seek(INT64 offset, int whence) override {
    INT64 to;
    switch (whence) {
      case SEEK_SET:
        to = offset;
        break;
      case SEEK_CUR:
        to = position_ + offset;
        break;
      case SEEK_END:
        to = size_ + offset;
        break;
      default:
        return -1;
    }
    if (to < 0) to = 0;
    position_ = std::min(to, size_);
    return 0;
  }

  INT64 tell() override { return position_; }
  INT64 size() override { return size_; }

  int get_char() override {
    if (position_ >= size_) return -1;
    if (!InWindow(position_) && !Fill(position_)) return -1;
    return static_cast<unsigned char>(window_[position_++ - window_start_]);
  }

  char* gets(char* line, int size) override {
    if (size <= 0) return nullptr;
    int n = 0;
    while (n < size - 1) {
      int c = get_char();
      if (c < 0) break;
      line[n++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    line[n] = '\0';
    return n > 0 ? line : nullptr;
  }

  // One number in text (a few formats keep their sizes so): the next
  // whitespace-separated word.
  int scanf_one(const char* format, void* value) override {
    int c;
    do {
      c = get_char();
    } while (c >= 0 && isspace(c));
    if (c < 0) return -1;
    char word[32];
    size_t n = 0;
    while (c >= 0 && c != 0 && !isspace(c) && n + 1 < sizeof word) {
      word[n++] = static_cast<char>(c);
      c = get_char();
    }
    word[n] = '\0';
    return sscanf(word, format, value);
  }

  int eof() override { return position_ >= size_; }
  void* make_jas_stream() override { return nullptr; }

 private:
  bool InWindow(INT64 at) const {
    return at >= window_start_ && at < window_start_ + window_size_;
  }

  ssize_t Pread(void* to, size_t length, INT64 at) {
    ssize_t n;
    do {
      n = pread(fd_, to, length, at);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  bool Fill(INT64 at) {
    ssize_t n = Pread(window_, sizeof window_, at);
    if (n <= 0) return false;
    window_start_ = at;
    window_size_ = n;
    return true;
  }

  int fd_;
  INT64 size_;
  INT64 position_ = 0;
  INT64 window_start_ = 0;
  INT64 window_size_ = 0;
  char window_[64 * 1024];
};

// The turn for LibRaw's flip: 3 upside down, 5 a quarter counterclockwise,
// 6 a quarter clockwise.
int Degrees(int flip) {
  switch (flip) {
    case 3:
      return 180;
    case 5:
      return 270;
    case 6:
      return 90;
    default:
      return 0;
  }
}

struct Opened {
  std::unique_ptr<LibRaw> raw;
  std::unique_ptr<DescriptorStream> stream;
};

// LibRaw keeps the stream it was handed until it is recycled.
bool Open(int fd, Opened* opened) {
  opened->stream = std::make_unique<DescriptorStream>(fd);
  if (!opened->stream->valid()) return false;
  opened->raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  return opened->raw->open_datastream(opened->stream.get()) == LIBRAW_SUCCESS;
}

}  // namespace

bool IsCameraRaw(int fd) {
  Opened opened;
  return Open(fd, &opened) && opened.raw->imgdata.idata.make[0] != '\0';
}

bool ReadCameraRawProperties(int fd, PictureProperties* out) {
  Opened opened;
  if (!Open(fd, &opened) || opened.raw->imgdata.idata.make[0] == '\0') {
    return false;
  }
  const libraw_data_t& data = opened.raw->imgdata;
  // LibRaw's strings are fixed arrays: bounded to them.
  auto text = [](const char* array, size_t size) {
    return std::string(array, strnlen(array, size));
  };
  return CameraRawPropertiesFrom(
      text(data.idata.make, sizeof data.idata.make).c_str(),
      text(data.idata.model, sizeof data.idata.model).c_str(),
      text(data.lens.Lens, sizeof data.lens.Lens).c_str(),
      static_cast<int64_t>(data.other.timestamp), data.sizes.width,
      data.sizes.height, data.sizes.flip, out);
}

bool CameraRawThumbnail(int fd, int edge, const Limits& limits,
                        const Deadline& deadline, std::string* jpeg,
                        int* code) {
  Opened opened;
  if (!Open(fd, &opened)) {
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  LibRaw& raw = *opened.raw;
  const libraw_thumbnail_t& preview = raw.imgdata.thumbnail;
  // A RAW without a preview is left alone: developing the sensor data
  // costs far more than a thumbnail is worth.
  if (preview.tlength == 0) {
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  long long pixels = static_cast<long long>(preview.twidth) * preview.theight;
  if (pixels > limits.max_pixels) {
    *code = harbex::kErrorImageTooLarge;
    return false;
  }
  if (static_cast<long long>(preview.tlength) + pixels * 3 > limits.max_bytes) {
    *code = harbex::kErrorDecodeMemory;
    return false;
  }
  if (raw.unpack_thumb() != LIBRAW_SUCCESS || deadline.Passed()) {
    *code =
        deadline.Passed() ? harbex::kErrorDecodeTime : harbex::kErrorNotAnImage;
    return false;
  }
  int degrees = Degrees(raw.imgdata.sizes.flip);
  if (preview.tformat == LIBRAW_THUMBNAIL_JPEG) {
    return ScaleEncoded(preview.thumb, preview.tlength, edge, degrees, limits,
                        jpeg, code);
  }
  if (preview.tformat != LIBRAW_THUMBNAIL_BITMAP) {
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  // An uncompressed preview: 8-bit RGB rows.
  int status = 0;
  libraw_processed_image_t* bitmap = raw.dcraw_make_mem_thumb(&status);
  if (!bitmap || bitmap->bits != 8 || bitmap->colors != 3) {
    if (bitmap) LibRaw::dcraw_clear_mem(bitmap);
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  VipsImage* image = vips_image_new_from_memory_copy(
      bitmap->data, bitmap->data_size, bitmap->width, bitmap->height, 3,
      VIPS_FORMAT_UCHAR);
  LibRaw::dcraw_clear_mem(bitmap);
  if (!image) {
    vips_error_clear();
    *code = harbex::kErrorNotAnImage;
    return false;
  }
  image->Type = VIPS_INTERPRETATION_sRGB;
  return ScaleImage(image, edge, degrees, jpeg, code);
}

}  // namespace thumbnail_media
