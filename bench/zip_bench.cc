// The file manager's zip of one folder written to a file, and the same zip
// written into a pipe that another process drains (the way the serving
// side takes a zip), in alternating rounds. Prints three lines per round:
// "file SECONDS", "pipe SECONDS" (the default pipe buffer) and "pipe1m
// SECONDS" (a pipe of 1 MiB, as a reader may set it).
//
//   zip_bench ROOT PATH OUTPUT_FILE ROUNDS
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "download.h"
#include "share.h"
#include "zip_writer.h"

namespace {

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Zip(const harbex::Share& share, const std::string& path, int fd) {
  Json::Value params;
  params["path"].append(path);
  params["mode"] = "download";
  harbex::DownloadPlan plan;
  harbex::Failure failure;
  if (!harbex::PrepareDownload(share, params, {}, &plan, &failure)) {
    fprintf(stderr, "zip_bench: %s refused with %d\n", path.c_str(),
            failure.code);
    return false;
  }
  return harbex::WriteZip(
      share, plan.identity, plan.items,
      [fd](const char* data, size_t size) { return WriteAll(fd, data, size); });
}

double ToFile(const harbex::Share& share, const std::string& path,
              const std::string& output) {
  double start = Now();
  int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && Zip(share, path, fd);
  if (fd >= 0 && close(fd) != 0) ok = false;
  double seconds = Now() - start;
  unlink(output.c_str());
  return ok ? seconds : -1;
}

// `pipe_size` 0 keeps the system's default pipe buffer.
double ToPipe(const harbex::Share& share, const std::string& path,
              int pipe_size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  if (pipe_size > 0 && fcntl(fds[1], F_SETPIPE_SZ, pipe_size) < 0) return -1;
  double start = Now();
  pid_t reader = fork();
  if (reader == 0) {
    close(fds[1]);
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    while (read(fds[0], buffer.get(), 1 << 20) > 0) {
    }
    _exit(0);
  }
  close(fds[0]);
  bool ok = reader > 0 && Zip(share, path, fds[1]);
  close(fds[1]);
  int status = 0;
  if (reader > 0) waitpid(reader, &status, 0);
  return ok && WIFEXITED(status) ? Now() - start : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: zip_bench ROOT PATH OUTPUT_FILE ROUNDS\n");
    return 2;
  }
  std::unique_ptr<harbex::Share> share = harbex::Share::Open(argv[1]);
  if (!share) {
    perror(argv[1]);
    return 2;
  }
  int rounds = atoi(argv[4]);
  for (int i = 0; i < rounds; ++i) {
    double file = ToFile(*share, argv[2], argv[3]);
    double pipe = ToPipe(*share, argv[2], 0);
    double large_pipe = ToPipe(*share, argv[2], 1 << 20);
    if (file < 0 || pipe < 0 || large_pipe < 0) return 1;
    printf("file %.6f\npipe %.6f\npipe1m %.6f\n", file, pipe, large_pipe);
  }
  return 0;
}
