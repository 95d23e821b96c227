#include "support/fs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "support/exits.h"
#include "support/interrupt.h"
#include "support/regular_file.h"

namespace tessaro::support::fs {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string temp_folder() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

// The process umask, read without changing it (umask() would race with
// other threads creating files).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = write_no_sigpipe(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Opens what path leads to for writing (a dangling link gets its file). A
// named pipe is opened without blocking: while it has no reader the open is
// tried again, kStep apart, until the wait is over or an interrupt pends.
int open_through(const std::string& path, double pipe_wait_seconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(pipe_wait_seconds);
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    const int err = errno;
    if (err == ENXIO && interrupt::pending()) interrupt::check();  // a stop request ends the run as such
    if (err != ENXIO || interrupt::pending() || std::chrono::steady_clock::now() >= give_up)
      throw WriteError(path, err, err == ENXIO ? "no reader on the pipe" : "");
    std::this_thread::sleep_for(std::chrono::duration<double>(interrupt::kStep));
  }
}

}  // namespace

WriteError::WriteError(const std::string& path, int err, const std::string& reason)
    : std::runtime_error("cannot write " + path + ": " + (reason.empty() ? errno_text(err) : reason)),
      path(path),
      reason(reason.empty() ? errno_text(err) : reason),
      err(err) {}

long write_no_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, data, n);
  int err = errno;
  if (r < 0 && err == EPIPE) {
    // Consume the SIGPIPE this write raised, unless one was held back before.
    const timespec zero{0, 0};
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

void write_output(const std::string& path, std::string_view text, double pipe_wait_seconds) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
    write_atomic(path, text);
    return;
  }
  const int fd = open_through(path, pipe_wait_seconds);
  const bool ok = write_all(fd, text);
  const int err = errno;
  ::close(fd);
  if (!ok) throw WriteError(path, err);
}

int write_through_error(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = write_no_sigpipe(fd, "", 0) < 0 ? errno : 0;
  ::close(fd);
  return err;
}

void write_atomic(const std::string& path, std::string_view text, bool sync) {
  const std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string tmp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw WriteError(path, errno);

  struct stat st;
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~current_umask());
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, text) && (!sync || ::fsync(fd) == 0);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    throw WriteError(path, err);
  }
}

int open_regular(const std::string& path, struct stat& st) {
  // Opening a FIFO without O_NONBLOCK waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + errno_text(errno));
  const bool stated = ::fstat(fd, &st) == 0;
  const int err = errno;
  if (!stated || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("cannot read " + path + ": " + (stated ? "not a regular file" : errno_text(err)));
  }
  return fd;
}

std::string read_regular(const std::string& path, std::size_t max_bytes) {
  struct stat st;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{open_regular(path, st)};
  const int fd = closer.fd;
  const auto too_large = [&] {
    return std::runtime_error(path + " is larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw too_large();
  // The file may grow while it is read: one byte past the bound tells.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_bytes) throw too_large();
      out.resize(std::min(max_bytes + 1, std::max<std::size_t>(2 * used, 1 << 16)));
    }
    const ssize_t got = ::read(fd, &out[used], out.size() - used);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read " + path + ": " + errno_text(errno));
    }
    used += static_cast<std::size_t>(got);
  }
  if (used > max_bytes) throw too_large();
  out.resize(used);
  return out;
}

namespace {

// The descriptor a name of the process's own open files stands for
// ("/dev/stdin", "/dev/fd/N", "/proc/self/fd/N"); -1 for any other name.
int own_descriptor(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::string p = prefix;
    if (path.size() > p.size() && path.compare(0, p.size(), p) == 0 &&
        path.find_first_not_of("0123456789", p.size()) == std::string::npos && path.size() - p.size() < 9)
      return std::stoi(path.substr(p.size()));
  }
  return -1;
}

// Opens a stream for reading without waiting for a writer. A socket cannot
// be opened by name, but one of the process's own descriptors can be shared.
int open_stream(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENXIO && own_descriptor(path) >= 0) fd = ::fcntl(own_descriptor(path), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + errno_text(errno));
  return fd;
}

}  // namespace

void copy_stream(const std::string& path, const std::string& dest, bool text) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  };
  Closer in{open_stream(path)};
  const std::string folder = std::filesystem::path(dest).parent_path().string();
  struct statvfs vfs {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &vfs) != 0)
    throw std::runtime_error("cannot copy " + path + " into " + folder + ": " + errno_text(errno));
  const std::uintmax_t bound = static_cast<std::uintmax_t>(vfs.f_bavail) * vfs.f_frsize / 2;
  Closer out{::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) throw std::runtime_error("cannot copy " + path + " into " + dest + ": " + errno_text(errno));
  try {
    std::vector<char> buf(1 << 16);
    std::uintmax_t total = 0;
    for (;;) {
      interrupt::check();
      if (interrupt::pending()) throw Interrupted("CTRL-C");
      pollfd p{in.fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(interrupt::kStep * 1000));
      if (ready < 0 && errno != EINTR) throw std::runtime_error("cannot read " + path + ": " + errno_text(errno));
      if (ready <= 0) continue;
      const ssize_t got = ::read(in.fd, buf.data(), buf.size());
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw std::runtime_error("cannot read " + path + ": " + errno_text(errno));
      }
      const char* nul =
          text ? static_cast<const char*>(std::memchr(buf.data(), '\0', static_cast<std::size_t>(got))) : nullptr;
      const std::size_t keep = nul ? static_cast<std::size_t>(nul - buf.data()) + 1 : static_cast<std::size_t>(got);
      total += keep;
      if (total > bound)
        throw std::runtime_error(path + " gives more than " + std::to_string(bound) +
                                 " bytes, half the space free in " + folder + "; save it to a file first");
      if (!write_all(out.fd, std::string_view(buf.data(), keep)))
        throw std::runtime_error("cannot write " + dest + ": " + errno_text(errno));
      if (nul) break;
    }
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + dest + ": " + errno_text(errno));
  } catch (...) {
    ::unlink(dest.c_str());
    throw;
  }
}

ScratchFile::ScratchFile(const std::string& prefix, const std::string& suffix, const std::string& dir) {
  std::string tmpl = (std::filesystem::path(dir.empty() ? temp_folder() : dir) / (prefix + "XXXXXX" + suffix)).string();
  const int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("cannot make a scratch file in " + (dir.empty() ? temp_folder() : dir) + ": " + errno_text(errno));
  ::close(fd);
  path_ = tmpl;
}

ScratchFile::~ScratchFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::path(temp_folder()) / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    throw std::runtime_error("cannot make a scratch folder in " + temp_folder() + ": " + errno_text(errno));
  }
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tessaro::support::fs
