#include "host/commands/call.h"

#include <errno.h>
#include <fcntl.h>
#include <json/json.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "host/base/accounts.h"
#include "host/base/log.h"
#include "host/base/options.h"
#include "host/base/parse.h"
#include "host/cache/options.h"
#include "host/cache/process.h"
#include "host/commands/options.h"
#include "host/decoder/options.h"
#include "host/decoder/pool.h"
#include "host/runner/module_runner.h"

namespace quarn_host {

using quarn_runner::BodySink;
using quarn_runner::Host;
using quarn_runner::HostOptions;
using quarn_runner::LookUpUser;
using quarn_runner::Outcome;
using quarn_runner::OutcomeToJson;
using quarn_runner::RealUserName;
using quarn_runner::Request;

namespace {

constexpr char kSessionId[] = "webapi-host-call";

constexpr char kUsage[] =
    "usage: webapi-host call [OPTION]... API VERSION METHOD [NAME=VALUE]...\n"
    "Runs one request through the module and prints what it did as JSON.\n"
    "A decoder and the cache's keeper are started when a thumbnail is\n"
    "asked for.";

// The APIs whose answer is a thumbnail, for which the cache is worth
// starting.
bool AsksForThumbnail(const Request& request) {
  return request.api == "QELD.Quarn.File.Thumbnail" ||
         request.api == "QELD.Quarn.File.Cover";
}

struct CallArgs {
  HostOptions host;
  std::string user;
  std::string output;
  Request request;
};

std::string DirName(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::vector<quarn::OptionRow> CallOptionRows(CallArgs* args) {
  std::vector<quarn::OptionRow> rows = {
      ModuleRow(&args->host),
      RootRow(&args->host),
      quarn::Text("user", &args->user, "NAME", "a user name",
                  "the login user; another user than yourself works only as "
                  "root")
          .Default("the account of the real uid"),
      quarn::Flag("record", &args->host.record_only, true,
                  "the file manager records each call and answers nothing"),
      quarn::Path("output", &args->output, "FILE", "a file",
                  "where the body goes, written whole or not at all")
          .Default("nothing written, only summarised"),
  };
  quarn::AddRows(&rows, PictureOptionRows(&args->host, true));
  return rows;
}

// False, with `*error` set, for anything that keeps the request from
// running; `*usage` then tells whether the command line was at fault.
bool ParseArgs(int argc, char** argv, CallArgs* args, bool* help, bool* usage,
               std::string* error) {
  args->host.root = SampleShare();
  quarn::ReadResult read;
  *usage = true;
  // Options end at the first operand, so values may start with "-".
  if (!quarn::ReadOptions(argc, argv, CallOptionRows(args),
                          quarn::Operands::kAfterOptions, &read, error)) {
    return false;
  }
  if (read.help) {
    *help = true;
    return true;
  }
  const std::vector<std::string>& operands = read.operands;
  if (operands.size() < 3) {
    *error = "API, VERSION and METHOD are required";
    return false;
  }
  Request& request = args->request;
  request.api = operands[0];
  int64_t version = 0;
  if (!quarn::ParseInteger(operands[1], INT_MIN, INT_MAX, &version)) {
    *error = "VERSION is not a number: " + operands[1];
    return false;
  }
  request.version = static_cast<int>(version);
  request.method = operands[2];
  for (size_t i = 3; i < operands.size(); ++i) {
    const std::string& operand = operands[i];
    const size_t equals = operand.find('=');
    if (equals == std::string::npos || equals == 0) {
      *error = "not a NAME=VALUE parameter: " + operand;
      return false;
    }
    std::string name = operand.substr(0, equals);
    if (!request.params.emplace(name, operand.substr(equals + 1)).second) {
      *error = "parameter given twice: " + name;
      return false;
    }
  }
  *usage = false;

  if (!ResolveHostOptions(&args->host, error)) return false;
  if (!args->output.empty()) {
    std::string dir = DirName(args->output);
    struct stat st;
    if (stat(args->output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      *error = "--output is a folder: " + args->output;
      return false;
    }
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        access(dir.c_str(), W_OK) != 0) {
      *error = "--output: cannot write into " + dir;
      return false;
    }
  }

  if (args->user.empty() && !RealUserName(&args->user, error)) return false;
  request.user = args->user;
  if (!LookUpUser(request.user, &request.uid, error)) return false;
  args->host.decoders.on_demand.login_uid = request.uid;
  request.session_id = kSessionId;
  return true;
}

// Writes the body to a temporary file beside the target and renames it
// into place only once the whole body arrived.
class OutputFileSink : public BodySink {
 public:
  explicit OutputFileSink(std::string target) : target_(std::move(target)) {}
  ~OutputFileSink() override { Discard(); }

  bool Begin(const QELD::ResponseBody&) override {
    std::string dir = DirName(target_);
    std::string base = target_.substr(target_.rfind('/') + 1);
    temp_ = dir + "/." + base + ".XXXXXX";
    fd_ = mkstemp(&temp_[0]);
    if (fd_ < 0) {
      error_ = "cannot create " + temp_ + ": " + strerror(errno);
      temp_.clear();
      return false;
    }
    // mkstemp makes it private; the finished file gets the usual mode.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
    return true;
  }

  bool Write(const char* data, size_t size) override {
    while (size > 0) {
      ssize_t n = write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = "cannot write " + temp_ + ": " + strerror(errno);
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Renames the finished file into place. False, with error() set, when
  // that fails; the temporary file is then gone.
  bool Commit() {
    if (fd_ < 0) return false;
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
      error_ = "cannot write " + temp_ + ": " + strerror(errno);
      Discard();
      return false;
    }
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
      error_ = "cannot rename to " + target_ + ": " + strerror(errno);
      Discard();
      return false;
    }
    temp_.clear();
    return true;
  }

  void Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
  }

  const std::string& error() const { return error_; }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  std::string error_;
};

// The cache's keeper for this one call, in a process of its own under the
// decoders' account, so that the login user's identity never opens the
// cache folder. Ends when its queue, the last copy of which is ours, is
// closed.
class KeeperForCall {
 public:
  static constexpr int kKeeperGraceMs = 3000;

  ~KeeperForCall() {
    queue_.Reset();
    if (pid_ <= 0) return;
    // A child the module forked may still hold a copy of the queue: the
    // keeper gets a while to finish its store, then it is stopped.
    for (int waited_ms = 0; waitpid(pid_, nullptr, WNOHANG) == 0;
         waited_ms += 10) {
      if (waited_ms >= kKeeperGraceMs) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        return;
      }
      usleep(10 * 1000);
    }
  }

  // False, with `*error` set, when it cannot start.
  bool Start(HostOptions* host, std::string* error) {
    quarn_cache::Options options = host->cache;
    if (options.dir.empty()) options.dir = quarn_cache::DefaultCacheDir();
    if (options.dir.empty()) return true;  // no home: decode only
    // The keeper of a running server, when there is one on this folder.
    uid_t keeper_uid = 0;
    if (!quarn_cache::ReachOrStartKeeper(options, &queue_, &pid_, &keeper_uid,
                                         error)) {
      return false;
    }
    host->cache_queue = queue_.get();
    return true;
  }

 private:
  quarn::UniqueFd queue_;
  pid_t pid_ = 0;
};

void PrintJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  writer->write(value, &std::cout);
  std::cout << std::endl;
}

}  // namespace

int RunCallCommand(int argc, char** argv) {
  CallArgs args;
  bool help = false;
  bool usage = false;
  std::string error;
  if (!ParseArgs(argc, argv, &args, &help, &usage, &error)) {
    if (usage) {
      PrintUsageError("call", error);
    } else {
      quarn::Log() << error;
    }
    return kCallNotRun;
  }
  if (help) {
    std::cout << CommandHelp(CallDoc());
    return kCallAnswered;
  }

  // Before the host: the keeper is forked while nothing else runs.
  KeeperForCall keeper;
  if (args.host.cache.enabled && AsksForThumbnail(args.request) &&
      !keeper.Start(&args.host, &error)) {
    quarn::Log() << error;
    return kCallNotRun;
  }

  // The decoder starts while the module loads; for a thumbnail of a file
  // whose name says its kind, warmed for that kind alone (a file that is
  // another kind is then decoded by one started for every kind). Should it
  // not start, the client starts one itself and says why.
  if (AsksForThumbnail(args.request) && !args.host.record_only) {
    quarn_decoder::PoolOptions pool = args.host.decoders.on_demand;
    pool.decoders = 1;
    pool.decode_memory = args.host.decoders.max_bytes;
    auto path = args.request.params.find("full_path");
    if (args.request.api == "QELD.Quarn.File.Thumbnail" &&
        path != args.request.params.end()) {
      pool.warm = quarn_decoder::WarmKindOfName(path->second);
    }
    std::string why;
    std::shared_ptr<quarn_decoder::DecoderPool> decoder =
        quarn_decoder::DecoderPool::Create(pool, &why);
    if (decoder != nullptr && decoder->Launch(&why)) {
      args.host.decoders.launched = std::move(decoder);
    }
  }

  std::unique_ptr<Host> host = Host::Create(args.host, &error);
  if (host == nullptr) {
    quarn::Log() << error;
    return kCallNotRun;
  }
  std::unique_ptr<OutputFileSink> sink;
  if (!args.output.empty()) sink.reset(new OutputFileSink(args.output));
  Outcome outcome;
  if (!host->Run(args.request, sink.get(), &outcome, &error)) {
    quarn::Log() << error;
    return kCallNotRun;
  }

  bool delivered = true;
  if (outcome.has_body) {
    if (!outcome.body.complete) {
      std::string why = sink != nullptr && !sink->error().empty()
                            ? sink->error()
                            : "producing the body failed";
      quarn::Log() << why;
      delivered = false;
    } else if (sink != nullptr && !sink->Commit()) {
      quarn::Log() << sink->error();
      delivered = false;
    }
  }
  if (sink != nullptr) sink->Discard();
  PrintJson(OutcomeToJson(outcome));
  return outcome.is_error || !delivered ? kCallError : kCallAnswered;
}

CommandDoc CallDoc() {
  static CallArgs* defaults = new CallArgs;  // the rows point into it
  return {kUsage, CallOptionRows(defaults)};
}

}  // namespace quarn_host
