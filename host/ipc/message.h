// The messages the host's processes send each other, and their framing.
//
// Every pair of processes that talk holds a Unix SOCK_SEQPACKET socket, so
// one message is one record: the kernel keeps the boundaries and a reader
// never sees half a message. A record is a fixed header, a small JSON
// object ("meta": what the message says), inline bytes ("body": a
// thumbnail, an error envelope) and up to kMaxFds descriptors passed with
// SCM_RIGHTS. Anything large travels as a descriptor (an open file, a memfd,
// the read end of a pipe), never inline.
//
// Requests that want an answer carry, as their last descriptor, one end of
// a fresh socketpair: the server answers on it and the caller waits on the
// other end. A shared queue socket can then be read by a pool of servers
// (the kernel hands each record to exactly one reader), and a server that
// dies closes the caller's reply socket, which the caller sees at once
// instead of waiting for a deadline.
//
// Every receiver treats a record as untrusted input: Decode checks the
// framing, CheckShape (host/ipc/table.h) the members, descriptors and body
// its type's row allows, and each message type's reader the values. A
// malformed record gets no answer: its reply socket is closed, which the
// caller sees at once, and the receiver logs one line.
#ifndef QUARN_HOST_IPC_MESSAGE_H_
#define QUARN_HOST_IPC_MESSAGE_H_

#include <json/json.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/base/unique_fd.h"

namespace quarn_ipc {

using quarn::UniqueFd;

// Message types, by the pair of processes that exchange them. Each has a
// row in host/ipc/table.cc (its members, descriptors and body), which
// every reader checks first.
enum class Type : uint16_t {
  kInvalid = 0,
  // worker -> decoder (host/ipc/decode.h reads and writes both):
  //   meta {"edge": 1..4096, "animate": bool, "max_bytes": the memory the
  //   decode may need, in bytes, "max_ms": its wall-clock budget}; fds: the
  //   picture (open for reading), then the reply socket.
  // decoder -> worker, on that reply socket:
  //   meta {"code": 0 or a file-manager error code, and when 0:
  //   "content_type": "image/jpeg"|"image/gif"|"image/webp", "suffix":
  //   ".jpg"|".gif"|".webp"; with 1014, "unprepared": true from a decoder
  //   warmed for another kind}; body: the encoded picture, inline or as a
  //   memfd named by "body_fd" (AttachBody).
  kDecodeRequest = 1,
  kDecodeReply = 2,
  // indexer -> text decoder (host/ipc/decode.h reads and writes both):
  //   meta {"max_text_bytes": text kept, "max_read_bytes": bytes unpacked
  //   or read, "max_ms": the wall-clock budget, each positive}; fds: the
  //   document (open for reading), then the reply socket.
  // text decoder -> indexer, on that reply socket:
  //   meta {"outcome": "text" | "not_document" | "damaged" | "time" |
  //   "memory" | "failed", and with "text" or "time" also "format" and
  //   "truncated": bool; with "not_document" for a sound or a video,
  //   "properties": true and what it said of "title", "artist", "album",
  //   "genre", "codec", "duration", "width" and "height", "year",
  //   "track"}; body: the UTF-8 text, inline or as a memfd named by
  //   "body_fd".
  kExtractRequest = 3,
  kExtractReply = 4,
  // front -> worker or login process (host/ipc/handoff.h): meta
  // {"route": "webapi" | "list" | "view" | "search" | "health" | "login" |
  // "logout", "if_none_match"?, "if_modified_since"?, "credential"?,
  // "slot"? (a signed-in session's), "address"? (the client's, for
  // sign-in)}; body: the parameters, each as two 32-bit little-endian
  // lengths, name and value; fds: the reply socket. The answerer -> front:
  // meta {"status", "code"?, "kind": "bytes" | "file" | "stream",
  // "headers": [[name, value]...], "size" (file), "body_fd"?}; body (bytes)
  // or fd: the open file, or the read end of the pipe a stream is written
  // into. After a stream's last byte its writer (the zip writer, or the
  // worker when the zip writer could not start) sends kHttpStreamEnd on
  // the same socket: meta {"complete"}.
  kHttpRequest = 20,
  kHttpReply = 21,
  kHttpStreamEnd = 22,
  // worker <-> cache keeper (host/cache/protocol.h writes and reads them;
  // a request carries no descriptor but its reply socket and a body memfd).
  // kCacheLookup: meta {"key": the key's text, "wait_ms": how long the
  // keeper may hold it while another worker decodes the key (0..600000)}.
  // kCacheLookupReply: meta {"result": "hit" | "failure" | "decode" |
  // "miss"}; with "hit" also "content_type" and the thumbnail
  // as the body (or "body_fd"); with "failure" also "code", the error the
  // decode gave. "decode": a miss whose caller holds the key's lease and
  // is to store an outcome; "miss": decode without a lease.
  // kCacheStore: meta {"key", "outcome": "thumbnail" | "failure" |
  // "abandon"}; "thumbnail" with "content_type" and the bytes as the body
  // (or "body_fd"), "failure" with "code" (1000-1999); "abandon" gives the
  // lease up. kCacheStoreReply: meta {"stored": bool}.
  kCacheLookup = 40,
  kCacheLookupReply = 41,
  kCacheStore = 42,
  kCacheStoreReply = 43,
  // supervisor -> front, on the front's own control socket
  // (host/ipc/control.h): what SIGHUP read again. meta {"token": the
  // access token, "cert_size": the bytes of the certificate chain at the
  // start of the body (0 without TLS)}; body: the chain's PEM, then the
  // private key's PEM. No reply.
  kFrontReload = 60,
  // supervisor -> access log writer (host/ipc/control.h): meta
  // {}; fds: the log file, newly opened (at the start and on SIGUSR1).
  kLogFile = 61,
  // worker or command -> indexer (host/index/protocol.h writes and reads
  // them). kIndexQuery: meta {"q": the words (at most 256 bytes),
  // "category": "" or a category's name, "sort": "relevance" | "name" |
  // "mtime" | "size" | "taken" | "duration", "descending": bool, "max": the
  // candidates wanted (1..1000000), "in_dev", "in_ino"?: the folder they
  // must lie beneath, "facets"?: true to count them};
  // fds: the reply socket. kIndexQueryReply: meta {"code": 0 or 1001,
  // "complete", "live", "exact": bools, "stale"?: bool, "stale_reason"?:
  // why, "count": candidates}; body: the
  // candidates (host/index/protocol.h), inline or as "body_fd".
  // kIndexRescan (through the index folder's socket): meta {"full": bool,
  // "root_dev", "root_ino"?: the folder the caller means};
  // kIndexRescanReply: meta {"folders", "files", "unreadable": counts,
  // "done": bool, "root"?: the indexer's root, "other_root"?: true when it
  // is not the caller's, and nothing was read}.
  // While a query is answered, on its reply socket: kIndexCheck (indexer
  // -> worker): meta {"count"}; body: the folders and files to check
  // (host/index/protocol.h). kIndexVerdicts (worker -> indexer): body: one
  // byte a check, 1 when the user may see it. kIndexQueryReply then also
  // has "total", "bound", "counts" (five counts), "partial", "reason"?
  // and "facets"? (the counts by year, camera and artist), and its body
  // holds only the page asked for ("offset", "limit"), each hit with what
  // its file said of itself.
  kIndexQuery = 70,
  kIndexQueryReply = 71,
  kIndexRescan = 72,
  kIndexRescanReply = 73,
  kIndexCheck = 74,
  kIndexVerdicts = 75,
  // supervisor -> worker program, on the socket the worker is exec'd with
  // (host/worker/handover.h writes and reads them), before anything else:
  // kWorkerSettings: meta {the worker's settings, each a member}; then
  // kWorkerFds, as many as its descriptors need: meta {"names": the name
  // of each descriptor, in order}; fds: those descriptors. The sender then
  // closes its end. No replies.
  kWorkerSettings = 90,
  kWorkerFds = 91,
};

struct Message {
  Type type = Type::kInvalid;
  // Set by Call on a request, echoed by the server in its answer and
  // checked by Call; other senders leave it 0.
  uint64_t id = 0;
  Json::Value meta{Json::objectValue};
  std::string body;
  std::vector<UniqueFd> fds;
};

// Descriptors a record may carry.
constexpr size_t kMaxFds = 4;
// The largest record any receiver accepts (below the default socket buffer,
// so a record always fits one send); bodies above kMaxInlineBody go
// as a memfd instead (see BodyToMemfd).
constexpr size_t kMaxRecord = 160 * 1024;
constexpr size_t kMaxInlineBody = 128 * 1024;
// The meta object is small by design.
constexpr size_t kMaxMeta = 16 * 1024;

enum class Status {
  kOk,
  kClosed,     // the peer is gone (end of file, or a reset socket)
  kTimeout,    // the deadline passed
  kMalformed,  // a record that breaks the framing, or its type's shape
               // where that is checked; its descriptors closed
  kError,      // a system call failed; errno tells
  kAborted,    // Call's abort descriptor became readable or hung up
};
const char* StatusName(Status status);

// A point in time on the monotonic clock; every wait in the host has one.
class Deadline {
 public:
  static Deadline In(int64_t milliseconds);
  static Deadline Never();
  // Milliseconds left for poll(): 0 once passed, -1 for Never.
  int PollTimeout() const;
  bool Passed() const { return PollTimeout() == 0; }

 private:
  int64_t at_ms_ = -1;  // -1: never
};

// The record's bytes for `message` (its descriptors go beside them). False
// when the meta or body is over its limit.
bool Encode(const Message& message, std::string* record);
// Reads a record's bytes back into `message` (type, id, meta, body; not
// the descriptors). False for anything but a well-formed record.
bool Decode(const char* data, size_t size, Message* message);

// Sends `message` and its descriptors as one record. The descriptors stay
// the caller's (the kernel gives the peer copies).
Status Send(int socket, const Message& message, Deadline deadline);
// Receives one record; on kOk `*message` holds it with the descriptors
// that came with it.
Status Receive(int socket, Message* message, Deadline deadline);

// A connected SOCK_SEQPACKET socketpair, close-on-exec.
bool MakeSocketPair(UniqueFd* a, UniqueFd* b);

// Receives one record that must be of `type` and have its shape
// (CheckShape); kMalformed for anything else.
Status ReceiveExpect(int socket, Type type, Message* reply, Deadline deadline);

// Sends `request` on `queue` with a fresh reply socket as its last
// descriptor and a fresh id, and waits until `deadline` for the answer on
// the other end: of the type the request's row names, of its shape and
// with the id echoed, else kMalformed. kClosed when the server that took
// it went away without answering (or refused it); kAborted as soon as
// `abort_fd` (when not -1) becomes readable or hangs up, which closes our
// end and so tells the server to stop.
// With `reply_socket` given, our end of the reply socket is left there,
// for an answer that comes in several records (a held cache lookup), read
// with ReceiveExpect.
Status Call(int queue, const Message& request, Message* reply,
            Deadline deadline, int abort_fd = -1,
            UniqueFd* reply_socket = nullptr);
// The server's side: receives one request from `queue` and takes its reply
// socket off the end of its descriptors. kMalformed, with `*why` set when
// not null, when there is none or the request does not have its row's
// shape; its reply socket is then closed, so the caller hears at once.
Status ReceiveCall(int queue, Message* request, UniqueFd* reply_to,
                   Deadline deadline, std::string* why = nullptr);

// A read-only, sealed memfd holding `bytes`, for bodies too large to go
// inline. Invalid on failure (errno set).
UniqueFd BodyToMemfd(const std::string& bytes);
// Reads a whole body descriptor (a memfd, or any file read from offset 0)
// of at most `max_size` bytes. False when it is larger or cannot be read.
bool ReadBody(int fd, size_t max_size, std::string* bytes);
// Puts `bytes` into `message`: inline when small, else as a memfd appended
// to its descriptors, named by meta "body_fd" (its index).
bool AttachBody(std::string bytes, Message* message);
// The body that AttachBody put in, at most `max_size` bytes. False when the
// meta names no such descriptor or the body is too large.
bool TakeBody(const Message& message, size_t max_size, std::string* bytes);

}  // namespace quarn_ipc

#endif  // QUARN_HOST_IPC_MESSAGE_H_
