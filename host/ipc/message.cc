/*
 * Turns messages into framed records and carries them, with their descriptors, over Unix sockets.
 * On the way out Call makes a reply socket and passes the message to Send, which encodes it and
 * retries until the deadline; on the way in Receive collects descriptors and decodes the bytes,
 * while ReceiveExpect and ReceiveCall add the checks on type and shape. Bodies too large to go
 * inline must pass through AttachBody before sending and TakeBody after receiving. The JSON reader
 * and writer, the receive buffer and the call counter are kept per thread, so none of them needs a
 * lock.
 */
#include "host/ipc/message.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

#include "host/base/clock.h"
#include "host/base/utf8.h"
#include "host/ipc/table.h"

namespace quarn_ipc {
namespace {

constexpr uint32_t kMagic = 0x51495043;  // "QIPC"

// Fixed-size, native byte order: both ends are processes of one program on
// one machine.
struct WireHeader {
  uint32_t magic;
  uint16_t type;
  uint16_t reserved;
  uint64_t id;
  uint32_t meta_size;
  uint32_t body_size;
};
// Encode copies this struct out as raw bytes and Decode copies it back, so its layout is the
// format: 4+2+2+8+4+4 = 24. Changing a member changes what both ends must agree on.
static_assert(sizeof(WireHeader) == 24, "the header has no padding");

using quarn::NowMs;

// The writer and the reader are made once per thread: their settings cost
// more than a small record's text.
std::string MetaText(const Json::Value& meta) {
  static thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    // Empty indentation puts the whole object on one line, which keeps the text well under
    // kMaxMeta.
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream text;
  writer->write(meta, &text);
  return text.str();
}

// Accepts one JSON object and nothing else: trailing text, a repeated key, or an array or bare
// value at the top all give false. Callers can then look members up by name without first asking
// what `meta` is.
bool ParseMeta(const char* data, size_t size, Json::Value* meta) {
  // Strict UTF-8 (no overlong forms, no surrogates): the meta is our own
  // text, and the JSON reader passes any bytes through.
  if (!quarn::IsValidUtf8(std::string_view(data, size))) return false;
  static thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowSpecialFloats"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["stackLimit"] = 32;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  std::string errors;
  // The reader reports bad syntax through its return value but throws when nesting exceeds
  // stackLimit, so both ways of failing have to end in false here.
  try {
    if (!reader->parse(data, data + size, meta, &errors)) return false;
  } catch (const std::exception&) {
    return false;  // nested past the stack limit
  }
  return meta->isObject();
}

// Waits until `fd` is ready for `events`; kOk, kTimeout, kClosed or kError.
Status WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, deadline.PollTimeout());
    // The time left is worked out anew on each pass, so a run of signals cannot stretch the wait
    // past the deadline.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::kError;
    if (n == 0) return Status::kTimeout;
    // Readable data still comes first when the peer has also hung up.
    if (p.revents & events) return Status::kOk;
    // Reached only when the wanted event is absent, so a record still queued from a peer that has
    // exited is read before the hang-up is reported.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return Status::kClosed;
  }
}

}  // namespace

const char* StatusName(Status status) {
  // There is no default case, so a compiler that warns about unhandled enumerators will point here
  // when a Status is added. The return after the switch covers a value outside the enum.
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kClosed:
      return "closed";
    case Status::kTimeout:
      return "timed out";
    case Status::kMalformed:
      return "malformed";
    case Status::kError:
      return "failed";
    case Status::kAborted:
      return "aborted";
  }
  return "unknown";
}

Deadline Deadline::In(int64_t milliseconds) {
  Deadline deadline;
  // A negative span counts as zero: In(-5) is a deadline that has already passed. It cannot turn
  // into Never, which is told apart by a negative at_ms_.
  deadline.at_ms_ = NowMs() + (milliseconds < 0 ? 0 : milliseconds);
  return deadline;
}

Deadline Deadline::Never() { return Deadline(); }

int Deadline::PollTimeout() const {
  if (at_ms_ < 0) return -1;
  int64_t left = at_ms_ - NowMs();
  if (left <= 0) return 0;
  // poll() takes an int, so a long wait is capped at 2^30 ms, about 12 days, rather than
  // overflowing in the cast.
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

bool Encode(const Message& message, std::string* record) {
  std::string meta = MetaText(message.meta);
  // Both limits are tested before the sizes are narrowed to 32 bits below, so those casts lose
  // nothing.
  if (meta.size() > kMaxMeta ||
      sizeof(WireHeader) + meta.size() + message.body.size() > kMaxRecord) {
    return false;
  }
  // Zeroing the header also sets `reserved`, which Decode requires to be 0.
  WireHeader header = {};
  header.magic = kMagic;
  header.type = static_cast<uint16_t>(message.type);
  header.id = message.id;
  header.meta_size = static_cast<uint32_t>(meta.size());
  header.body_size = static_cast<uint32_t>(message.body.size());
  record->assign(reinterpret_cast<const char*>(&header), sizeof(header));
  record->append(meta);
  record->append(message.body);
  return true;
}

// Writes to `message` only after every check has passed, so a false return leaves it as it was.
// The type is compared with kInvalid alone; whether it is a known one is left to the shape check.
// The descriptors are not touched.
bool Decode(const char* data, size_t size, Message* message) {
  WireHeader header;
  if (size < sizeof(header) || size > kMaxRecord) return false;
  // Copied out rather than read through a cast pointer, because `data` need not be aligned for a
  // WireHeader.
  memcpy(&header, data, sizeof(header));
  if (header.magic != kMagic || header.reserved != 0 ||
      header.type == static_cast<uint16_t>(Type::kInvalid) ||
      header.meta_size > kMaxMeta ||
      static_cast<uint64_t>(header.meta_size) + header.body_size !=
          size - sizeof(header)) {
    return false;
  }
  const char* meta = data + sizeof(header);
  Json::Value parsed;
  if (!ParseMeta(meta, header.meta_size, &parsed)) return false;
  message->type = static_cast<Type>(header.type);
  message->id = header.id;
  message->meta = std::move(parsed);
  message->body.assign(meta + header.meta_size, header.body_size);
  return true;
}

namespace {

// A record's bytes, wiped once sent: some (a sign-in's password) must not
// linger in freed memory.
struct WipedRecord {
  std::string bytes;
  // explicit_bzero, because a compiler may drop a plain memset on memory that is about to be
  // freed. As a destructor it runs on each way out of Send.
  ~WipedRecord() { explicit_bzero(&bytes[0], bytes.size()); }
};

}  // namespace

Status Send(int socket, const Message& message, Deadline deadline) {
  // Checked before anything is built, as the control buffer below has room for kMaxFds descriptors
  // and no more.
  if (message.fds.size() > kMaxFds) {
    errno = EINVAL;
    return Status::kError;
  }
  WipedRecord wiped;
  std::string& record = wiped.bytes;
  if (!Encode(message, &record)) {
    errno = EMSGSIZE;
    return Status::kError;
  }
  struct iovec iov = {&record[0], record.size()};
  // The union gives the byte buffer the alignment that a cmsghdr needs.
  union {
    char buffer[CMSG_SPACE(sizeof(int) * kMaxFds)];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof(control));
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!message.fds.empty()) {
    msg.msg_control = control.buffer;
    // CMSG_SPACE counts the padding after the data, CMSG_LEN further down does not. For one
    // descriptor on a 64-bit Linux system that is 24 bytes against 20.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * message.fds.size());
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * message.fds.size());
    int* fds = reinterpret_cast<int*>(CMSG_DATA(cmsg));
    for (size_t i = 0; i < message.fds.size(); ++i) {
      fds[i] = message.fds[i].get();
    }
  }
  for (;;) {
    // Tries first and waits only when the socket is full, so a record goes out even with a passed
    // deadline if there is room. MSG_DONTWAIT keeps a blocking socket from ignoring the deadline,
    // and MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE.
    ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return Status::kOk;
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
      return Status::kClosed;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::kError;
    Status ready = WaitFor(socket, POLLOUT, deadline);
    if (ready != Status::kOk) return ready;
  }
}

namespace {

// A receive buffer is scratch: a record is taken apart and wiped before
// Receive returns. So a forked child gets it empty (MADV_WIPEONFORK): the
// fork copies none of its page entries, and the parent's later writes into
// it take no copy-on-write fault. The module forks on every request.
class ReceiveBuffer {
 public:
  // The extra byte lets a record one over the limit arrive whole, for Decode to refuse by its
  // size; anything longer sets MSG_TRUNC.
  static constexpr size_t kSize = kMaxRecord + 1;
  ReceiveBuffer() {
    void* map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      // Without a mapping the heap serves instead. `mapped_` stays false, so the destructor leaves
      // the freeing to `fallback_`.
      fallback_.reset(new char[kSize]);
      data_ = fallback_.get();
      return;
    }
    data_ = static_cast<char*>(map);
    mapped_ = true;
    // Older kernels lack it; the buffer is then copied like any other.
    madvise(map, kSize, MADV_WIPEONFORK);
  }
  ~ReceiveBuffer() {
    if (mapped_) munmap(data_, kSize);
  }
  // The mapping has one owner; a copy would unmap it a second time.
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
  char* get() { return data_; }

 private:
  char* data_ = nullptr;
  bool mapped_ = false;
  std::unique_ptr<char[]> fallback_;
};

}  // namespace

Status Receive(int socket, Message* message, Deadline deadline) {
  // One buffer per thread, and a record is never larger than this.
  static thread_local ReceiveBuffer buffer;
  union {
    char buffer[CMSG_SPACE(sizeof(int) * kMaxFds)];
    struct cmsghdr align;
  } control;
  for (;;) {
    struct iovec iov = {buffer.get(), kMaxRecord + 1};
    // Built afresh on every pass because recvmsg overwrites the lengths and flags in it.
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buffer;
    msg.msg_controllen = sizeof(control.buffer);
    // MSG_CMSG_CLOEXEC marks the descriptors as they arrive, leaving no moment in which another
    // thread's fork and exec could inherit them.
    ssize_t n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return Status::kClosed;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::kError;
      Status ready = WaitFor(socket, POLLIN, deadline);
      if (ready != Status::kOk) return ready;
      continue;
    }
    // Whatever came, its descriptors are ours to close.
    std::vector<UniqueFd> fds;
    for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(&msg, cmsg)) {
      if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
        continue;
      }
      // CMSG_LEN(0) is the header's share of the length. On a 64-bit Linux system a cmsg_len of 24
      // less 16 leaves 8 bytes, so two descriptors.
      size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const unsigned char* data = CMSG_DATA(cmsg);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        memcpy(&fd, data + i * sizeof(int), sizeof(int));
        fds.emplace_back(fd);
      }
    }
    // No bytes and no descriptors means end of file. An empty record that does carry descriptors
    // goes on to Decode, which refuses it as too short, and `fds` closes them.
    if (n == 0 && fds.empty()) return Status::kClosed;
    // The truncation flags and the descriptor count come first, so `message` is not filled from a
    // record that was cut off.
    const bool decoded = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
                         fds.size() <= kMaxFds &&
                         Decode(buffer.get(), static_cast<size_t>(n), message);
    // Nothing of a record stays in the buffer once it is taken apart.
    explicit_bzero(buffer.get(),
                   std::min(static_cast<size_t>(n), kMaxRecord + 1));
    if (!decoded) return Status::kMalformed;
    message->fds = std::move(fds);
    return Status::kOk;
  }
}

bool MakeSocketPair(UniqueFd* a, UniqueFd* b) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return false;
  }
  a->Reset(fds[0]);
  b->Reset(fds[1]);
  return true;
}

Status ReceiveExpect(int socket, Type type, Message* reply, Deadline deadline) {
  Status status = Receive(socket, reply, deadline);
  if (status != Status::kOk) return status;
  // The type and shape are checked after Receive has filled `reply`, so on a mismatch its
  // descriptors are closed here; its other members keep what arrived.
  if (reply->type != type || !CheckShape(*reply)) {
    reply->fds.clear();
    return Status::kMalformed;
  }
  return Status::kOk;
}

Status Call(int queue, const Message& request, Message* reply,
            Deadline deadline, int abort_fd, UniqueFd* reply_socket) {
  // A type whose row names no answer is refused before anything is sent, since waiting for a reply
  // to it would be pointless.
  const Shape* shape = ShapeOf(request.type);
  if (shape == nullptr || shape->answer == Type::kInvalid) {
    errno = EINVAL;
    return Status::kError;
  }
  // Any id will do: each call has its own reply socket, so a wrong one
  // can only come from a server that mixed its answers up.
  static thread_local uint64_t next_id = 1;
  UniqueFd mine, theirs;
  if (!MakeSocketPair(&mine, &theirs)) return Status::kError;
  Message sent;
  sent.type = request.type;
  sent.id = next_id++;
  sent.meta = request.meta;
  sent.body = request.body;
  for (const UniqueFd& fd : request.fds) {
    // `sent` owns its descriptors and closes them, so it gets duplicates and the caller's
    // `request` stays intact.
    sent.fds.emplace_back(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!sent.fds.back().valid()) return Status::kError;
  }
  // Must come last: ReceiveCall takes the reply socket off the end, and indexes such as "body_fd"
  // keep their meaning. It also uses one of the kMaxFds places, so a request may bring three
  // descriptors of its own.
  sent.fds.push_back(std::move(theirs));
  Status status = Send(queue, sent, deadline);
  // Only the server may hold the other end now: its exit ends our wait.
  sent.fds.clear();
  if (status != Status::kOk) return status;
  // Skipped when there is no abort descriptor; ReceiveExpect then does the waiting itself.
  while (abort_fd >= 0) {
    struct pollfd fds[2] = {{mine.get(), POLLIN, 0},
                            {abort_fd, POLLIN | POLLRDHUP, 0}};
    int n = poll(fds, 2, deadline.PollTimeout());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::kError;
    if (n == 0) return Status::kTimeout;
    // The reply socket is looked at first, so an answer that arrives together with an abort is
    // still taken. A hang-up also ends the loop, and ReceiveExpect then reports it as kClosed.
    if (fds[0].revents != 0) break;
    return Status::kAborted;
  }
  status = ReceiveExpect(mine.get(), shape->answer, reply, deadline);
  if (status == Status::kOk && reply->id != sent.id) {
    reply->fds.clear();
    return Status::kMalformed;
  }
  // Handed over even when ReceiveExpect failed, but not on the earlier returns or after a wrong
  // id, so callers should go by the status.
  if (reply_socket != nullptr) *reply_socket = std::move(mine);
  return status;
}

Status ReceiveCall(int queue, Message* request, UniqueFd* reply_to,
                   Deadline deadline, std::string* why) {
  Status status = Receive(queue, request, deadline);
  if (status == Status::kMalformed && why != nullptr) {
    *why = "a record that breaks the framing";
  }
  if (status != Status::kOk) return status;
  struct stat st;
  // Tests the last descriptor's kind, so a file passed without a reply socket is not mistaken for
  // one.
  if (request->fds.empty() || fstat(request->fds.back().get(), &st) != 0 ||
      !S_ISSOCK(st.st_mode)) {
    if (why != nullptr) *why = "a request without a reply socket";
    request->fds.clear();
    return Status::kMalformed;
  }
  // Taken off before CheckShape, which therefore sees only the request's own descriptors. On each
  // failure below `last` goes out of scope and closes, and that is what wakes the caller.
  UniqueFd last = std::move(request->fds.back());
  request->fds.pop_back();
  const Shape* shape = ShapeOf(request->type);
  if (shape != nullptr && shape->answer == Type::kInvalid) {
    if (why != nullptr)
      *why = std::string("a ") + shape->name + " as a request";
    request->fds.clear();
    return Status::kMalformed;
  }
  if (!CheckShape(*request, why)) {
    request->fds.clear();
    return Status::kMalformed;
  }
  *reply_to = std::move(last);
  return Status::kOk;
}

UniqueFd BodyToMemfd(const std::string& bytes) {
  UniqueFd fd(memfd_create("body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return fd;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Returning an empty UniqueFd drops the half-written memfd, so a caller cannot get a partial
    // body.
    if (n <= 0) return UniqueFd();
    done += static_cast<size_t>(n);
  }
  // Sealed, the receiver can trust the size it reads not to change.
  if (fcntl(fd.get(), F_ADD_SEALS,
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool ReadBody(int fd, size_t max_size, std::string* bytes) {
  struct stat st;
  // Only a regular file, which a memfd counts as, has a size to rely on here; pipes and
  // directories are refused. The limit is applied before the resize, so the sender cannot force a
  // large allocation.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > max_size) {
    return false;
  }
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    // pread leaves the file offset out of it. The offset is shared with the sender, and after
    // BodyToMemfd's writes it stands at the end, where a plain read would find nothing.
    ssize_t n = pread(fd, &(*bytes)[done], bytes->size() - done,
                      static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the file ended before the size fstat gave, as when it shrank meanwhile; this
    // counts as failure, not as a shorter body.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool AttachBody(std::string bytes, Message* message) {
  // An inline body of the full 131072 bytes with the largest meta, 16384, and the 24-byte header
  // makes 147480, still below kMaxRecord's 163840.
  if (bytes.size() <= kMaxInlineBody) {
    message->body = std::move(bytes);
    return true;
  }
  UniqueFd fd = BodyToMemfd(bytes);
  if (!fd.valid() || message->fds.size() >= kMaxFds) return false;
  // The index is the count before the push: with one descriptor already there, the body becomes
  // number 1. Call this before Call, which appends the reply socket after it.
  message->meta["body_fd"] = static_cast<Json::UInt>(message->fds.size());
  message->fds.push_back(std::move(fd));
  // TakeBody refuses a message that has both a "body_fd" and inline bytes.
  message->body.clear();
  return true;
}

bool TakeBody(const Message& message, size_t max_size, std::string* bytes) {
  const Json::Value& index = message.meta["body_fd"];
  if (index.isNull()) {
    if (message.body.size() > max_size) return false;
    *bytes = message.body;
    return true;
  }
  // The index comes from the sender, so it is checked against the descriptors that really arrived
  // before it is used.
  if (!index.isUInt() || index.asUInt() >= message.fds.size() ||
      !message.body.empty()) {
    return false;
  }
  return ReadBody(message.fds[index.asUInt()].get(), max_size, bytes);
}

}  // namespace quarn_ipc
