/*
 * Runs one worker process that serves HTTP on an already bound socket, one connection at a time on
 * a single thread. ServeConnections installs the signal handlers, builds a Worker and calls Serve,
 * which registers the routes and then blocks in the library's loop. A request passes PreRoute's
 * token check and goes on to SendAsset, List or WebApi; WebApi runs it through the Host, and
 * SendBody picks how a raw body is sent. After the connection, InlineQueue calls AfterConnection,
 * which ends the process if a stop was asked for, the identity changed or the supervisor is gone.
 * The signal handler and the queue share g_busy and g_stop.
 */
#include "host/http_front.h"

#include <errno.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "host/filemanager/harbex.h"
#include "host/folder_listing.h"
#include "host/page_assets.h"
#include "qeld/webapi.h"

namespace quarn_host {
namespace {

constexpr char kSessionId[] = "webapi-host-serve";
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr size_t kChunk = 1 << 16;

// Set by the signal handler; read between connections.
volatile sig_atomic_t g_busy = 0;
// Set when a stop signal arrives during a connection; AfterConnection acts on it once that
// connection is finished.
volatile sig_atomic_t g_stop = 0;

// Uses _exit, which may be called from a signal handler, where exit with its cleanup handlers may
// not.
void OnStopSignal(int) {
  // An idle worker only waits in accept: nothing is lost by leaving now.
  if (!g_busy) _exit(kWorkerStopped);
  g_stop = 1;
}

// Runs each accepted connection at once on the accepting thread: the
// process's identity is switched per request, so a second thread would
// serve under someone else's. After each connection the worker decides
// whether it may go on.
class InlineQueue : public httplib::TaskQueue {
 public:
  explicit InlineQueue(std::function<void()> after)
      : after_(std::move(after)) {}
  // The order matters: g_busy is cleared before after_ runs. A signal that came during fn left
  // g_stop for after_ to find, and one that comes later ends the process from the handler itself.
  void enqueue(std::function<void()> fn) override {
    g_busy = 1;
    fn();
    g_busy = 0;
    after_();
  }
  // There is no thread to join and nothing queued, since enqueue has finished its work by the time
  // it returns.
  void shutdown() override {}

 private:
  std::function<void()> after_;
};

// Takes over a socket that the supervisor bound before forking.
class AdoptingServer : public httplib::Server {
 public:
  // Fills the library's own listening socket field, which its bind call would otherwise set, so
  // this must come before listen_after_bind.
  void Adopt(int fd) { svr_sock_ = fd; }
};

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

void SendSuccess(httplib::Response& res, const Json::Value& data) {
  Json::Value out(Json::objectValue);
  out["success"] = true;
  out["data"] = data;
  res.set_content(JsonText(out), kJsonType);
}

// Without `data` the envelope still has the key, holding null, so clients find the same shape in
// each error.
void SendError(httplib::Response& res, int http_status, int code,
               const Json::Value& data = Json::Value()) {
  Json::Value out(Json::objectValue);
  out["success"] = false;
  out["error"]["code"] = code;
  out["error"]["data"] = data;
  res.status = http_status;
  res.set_content(JsonText(out), kJsonType);
}

// Every byte is compared even after a difference, so the time taken does not show where two
// strings of equal length part.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// A wrong token in one place does not refuse the request: the next place is tried, from query to
// bearer header to cookies. An absent header reads as an empty string and simply fails its
// comparison.
bool CarriesToken(const httplib::Request& req, const std::string& token) {
  if (req.has_param("token") &&
      ConstantTimeEquals(req.get_param_value("token"), token)) {
    return true;
  }
  const std::string auth = req.get_header_value("Authorization");
  if (auth.compare(0, 7, "Bearer ") == 0 &&
      ConstantTimeEquals(Trim(auth.substr(7)), token)) {
    return true;
  }
  const std::string cookies = req.get_header_value("Cookie");
  size_t start = 0;
  while (start < cookies.size()) {
    size_t end = cookies.find(';', start);
    if (end == std::string::npos) end = cookies.size();
    // In "a=1; token=xyz" the second piece starts with a blank; without Trim the prefix test below
    // would miss it.
    std::string pair = Trim(cookies.substr(start, end - start));
    if (pair.compare(0, 6, "token=") == 0 &&
        ConstantTimeEquals(pair.substr(6), token)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                 "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// IMF-fixdate, independent of the locale.
std::string HttpDate(time_t when) {
  // Epoch second 0 comes out as "Thu, 01 Jan 1970 00:00:00 GMT"; tm_year counts from 1900, hence
  // the addition.
  struct tm tm;
  gmtime_r(&when, &tm);
  char text[64];
  snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
           kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Leaves `when` untouched on failure. The field is read as UTC through timegm, so the process's
// time zone plays no part.
bool ParseHttpDate(const std::string& text, time_t* when) {
  char month[4] = {0};
  struct tm tm = {};
  if (sscanf(text.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d GMT", &tm.tm_mday,
             month, &tm.tm_year, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return false;
  }
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (strcmp(month, kMonths[i]) == 0) tm.tm_mon = i;
  }
  if (tm.tm_mon < 0) return false;
  tm.tm_year -= 1900;
  *when = timegm(&tm);
  return true;
}

// If-None-Match against `etag`, by the weak comparison that RFC 9110 uses
// for it.
bool NoneMatchHits(const std::string& header, const std::string& etag) {
  // Drops a leading W/ so that a weak and a strong tag with the same quoted part compare equal.
  auto opaque = [](std::string tag) {
    tag = Trim(tag);
    if (tag.compare(0, 2, "W/") == 0) tag = tag.substr(2);
    return tag;
  };
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    std::string tag = Trim(header.substr(start, end - start));
    if (tag == "*" || (!tag.empty() && opaque(tag) == opaque(etag))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// True when the client's cached copy is still good (answer 304).
bool NotModified(const httplib::Request& req, const std::string& etag,
                 const time_t* mtime) {
  if (req.has_header("If-None-Match")) {
    return NoneMatchHits(req.get_header_value("If-None-Match"), etag);
  }
  // A null mtime means the body has no date, so only If-None-Match can give a 304. HTTP dates
  // carry whole seconds, and equal seconds count as unchanged.
  time_t since;
  return mtime != nullptr && req.has_header("If-Modified-Since") &&
         ParseHttpDate(req.get_header_value("If-Modified-Since"), &since) &&
         *mtime <= since;
}

// One byte range of a body of `size` bytes, from a Range header.
enum class RangeResult { kWhole, kPart, kUnsatisfiable };
// Writes `first` and `last` only for kPart; SendFile relies on this and presets them to the whole
// body.
RangeResult ParseRange(const std::string& header, long long size,
                       long long* first, long long* last) {
  if (header.compare(0, 6, "bytes=") != 0) return RangeResult::kWhole;
  std::string range_set = Trim(header.substr(6));
  // Several ranges: the whole body is a valid answer, and simpler.
  if (range_set.find(',') != std::string::npos) return RangeResult::kWhole;
  size_t dash = range_set.find('-');
  if (dash == std::string::npos) return RangeResult::kWhole;
  std::string a = range_set.substr(0, dash), b = range_set.substr(dash + 1);
  auto number = [](const std::string& text, long long* value) {
    // The limit of 18 digits keeps std::stoll below its overflow, where it would throw.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    *value = std::stoll(text);
    return true;
  };
  long long x = 0, y = 0;
  if (a.empty()) {  // the last y bytes
    if (!number(b, &y)) return RangeResult::kWhole;
    // A suffix range: size 1000 with "-200" gives 800 to 999, and a suffix longer than the body is
    // cut to start at 0.
    if (y == 0 || size == 0) return RangeResult::kUnsatisfiable;
    *first = y >= size ? 0 : size - y;
    *last = size - 1;
    return RangeResult::kPart;
  }
  if (!number(a, &x)) return RangeResult::kWhole;
  if (b.empty()) {
    y = size - 1;
  } else if (!number(b, &y) || y < x) {
    return RangeResult::kWhole;
  }
  // For an open range such as "1000-" on 1000 bytes, y became 999, below x; this test catches it.
  // "900-5000" passes and is cut to 900 to 999.
  if (x >= size) return RangeResult::kUnsatisfiable;
  *first = x;
  *last = y >= size ? size - 1 : y;
  return RangeResult::kPart;
}

// Works on bytes, not characters: "é" is C3 A9 in UTF-8 and becomes %C3%A9, and a blank becomes
// %20. The listed marks may stand unescaped in a filename* value.
std::string PercentEncodeUtf8(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || strchr("!#$&+-.^_`|~", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Each byte is folded in by xor and then a multiplication, which wraps modulo 2^64. The result
// tells versions of a picture apart for caching; it is no cryptographic digest.
uint64_t Fnv1a(const std::string& data) {
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Holds what outlives a single request. The config and the host are borrowed and must outlive the
// worker. Its effective ids are recorded at construction, so it must be built under the identity
// that requests are expected to return to.
class Worker {
 public:
  Worker(const FrontConfig& config, Host* host)
      : config_(config), host_(host), euid_(geteuid()), egid_(getegid()) {}

  // Blocks for the worker's life. The usual ends are the _exit calls in AfterConnection and the
  // signal handler; a return means the library's loop stopped by itself, reported as
  // kWorkerListenFailed.
  int Serve(int listen_fd) {
    // The library calls this when it starts listening, and it owns and deletes the queue it gets.
    server_.new_task_queue = [this] {
      return new InlineQueue([this] { AfterConnection(); });
    };
    // One request per connection: a single-threaded worker that waited
    // for an idle connection's next request would keep the others queued.
    server_.set_keep_alive_max_count(1);
    // Both limits are in seconds. With one thread, a client that stalls holds up everyone behind
    // it, so each wait needs a bound.
    server_.set_read_timeout(10);
    server_.set_write_timeout(60);
    server_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
          return PreRoute(req, res);
        });
    for (size_t i = 0; i < kPageAssetCount; ++i) {
      const PageAsset& asset = kPageAssets[i];
      // `asset` refers to the table entry itself, so capturing it by reference stays valid after
      // this turn of the loop.
      server_.Get(asset.path, [this, &asset](const httplib::Request& req,
                                             httplib::Response& res) {
        SendAsset(asset, req, res);
      });
    }
    server_.Get("/list", [this](const httplib::Request& req,
                                httplib::Response& res) { List(req, res); });
    auto webapi = [this](const httplib::Request& req, httplib::Response& res) {
      WebApi(req, res);
    };
    server_.Get("/webapi", webapi);
    server_.Post("/webapi", webapi);
    server_.Adopt(listen_fd);
    server_.listen_after_bind();
    return kWorkerListenFailed;
  }

 private:
  void AfterConnection() {
    // Tested before g_stop, so that a lost identity is reported by its own exit code even when a
    // stop was asked for as well.
    if (identity_lost_) {
      std::cerr << "webapi-host serve: worker " << getpid()
                << " left under euid " << geteuid() << ", egid " << getegid()
                << " after a request; replacing it\n";
      _exit(kWorkerIdentityLost);
    }
    if (g_stop) _exit(kWorkerStopped);
    // A change of identity clears the parent-death signal: arm it again.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Comes after the signal is armed again: if the supervisor died while it was cleared, no
    // signal would ever arrive, but the parent pid has changed and shows it.
    if (getppid() != config_.supervisor) _exit(kWorkerStopped);
  }

  // Runs before any route is matched, so the pages, the listing and the API all stand behind the
  // same token check. Handled ends the request with the 401 set here; Unhandled lets routing go
  // on.
  httplib::Server::HandlerResponse PreRoute(const httplib::Request& req,
                                            httplib::Response& res) {
    // Ranges are answered here, per body; the library's own handling would
    // also cut JSON answers and zips.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (!CarriesToken(req, config_.token)) {
      SendError(res, 401, kFrontErrorNoToken);
      res.set_header("WWW-Authenticate", "Bearer");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void SendAsset(const PageAsset& asset, const httplib::Request& req,
                 httplib::Response& res) {
    // Only a request that spelled the token in its query gets the cookie; later ones pass
    // CarriesToken through it. HttpOnly hides it from page scripts, and SameSite=Strict stops
    // browsers from attaching it to requests from other sites.
    if (req.has_param("token")) {
      // Lets plain links and <img> tags carry the token without spelling it.
      res.set_header("Set-Cookie", "token=" + config_.token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(reinterpret_cast<const char*>(asset.data), asset.size,
                    asset.content_type);
  }

  void List(const httplib::Request& req, httplib::Response& res) {
    std::string path =
        req.has_param("path") ? req.get_param_value("path") : std::string("/");
    Json::Value data;
    int code = 0;
    // Either call fills `data` or `code`; on failure `data` goes out as the error's details.
    bool ok = config_.list_as_user
                  ? ListFolderAsUser(config_.root_fd, path, config_.user,
                                     config_.uid, config_.gid, &data, &code)
                  : ListFolder(config_.root_fd, path, &data, &code);
    res.set_header("Cache-Control", "no-store");
    if (ok) {
      SendSuccess(res, data);
    } else {
      SendError(res, 200, code, data);
    }
  }

  // Checks the parameters, builds a Request, runs it and turns the Outcome into an answer. Each
  // refusal returns before the host is called, so a malformed request never reaches a module.
  void WebApi(const httplib::Request& req, httplib::Response& res) {
    Request request;
    for (const char* name : {"api", "version", "method"}) {
      if (!req.has_param(name)) {
        Json::Value data;
        data["name"] = name;
        data["reason"] = "required";
        SendError(res, 400, QELD::kHostErrorNoRequest, data);
        return;
      }
    }
    request.api = req.get_param_value("api");
    request.method = req.get_param_value("method");
    const std::string version = req.get_param_value("version");
    char* end = nullptr;
    // On success strtol leaves errno alone, so an old value would look like an overflow.
    errno = 0;
    long number = strtol(version.c_str(), &end, 10);
    // Each test covers a different case: an empty text would leave `end` at the terminator, "2x"
    // stops at the x, and 3000000000 fits a 64-bit long but not an int.
    if (version.empty() || *end != '\0' || errno != 0 || number < INT_MIN ||
        number > INT_MAX) {
      Json::Value data;
      data["name"] = "version";
      data["reason"] = "type";
      SendError(res, 400, QELD::kHostErrorNoRequest, data);
      return;
    }
    request.version = static_cast<int>(number);
    // Returns false only for a name already taken. The front's own names count as accepted but are
    // not copied, which keeps the access token out of the module's parameters.
    auto add = [&](const std::string& name, const std::string& value) {
      if (name == "api" || name == "version" || name == "method" ||
          name == "token") {
        return true;
      }
      return request.params.emplace(name, value).second;
    };
    for (const auto& param : req.params) {
      if (!add(param.first, param.second)) {
        Json::Value data;
        data["name"] = param.first;
        data["reason"] = "twice";
        SendError(res, 400, QELD::kHostErrorNoRequest, data);
        return;
      }
    }
    // Uploaded parts share one set of names with the plain parameters, so a part named like a
    // parameter is refused as a duplicate instead of one hiding the other.
    for (const auto& file : req.files) {
      if (!add(file.first, file.second.content)) {
        Json::Value data;
        data["name"] = file.first;
        data["reason"] = "twice";
        SendError(res, 400, QELD::kHostErrorNoRequest, data);
        return;
      }
    }
    request.user = config_.user;
    request.uid = config_.uid;
    request.session_id = kSessionId;

    Outcome outcome;
    std::unique_ptr<QELD::ResponseBody> body;
    std::string error;
    bool ran = host_->RunTakingBody(request, &outcome, &body, &error);
    for (const std::string& line : outcome.log) std::cerr << line << "\n";
    // Only marks the loss: the answer for this request is still sent, and AfterConnection then
    // ends the process before it takes another connection.
    if (ran && (outcome.euid_after != euid_ || outcome.egid_after != egid_)) {
      identity_lost_ = true;
      res.set_header("Connection", "close");
    }
    if (!ran) {
      Json::Value data;
      data["api"] = request.api;
      data["version"] = request.version;
      data["method"] = request.method;
      SendError(res, 404, QELD::kHostErrorUnknownAPI, data);
      return;
    }
    // no-cache lets the browser keep a copy but makes it ask each time, which is what brings the
    // ETag checks in SendPicture and SendFile into play.
    res.set_header("Cache-Control", "private, no-cache");
    // The order sets the precedence: an error wins over a body, and a body over the JSON envelope.
    // A run that succeeded without setting data answers with null.
    if (outcome.is_error) {
      SendError(res, 200, outcome.error_code, outcome.error_data);
    } else if (body != nullptr) {
      // Shared ownership is needed because the content providers are stored as copyable functions
      // and run after this method has returned.
      SendBody(req, res, request.api,
               std::shared_ptr<QELD::ResponseBody>(std::move(body)));
    } else if (outcome.output_enabled) {
      SendSuccess(res,
                  outcome.success_set ? outcome.success_data : Json::Value());
    } else {
      res.status = 204;  // output off and nothing written: no answer at all
    }
  }

  void SendBody(const httplib::Request& req, httplib::Response& res,
                const std::string& api,
                std::shared_ptr<QELD::ResponseBody> body) {
    const std::string type = body->content_type.empty()
                                 ? std::string("application/octet-stream")
                                 : body->content_type;
    if (!body->filename.empty()) {
      res.set_header(
          "Content-Disposition",
          ContentDisposition(api == "QELD.Quarn.File" ? "attachment" : "inline",
                             body->filename));
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    // A descriptor without a producer is a file, a producer of an image type is a picture, and any
    // other producer is streamed. With neither, the answer is empty.
    if (!body->produce && body->fd >= 0) {
      SendFile(req, res, type, std::move(body));
    } else if (body->produce && type.compare(0, 6, "image/") == 0) {
      SendPicture(req, res, type, *body);
    } else if (body->produce) {
      // A zip of any size: streamed as it is made, never held whole.
      res.set_chunked_content_provider(
          type, [body](size_t, httplib::DataSink& sink) {
            bool ok = body->produce([&sink](const char* data, size_t size) {
              return sink.write(data, size);
            });
            // done() writes the closing chunk. When the producer fails it is left out and false
            // ends the transfer, so the client can tell a cut zip from a complete one.
            if (ok) sink.done();
            return ok;
          });
    } else {
      res.set_content("", type);
    }
  }

  // A thumbnail is small and made whole by the file manager already; its
  // digest is the validator, so a cached one is not sent again.
  void SendPicture(const httplib::Request& req, httplib::Response& res,
                   const std::string& type, const QELD::ResponseBody& body) {
    // The whole picture is collected first because its ETag goes in the headers, ahead of the
    // body. A failure can then still become a clean error answer.
    std::string data;
    if (!body.produce([&data](const char* bytes, size_t size) {
          data.append(bytes, size);
          return true;
        })) {
      SendError(res, 200, harbex::kErrorIo);
      return;
    }
    char etag[40];
    // At most 38 characters and the terminator, so it fits in 40: two quotes, "t-", 16 digits, a
    // dash and up to 16 more.
    snprintf(etag, sizeof(etag), "\"t-%016" PRIx64 "-%zx\"", Fnv1a(data),
             data.size());
    res.set_header("ETag", etag);
    if (NotModified(req, etag, nullptr)) {
      res.status = 304;
      return;
    }
    res.set_content(std::move(data), type);
  }

  void SendFile(const httplib::Request& req, httplib::Response& res,
                const std::string& type,
                std::shared_ptr<QELD::ResponseBody> body) {
    struct stat st;
    if (fstat(body->fd, &st) != 0) {
      SendError(res, 200, harbex::kErrorIo);
      return;
    }
    // The body's own size and time win; a negative size or a zero tv_sec means not given and falls
    // back to fstat.
    const long long size = body->size >= 0 ? body->size : st.st_size;
    const time_t mtime =
        body->mtime.tv_sec != 0 ? body->mtime.tv_sec : st.st_mtim.tv_sec;
    // Tests tv_sec, not tv_nsec, so that seconds and nanoseconds come from the same source.
    const long mtime_ns =
        body->mtime.tv_sec != 0 ? body->mtime.tv_nsec : st.st_mtim.tv_nsec;
    char etag[96];
    // Inode, size and time in hex: inode 255, 4096 bytes and second 16 give "ff-1000-10.0". The
    // nanoseconds tell apart two writes within one second, which Last-Modified cannot.
    snprintf(etag, sizeof(etag), "\"%jx-%llx-%jx.%lx\"",
             static_cast<uintmax_t>(st.st_ino), size,
             static_cast<uintmax_t>(mtime), mtime_ns);
    const std::string last_modified = HttpDate(mtime);
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", last_modified);
    res.set_header("Accept-Ranges", "bytes");
    // Comes after the validators are set, so a 304 carries them too, and before Range, so a
    // current copy is never answered with a part.
    if (NotModified(req, etag, &mtime)) {
      res.status = 304;
      return;
    }

    long long first = 0, last = size - 1;
    RangeResult range = RangeResult::kWhole;
    if (req.has_header("Range")) {
      // If-Range: the part only of the very version the client holds.
      const std::string if_range = req.get_header_value("If-Range");
      if (if_range.empty() || if_range == etag || if_range == last_modified) {
        range = ParseRange(req.get_header_value("Range"), size, &first, &last);
      }
    }
    // The "*" form names no range but tells the client the real size, so it can ask again.
    if (range == RangeResult::kUnsatisfiable) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    // Both ends are inclusive: "bytes=-200" of 1000 bytes is answered as "bytes 800-999/1000",
    // with a length of 999 - 800 + 1 = 200.
    if (range == RangeResult::kPart) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(last) + "/" +
                                          std::to_string(size));
    } else {
      res.status = 200;
    }
    const long long length = size == 0 ? 0 : last - first + 1;
    // An empty file has no bytes to provide, so it takes the plain path.
    if (length == 0) {
      res.set_content("", type);
      return;
    }
    // The library calls this repeatedly until `length` bytes are out, with `offset` counted from
    // the start of the part. With first 1000 and offset 65536, pread reads at 66536. The captured
    // body stays alive until the last call.
    res.set_content_provider(
        static_cast<size_t>(length), type,
        [body, first](size_t offset, size_t left, httplib::DataSink& sink) {
          char buffer[kChunk];
          size_t want = left < sizeof(buffer) ? left : sizeof(buffer);
          ssize_t n;
          // A signal may interrupt the read before any data arrives; that is no failure, so it is
          // tried again.
          do {
            n = pread(
                body->fd, buffer, want,
                static_cast<off_t>(first + static_cast<long long>(offset)));
          } while (n < 0 && errno == EINTR);
          // A file that shrank under us ends the answer short: the client
          // sees a broken transfer rather than wrong bytes.
          if (n <= 0) return false;
          return sink.write(buffer, static_cast<size_t>(n));
        });
  }

  const FrontConfig& config_;
  Host* host_;
  const uid_t euid_;
  const gid_t egid_;
  // Goes from false to true once and is never reset; the process ends instead.
  bool identity_lost_ = false;
  AdoptingServer server_;
};

}  // namespace

// Gives the name twice: a quoted ASCII form for clients that read only that, and the exact name as
// filename*. "é.txt" becomes "_.txt" and %C3%A9.txt.
std::string ContentDisposition(const std::string& disposition,
                               const std::string& filename) {
  // The fallback keeps printable ASCII; each other character (a whole
  // UTF-8 sequence) becomes one "_".
  std::string ascii;
  for (size_t i = 0; i < filename.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(filename[i]);
    if (c >= 0x80) {
      // Continuation bytes have 10 as their top bits; skipping them makes a character of several
      // bytes count as one.
      while (i + 1 < filename.size() &&
             (static_cast<unsigned char>(filename[i + 1]) & 0xC0) == 0x80) {
        ++i;
      }
      // A quote or backslash would end or alter the quoted string, and a control character could
      // break the header line.
      ascii += '_';
    } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      ascii += '_';
    } else {
      ascii += static_cast<char>(c);
    }
  }
  return disposition + "; filename=\"" + ascii + "\"; filename*=UTF-8''" +
         PercentEncodeUtf8(filename);
}

int ServeConnections(const FrontConfig& config, Host* host, int listen_fd) {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls that support it resume after the handler returns, so a stop
  // signal disturbs a request in progress less.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Without this, writing to a connection the client has closed could kill the process; now the
  // write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  Worker worker(config, host);
  return worker.Serve(listen_fd);
}

}  // namespace quarn_host
