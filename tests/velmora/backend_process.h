// The real tessaro-backend as a child process for black-box tests: started
// with limits of its own (address space, soft descriptor limit), its output
// in files, killed on every way out of the test, every wait bounded.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "../common/bounded.h"

namespace backend_test {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A certificate for localhost and its key, as `-pemdir private_dir` reads
// them; the openssl run's outcome.
inline tessaro::support::subprocess::Result make_test_certificate(const std::string& private_dir) {
  tessaro::support::subprocess::Options o;
  o.timeout_seconds = 60;
  return tessaro::support::subprocess::run(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", private_dir + "/privkey.pem", "-out",
       private_dir + "/fullchain.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost,IP:127.0.0.1"},
      o);
}

// The test's own soft descriptor limit raised to its hard one: thousands of
// clients need a descriptor each.
inline rlim_t raise_descriptor_limit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

struct Limits {
  rlim_t address_space_bytes = 0;  // 0: inherited
  rlim_t soft_descriptors = 0;     // 0: inherited (the hard limit stays)
  rlim_t hard_descriptors = 0;     // 0: inherited; else the soft limit too
  rlim_t file_size_bytes = 0;      // 0: inherited
};

// The folders a server works in under `root` (users/u1, private, logs) and
// a users file with the one user "u1", whose token is "good-token".
inline void make_server_folders(const std::string& root) {
  for (const char* sub : {"/users", "/users/u1", "/private", "/logs"}) ::mkdir((root + sub).c_str(), 0700);
  std::ofstream(root + "/private/users.csv") << "email,token,userid\nann@example.org,good-token,u1\n";
}

// A predictor for the system meter that holds its job until it is let go
// (or two minutes pass): it writes its pid into `a.py.pid` in the user's
// folder, then waits for `a.py.go`, which this object makes when it goes.
struct HeldPredictor {
  explicit HeldPredictor(const std::string& user_folder) : user(user_folder) {
    std::ofstream(user + "/a.py") << "import os, sys, time\n"
                                     "open(sys.argv[0] + '.pid', 'w').write(str(os.getpid()))\n"
                                     "for _ in range(1200):\n"
                                     "    if os.path.exists(sys.argv[0] + '.go'): break\n"
                                     "    time.sleep(0.05)\n";
  }
  ~HeldPredictor() { release(); }
  void release() const { std::ofstream(user + "/a.py.go") << "go"; }
  // Its pid once it has started, within `seconds`; 0 when it has not.
  pid_t wait_started(double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const pid_t pid = static_cast<pid_t>(std::atoi(slurp(user + "/a.py.pid").c_str()));
      if (pid > 0 || std::chrono::steady_clock::now() >= until) return pid > 0 ? pid : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::string user;
};

class BackendProcess {
 public:
  BackendProcess(const std::string& dir, const std::vector<std::string>& args, Limits limits = {})
      : out_(dir + "/server.out"), err_(dir + "/server.err") {
    std::vector<std::string> argv{std::string(TESSARO_BIN_DIR) + "/tessaro-backend"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Everything the child needs is made before the fork: after it, only
    // system calls.
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit as{limits.address_space_bytes, limits.address_space_bytes};
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (limits.soft_descriptors) files.rlim_cur = limits.soft_descriptors;
    if (limits.hard_descriptors) files.rlim_cur = files.rlim_max = limits.hard_descriptors;
    rlimit fsize{limits.file_size_bytes, limits.file_size_bytes};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (limits.address_space_bytes) ::setrlimit(RLIMIT_AS, &as);
      ::setrlimit(RLIMIT_NOFILE, &files);
      if (limits.file_size_bytes) ::setrlimit(RLIMIT_FSIZE, &fsize);
      // A fresh signal mask and default dispositions, whatever the test set.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    for (int fd : {out, err, in}) ::close(fd);
  }
  ~BackendProcess() {
    if (pid_ > 0 && !exited_) {
      tessaro::bounded::signal_child(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  void signal(int sig) const { tessaro::bounded::signal_child(pid_, sig); }

  bool wait_for_output(const std::string& text, double seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (out().find(text) != std::string::npos) return true;
      if (!alive()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out().find(text) != std::string::npos;
  }
  bool alive() { return !finished(); }
  // The exit status, minus the signal's number when a signal ended it, or
  // kStillRunning when it has not ended within `seconds`.
  static constexpr int kStillRunning = -1000;
  int wait_exit(double seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!finished() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!finished()) return kStillRunning;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
  }

 private:
  bool finished() {
    if (exited_) return true;
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

}  // namespace backend_test
