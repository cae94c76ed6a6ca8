// The first page of a PDF, drawn by the image library's PDF loader at the
// scale that fits the edge: a page has no pixels of its own, so it is never
// drawn large and then shrunk, and a small page is drawn up to the edge.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include "host/base/error_codes.h"
#include "internal.h"

namespace thumbnail_media {

namespace {

// The loader reads through pread, so the descriptor's offset is left alone
// and nothing but reads reaches it.
struct Reader {
  int fd;
  gint64 position;
  gint64 size;
};

gint64 OnRead(VipsSourceCustom*, void* buffer, gint64 length, Reader* reader) {
  ssize_t n;
  do {
    n = pread(reader->fd, buffer, length, reader->position);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  reader->position += n;
  return n;
}

gint64 OnSeek(VipsSourceCustom*, gint64 offset, int whence, Reader* reader) {
  gint64 to = whence == SEEK_SET   ? offset
              : whence == SEEK_CUR ? reader->position + offset
              : whence == SEEK_END ? reader->size + offset
                                   : -1;
  if (to < 0) return -1;
  reader->position = to;
  return to;
}

}  // namespace

bool PdfThumbnail(int fd, int edge, const Limits& limits,
                  const Deadline& deadline, std::string* jpeg, int* code) {
  *code = harbex::kErrorNotAnImage;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *code = harbex::kErrorIo;
    return false;
  }
  // The loader holds the whole file, and draws edge x edge at most whatever
  // size the page says it has.
  if (st.st_size + 4LL * edge * edge > limits.max_bytes) {
    *code = harbex::kErrorDecodeMemory;
    return false;
  }
  Reader reader{fd, 0, st.st_size};
  VipsSourceCustom* source = vips_source_custom_new();
  g_signal_connect(source, "read", G_CALLBACK(OnRead), &reader);
  g_signal_connect(source, "seek", G_CALLBACK(OnSeek), &reader);
  VipsSource* base = VIPS_SOURCE(source);

  bool ok = false;
  VipsImage* header = vips_image_new_from_source(
      base, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  const char* loader = nullptr;
  if (header && vips_image_get_typeof(header, VIPS_META_LOADER)) {
    vips_image_get_string(header, VIPS_META_LOADER, &loader);
  }
  bool pdf = loader && g_str_has_prefix(loader, "pdfload");
  if (header) g_object_unref(header);
  // The page is drawn in one call nothing can stop but the decoder's hard
  // stop: one not yet begun past the budget is not begun.
  if (pdf && deadline.Passed()) {
    *code = harbex::kErrorDecodeTime;
    pdf = false;
  }
  VipsImage* page = nullptr;
  if (pdf && vips_thumbnail_source(base, &page, edge, "height", edge, "size",
                                   VIPS_SIZE_BOTH, nullptr) == 0) {
    ok = ScaleImage(page, edge, 0, jpeg, code);
  }
  if (ok && deadline.Passed()) {
    jpeg->clear();
    *code = harbex::kErrorDecodeTime;
    ok = false;
  }
  g_object_unref(source);
  vips_error_clear();
  return ok;
}

}  // namespace thumbnail_media
