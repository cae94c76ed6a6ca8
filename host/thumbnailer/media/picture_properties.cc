// What a still picture says of itself: the camera's EXIF (through the image
// library, which gives each tag as text), its XMP packet (read with
// libxml2, as a fallback and for the title and creator), and for camera RAW
// what LibRaw reads from the headers. Only headers are read: no pixel is
// decoded.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "host/base/civil_time.h"
#include "internal.h"
#include "properties.h"
#include "vips_image.h"

namespace thumbnail_media {
namespace {

// The loaders whose pictures carry camera data; the others (PDF, SVG) are
// documents or drawings.
const char* const kPictureLoaders[] = {"jpegload", "pngload",  "webpload",
                                       "heifload", "tiffload", "jxlload",
                                       "gifload"};

// The largest XMP packet parsed; cameras write a few KiB.
constexpr size_t kMaxXmpBytes = 1 << 20;

bool HasPrefix(const char* text, const char* prefix) {
  return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

// The value of an EXIF field as the image library gives it: "V (D, Format,
// N components, M bytes)", where V is the value as stored and D its
// description (the same text for ASCII tags). V may itself hold " (".
std::string ExifValue(const std::string& field) {
  const size_t length = field.size();
  // An ASCII tag: "V (V, ...": V is the part before a " (" that the same
  // text follows. Only so far: what is kept is far shorter, and a hostile
  // tag of many " (" stays cheap.
  for (size_t at = field.find(" ("); at != std::string::npos && at <= 4096;
       at = field.find(" (", at + 1)) {
    if (at + 2 + at <= length && field.compare(at + 2, at, field, 0, at) == 0 &&
        field.compare(at + 2 + at, 2, ", ") == 0) {
      return field.substr(0, at);
    }
  }
  const size_t at = field.find(" (");
  return at == std::string::npos ? field : field.substr(0, at);
}

std::string ExifText(VipsImage* image, const char* name) {
  const char* value = nullptr;
  if (vips_image_get_typeof(image, name) == 0 ||
      vips_image_get_string(image, name, &value) != 0 || value == nullptr) {
    vips_error_clear();
    return "";
  }
  return BoundedText(ExifValue(value), kMaxPropertyBytes);
}

// A date in any form ReadCivilTime takes, as "YYYY-MM-DD HH:MM:SS"; "" for
// none, a blank one ("    :  :  ") or one that never was.
std::string TakenText(std::string_view text) {
  // XMP's dates may add fractions and a zone: the clock's time is kept.
  if (text.size() > 19 && (text[19] == '.' || text[19] == '+' ||
                           text[19] == '-' || text[19] == 'Z')) {
    text = text.substr(0, 19);
  } else if (text.size() > 16 && text.size() != 19 &&
             (text[16] == '+' || text[16] == '-' || text[16] == 'Z')) {
    text = text.substr(0, 16);
  }
  quarn::CivilTime t;
  return quarn::ReadCivilTime(text, &t) ? quarn::CivilTimeText(t) : "";
}

// "Make Model", without the maker twice ("Canon" "Canon EOS R5").
std::string CameraText(const std::string& make, const std::string& model) {
  if (model.empty()) return make;
  if (make.empty()) return model;
  std::string word = make.substr(0, make.find(' '));
  if (model.size() >= word.size() &&
      strncasecmp(model.c_str(), word.c_str(), word.size()) == 0) {
    return model;
  }
  return BoundedText(make + " " + model, kMaxPropertyBytes);
}

// The text of an XMP property element: its own text, or its first list
// item's (rdf:Seq, rdf:Alt, rdf:Bag).
std::string NodeText(xmlNode* node, int depth = 0) {
  if (depth > 4) return "";
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      std::string text = BoundedText(
          reinterpret_cast<const char*>(child->content), kMaxPropertyBytes);
      if (!text.empty()) return text;
    } else if (child->type == XML_ELEMENT_NODE) {
      std::string text = NodeText(child, depth + 1);
      if (!text.empty()) return text;
    }
  }
  return "";
}

struct Xmp {
  std::string make, model, lens, taken, title, creator;
};

// Where each wanted property lives: its namespace and local name.
struct XmpName {
  const char* ns;
  const char* name;
  std::string Xmp::*into;
};
const XmpName kXmpNames[] = {
    {"http://ns.adobe.com/tiff/1.0/", "Make", &Xmp::make},
    {"http://ns.adobe.com/tiff/1.0/", "Model", &Xmp::model},
    {"http://ns.adobe.com/exif/1.0/aux/", "Lens", &Xmp::lens},
    {"http://cipa.jp/exif/1.0/", "LensModel", &Xmp::lens},
    {"http://ns.adobe.com/exif/1.0/", "DateTimeOriginal", &Xmp::taken},
    {"http://ns.adobe.com/photoshop/1.0/", "DateCreated", &Xmp::taken},
    {"http://ns.adobe.com/xap/1.0/", "CreateDate", &Xmp::taken},
    {"http://purl.org/dc/elements/1.1/", "title", &Xmp::title},
    {"http://purl.org/dc/elements/1.1/", "creator", &Xmp::creator},
};

void Take(const xmlChar* ns, const xmlChar* name, const std::string& text,
          Xmp* xmp) {
  if (ns == nullptr || text.empty()) return;
  for (const XmpName& wanted : kXmpNames) {
    std::string& into = xmp->*wanted.into;
    if (into.empty() &&
        strcmp(reinterpret_cast<const char*>(ns), wanted.ns) == 0 &&
        strcmp(reinterpret_cast<const char*>(name), wanted.name) == 0) {
      into = text;
    }
  }
}

void Walk(xmlNode* node, int depth, Xmp* xmp) {
  if (depth > 16) return;
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    // A property as an attribute of rdf:Description, or as an element.
    for (xmlAttr* attribute = node->properties; attribute != nullptr;
         attribute = attribute->next) {
      if (attribute->ns == nullptr || attribute->children == nullptr) continue;
      Take(attribute->ns->href, attribute->name,
           BoundedText(reinterpret_cast<const char*>(
                           attribute->children->content
                               ? attribute->children->content
                               : reinterpret_cast<const xmlChar*>("")),
                       kMaxPropertyBytes),
           xmp);
    }
    if (node->ns != nullptr) {
      Take(node->ns->href, node->name, NodeText(node), xmp);
    }
    Walk(node->children, depth + 1, xmp);
  }
}

// The packet as a tree: no entity is expanded, nothing is fetched.
void ReadXmp(const void* data, size_t size, Xmp* xmp) {
  if (size == 0 || size > kMaxXmpBytes) return;
  xmlDoc* doc = xmlReadMemory(static_cast<const char*>(data),
                              static_cast<int>(size), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR |
                                  XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  if (doc == nullptr) return;
  Walk(xmlDocGetRootElement(doc), 0, xmp);
  xmlFreeDoc(doc);
}

}  // namespace

std::string ExifFieldValue(const std::string& field) {
  return ExifValue(field);
}

namespace {

bool ReadThroughImageLibrary(int fd, const Deadline& deadline,
                             PictureProperties* out) {
  struct ClearErrors {
    ~ClearErrors() { vips_error_clear(); }
  } clear_errors;
  VipsRef<VipsSource> source(vips_source_new_from_descriptor(fd));
  if (source.get() == nullptr) return false;
  VipsRef<VipsImage> image(vips_image_new_from_source(
      source.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (image.get() == nullptr) return false;
  const char* loader = nullptr;
  if (vips_image_get_typeof(image.get(), VIPS_META_LOADER)) {
    vips_image_get_string(image.get(), VIPS_META_LOADER, &loader);
  }
  bool known = false;
  for (const char* name : kPictureLoaders)
    known = known || HasPrefix(loader, name);
  if (!known) return false;
  VipsImage* header = image.get();
  if (header->Xsize > 0 && header->Ysize > 0 && header->Xsize <= 65536 &&
      header->Ysize <= 65536) {
    out->width = header->Xsize;
    out->height = header->Ysize;
  }
  out->camera = CameraText(ExifText(header, "exif-ifd0-Make"),
                           ExifText(header, "exif-ifd0-Model"));
  out->lens = ExifText(header, "exif-ifd2-LensModel");
  out->taken = TakenText(ExifText(header, "exif-ifd2-DateTimeOriginal"));
  if (out->taken.empty()) {
    out->taken = TakenText(ExifText(header, "exif-ifd2-DateTimeDigitized"));
  }
  int orientation = 0;
  if (vips_image_get_typeof(header, VIPS_META_ORIENTATION) &&
      vips_image_get_int(header, VIPS_META_ORIENTATION, &orientation) == 0 &&
      orientation >= 1 && orientation <= 8) {
    out->orientation = orientation;
  } else {
    // HEIF's loader leaves the field out (the container turns the
    // picture): the EXIF says what the camera did.
    const std::string exif = ExifText(header, "exif-ifd0-Orientation");
    if (exif.size() == 1 && exif[0] >= '1' && exif[0] <= '8') {
      out->orientation = exif[0] - '0';
    }
  }
  const void* xmp_data = nullptr;
  size_t xmp_size = 0;
  if (!deadline.Passed() && vips_image_get_typeof(header, VIPS_META_XMP_NAME) &&
      vips_image_get_blob(header, VIPS_META_XMP_NAME, &xmp_data, &xmp_size) ==
          0) {
    Xmp xmp;
    ReadXmp(xmp_data, xmp_size, &xmp);
    if (out->camera.empty()) out->camera = CameraText(xmp.make, xmp.model);
    if (out->lens.empty()) out->lens = xmp.lens;
    if (out->taken.empty()) out->taken = TakenText(xmp.taken);
    out->title = xmp.title;
    out->author = xmp.creator;
  }
  return true;
}

}  // namespace

bool ReadPictureProperties(int fd, const Limits& limits,
                           PictureProperties* out) {
  *out = PictureProperties();
  struct stat st;
  // The library's descriptor source cannot map an empty file.
  if (fstat(fd, &st) != 0 || st.st_size == 0) return false;
  if (Sniff(fd) == Kind::kCameraRaw) return ReadCameraRawProperties(fd, out);
  // The library's source reads through a duplicate, which shares the
  // offset: it is put back once the source is gone.
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  const bool read =
      ReadThroughImageLibrary(fd, Deadline(limits.max_millis), out);
  if (offset >= 0) lseek(fd, offset, SEEK_SET);
  return read;
}

bool CameraRawPropertiesFrom(const char* make, const char* model,
                             const char* lens, int64_t timestamp, int width,
                             int height, int flip, PictureProperties* out) {
  out->camera = CameraText(BoundedText(make, kMaxPropertyBytes),
                           BoundedText(model, kMaxPropertyBytes));
  out->lens = BoundedText(lens, kMaxPropertyBytes);
  if (timestamp > 0) {
    // LibRaw made the stamp from the camera's clock with mktime: local
    // time undoes it into the same clock reading.
    const time_t t = static_cast<time_t>(timestamp);
    struct tm tm;
    if (localtime_r(&t, &tm) != nullptr) {
      quarn::CivilTime civil;
      civil.year = tm.tm_year + 1900;
      civil.month = tm.tm_mon + 1;
      civil.day = tm.tm_mday;
      civil.hour = tm.tm_hour;
      civil.minute = tm.tm_min;
      civil.second = tm.tm_sec;
      if (civil.year >= 1 && civil.year <= 9999) {
        out->taken = quarn::CivilTimeText(civil);
      }
    }
  }
  if (width > 0 && height > 0 && width <= 65536 && height <= 65536) {
    out->width = width;
    out->height = height;
  }
  switch (flip) {
    case 0:
      out->orientation = 1;
      break;
    case 3:
      out->orientation = 3;
      break;
    case 5:
      out->orientation = 8;
      break;
    case 6:
      out->orientation = 6;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace thumbnail_media
