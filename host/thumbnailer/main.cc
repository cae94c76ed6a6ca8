// The `thumbnailer`: one decoder process. Started by the host (the pool)
// with the queue socket it serves, it starts the image library (with
// --text: the document libraries too, at idle CPU and I/O priority), locks
// itself down and then decodes what its callers send until the queue goes
// away.
//
//   thumbnailer --queue-fd N [--ready-fd N] [--uid U --gid G]
//               [--address-space BYTES | --address-space-beyond-start BYTES]
//               [--parent PID] [--text] [--idle-exit MS] [--warm KIND]
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/base/log.h"
#include "host/base/options.h"
#include "host/ipc/decode.h"
#include "host/ipc/table.h"
#include "host/thumbnailer/decode.h"
#include "host/thumbnailer/loop.h"
#include "host/thumbnailer/sandbox.h"
#include "host/thumbnailer/text/text.h"

namespace {

constexpr char kUsage[] =
    "usage: thumbnailer --queue-fd N [OPTION]...\n"
    "One decoder process, started by webapi-host: decodes the pictures (or\n"
    "reads the documents' text) its callers send on the queue socket.";

// Tells the starter why not (on the ready pipe, when there is one, and on
// stderr) and ends.
[[noreturn]] void Fail(int ready_fd, const std::string& why) {
  std::string line = "thumbnailer: " + why + "\n";
  if (ready_fd >= 0) {
    ssize_t ignored = write(ready_fd, line.data(), line.size());
    (void)ignored;
  }
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  _exit(quarn_ipc::kDecoderExitCannotStart);
}

// Text is read for the index, behind everything else: the lowest CPU
// class and the idle I/O class, set now because the filter forbids it
// later (threads started later inherit both).
bool TakeIdlePriority(std::string* error) {
  constexpr int kIoprioWhoProcess = 1;
  constexpr int kIoprioClassIdle = 3;
  constexpr int kIoprioClassShift = 13;
  struct sched_param param = {};
  if (sched_setscheduler(0, SCHED_IDLE, &param) != 0 ||
      setpriority(PRIO_PROCESS, 0, 19) != 0 ||
      syscall(SYS_ioprio_set, kIoprioWhoProcess, 0,
              kIoprioClassIdle << kIoprioClassShift) != 0) {
    *error = std::string("cannot take idle priority: ") + strerror(errno);
    return false;
  }
  return true;
}

// The decoder's arguments, as the process that starts it gives them.
struct Args {
  int64_t queue = -1, ready = -1, uid = 0, gid = 0, address_space = 0,
          beyond_start = 0, parent = 0, idle_exit_ms = 0;
  bool text = false;
  std::string warm;  // one kind of picture only (`call`'s)
};

std::vector<quarn::OptionRow> ArgRows(Args* a) {
  return {
      quarn::Count("queue-fd", &a->queue, 0, INT_MAX,
                   "the queue socket to serve")
          .Default(""),
      quarn::Count("ready-fd", &a->ready, 0, INT_MAX,
                   "where to say \"ready\" once locked down, or why not")
          .Default(""),
      quarn::Count("uid", &a->uid, 1, UINT32_MAX - 1,
                   "the account to decode as"),
      quarn::Count("gid", &a->gid, 1, UINT32_MAX - 1, "that account's group"),
      quarn::Bytes("address-space", &a->address_space, 0, INT64_MAX,
                   "the process's address-space limit"),
      quarn::Bytes("address-space-beyond-start", &a->beyond_start, 0, INT64_MAX,
                   "the limit as this much beyond what is mapped once the "
                   "libraries are started"),
      quarn::Count("parent", &a->parent, 1, INT_MAX,
                   "end when this process is gone"),
      quarn::Flag("text", &a->text, true,
                  "read documents' text instead of decoding pictures"),
      quarn::Count("idle-exit", &a->idle_exit_ms, 0, INT64_MAX,
                   "end after this many milliseconds without a request"),
      quarn::Text("warm", &a->warm, "KIND", "a kind of picture",
                  "start the library for this kind only")
          .Take([a](const std::string& kind, std::string*) {
            if (!quarn_thumbnailer::IsWarmKind(kind)) return false;
            a->warm = kind;
            return true;
          }),
  };
}

// Nothing the starter held stays open, and stdout (a `call`'s answer) is
// never written.
void TakeOnlyOwnDescriptors(int queue, int ready_fd) {
  quarn_thumbnailer::CloseOtherDescriptors(queue, ready_fd);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    close(null);
  }
  dup2(STDERR_FILENO, STDOUT_FILENO);
  signal(SIGPIPE, SIG_IGN);
}

// The libraries this decoder's kind needs, started before the lockdown.
void StartLibraries(const Args& args, int ready_fd) {
  std::string error;
  if (args.text) {
    // Told apart from the thumbnail decoders in `ps`.
    prctl(PR_SET_NAME, "text-decoder", 0, 0, 0);
    quarn::SetLogName("text-decoder");
    if (!TakeIdlePriority(&error)) Fail(ready_fd, error);
    if (!text_extract::Init()) {
      Fail(ready_fd, "cannot start the document libraries");
    }
    // Pictures' and sounds' properties are read here too. The zone is
    // read now, while /etc/localtime can be: a camera RAW's clock goes
    // through it.
    tzset();
    if (!quarn_thumbnailer::InitImageLibrary()) {
      Fail(ready_fd, "cannot start the image library");
    }
  } else if (!quarn_thumbnailer::InitImageLibrary(args.warm)) {
    Fail(ready_fd, "cannot start the image library");
  }
}

// The limit, absolute or on top of what the libraries mapped while they
// started (their code, tables and threads); each decode is then checked
// against it before any pixel is decoded. 0: none.
int64_t AddressSpaceLimit(const Args& args) {
  if (!quarn_thumbnailer::AddressSpaceLimitApplies()) return 0;
  int64_t limit = args.address_space;
  quarn_thumbnailer::WatchAddressSpace(0);
  if (args.beyond_start > 0) {
    limit = quarn_thumbnailer::MappedBytes() + args.beyond_start;
  }
  quarn_thumbnailer::WatchAddressSpace(args.text ? 0 : limit);
  return limit;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_NAME, "thumbnailer", 0, 0, 0);
  quarn::SetLogName("thumbnailer");
  quarn_ipc::SetOwnParty(quarn_ipc::Party::kDecoder);
  Args args;
  const std::vector<quarn::OptionRow> rows = ArgRows(&args);
  quarn::ReadResult read;
  std::string refused;
  if (!quarn::ReadOptions(argc, argv, rows, quarn::Operands::kAnywhere, &read,
                          &refused)) {
    Fail(-1, "bad arguments: " + refused);
  }
  if (read.help) {
    std::string help =
        std::string(kUsage) + "\n\noptions:\n" + quarn::OptionsHelp(rows);
    ssize_t ignored = write(STDOUT_FILENO, help.data(), help.size());
    (void)ignored;
    return 0;
  }
  if (!read.operands.empty()) {
    Fail(-1, "bad arguments: unexpected " + read.operands[0]);
  }
  int ready_fd = static_cast<int>(args.ready);
  if (args.queue < 0) Fail(ready_fd, "--queue-fd is required");
  TakeOnlyOwnDescriptors(static_cast<int>(args.queue), ready_fd);
  StartLibraries(args, ready_fd);
  quarn_thumbnailer::SandboxOptions sandbox;
  sandbox.uid = static_cast<uid_t>(args.uid);
  sandbox.gid = static_cast<gid_t>(args.gid);
  sandbox.address_space = AddressSpaceLimit(args);
  sandbox.parent = static_cast<pid_t>(args.parent);
  quarn_thumbnailer::SandboxReport report;
  std::string error;
  if (!quarn_thumbnailer::EnterSandbox(sandbox, &report, &error)) {
    Fail(ready_fd, error);
  }
  if (ready_fd >= 0) {
    ssize_t ignored = write(ready_fd, quarn_ipc::kDecoderReadyWord,
                            sizeof(quarn_ipc::kDecoderReadyWord) - 1);
    (void)ignored;
    close(ready_fd);
  }
  // Ended without exit handlers: a leak check at exit would stop every
  // thread with ptrace, which the filter refuses.
  quarn_thumbnailer::LoopOptions loop;
  loop.text = args.text;
  loop.idle_exit_ms = args.idle_exit_ms;
  _exit(quarn_thumbnailer::ServeDecodes(static_cast<int>(args.queue), loop));
}
