// Starting the `zipwriter` program for one zip: a process of its own that
// takes on the identity the paths were checked with for good (root stays
// root: an administrator's zip is read as root), is handed the root, the
// job and where the zip goes, and maps the archive library so that the
// process that checked the paths need not.
#ifndef HOST_FILEMANAGER_ZIP_PROCESS_H_
#define HOST_FILEMANAGER_ZIP_PROCESS_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "share.h"
#include "zip_job.h"

namespace harbex {

// The descriptors the program finds, whatever they were in the starter.
enum ZipWriterFd {
  kZipJobFd = 0,    // the encoded job (a memfd, read from its start)
  kZipOutFd = 1,    // where the zip goes (a pipe, made non-blocking)
  kZipRootFd = 3,   // the share root (O_PATH)
  kZipReplyFd = 4,  // with --id: where the stream's end is said
  kZipHoldFd = 5,   // with --hold: kept open until the program ends
};

// Exit statuses of the program.
enum ZipWriterExit {
  kZipComplete = 0,
  kZipCut = 1,          // a file failed, or the reader left or stalled
  kZipCannotStart = 2,  // a bad command line or job, or the lockdown failed
};

struct ZipWriterStart {
  std::string program;  // empty: the `zipwriter` beside this program
  int root_fd = -1;
  int out_fd = -1;
  // The front's reply socket and the request's id: the program tells the
  // front there whether the zip was made whole. -1: it only exits so.
  int reply_fd = -1;
  uint64_t id = 0;
  // Kept open by the program for its whole life (a claim on a bound that
  // the kernel gives back when it ends); -1: none.
  int hold_fd = -1;
  // Where its log lines go; -1: the starter's stderr.
  int log_fd = -1;
  // How long a write may wait for the reader to take more.
  int stall_ms = 90 * 1000;
  // The starter's parent reaps the program (a serve worker's supervisor),
  // so the starter never waits for it.
  bool to_parent = false;
};

// Starts the program for `items` under `identity`. Returns its pid, or -1
// with `*error` set. The caller keeps its descriptors.
pid_t StartZipWriter(const ZipWriterStart& start, const Identity& identity,
                     const std::vector<ZipItem>& items, std::string* error);

// The `zipwriter` beside the running program.
std::string ZipWriterBesideProgram();

}  // namespace harbex

#endif  // HOST_FILEMANAGER_ZIP_PROCESS_H_
