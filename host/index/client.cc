#include "host/index/client.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "host/base/unique_fd.h"
#include "host/index/query.h"
#include "host/index/text.h"
#include "host/index/walker.h"
#include "host/ipc/message.h"

namespace quarn_index {
namespace {

using quarn::UniqueFd;

// The file manager's codes (host/base/error_codes.h).
constexpr int kBadParameter = 1001;
constexpr int kNotFound = 1002;
constexpr int kPermissionDenied = 1003;
constexpr int kOutsideRoot = 1004;
constexpr int kIo = 1007;
constexpr int kNameTooLong = 1010;

// A query waits this long for the indexer at most.
constexpr int kQueryDeadlineMs = 10000;

bool Fail(int code, const Json::Value& data, int* out_code, Json::Value* out) {
  *out_code = code;
  *out = data;
  return false;
}

Json::Value PathData(const std::string& path) {
  Json::Value data(Json::objectValue);
  bool valid;
  data["path"] = DisplayName(path, &valid);
  return data;
}

}  // namespace

namespace {

// The folder `in` names, opened beneath the root as the current identity
// (following links that stay beneath it), into the request. False, with
// the file manager's code, when it cannot be.
bool ResolveIn(int root_fd, const std::string& in, QueryRequest* request,
               Json::Value* data, int* code) {
  std::string relative = in.substr(1);
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  UniqueFd folder(
      relative.empty()
          ? openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
          : static_cast<int>(syscall(SYS_openat2, root_fd, relative.c_str(),
                                     &how, sizeof(how))));
  struct stat st;
  if (!folder.valid() || fstat(folder.get(), &st) != 0) {
    int error = errno;
    errno = 0;
    int failure = error == EXDEV || error == ELOOP      ? kOutsideRoot
                  : error == EACCES || error == EPERM   ? kPermissionDenied
                  : error == ENOENT || error == ENOTDIR ? kNotFound
                  : error == ENAMETOOLONG               ? kNameTooLong
                                                        : kIo;
    return Fail(failure, PathData(in), code, data);
  }
  request->has_in = true;
  request->in_dev = st.st_dev;
  request->in_ino = st.st_ino;
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// What the current identity may see, as the kernel decides, each asked
// once per query.
class Visibility {
 public:
  explicit Visibility(int root_fd) : root_fd_(root_fd) {}

  // A folder when it and every folder on the way from the root can be
  // opened for reading (beneath the root, through no link).
  bool MayList(const std::string& folder) {
    auto known = listable_.find(folder);
    if (known != listable_.end()) return known->second;
    size_t slash = folder.rfind('/');
    bool up = folder.empty() ||
              MayList(slash == std::string::npos ? std::string()
                                                 : folder.substr(0, slash));
    bool ok = false;
    if (up) {
      UniqueFd fd(OpenFolder(root_fd_, folder));
      ok = fd.valid();
    }
    errno = 0;
    return listable_[folder] = ok;
  }

  // A content match shows the file's words: only to those who may read
  // that very file, opened as them (beneath the root, through no link, the
  // same device and inode that was read), in a folder they may list.
  bool MayRead(const std::string& path, uint64_t dev, uint64_t ino) {
    std::string key =
        path + '\0' + std::to_string(dev) + ':' + std::to_string(ino);
    auto known = readable_.find(key);
    if (known != readable_.end()) return known->second;
    bool same = false;
    if (MayList(FolderOf(path))) {
      struct open_how how = {};
      how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
      how.resolve =
          RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      UniqueFd fd(static_cast<int>(
          syscall(SYS_openat2, root_fd_, path.c_str(), &how, sizeof(how))));
      struct stat st;
      same = fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
             static_cast<uint64_t>(st.st_dev) == dev &&
             static_cast<uint64_t>(st.st_ino) == ino;
    }
    errno = 0;
    return readable_[key] = same;
  }

 private:
  const int root_fd_;
  std::unordered_map<std::string, bool> listable_;
  std::unordered_map<std::string, bool> readable_;
};

// Sends the query with a reply socket of its own; on it the indexer asks
// what may be seen, a batch at a time, and at last answers. False when the
// indexer cannot be reached or answers nothing sound.
bool Ask(int queue, const QueryRequest& request, Visibility* visibility,
         QueryReply* reply) {
  const quarn_ipc::Deadline deadline =
      quarn_ipc::Deadline::In(kQueryDeadlineMs);
  quarn_ipc::Message message;
  EncodeQueryRequest(request, &message);
  UniqueFd mine, theirs;
  if (queue < 0 || !quarn_ipc::MakeSocketPair(&mine, &theirs)) return false;
  message.fds.push_back(std::move(theirs));
  if (quarn_ipc::Send(queue, message, deadline) != quarn_ipc::Status::kOk) {
    return false;
  }
  message.fds.clear();  // only the indexer holds the other end now
  for (;;) {
    quarn_ipc::Message answer;
    if (quarn_ipc::Receive(mine.get(), &answer, deadline) !=
        quarn_ipc::Status::kOk) {
      return false;
    }
    if (answer.type == quarn_ipc::Type::kIndexQueryReply) {
      return DecodeQueryReply(answer, reply);
    }
    std::vector<Check> checks;
    if (!DecodeChecks(answer, &checks)) return false;
    std::vector<bool> verdicts;
    for (const Check& check : checks) {
      verdicts.push_back(
          check.file ? visibility->MayRead(check.path, check.dev, check.ino)
                     : visibility->MayList(check.path));
    }
    quarn_ipc::Message answered;
    EncodeVerdicts(verdicts, &answered);
    if (quarn_ipc::Send(mine.get(), answered, deadline) !=
        quarn_ipc::Status::kOk) {
      return false;
    }
  }
}

// One hit as the answer shows it; `folder` is the folder of its path,
// `meta` what its file said of itself (null: nothing).
Json::Value HitOf(const Candidate& c, const std::string& folder,
                  const Json::Value& meta) {
  Json::Value hit(Json::objectValue);
  bool path_valid, name_valid;
  std::string name = folder.empty() ? c.path : c.path.substr(folder.size() + 1);
  hit["path"] = DisplayName("/" + c.path, &path_valid);
  hit["name"] = DisplayName(name, &name_valid);
  hit["name_valid"] = name_valid;
  hit["folder"] = DisplayName("/" + folder, &path_valid);
  hit["type"] = KindName(c.kind);
  hit["category"] =
      c.category >= 0 ? Json::Value(CategoryName(c.category)) : Json::Value();
  hit["size"] = static_cast<Json::Int64>(c.size);
  hit["mtime"] = static_cast<Json::Int64>(c.mtime);
  hit["match"] = c.content ? "content" : "name";
  if (c.content) {
    hit["snippet"] = c.snippet;
    Json::Value marks(Json::arrayValue);
    for (const auto& [start, end] : c.marks) {
      Json::Value mark(Json::arrayValue);
      mark.append(start);
      mark.append(end);
      marks.append(mark);
    }
    hit["marks"] = marks;
  }
  if (meta.isObject() && !meta.empty()) hit["meta"] = meta;
  return hit;
}

// The answer's data: the indexer's figures, made from our verdicts, and
// the hits shown, with `total` less those checked away here.
Json::Value AnswerData(const SearchParams& search, const QueryReply& reply,
                       Json::Value hits, uint64_t total) {
  Json::Value counts(Json::objectValue);
  for (int i = 0; i <= kOtherFiles; ++i) {
    counts[CategoryName(i)] = static_cast<Json::UInt64>(reply.counts[i]);
  }
  bool valid;
  Json::Value data(Json::objectValue);
  data["query"] = DisplayName(search.q, &valid);
  data["total"] = static_cast<Json::UInt64>(total);
  data["total_exact"] = reply.exact;
  // Past the bound `total` counts the first so many names this user may
  // see, and the ranking is over them.
  if (reply.bound != 0) {
    data["bound"] = static_cast<Json::UInt64>(reply.bound);
  }
  data["counts"] = counts;
  if (reply.has_facets) {
    Json::Value facets(Json::objectValue);
    auto list = [](const auto& values) {
      Json::Value out(Json::arrayValue);
      for (const auto& [value, count] : values) {
        Json::Value one(Json::objectValue);
        one["value"] = value;
        one["count"] = static_cast<Json::UInt64>(count);
        out.append(one);
      }
      return out;
    };
    facets["years"] = list(reply.facets.years);
    facets["cameras"] = list(reply.facets.cameras);
    facets["artists"] = list(reply.facets.artists);
    facets["exact"] = reply.facets.exact;
    data["facets"] = facets;
  }
  data["complete"] = reply.complete;
  data["live"] = reply.live;
  if (reply.partial) {
    data["partial"] = true;
    data["reason"] = reply.reason;
  }
  // Changes the index could not take yet (a full disk, lost events): the
  // answers may miss or hold names until it has caught up.
  data["stale"] = reply.stale;
  if (reply.stale) data["stale_reason"] = reply.stale_reason;
  data["hits"] = std::move(hits);
  return data;
}

}  // namespace

bool Search(int root_fd, int queue, const SearchParams& search,
            Json::Value* data, int* code) {
  QueryRequest request;
  request.q = search.q;
  request.category = search.category;
  request.sort = search.sort;
  request.descending = search.descending;
  request.max = search.max_candidates;
  request.offset = search.offset;
  request.limit = search.limit;
  request.facets = search.facets;
  if (!search.in.empty() &&
      !ResolveIn(root_fd, search.in, &request, data, code)) {
    return false;
  }
  Visibility visibility(root_fd);
  QueryReply reply;
  if (!Ask(queue, request, &visibility, &reply)) {
    errno = 0;
    Json::Value unreachable(Json::objectValue);
    unreachable["reason"] = "the index cannot be reached";
    return Fail(kIo, unreachable, code, data);
  }
  if (reply.code != 0) {
    Json::Value reason(Json::objectValue);
    reason["reason"] = "the index refused the query";
    return Fail(reply.code == kBadParameter ? kBadParameter : kIo, reason, code,
                data);
  }
  // Every hit shown is checked here once more (a verdict already given is
  // remembered).
  Json::Value hits(Json::arrayValue);
  uint64_t total = reply.total;
  for (size_t at = 0; at < reply.candidates.size(); ++at) {
    const Candidate& c = reply.candidates[at];
    const std::string folder = FolderOf(c.path);
    if (!visibility.MayList(folder) ||
        (c.content && !visibility.MayRead(c.path, c.dev, c.ino))) {
      if (total > 0) --total;
      continue;
    }
    hits.append(HitOf(c, folder,
                      at < reply.meta.size() ? reply.meta[at] : Json::Value()));
  }
  *data = AnswerData(search, reply, std::move(hits), total);
  return true;
}

// The child answers with {"data"} on success or {"code", "error"} on failure, and the parent
// unpacks that into the results Search itself would give.
bool SearchAsUser(int root_fd, int queue, const SearchParams& search,
                  bool switch_identity, const std::string& user, uid_t uid,
                  gid_t gid, Json::Value* data, int* code) {
  if (!switch_identity) return Search(root_fd, queue, search, data, code);
  Json::Value io(Json::objectValue);
  io["reason"] = "the search could not run as the user";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(kIo, io, code, data);
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return Fail(kIo, io, code, data);
  }
  if (child == 0) {
    close(fds[0]);
    // The order matters: once setuid has given up root, the groups and the gid can no longer be
    // changed. If a step fails the child exits before it searches anything.
    if (initgroups(user.c_str(), gid) != 0 || setgid(gid) != 0 ||
        setuid(uid) != 0) {
      // _exit skips the exit handlers and stdio buffers inherited from the parent, which must not
      // run or be flushed twice.
      _exit(3);
    }
    Json::Value answer(Json::objectValue);
    Json::Value out;
    int out_code = 0;
    if (Search(root_fd, queue, search, &out, &out_code)) {
      answer["data"] = out;
    } else {
      answer["code"] = out_code;
      answer["error"] = out;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, answer);
    const char* p = text.data();
    size_t left = text.size();
    // A pipe may take only part of a long answer at a time, so this goes on from where the last
    // write stopped.
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(4);
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  // While the parent held its own copy of the write end, the read below would never see the end of
  // the data.
  close(fds[1]);
  std::string text;
  char buffer[65536];
  // Reads to the end before waiting for the child: one with more to write than the pipe holds
  // would block and never exit.
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  errno = 0;
  Json::Value answer;
  Json::CharReaderBuilder reader;
  std::string errors;
  std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
  // An answer cut short by a signal or a failed write is caught by the exit status, whatever part
  // of it arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !parser->parse(text.data(), text.data() + text.size(), &answer,
                     &errors) ||
      !answer.isObject()) {
    return Fail(kIo, io, code, data);
  }
  if (answer.isMember("data")) {
    *data = answer["data"];
    return true;
  }
  // The child's own code passes through, such as 1002 for a folder that does not exist.
  return Fail(answer["code"].asInt(), answer["error"], code, data);
}

}  // namespace quarn_index
