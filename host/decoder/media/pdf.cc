// The first page of a PDF, drawn by the image library's PDF loader at the
// scale that fits the edge: a page has no pixels of its own, so it is never
// drawn large and then shrunk, and a small page is drawn up to the edge.
#include <vips/vips.h>

#include "harbex.h"
#include "internal.h"

namespace thumbnail_media {

bool PdfThumbnail(int fd, int edge, const Limits& limits, std::string* jpeg,
                  int* code) {
  *code = harbex::kErrorNotAnImage;
  // The source takes a duplicate of the descriptor.
  VipsSource* source = vips_source_new_from_descriptor(fd);
  if (!source) {
    vips_error_clear();
    *code = harbex::kErrorIo;
    return false;
  }
  bool ok = false;
  VipsImage* header = vips_image_new_from_source(
      source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  const char* loader = nullptr;
  if (header && vips_image_get_typeof(header, VIPS_META_LOADER)) {
    vips_image_get_string(header, VIPS_META_LOADER, &loader);
  }
  bool pdf = loader && g_str_has_prefix(loader, "pdfload");
  if (header) g_object_unref(header);
  // What is drawn is edge x edge at most, whatever the page's size says.
  long long bytes = 4LL * edge * edge;
  if (pdf && bytes > limits.max_bytes) {
    *code = kErrorMemoryBudget;
  } else if (pdf) {
    VipsImage* page = nullptr;
    if (vips_thumbnail_source(source, &page, edge, "height", edge, "size",
                              VIPS_SIZE_BOTH, nullptr) == 0) {
      ok = ScaleImage(page, edge, 0, jpeg, code);
    }
  }
  g_object_unref(source);
  vips_error_clear();
  return ok;
}

}  // namespace thumbnail_media
