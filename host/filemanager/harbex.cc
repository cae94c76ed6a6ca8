// Registers the download and thumbnail APIs with the host's runner and turns
// their results into response bodies or error answers.
#include "harbex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

#include "download.h"
#include "host/base/log.h"
#include "qeld/host.h"
#include "qeld/webapi.h"
#include "share.h"
#include "thumbnail.h"
#include "zip_process.h"

namespace harbex {

namespace {

constexpr char kDownloadAPI[] = "QELD.Harbex.Download";
constexpr char kDownloadMethod[] = "download";
constexpr char kThumbAPI[] = "QELD.Harbex.Thumb";
constexpr char kThumbMethod[] = "get";
constexpr int kVersion = 2;

// The zip writer's output is copied in pieces of this size.
constexpr size_t kZipCopyBytes = 256 * 1024;

ZipHandoff& Handoff() {
  static ZipHandoff* handoff = new ZipHandoff;
  return *handoff;
}

// Each line the zip writer wrote into `fd`, to the system log.
void RelayLines(int fd) {
  if (fd < 0) return;
  std::string data;
  char buffer[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof(buffer), at);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    if (end > start) {
      syslog(LOG_ERR, "%s", data.substr(start, end - start).c_str());
    }
    start = end + 1;
  }
}

// Runs the zip writer into a pipe and copies what comes out into `write`.
// Whole only when the writer says so (its exit status) and every write
// was taken.
bool ProduceZip(const Share& share, const Identity& identity,
                const std::vector<ZipItem>& items,
                const QELD::ResponseBody::Writer& write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Its lines are this request's: they go to the system log here, where
  // the host keeps a request's lines.
  UniqueFd log(memfd_create("zip-log", MFD_CLOEXEC));
  ZipWriterStart start;
  start.root_fd = share.root_fd();
  start.out_fd = write_end.get();
  start.log_fd = log.get();
  std::string error;
  const pid_t pid = StartZipWriter(start, identity, items, &error);
  write_end.Reset();
  if (pid < 0) {
    errno = 0;
    QUARN_SYSTEM_LOG(kError) << error;
    return false;
  }
  std::unique_ptr<char[]> buffer(new char[kZipCopyBytes]);
  bool taken = true;
  for (;;) {
    ssize_t n = read(read_end.get(), buffer.get(), kZipCopyBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write(buffer.get(), static_cast<size_t>(n))) {
      taken = false;
      break;
    }
  }
  read_end.Reset();  // a writer still writing sees its reader gone
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RelayLines(log.get());
  return taken && WIFEXITED(status) && WEXITSTATUS(status) == kZipComplete;
}

// A body that is whole goes to the host at once, if it waits for one.
void SetWholeBody(const QELD::RequestContext& context,
                  QELD::APIResponse* response,
                  std::unique_ptr<QELD::ResponseBody> body) {
  response->SetBody(std::move(body));
  if (context.answer_ready) context.answer_ready(response);
}

int Fail(QELD::APIResponse* response, const Failure& failure) {
  if (response != nullptr) {
    Json::Value data;
    if (!failure.path.empty()) data["path"] = failure.path;
    response->SetError(failure.code, data);
  }
  return failure.code;
}

int ServeDownload(const std::shared_ptr<const Share>& share,
                  const DownloadLimits& limits, const Json::Value& params,
                  const QELD::RequestContext& context,
                  QELD::APIResponse* response) {
  DownloadPlan plan;
  Failure failure;
  if (!PrepareDownload(*share, params, limits, &plan, &failure)) {
    return Fail(response, failure);
  }
  if (response == nullptr) return 0;
  auto body = std::make_unique<QELD::ResponseBody>();
  body->content_type = plan.content_type;
  body->filename = plan.filename;
  if (plan.single_file) {
    body->size = plan.file.st.st_size;
    body->mtime = plan.file.st.st_mtim;
    body->fd = plan.file.fd.Release();
    SetWholeBody(context, response, std::move(body));
    return 0;
  }
  if (Handoff()) {
    Json::Value data;
    int code = Handoff()(share->root_fd(), plan.identity, plan.items,
                         body.get(), &data);
    if (code == 0) {
      SetWholeBody(context, response, std::move(body));
      return 0;
    }
    if (code > 0) {
      response->SetError(code, data);
      return code;
    }
  }
  // The body may be produced after the identity has been switched back:
  // the files are opened under the identity they were checked with.
  auto items = std::make_shared<std::vector<ZipItem>>(std::move(plan.items));
  body->produce = [share, items, identity = std::move(plan.identity)](
                      const QELD::ResponseBody::Writer& write) {
    return ProduceZip(*share, identity, *items, write);
  };
  response->SetBody(std::move(body));
  return 0;
}

int ServeThumbnail(const Share& share, quarn_decoder::DecoderClient* decoder,
                   quarn_cache::Client* cache, const Json::Value& params,
                   const QELD::RequestContext& context,
                   QELD::APIResponse* response) {
  Thumbnail thumbnail;
  Failure failure;
  ThumbnailRequest request;
  request.client_gone_fd = context.client_gone_fd;
  request.if_none_match = context.if_none_match;
  request.if_modified_since = context.if_modified_since;
  if (!MakeThumbnail(share, decoder, params, request, &thumbnail, &failure,
                     cache)) {
    return Fail(response, failure);
  }
  if (response == nullptr) return 0;
  auto body = std::make_unique<QELD::ResponseBody>();
  body->etag = thumbnail.etag;
  body->mtime = thumbnail.mtime;
  body->source_stamp = thumbnail.source_stamp;
  if (thumbnail.not_modified) {
    body->not_modified = true;
    SetWholeBody(context, response, std::move(body));
    return 0;
  }
  body->content_type = thumbnail.content_type;
  body->filename = thumbnail.filename;
  auto data = std::make_shared<std::string>(std::move(thumbnail.data));
  body->produce = [data](const QELD::ResponseBody::Writer& write) {
    return write(data->data(), data->size());
  };
  SetWholeBody(context, response, std::move(body));
  return 0;
}

}  // namespace

void RegisterFileManager(const Options& options) {
  using QELD::APIRunner;
  if (options.record_only) {
    APIRunner::Handler nothing =
        [](const Json::Value&, const std::string&, const QELD::RequestContext&,
           QELD::APIResponse*, Json::Value*) { return 0; };
    APIRunner::Register(kDownloadAPI, kVersion, kDownloadMethod, nothing);
    APIRunner::Register(kThumbAPI, kVersion, kThumbMethod, nothing);
    return;
  }
  std::shared_ptr<Share> share = Share::Open(options.root);
  if (!share) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open the share root " + options.root);
  }
  // Shared by the registration's copies; a decoder started on demand stops
  // with the last of them.
  auto decoder =
      std::make_shared<quarn_decoder::DecoderClient>(options.decoders);
  std::shared_ptr<quarn_cache::Client> cache;
  if (options.thumbnail_cache >= 0) {
    quarn_cache::ClientOptions cache_options;
    // A lookup held for another worker's decode waits about as long as
    // that decode may take.
    cache_options.wait_ms =
        static_cast<uint32_t>(options.decoders.max_ms) + 2000;
    cache = std::make_shared<quarn_cache::Client>(options.thumbnail_cache,
                                                  cache_options);
  }
  DownloadLimits limits;
  limits.max_entries = options.max_zip_entries;
  APIRunner::Register(
      kDownloadAPI, kVersion, kDownloadMethod,
      [share, limits](const Json::Value& params, const std::string&,
                      const QELD::RequestContext& context,
                      QELD::APIResponse* response, Json::Value*) {
        return ServeDownload(share, limits, params, context, response);
      });
  APIRunner::Register(
      kThumbAPI, kVersion, kThumbMethod,
      [share, decoder, cache](const Json::Value& params, const std::string&,
                              const QELD::RequestContext& context,
                              QELD::APIResponse* response, Json::Value*) {
        return ServeThumbnail(*share, decoder.get(), cache.get(), params,
                              context, response);
      });
}

void SetZipHandoff(ZipHandoff handoff) { Handoff() = std::move(handoff); }

void UnregisterFileManager() {
  QELD::APIRunner::Unregister(kDownloadAPI, kVersion, kDownloadMethod);
  QELD::APIRunner::Unregister(kThumbAPI, kVersion, kThumbMethod);
}

}  // namespace harbex
