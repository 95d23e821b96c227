#include "support/stdout_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "support/capture.h"

namespace tessaro::support::stdout_check {

void begin() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Inherited by children on purpose: theirs is as good as closed too.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  capture::install();
}

int flush_error() {
  std::cout.flush();
  capture::original_out()->pubsync();
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) capture::record_console_out_error(errno);
  // A copy of the descriptor is closed, so standard output stays open for
  // whatever still runs; the file system reports a write it could not
  // finish (NFS, a full quota) on every close.
  const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0 && ::close(copy) != 0 && errno != EINTR) capture::record_console_out_error(errno);
  return capture::console_out_error();
}

int end(const char* program, int status, int failed) {
  const int err = flush_error();
  if (err == 0) return status;
  std::cerr << program << ": cannot write standard output: " << std::strerror(err) << std::endl;
  return status == 0 ? failed : status;
}

}  // namespace tessaro::support::stdout_check
