#include "support/subprocess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/fs.h"
#include "support/interrupt.h"

extern char** environ;

namespace tessaro::support::subprocess {
namespace {

thread_local std::shared_ptr<Group> t_group;

// Ends a child and everything in its process group.
void end_group(pid_t child) {
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
}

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

// The paths a program name stands for, in the order they are tried: the
// name itself when it holds a slash, else each folder of PATH in turn.
std::vector<std::string> program_paths(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string_view folders = path && *path ? path : "/bin:/usr/bin";
  std::vector<std::string> paths;
  for (std::size_t at = 0;;) {
    const std::size_t end = std::min(folders.find(':', at), folders.size());
    const std::string_view folder = folders.substr(at, end - at);
    paths.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + name);
    if (end == folders.size()) break;
    at = end + 1;
  }
  return paths;
}

// What the child is given: all made before it starts, since before its
// exec the child makes system calls only.
struct Launch {
  std::vector<std::string> paths;
  char** argv;
  char** envp;
  int in, out, err;
  const char* cwd;  // null: inherited
};

// In the child, before the exec: never returns. Any failure is written to
// `report` as an errno value.
[[noreturn]] void fail_launch(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void become(const Launch& l, pid_t parent, int report) {
  const auto fail = [report](int error) { fail_launch(report, error); };
  // Its own process group, so that ending it ends whatever it starts. It is
  // killed when the thread that started it ends: run() reaps its child or
  // ends it before it returns, so that thread ends before the child only
  // when the whole process does, however it ends (kill -9 included).
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);  // it is gone already
  // Every signal this process catches goes back to its default before any
  // is let through: a handler run here would act on the parent's memory (a
  // termination flag, a pending signal). Those it ignores for itself
  // (SIGPIPE) or that end a run go back too; other ignored ones stay so.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction now {};
    if (s == SIGKILL || s == SIGSTOP || ::sigaction(s, nullptr, &now) != 0) continue;
    const bool caught = (now.sa_flags & SA_SIGINFO) || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
    if (caught || s == SIGPIPE || s == SIGINT || s == SIGTERM || s == SIGQUIT || s == SIGCHLD)
      ::sigaction(s, &dfl, nullptr);
  }
  const int fds[3] = {l.in, l.out, l.err};
  for (int target = 0; target < 3; ++target)
    if (::dup2(fds[target], target) < 0) fail(errno);
  // Whatever this process holds open (a server's sockets, a library's
  // files) stays here, close-on-exec or not; the report closes with the
  // exec.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
  if (l.cwd && ::chdir(l.cwd) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  bool denied = false;
  for (const auto& path : l.paths) {
    ::execve(path.c_str(), l.argv, l.envp);
    error = errno;
    if (error == EACCES) denied = true;
    else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) break;
  }
  fail_launch(report, denied && error == ENOENT ? EACCES : error);
}

// Starts the child; 0, or the errno value that kept it from starting.
int spawn(const Launch& l, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Above the standard streams, which the child's own take the place of.
  if (report[1] < 3) {
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    ::close(report[1]);
    if (moved < 0) {
      ::close(report[0]);
      return errno;
    }
    report[1] = moved;
  }
  const pid_t parent = ::getpid();
  // No handler of this process runs in the child before its exec. The
  // child borrows this thread's memory until then (as posix_spawn's does),
  // running no fork handlers and copying nothing.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid = ::vfork();
  if (pid == 0) {
    ::close(report[0]);
    become(l, parent, report[1]);
  }
  const int forked = errno;
  if (pid > 0) ::setpgid(pid, pid);  // as the child does: whichever comes first
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return forked;
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof error)) return 0;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return error ? error : ECHILD;
}

// Keeps a started child in the thread's group, and ends and reaps it when
// its wait is left by an exception.
struct ChildGuard {
  pid_t pid;
  std::shared_ptr<Group> group = t_group;
  bool reaped = false;
  ~ChildGuard() {
    if (reaped) return;
    end_group(pid);
    int status;
    reap(&status);
  }
  void reap(int* status) {
    if (group) group->remove(pid);
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  // Called between two short waits: leaves by an exception when the group
  // was stopped or the interrupt reaction ends the wait.
  void check() const {
    if (group && group->stopped()) throw Stopped("the child was stopped");
    interrupt::check();
  }
};

}  // namespace

void Group::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  for (pid_t p : live_) end_group(p);
}

bool Group::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

bool Group::add(pid_t child) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  live_.push_back(child);
  return true;
}

void Group::remove(pid_t child) {
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(std::remove(live_.begin(), live_.end(), child), live_.end());
}

GroupScope::GroupScope(std::shared_ptr<Group> group) : previous_(std::move(t_group)) {
  t_group = std::move(group);
}

GroupScope::~GroupScope() { t_group = std::move(previous_); }

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) throw std::runtime_error("cannot start a program: no program named");

  Pipe in, out, err;
  in.open();
  out.open();
  err.open();

  std::vector<std::string> args(argv);
  auto arg_ptrs = pointers(args);
  std::vector<std::string> env = merged_environment(options.env_set);
  auto env_ptrs = pointers(env);

  const Launch launch{program_paths(argv[0]), arg_ptrs.data(), env_ptrs.data(), in.read.fd, out.write.fd,
                      err.write.fd, options.cwd.empty() ? nullptr : options.cwd.c_str()};
  pid_t pid = -1;
  const int rc = spawn(launch, pid);
  if (rc != 0) {
    std::string why = std::strerror(rc);
    if (!options.cwd.empty() && rc == ENOENT && ::access(options.cwd.c_str(), F_OK) != 0) {
      why = "no such working folder " + options.cwd;
    }
    throw std::runtime_error("cannot start " + argv[0] + ": " + why);
  }
  ChildGuard child{pid};
  if (child.group && !child.group->add(pid)) child.check();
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
    child.check();
    int wait_ms = static_cast<int>(interrupt::kStep * 1000);
    if (timed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      const ssize_t w = fs::write_no_sigpipe(in.write.fd, options.input.data() + written,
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
  // A child may close its outputs and keep running; the deadline, a stop
  // and an interrupt hold for its exit too. The child is left unreaped
  // until it has left the group, so a stop never reaches a reused pid.
  while (!timed_out) {
    siginfo_t info{};
    const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((w == 0 && info.si_pid == pid) || (w < 0 && errno != EINTR)) break;
    if (timed && Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    child.check();
    ::usleep(2000);
  }
  if (timed_out) end_group(pid);
  child.reap(&status);
  child.check();  // a child ended by a stop is no result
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
