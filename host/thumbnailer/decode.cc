#include "host/thumbnailer/decode.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vips/vips.h>
// After vips.h, which it needs.
#include <string.h>
#include <vips/vector.h>

#include <mutex>
#include <utility>
#include <vector>

#include "host/base/clock.h"
#include "host/base/error_codes.h"
#include "host/thumbnailer/estimate.h"
#include "host/thumbnailer/magic.h"
#include "host/thumbnailer/media/media.h"
#include "host/thumbnailer/media/vips_image.h"

namespace quarn_thumbnailer {

using quarn_ipc::DecodeReply;
using quarn_ipc::DecodeRequest;

namespace {

// The loaders the file manager reads, by the image library's class names
// (each covers its file, buffer and source variants). Everything else,
// whatever the file's bytes, is "not an image".
const char* const kAllowedLoaderClasses[] = {
    "VipsForeignLoadJpeg", "VipsForeignLoadPng",  "VipsForeignLoadNsgif",
    "VipsForeignLoadWebp", "VipsForeignLoadHeif", "VipsForeignLoadTiff",
    "VipsForeignLoadJxl",  "VipsForeignLoadSvg",  "VipsForeignLoadPdf",
};
// The same loaders by the nicknames a loaded picture reports.
const char* const kAllowedLoaders[] = {
    "jpegload", "pngload", "gifload", "webpload", "heifload",
    "tiffload", "jxlload", "svgload", "pdfload",
};

template <typename T>
using Ref = thumbnail_media::VipsRef<T>;

using quarn::NowMs;

bool HasPrefix(const char* text, const char* prefix) {
  return text && g_str_has_prefix(text, prefix);
}

bool Encode(VipsImage* image, const char* suffix, std::string* data) {
  if (g_str_equal(suffix, ".jpg"))
    return thumbnail_media::WriteJpeg(image, data);
  void* buffer = nullptr;
  size_t length = 0;
  const int status =
      g_str_equal(suffix, ".gif")
          ? vips_image_write_to_buffer(image, suffix, &buffer, &length, "strip",
                                       TRUE, "effort", kGifEffort, nullptr)
          : vips_image_write_to_buffer(image, suffix, &buffer, &length, "strip",
                                       TRUE, nullptr);
  if (status != 0) return false;
  data->assign(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return true;
}

// Watched while pixels are computed.
struct Watch {
  int hangup_fd = -1;
  int64_t deadline_ms = 0;
  bool timed_out = false;
  bool hung_up = false;
};

bool PeerHungUp(int fd) {
  struct pollfd p = {fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void OnEval(VipsImage* image, VipsProgress*, void* data) {
  Watch* watch = static_cast<Watch*>(data);
  if (NowMs() >= watch->deadline_ms) {
    watch->timed_out = true;
  } else if (watch->hangup_fd >= 0 && PeerHungUp(watch->hangup_fd)) {
    watch->hung_up = true;
  } else {
    return;
  }
  vips_image_set_kill(image, TRUE);
}

void IgnoreLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// The kinds a decoder may be started for alone (`thumbnailer --warm`, for
// `call`), each one loader: its name, the loader's nickname and the
// samples that warm it (a saver's suffix, made from a tiny picture, or
// the sample itself).
struct WarmKind {
  const char* name;
  const char* loader;
  std::vector<const char*> samples;
};
const char kSvgSample[] =
    "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'>"
    "<text x='0' y='8' font-size='8'>a</text></svg>";
const char kPdfSample[] =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 8 8]/Contents 4 0 R"
    "/Resources<</Font<</F1 5 0 R>>>>>>endobj\n"
    "4 0 obj<</Length 33>>stream\nBT /F1 8 Tf 0 0 Td (a) Tj ET\n"
    "endstream endobj\n"
    "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";
const WarmKind kWarmKinds[] = {
    {"jpeg", "jpegload", {".jpg"}},   {"png", "pngload", {".png"}},
    {"gif", "gifload", {".gif"}},     {"webp", "webpload", {".webp"}},
    {"tiff", "tiffload", {".tif"}},   {"heif", "heifload", {".heic", ".avif"}},
    {"jxl", "jxlload", {".jxl"}},     {"svg", "svgload", {kSvgSample}},
    {"pdf", "pdfload", {kPdfSample}},
};

// The kind warmed alone; null: every kind.
const WarmKind* g_warm = nullptr;
// Whether the libraries of video, songs and camera RAW were started.
bool g_media_started = false;

const WarmKind* FindWarmKind(const std::string& name) {
  for (const WarmKind& kind : kWarmKinds) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

// A tiny picture of each kind to warm (`only`, or all), made while every
// saver may run; making them also runs the savers of animations.
std::vector<std::string> WarmUpSamples(const WarmKind* only) {
  std::vector<std::string> samples;
  VipsImage* black = nullptr;
  if (vips_black(&black, 8, 8, "bands", 3, nullptr) != 0) return samples;
  Ref<VipsImage> tiny(black);
  for (const WarmKind& kind : kWarmKinds) {
    if (only != nullptr && only != &kind) continue;
    for (const char* sample : kind.samples) {
      if (sample[0] != '.') {
        samples.emplace_back(sample);
        continue;
      }
      void* buffer = nullptr;
      size_t length = 0;
      if (vips_image_write_to_buffer(tiny.get(), sample, &buffer, &length,
                                     nullptr) == 0) {
        samples.emplace_back(static_cast<const char*>(buffer), length);
        g_free(buffer);
      }
    }
  }
  vips_error_clear();
  return samples;
}

// The warm kind a picture's first bytes say it is; null when they say
// none. Only compares bytes: it runs before the image library reads any.
const WarmKind* WarmKindOfHead(int fd) {
  unsigned char head[512];
  ssize_t n;
  do {
    n = pread(fd, head, sizeof(head), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return nullptr;
  const size_t size = static_cast<size_t>(n);
  const char* name = nullptr;
  if (MagicAt(head, size, 0, "\xff\xd8\xff", 3)) {
    name = "jpeg";
  } else if (MagicAt(head, size, 0, "\x89PNG", 4)) {
    name = "png";
  } else if (MagicAt(head, size, 0, "GIF8", 4)) {
    name = "gif";
  } else if (MagicAt(head, size, 0, "RIFF", 4) &&
             MagicAt(head, size, 8, "WEBP", 4)) {
    name = "webp";
  } else if (MagicAt(head, size, 0, "II*\0", 4) ||
             MagicAt(head, size, 0, "MM\0*", 4)) {
    name = "tiff";
  } else if (MagicAt(head, size, 4, "ftyp", 4)) {
    name = "heif";
  } else if (MagicAt(head, size, 0, "\xff\x0a", 2) ||
             MagicAt(head, size, 0, "\0\0\0\x0cJXL ", 8)) {
    name = "jxl";
  } else if (memmem(head, size, "<svg", 4) != nullptr) {
    name = "svg";
  }
  return name == nullptr ? nullptr : FindWarmKind(name);
}

// Runs every allowed loader once, so that what each one sets up on first
// use (fonts, plugins, types) is done while files can still be opened.
void WarmUp(const std::vector<std::string>& samples) {
  // The tiny pictures' own quirks are not worth a warning.
  guint handler = g_log_set_handler(
      "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING), IgnoreLog,
      nullptr);
  struct RestoreLog {
    guint handler;
    ~RestoreLog() { g_log_remove_handler("VIPS", handler); }
  } restore{handler};
  for (const std::string& sample : samples) {
    Ref<VipsSource> source(
        vips_source_new_from_memory(sample.data(), sample.size()));
    Ref<VipsImage> image;
    if (source.get() &&
        vips_thumbnail_source(source.get(), image.out(), 4, nullptr) == 0) {
      std::string ignored;
      Encode(image.get(), ".jpg", &ignored);
    }
  }
  vips_error_clear();
}

}  // namespace

namespace {

int g_statm_fd = -1;
int64_t g_address_space = 0;
// Beyond the estimate: the loaders' and encoders' own buffers.
constexpr int64_t kDecodeWorkBytes = 32LL << 20;

// An allocation failed (the address space ran out): a resource's failure,
// which the cache must not remember as "not a picture".
bool OutOfMemory() {
  const char* text = vips_error_buffer();
  return text != nullptr &&
         (strstr(text, "out of memory") != nullptr ||
          strstr(text, "Cannot allocate memory") != nullptr ||
          strstr(text, "unable to allocate") != nullptr);
}

}  // namespace

int64_t MappedBytes() {
  if (g_statm_fd < 0) return 0;
  char text[128];
  ssize_t n = pread(g_statm_fd, text, sizeof(text) - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  return strtoll(text, nullptr, 10) * sysconf(_SC_PAGESIZE);
}

void WatchAddressSpace(int64_t limit) {
  if (g_statm_fd < 0) {
    g_statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  }
  g_address_space = limit;
}

bool IsWarmKind(const std::string& name) {
  return FindWarmKind(name) != nullptr;
}

bool InitImageLibrary(const std::string& warm) {
  static bool started = false;
  static std::once_flag once;
  std::call_once(once, [&warm] {
    g_warm = warm.empty() ? nullptr : FindWarmKind(warm);
    if (!warm.empty() && g_warm == nullptr) return;
    if (VIPS_INIT("thumbnailer") != 0) return;
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    // No code is generated at run time: the sandbox maps nothing executable.
    vips_vector_set_enabled(FALSE);
    std::vector<std::string> samples = WarmUpSamples(g_warm);
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : kAllowedLoaderClasses) {
      vips_operation_block_set(name, FALSE);
    }
    WarmUp(samples);
    // Decoders of other kinds (video, songs, camera RAW) start here too,
    // while files can still be opened: nothing may load lazily later. A
    // decoder warmed for a kind no camera RAW can be (they are TIFFs)
    // starts none of them.
    const bool media = g_warm == nullptr || g_warm == FindWarmKind("tiff");
    if (media && !thumbnail_media::Init()) return;
    g_media_started = media;
    started = true;
  });
  return started;
}

bool IsAllowedLoader(const std::string& loader) {
  for (const char* name : kAllowedLoaders) {
    if (loader.compare(0, strlen(name), name) == 0) return true;
  }
  return false;
}

namespace {

// A decoder warmed for one kind decodes only that kind (or video, songs
// and camera RAW, whose libraries start in every decoder): anything else
// could need what only a warm-up loads, which the lockdown forbids now.
void Unprepared(DecodeReply* reply) {
  reply->code = harbex::kErrorDecoderFailed;
  reply->unprepared = true;
}

// Kinds the image library does not read by itself (video, songs, camera
// RAW, PDF pages drawn at the size asked) are told from the first bytes
// and handed to their own decoders, before the image library looks at the
// file. False when the file is none of them.
bool DecodeOwnKind(int fd, const DecodeRequest& request, int64_t started,
                   DecodeReply* reply) {
  thumbnail_media::Kind kind = thumbnail_media::Sniff(fd);
  if (kind == thumbnail_media::Kind::kNone) return false;
  if (kind == thumbnail_media::Kind::kPdf
          ? g_warm != nullptr && g_warm != FindWarmKind("pdf")
          : !g_media_started) {
    Unprepared(reply);
    return true;
  }
  const int64_t spent = NowMs() - started;
  thumbnail_media::Limits limits{
      harbex::kMaxThumbnailPixels, request.max_bytes,
      request.max_ms > spent ? request.max_ms - spent : 1};
  if (!thumbnail_media::Thumbnail(fd, kind, request.edge, limits, &reply->data,
                                  &reply->code)) {
    reply->data.clear();
    return true;
  }
  reply->code = 0;
  reply->content_type = "image/jpeg";
  reply->suffix = ".jpg";
  return true;
}

// The header alone, before any pixel is decoded: a loader not allowed, a
// bomb or a picture past the memory budget is refused here. `*animated`
// and `*suffix`: how it is to be encoded.
bool CheckHeader(VipsSource* source, const DecodeRequest& request,
                 bool* animated, const char** suffix, DecodeReply* reply) {
  Ref<VipsImage> header(vips_image_new_from_source(
      source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header.get()) {
    reply->code = harbex::kErrorNotAnImage;
    return false;
  }
  const char* loader = nullptr;
  if (vips_image_get_typeof(header.get(), VIPS_META_LOADER)) {
    vips_image_get_string(header.get(), VIPS_META_LOADER, &loader);
  }
  if (loader == nullptr || !IsAllowedLoader(loader)) {
    reply->code = harbex::kErrorNotAnImage;
    return false;
  }
  if (g_warm != nullptr && !HasPrefix(loader, g_warm->loader)) {
    Unprepared(reply);
    return false;
  }
  int pages = vips_image_get_n_pages(header.get());
  bool gif = HasPrefix(loader, "gifload");
  bool webp = HasPrefix(loader, "webpload");
  *animated = request.animate && pages > 1 && (gif || webp);
  if (*animated) *suffix = gif ? ".gif" : ".webp";
  HeaderFacts facts;
  facts.loader = loader;
  facts.width = header.get()->Xsize;
  facts.height = vips_image_get_page_height(header.get());
  facts.bands = header.get()->Bands;
  facts.sample_bytes =
      static_cast<int>(vips_format_sizeof(header.get()->BandFmt));
  facts.frames = *animated ? pages : 1;
  int interlaced = 0;
  if (vips_image_get_typeof(header.get(), "interlaced")) {
    vips_image_get_int(header.get(), "interlaced", &interlaced);
  }
  facts.interlaced = interlaced != 0;
  if (facts.width * facts.height * facts.frames > harbex::kMaxThumbnailPixels) {
    reply->code = harbex::kErrorImageTooLarge;
    return false;
  }
  const int64_t estimate = EstimateDecodeBytes(facts, request.edge);
  if (estimate > request.max_bytes) {
    reply->code = harbex::kErrorDecodeMemory;
    return false;
  }
  // The budget and the address space agree: what would not fit beside
  // what is mapped is the budget's refusal, never "not a picture".
  if (g_address_space > 0 &&
      MappedBytes() + estimate + kDecodeWorkBytes > g_address_space) {
    reply->code = harbex::kErrorDecodeMemory;
    return false;
  }
  return true;
}

// Shrinks the picture and encodes it as `suffix` says, within the time
// left and while the client waits.
void ShrinkAndEncode(VipsSource* source, const DecodeRequest& request,
                     int hangup_fd, int64_t started, bool animated,
                     const char* suffix, DecodeReply* reply) {
  Ref<VipsImage> image;
  int status;
  if (animated) {
    status = vips_thumbnail_source(source, image.out(), request.edge, "height",
                                   request.edge, "size", VIPS_SIZE_DOWN,
                                   "option_string", "n=-1", nullptr);
  } else {
    status =
        vips_thumbnail_source(source, image.out(), request.edge, "height",
                              request.edge, "size", VIPS_SIZE_DOWN, nullptr);
  }
  if (status != 0 || (!animated && !thumbnail_media::PrepareForJpeg(&image))) {
    reply->code =
        OutOfMemory() ? harbex::kErrorDecodeMemory : harbex::kErrorNotAnImage;
    return;
  }
  // Encoding pulls the pixels through: a file broken past its header fails
  // here, and so does a decode stopped by the watch.
  Watch watch;
  watch.hangup_fd = hangup_fd;
  watch.deadline_ms = started + request.max_ms;
  vips_image_set_progress(image.get(), TRUE);
  g_signal_connect(image.get(), "eval", G_CALLBACK(OnEval), &watch);
  std::string data;
  bool encoded = Encode(image.get(), suffix, &data);
  if (watch.timed_out) {
    reply->code = harbex::kErrorDecodeTime;
    return;
  }
  if (watch.hung_up) {
    reply->code = harbex::kErrorIo;
    return;
  }
  if (!encoded) {
    reply->code =
        OutOfMemory() ? harbex::kErrorDecodeMemory : harbex::kErrorNotAnImage;
    return;
  }
  reply->data = std::move(data);
  reply->content_type = g_str_equal(suffix, ".gif")    ? "image/gif"
                        : g_str_equal(suffix, ".webp") ? "image/webp"
                                                       : "image/jpeg";
  reply->suffix = suffix;
}

void DecodeWithinBudget(int fd, const DecodeRequest& request, int hangup_fd,
                        int64_t started, DecodeReply* reply) {
  // An empty file is no picture of any kind, and no library is asked: the
  // image library's descriptor source cannot map zero bytes and fails an
  // assertion, which aborts the process.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    reply->code = harbex::kErrorIo;
    return;
  }
  if (st.st_size == 0) {
    reply->code = harbex::kErrorNotAnImage;
    return;
  }
  if (!InitImageLibrary()) {
    reply->code = harbex::kErrorIo;
    return;
  }
  // Whatever fails below leaves its text in the thread's error buffer; the
  // error code is the answer, the text is not wanted.
  struct ClearErrors {
    ~ClearErrors() { vips_error_clear(); }
  } clear_errors;
  if (DecodeOwnKind(fd, request, started, reply)) return;
  if (g_warm != nullptr && WarmKindOfHead(fd) != g_warm) {
    return Unprepared(reply);
  }
  // The source takes a duplicate of the descriptor: the caller keeps its own.
  Ref<VipsSource> source(vips_source_new_from_descriptor(fd));
  if (!source.get()) {
    reply->code = harbex::kErrorIo;
    return;
  }
  bool animated = false;
  const char* suffix = ".jpg";
  if (!CheckHeader(source.get(), request, &animated, &suffix, reply)) return;
  ShrinkAndEncode(source.get(), request, hangup_fd, started, animated, suffix,
                  reply);
}

}  // namespace

void Decode(int fd, const DecodeRequest& request, int hangup_fd,
            DecodeReply* reply) {
  *reply = DecodeReply();
  const int64_t started = NowMs();
  DecodeWithinBudget(fd, request, hangup_fd, started, reply);
  // Some loaders cannot be stopped inside their work (a PDF page is drawn
  // in one call): what they finish after the budget is answered as late,
  // whatever it is, on a fast machine as on a slow one.
  if (reply->code == 0 && NowMs() - started > request.max_ms) {
    *reply = DecodeReply();
    reply->code = harbex::kErrorDecodeTime;
  }
}

}  // namespace quarn_thumbnailer
