// The decoder processes: starts them, hands out the queue socket they all
// read, and replaces one that ends. Lives in the process that is the
// decoders' parent: the serve supervisor, or a `call` that needs one.
// serve's pool starts a decoder only when a request waits for one, so an
// idle server holds none and its workers never wait for them.
#ifndef QUARN_HOST_DECODER_POOL_H_
#define QUARN_HOST_DECODER_POOL_H_

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/base/unique_fd.h"

namespace quarn_decoder {

// Defaults of the budgets and limits (each has an option, taken by call,
// serve and thumbnails alike: host/decoder/options.h).
constexpr int64_t kDefaultDecodeMemory = 256LL << 20;
// An explicit address-space limit that suits the default decode budget.
constexpr int64_t kDefaultAddressSpace = 512LL << 20;
// Without an explicit limit, each decoder's is what it maps once started
// (the libraries, their tables and threads) plus the decode budget plus
// this, for the libraries' own working memory and the threads they start.
constexpr int64_t kAddressSpaceReserve = 128LL << 20;
constexpr int64_t kDefaultDecodeTimeMs = 10000;
constexpr int64_t kDefaultMaxTextBytes = 1LL << 20;
// On need, how long a decoder with nothing to do stays: a thumbnail
// decoder a while (pages ask for pictures in bursts, and a start costs a
// fifth of a second), a text decoder a second (the indexer reads
// documents back to back, and only after its walk or a change).
constexpr int64_t kDefaultDecoderIdleMs = 60000;
constexpr int64_t kTextDecoderIdleMs = 1000;

// The account decoders run as when none is named (`webapi-host accounts`
// makes it); there is no fallback.
constexpr char kDefaultDecoderUser[] = "quarn-decoder";

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Looks `name` up, or the default account when `name` is empty. False, with
// `*error` set, when there is no such account or it is root.
bool LookUpDecoderAccount(const std::string& name, Account* account,
                          std::string* error);

struct PoolOptions {
  int decoders = 1;
  // The `thumbnailer` program; empty: the one beside this program.
  std::string program;
  // The account decoders run as when started by root; empty: the default.
  std::string user;
  // The decoders' address-space limit: 0 for what each maps once started
  // plus `decode_memory` plus kAddressSpaceReserve, so that every decode
  // within the budget fits.
  int64_t address_space = 0;
  // The login user's uid: the decoders' account must be another (-1: none
  // given).
  int64_t login_uid = -1;
  // Decoders of documents' text (`thumbnailer --text`): they start the
  // document libraries beside the image library (which reads what
  // pictures say of themselves), and take idle CPU
  // and I/O priority before they lock down. A pool is of one kind only.
  bool text = false;
  // Besides the system log, each replacement is a line on stderr (serve's);
  // false: the system log only.
  bool stderr_lines = false;
  // The decode budget (ClientOptions::max_bytes) the limit must allow.
  int64_t decode_memory = kDefaultDecodeMemory;
  // Started on need (serve): none at first; as many as requests wait (up
  // to `decoders`) when none is running, and as many more as still wait
  // beyond those starting a moment later, so that a burst of requests is
  // bound by decoding rather than by one start after another. One that
  // ends is replaced the same way. The
  // owner's loop waits on NeedFd() and calls Tend().
  bool on_need = false;
  // On need, a decoder with no request for this long leaves.
  int64_t idle_ms = kDefaultDecoderIdleMs;
  // Warm only this kind's loader (WarmKindOfName; empty: every kind): the
  // decoder starts sooner and answers other kinds as unprepared.
  std::string warm = {};
};

// The kind of picture a file's name says ("jpeg", "png", ... as
// `thumbnailer --warm` takes them); empty when it says none the decoders
// warm alone. Only a guess: the decoder still reads the kind from the
// file's bytes.
std::string WarmKindOfName(const std::string& name);

class DecoderPool {
 public:
  // Makes the queue and looks up the account and the program; starts
  // nothing yet. Null, with `*error` set, when either is missing.
  static std::unique_ptr<DecoderPool> Create(const PoolOptions& options,
                                             std::string* error);
  ~DecoderPool();  // stops the decoders
  DecoderPool(const DecoderPool&) = delete;
  DecoderPool& operator=(const DecoderPool&) = delete;

  // Starts every decoder and waits until each has locked itself down.
  // False, with `*error` set, when one could not.
  bool Start(std::string* error);
  // The same in two halves, so that the caller does other work while the
  // decoders start: Launch forks them, AwaitStarted waits for their word
  // (at once when there is none to wait for).
  bool Launch(std::string* error);
  bool AwaitStarted(std::string* error);

  // With PoolOptions::on_need: the descriptor the owner's loop waits on
  // for readability (-1: none now), and at most how long it should wait
  // before the next Tend (-1: as long as it likes).
  int NeedFd() const;
  int NeedTimeoutMs() const;
  // After every wake-up of the owner's loop: takes the word of a decoder
  // that is starting, starts one when a request waits and none is free,
  // and answers the waiting requests with a failure (their reply sockets
  // closed: kErrorDecoderFailed) while none can start.
  void Tend();

  // Where requests go (quarn_ipc::Call); shared by every worker.
  int queue() const { return client_end_.get(); }

  // Gives the pool a child that ended (the reaper's waitpid). True when it
  // was one of the decoders; it is replaced at once, or, when it could not
  // even start, by a later Replenish.
  bool OnChildEnded(pid_t pid, int status);
  // Starts what is missing, at most once a second after a failed start.
  void Replenish();

  // In a process forked from the pool's (a worker): closes the decoders'
  // end of the queue, which only they read.
  void ForgetInChild();

  // Stops every decoder: the queue closes, then SIGKILL for the slow.
  void Stop();

  std::vector<pid_t> pids() const;
  bool warmed_for_one_kind() const { return !options_.warm.empty(); }
  const std::string& account() const { return account_; }

 private:
  DecoderPool() = default;
  // A decoder that has not yet said it is locked down.
  struct Starting {
    pid_t pid = 0;
    quarn::UniqueFd word;  // the read end of its readiness pipe
    std::string said;
    int64_t since_ms = 0;
  };
  // Forks and execs one decoder; `ready_fd` is the write end of its
  // readiness pipe, or -1.
  pid_t Spawn(int ready_fd, std::string* error);
  // Spawns one with a readiness pipe, kept in starting_.
  bool SpawnStarting(std::string* error);
  // Whether a request waits on the queue.
  bool RequestWaiting() const;
  // About how many requests wait on the queue (0: none).
  int RequestsWaiting() const;
  // Spawns `count` more; false when not even one could start.
  bool StartMore(int count);
  // Closes the reply socket of every request waiting now.
  void FailWaiting();
  void Report(const std::string& line) const;

  std::vector<Starting> starting_;
  // When a request was seen waiting although a decoder runs (0: not).
  int64_t waiting_since_ms_ = 0;
  PoolOptions options_;
  std::string account_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  quarn::UniqueFd client_end_;
  quarn::UniqueFd decoder_end_;
  std::map<pid_t, time_t> running_;  // pid to start time, starting or not
  time_t last_failed_start_ = 0;
  bool stopped_ = false;
};

// The `thumbnailer` beside the running program.
std::string ThumbnailerBesideProgram();

}  // namespace quarn_decoder

#endif  // QUARN_HOST_DECODER_POOL_H_
