#include "support/fs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <fcntl.h>
#include <stdio.h>
#include <limits.h>
#include <mutex>
#include <set>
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

// Every scratch file and folder the process still has, for remove_scratch.
// Made, put in place and forgotten under the lock, so an ending that
// removes them all never misses one being made, and no file takes its
// place in a folder while the folder is removed. Recursive: a group of
// outputs put in place together holds it throughout.
struct Scratch {
  std::recursive_mutex mu;
  std::set<std::string> files, folders;
  bool closed = false;  // remove_scratch() ran: no more are made or put in place
  ScratchWatcher watcher = nullptr;
  void unlist_file(const std::string& path) noexcept {
    if (files.erase(path) && watcher) watcher(path, false);
  }
};

using ScratchLock = std::lock_guard<std::recursive_mutex>;

// Outputs put in place together on this thread (CommitTogether): the
// ending was looked at once, before the first of them.
thread_local int t_together = 0;
// An output took its place; one did while the process was ending on a
// signal.
std::atomic<bool> g_placed{false}, g_placed_while_ending{false};
// The program's files are all in place (mark_outputs_in_place), and which
// files the tool of this thread put there: the driver and the backend run
// each tool on a thread of its own.
std::atomic<bool> g_all_in_place{false};
thread_local std::vector<std::string> t_in_place_files;

Scratch& scratch() {
  static Scratch* s = new Scratch;  // never destroyed: other threads may use it at exit
  return *s;
}

// mkstemps (folder false) or mkdtemp (true) on tmpl, the result tracked.
// Answers the descriptor of a file, 0 for a folder, -1 with errno set.
int make_temp(std::string& tmpl, int suffix_length, bool folder) {
  Scratch& s = scratch();
  ScratchLock lock(s.mu);
  if (s.closed) {
    errno = ECANCELED;
    return -1;
  }
  const int fd = folder ? (::mkdtemp(tmpl.data()) ? 0 : -1) : ::mkstemps(tmpl.data(), suffix_length);
  if (fd >= 0) {
    (folder ? s.folders : s.files).insert(tmpl);
    if (!folder && s.watcher) s.watcher(tmpl, true);
  }
  return fd;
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

// Writes to a pipe, a socket or a device a piece at a time once poll finds
// room, so a reader that stalls cannot hold off an interrupt.
bool write_stream(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(interrupt::kStep * 1000));
    const int err = errno;
    if (interrupt::pending()) {
      interrupt::check();  // a stop request ends the run as such
      errno = EINTR;
      return false;
    }
    if (ready < 0 && err != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t w = write_no_sigpipe(fd, text.data() + done, std::min<std::size_t>(text.size() - done, PIPE_BUF));
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

mode_t new_file_mode() { return 0666 & ~current_umask(); }

// The permissions a file written over target gets: its own when it exists,
// else those of a new file.
mode_t replacing_mode(const std::string& target) {
  struct stat st;
  return ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : new_file_mode();
}

constexpr std::string_view kScratchSuffix = ".part";

// The scratch file an output is written into first, beside target: the
// name begins with target's, so a leftover tells whose it was, cut short
// where the whole would pass the folder's limit on a name.
std::string scratch_template(const std::string& target) {
  const std::filesystem::path to(target);
  std::filesystem::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  const std::size_t fixed = 2 + 6 + kScratchSuffix.size();  // ".", ".", "XXXXXX", suffix
  std::string lead = to.filename().string();
  if (lead.size() + fixed > static_cast<std::size_t>(name_max))
    lead.resize(static_cast<std::size_t>(name_max) > fixed ? static_cast<std::size_t>(name_max) - fixed : 0);
  return (folder / ("." + lead + ".XXXXXX" + std::string(kScratchSuffix))).string();
}

// A program that ends on a signal replaces nothing from then on: the
// thread that acts on the signal ends the run its own way (the driver's
// exit, a command's abort), any other stops where it stands. Called with
// the scratch lock held.
void refuse_when_ending(const Scratch& s) {
  if (interrupt::termination() != 0) {
    interrupt::check();
    throw interrupt::Stopped{};
  }
  if (s.closed) throw interrupt::Stopped{};
}

// The one place a file made beside its target takes the target's place:
// with the permissions mode by one rename, or, when replace is false, only
// where the name is free. fd, when open, is the made file's own
// descriptor. Errors name shown. Unless while_ending, nothing takes its
// place once the program ends on a signal (interrupt::Stopped, or what the
// thread's reaction to the signal throws).
void put_in_place(const std::string& made, int fd, const std::string& target, const std::string& shown,
                  bool replace, mode_t mode, bool while_ending = false) {
  if ((fd >= 0 ? ::fchmod(fd, mode) : ::chmod(made.c_str(), mode)) != 0) throw WriteError(shown, errno);
  Scratch& s = scratch();
  ScratchLock lock(s.mu);
  if (!while_ending && t_together == 0) refuse_when_ending(s);
  struct Placed {  // a signal that came before the rename ended
    ~Placed() {
      if (!done) return;
      g_placed.store(true);
      if (interrupt::termination() != 0) g_placed_while_ending.store(true);
    }
    bool done = false;
  } placed;
  if (replace) {
    if (::rename(made.c_str(), target.c_str()) != 0) throw WriteError(shown, errno);
    placed.done = true;
    return;
  }
  // Both moves fail when the name is taken, so nothing there is ever
  // replaced, even by a racing writer; link() serves file systems that
  // cannot rename without replacing.
  if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    placed.done = true;
    return;
  }
  const int err = errno;
  if (err == EEXIST || ::link(made.c_str(), target.c_str()) != 0) {
    if (err == EEXIST || errno == EEXIST)
      throw std::runtime_error("will not replace the existing file " + shown + "; move it away first");
    throw WriteError(shown, errno);
  }
  placed.done = true;
  ::unlink(made.c_str());
}

// The descriptor number when p is an entry of a descriptor folder of /proc
// (/proc/<pid>/fd/N, or a thread's /proc/<pid>/task/<tid>/fd/N): N when
// the folder is this process's, kOtherProcess when it is another's, -1 when
// p is no such entry.
constexpr int kOtherProcess = -2;
int proc_fd_entry(const std::filesystem::path& p) {
  const auto all_digits = [](const std::string& s) {
    return !s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  const std::string name = p.filename().string();
  if (!all_digits(name)) return -1;
  char buf[PATH_MAX];
  if (!::realpath(p.has_parent_path() ? p.parent_path().c_str() : ".", buf)) return -1;
  std::vector<std::string> parts;  // "proc", <pid>, ["task", <tid>,] "fd"
  for (const auto& part : std::filesystem::path(buf).relative_path()) parts.push_back(part.string());
  const bool of_process = parts.size() == 3 || (parts.size() == 5 && parts[2] == "task" && all_digits(parts[3]));
  if (!of_process || parts.front() != "proc" || parts.back() != "fd" || !all_digits(parts[1])) return -1;
  return std::stol(parts[1]) == static_cast<long>(::getpid()) ? std::stoi(name) : kOtherProcess;
}

}  // namespace

bool is_scratch_name(std::string_view name) {
  constexpr std::size_t random = 6;
  const std::size_t fixed = 2 + random + kScratchSuffix.size();
  if (name.size() < fixed || name.front() != '.' || name.substr(name.size() - kScratchSuffix.size()) != kScratchSuffix)
    return false;
  const std::size_t dot = name.size() - kScratchSuffix.size() - random - 1;
  if (name[dot] != '.') return false;
  for (std::size_t i = dot + 1; i < dot + 1 + random; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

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

OutputTarget output_target(const std::string& path) {
  OutputTarget t;
  std::filesystem::path p = path;
  for (int hops = 0; hops <= 40; ++hops) {
    const int own = proc_fd_entry(p);
    if (own >= 0 && ::fcntl(own, F_GETFD) != -1) {
      t.kind = OutputTarget::Kind::descriptor;
      t.fd = own;
      return t;
    }
    if (own != -1) break;  // another process's, or closed: opened by the name
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
      t.file = p.string();
      return t;
    }
    if (!S_ISLNK(st.st_mode)) break;
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  t.kind = OutputTarget::Kind::through;
  t.file = path;
  return t;
}

bool is_staged(const std::string& path) { return output_target(path).kind == OutputTarget::Kind::replace; }

void write_output(const std::string& path, std::string_view text, double pipe_wait_seconds) {
  OutputFile out(path, pipe_wait_seconds);
  out.write(text);
  out.commit();
}

void write_ending_record(const std::string& path, std::string_view text) {
  OutputFile out(path);
  out.write(text);
  out.commit(true, OutputFile::Ending::record);
}

void copy_output(const std::string& src, const std::string& path, double pipe_wait_seconds) {
  struct stat st {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } in{open_regular(src, st)};
  OutputFile out(path, pipe_wait_seconds);
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in.fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error("cannot read " + src + ": " + errno_text(errno));
    if (got == 0) break;
    out.write(std::string_view(buf.data(), static_cast<std::size_t>(got)));
  }
  out.commit();
}

void move_output(const std::string& src, const std::string& path, double pipe_wait_seconds) {
  const OutputTarget t = output_target(path);
  if (t.kind == OutputTarget::Kind::replace) {
    try {
      put_in_place(src, -1, t.file, path, true, replacing_mode(t.file));
      forget_scratch(src);
      return;
    } catch (const WriteError& e) {
      if (e.err != EXDEV) throw;
    }
  }
  copy_output(src, path, pipe_wait_seconds);
  ::unlink(src.c_str());
  forget_scratch(src);
}

int folder_error(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::string probe = ((folder.empty() ? std::filesystem::path(".") : folder) / ".tessaro-probe.XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return 0;
}

int output_error(const std::string& path) {
  const OutputTarget t = output_target(path);
  if (t.kind == OutputTarget::Kind::replace) return folder_error(t.file);
  if (t.kind == OutputTarget::Kind::descriptor) {
    const int flags = ::fcntl(t.fd, F_GETFL);
    return flags < 0 ? errno : (flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = write_no_sigpipe(fd, "", 0) < 0 ? errno : 0;
  ::close(fd);
  return err;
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
// ("/dev/stdin", "/dev/fd/N", "/proc/self/fd/N", a link to one); -1 for
// any other name.
int own_descriptor(const std::string& path) {
  const OutputTarget t = output_target(path);
  return t.kind == OutputTarget::Kind::descriptor ? t.fd : -1;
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
  const int fd = make_temp(tmpl, static_cast<int>(suffix.size()), false);
  if (fd < 0) throw std::runtime_error("cannot make a scratch file in " + (dir.empty() ? temp_folder() : dir) + ": " + errno_text(errno));
  ::close(fd);
  path_ = tmpl;
}

ScratchFile::~ScratchFile() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  forget_scratch(path_);
}

void ScratchFile::release() {
  forget_scratch(path_);
  path_.clear();
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::path(temp_folder()) / (prefix + "XXXXXX")).string();
  if (make_temp(tmpl, 0, true) != 0) {
    throw std::runtime_error("cannot make a scratch folder in " + temp_folder() + ": " + errno_text(errno));
  }
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  forget_scratch(path_);
}

OutputFile::OutputFile(const std::string& path, double pipe_wait_seconds)
    : path_(path), target_(output_target(path)) {
  switch (target_.kind) {
    case OutputTarget::Kind::replace:
      scratch_ = scratch_template(target_.file);
      fd_ = make_temp(scratch_, static_cast<int>(kScratchSuffix.size()), false);
      if (fd_ < 0) {
        const int err = errno;
        scratch_.clear();
        throw WriteError(path, err);
      }
      break;
    case OutputTarget::Kind::descriptor:
      fd_ = target_.fd;
      break;
    case OutputTarget::Kind::through:
      fd_ = open_through(path, pipe_wait_seconds);
      break;
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0 && target_.kind != OutputTarget::Kind::descriptor) ::close(fd_);
  if (scratch_.empty()) return;
  ::unlink(scratch_.c_str());
  forget_scratch(scratch_);
}

void OutputFile::write(std::string_view piece) {
  if (fd_ < 0) throw WriteError(path_, EBADF);
  bool ok;
  if (target_.kind == OutputTarget::Kind::replace) {
    ok = write_all(fd_, piece);
  } else {
    if (target_.kind == OutputTarget::Kind::descriptor) {
      // What the run has printed so far comes first.
      std::cout.flush();
      std::cerr.flush();
    }
    ok = write_stream(fd_, piece);
  }
  if (!ok) throw WriteError(path_, errno);
}

void OutputFile::commit(bool replace, Ending ending) {
  if (fd_ < 0) throw WriteError(path_, EBADF);
  const int fd = std::exchange(fd_, -1);
  if (target_.kind == OutputTarget::Kind::descriptor) return;
  if (target_.kind == OutputTarget::Kind::through) {
    if (::close(fd) != 0) throw WriteError(path_, errno);
    return;
  }
  try {
    put_in_place(scratch_, fd, target_.file, path_, replace, replace ? replacing_mode(target_.file) : new_file_mode(),
                 ending == Ending::record);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) {
    // The data may not have reached the file that now has the name; the
    // name stays, as a rename cannot be taken back.
    const int err = errno;
    forget_scratch(std::exchange(scratch_, std::string()));
    throw WriteError(path_, err);
  }
  forget_scratch(std::exchange(scratch_, std::string()));
}

void write_private(const std::string& path, std::string_view text) {
  std::string made = scratch_template(path);
  const int fd = make_temp(made, static_cast<int>(kScratchSuffix.size()), false);
  if (fd < 0) throw WriteError(path, errno);
  try {
    if (!write_all(fd, text)) throw WriteError(path, errno);
    put_in_place(made, fd, path, path, true, 0600);
  } catch (...) {
    ::close(fd);
    ::unlink(made.c_str());
    forget_scratch(made);
    throw;
  }
  const int err = ::close(fd) != 0 ? errno : 0;
  forget_scratch(made);
  if (err != 0) throw WriteError(path, err);
}

bool claim_scratch_file(const std::string& path) {
  Scratch& s = scratch();
  ScratchLock lock(s.mu);
  if (s.closed) {
    errno = ECANCELED;
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  s.files.insert(path);
  if (s.watcher) s.watcher(path, true);
  return true;
}

bool make_scratch_folder(std::string& tmpl) { return make_temp(tmpl, 0, true) == 0; }

void remove_scratch_file(const std::string& path) noexcept {
  Scratch& s = scratch();
  ScratchLock lock(s.mu);
  s.unlist_file(path);
  struct stat st {};
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

void forget_scratch(const std::string& path) noexcept {
  Scratch& s = scratch();
  ScratchLock lock(s.mu);
  s.unlist_file(path);
  s.folders.erase(path);
}

void watch_scratch(ScratchWatcher watcher) noexcept {
  Scratch& s = scratch();
  ScratchLock lock(s.mu);
  s.watcher = watcher;
}

bool remove_scratch_folder(const std::string& path, const std::function<void()>& remove) {
  Scratch& s = scratch();
  ScratchLock lock(s.mu);
  remove();
  struct stat st {};
  const bool gone = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (gone) s.folders.erase(path);
  return gone;
}

bool outputs_placed() noexcept { return g_placed.load(); }
bool placed_while_ending() noexcept { return g_placed_while_ending.load(); }
void mark_outputs_in_place(std::vector<std::string> files) {
  t_in_place_files = std::move(files);
  g_all_in_place.store(true);
}

bool outputs_in_place() noexcept { return g_all_in_place.load(); }

std::string in_place_clause() {
  const auto& f = t_in_place_files;
  if (f.empty()) return "";
  std::string names;
  for (std::size_t i = 0; i < f.size(); ++i) names += (i == 0 ? "" : i + 1 == f.size() ? " and " : ", ") + f[i];
  return "; " + names + (f.size() == 1 ? " is" : " are") + " in place";
}

void write_devices_last(const std::vector<GroupOutput>& outputs) {
  std::vector<std::string> placed;
  std::vector<const GroupOutput*> later;
  for (const GroupOutput& o : outputs) {
    if (!is_staged(o.path)) {
      later.push_back(&o);
      continue;
    }
    o.write();
    placed.push_back(o.path);
  }
  mark_outputs_in_place(std::move(placed));
  for (const GroupOutput* o : later) o->write();
}

CommitTogether::CommitTogether() {
  Scratch& s = scratch();
  s.mu.lock();
  try {
    refuse_when_ending(s);
  } catch (...) {
    s.mu.unlock();
    throw;
  }
  ++t_together;
}

CommitTogether::~CommitTogether() {
  --t_together;
  scratch().mu.unlock();
}

void remove_scratch() noexcept {
  Scratch& s = scratch();
  ScratchLock lock(s.mu);
  s.closed = true;
  for (const auto& f : s.files) {
    ::unlink(f.c_str());
    if (s.watcher) s.watcher(f, false);
  }
  for (const auto& d : s.folders) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
  s.files.clear();
  s.folders.clear();
}

}  // namespace tessaro::support::fs
