// The `zipwriter`: writes one zip. Started by the host for each zip, under
// the identity that checked its paths (for good), it reads the job on its
// standard input, locks itself down and writes the zip into the pipe on its
// standard output, opening each file beneath the root as its turn comes.
// With --id it then tells the front, on descriptor 4, whether the zip was
// made whole; it ends as soon as its reader is gone or stalls.
//
//   zipwriter --stall-ms MS [--id N]
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/base/log.h"
#include "host/base/options.h"
#include "host/filemanager/share.h"
#include "host/filemanager/zip_job.h"
#include "host/filemanager/zip_process.h"
#include "host/filemanager/zip_writer.h"
#include "host/ipc/handoff.h"
#include "host/ipc/message.h"
#include "host/ipc/table.h"
#include "host/lockdown/kind.h"
#include "host/zipwriter/lockdown.h"
#include "qeld/syslog_interposer.h"

namespace {

// How long the front may take to read the stream's end.
constexpr int kEndSendMs = 10 * 1000;

void Line(const std::string& text) {
  quarn::LogLine(quarn::LogLevel::kError, text);
}

[[noreturn]] void Fail(const std::string& why) {
  Line(why);
  _exit(harbex::kZipCannotStart);
}

bool ReadJob(std::string* data) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(harbex::kZipJobFd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    data->append(buffer, static_cast<size_t>(n));
  }
}

// Writes all of `data` into the non-blocking pipe, waiting at most
// `stall_ms` each time it is full. False when the reader closed it or let
// it stay full.
bool WriteToPipe(const char* data, size_t size, int stall_ms) {
  while (size > 0) {
    ssize_t n = write(harbex::kZipOutFd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;  // EPIPE: the reader left
    struct pollfd p = {harbex::kZipOutFd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, stall_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
  }
  return true;
}

}  // namespace

// The file manager's lines (the module's macro writes them to the system
// log) go to the host's log on stderr, like every other line of this
// process: the lockdown leaves no way to the system log.
void qeld::TakeSyslogLine(int, const char* format, va_list args) {
  const int caller_errno = errno;
  Line(SyslogText(caller_errno, format, args));
  errno = caller_errno;
}

int main(int argc, char** argv) {
  // No other process of the user may look inside: it holds the front's
  // reply socket. The rest of its lockdown follows once it has its job.
  std::string flags_error;
  if (!quarn_lockdown::ApplyKindsFlags("zipwriter", &flags_error)) {
    Fail(flags_error);
  }
  quarn::SetLogName("zipwriter " + std::to_string(getpid()));
  quarn_ipc::SetOwnParty(quarn_ipc::Party::kZipWriter);
  int64_t stall_ms = -1;
  int64_t id = -1;
  const std::vector<quarn::OptionRow> rows = {
      quarn::Count("stall-ms", &stall_ms, 0, INT32_MAX,
                   "end when the reader takes nothing for this many "
                   "milliseconds")
          .Default(""),
      quarn::Count("id", &id, 0, INT64_MAX,
                   "the request's id, for the stream's end sent on "
                   "descriptor 4")
          .Default(""),
  };
  quarn::ReadResult read;
  std::string refused;
  if (!quarn::ReadOptions(argc, argv, rows, quarn::Operands::kAnywhere, &read,
                          &refused) ||
      !read.operands.empty()) {
    Fail("usage: zipwriter --stall-ms MS [--id N]");
  }
  if (read.help) {
    const std::string help =
        "usage: zipwriter --stall-ms MS [--id N]\n"
        "Writes one zip for webapi-host.\n\noptions:\n" +
        quarn::OptionsHelp(rows);
    ssize_t ignored = write(STDOUT_FILENO, help.data(), help.size());
    (void)ignored;
    return 0;
  }
  if (stall_ms < 0 || stall_ms > INT32_MAX) Fail("--stall-ms is required");
  std::string data;
  harbex::Identity identity;
  std::vector<harbex::ZipItem> items;
  if (!ReadJob(&data) || !harbex::DecodeZipJob(data, &identity, &items)) {
    Fail("a malformed job");
  }
  close(harbex::kZipJobFd);
  std::string().swap(data);
  struct stat out;
  if (fstat(harbex::kZipOutFd, &out) != 0 || !S_ISFIFO(out.st_mode) ||
      fcntl(harbex::kZipOutFd, F_SETFL, O_NONBLOCK) != 0) {
    Fail("its output is not a pipe");
  }
  std::string error;
  if (!quarn_zip::LockDown(harbex::kZipRootFd, &error)) Fail(error);
  std::unique_ptr<harbex::Share> share =
      harbex::Share::Adopt(harbex::UniqueFd(harbex::kZipRootFd));
  bool reader_gone = false;
  uint64_t written = 0;
  const int stall = static_cast<int>(stall_ms);
  const bool complete = harbex::WriteZip(
      *share, identity, items, [&](const char* bytes, size_t size) {
        if (!WriteToPipe(bytes, size, stall)) {
          reader_gone = true;
          return false;
        }
        written += size;
        return true;
      });
  close(harbex::kZipOutFd);
  if (!complete) {
    // The client sees a broken transfer; the operator, why.
    Line("a zip was cut after " + std::to_string(written) + " bytes: " +
         (reader_gone ? "its reader left or was cut off"
                      : "making it failed (see the lines above)"));
  }
  if (id >= 0) {
    quarn_ipc::Message end;
    quarn_ipc::EncodeStreamEnd(complete, static_cast<uint64_t>(id), &end);
    quarn_ipc::Send(harbex::kZipReplyFd, end,
                    quarn_ipc::Deadline::In(kEndSendMs));
  }
  _exit(complete ? harbex::kZipComplete : harbex::kZipCut);
}
