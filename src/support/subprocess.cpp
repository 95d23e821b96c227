#include "support/subprocess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace tessaro::support::subprocess {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  void open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    read.fd = p[0];
    write.fd = p[1];
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

std::vector<std::string> merged_environment(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    bool replaced = false;
    for (const auto& s : set) replaced = replaced || name_of(s) == name_of(kv);
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// A write to a child that closed its input must fail with EPIPE rather than
// kill this process; SIGPIPE is held back for this thread during the write
// and any raised one is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, data, n);
  int err = errno;
  if (r < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

}  // namespace

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) throw std::runtime_error("cannot start a program: no program named");

  Pipe in, out, err;
  in.open();
  out.open();
  err.open();

  FileActions actions;
  posix_spawn_file_actions_adddup2(&actions.fa, in.read.fd, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions.fa, err.write.fd, 2);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions.fa, options.cwd.c_str());
  }

  // The child starts with default signal handling and an empty mask, whatever
  // this process has set up for itself.
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args(argv);
  auto arg_ptrs = pointers(args);
  std::vector<std::string> env = merged_environment(options.env_set);
  auto env_ptrs = pointers(env);

  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, argv[0].c_str(), &actions.fa, &attr.attr, arg_ptrs.data(), env_ptrs.data());
  if (rc != 0) {
    std::string why = std::strerror(rc);
    if (!options.cwd.empty() && rc == ENOENT && ::access(options.cwd.c_str(), F_OK) != 0) {
      why = "no such working folder " + options.cwd;
    }
    throw std::runtime_error("cannot start " + argv[0] + ": " + why);
  }
  in.read.reset();
  out.write.reset();
  err.write.reset();

  Result result;
  std::size_t written = 0;
  if (options.input.empty()) in.write.reset();
  if (in.write.fd >= 0) ::fcntl(in.write.fd, F_SETFL, O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const bool timed = options.timeout_seconds > 0;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timed ? options.timeout_seconds : 0));
  bool timed_out = false;
  char buf[65536];

  while (out.read.fd >= 0 || err.read.fd >= 0 || in.write.fd >= 0) {
    pollfd fds[3];
    int nfds = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.write.fd >= 0) {
      idx_in = nfds;
      fds[nfds++] = {in.write.fd, POLLOUT, 0};
    }
    if (out.read.fd >= 0) {
      idx_out = nfds;
      fds[nfds++] = {out.read.fd, POLLIN, 0};
    }
    if (err.read.fd >= 0) {
      idx_err = nfds;
      fds[nfds++] = {err.read.fd, POLLIN, 0};
    }
    int wait_ms = -1;
    if (timed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60));
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      const ssize_t w = write_no_sigpipe(in.write.fd, options.input.data() + written,
                                         options.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A child that stops reading early just loses the rest of its input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
        in.write.reset();
      }
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !fds[idx].revents) return;
      const ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(idx_out, out.read, result.out);
    drain(idx_err, err.read, result.err);
  }

  int status = 0;
  // A child may close its outputs and keep running; the deadline holds for
  // its exit too.
  while (timed && !timed_out) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (timed_out) ::kill(pid, SIGKILL);
  if (!timed || timed_out) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timed_out) {
    result.status = -1;
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace tessaro::support::subprocess
