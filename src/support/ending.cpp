#include "support/ending.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "support/fs.h"
#include "support/interrupt.h"
#include "support/stdout_check.h"

namespace tessaro::support::ending {
namespace {

// The signals whose default action ends the process, but for SIGINT and
// the two that cannot be caught (SIGKILL, SIGSTOP); the real-time ones are
// added at run time. Those that also report a fault of the process itself
// (kFaults) end it only when sent from outside.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};

extern "C" void on_termination(int signo) { interrupt::raise_termination(signo); }
// Past a file-size limit the write fails (EFBIG) and is reported as any
// failed write is; a handler, unlike SIG_IGN, is not passed on to programs run.
extern "C" void on_file_limit(int) {}
// A fault the process met (a bad access, abort()) keeps its default
// action, core dump included, taken as soon as this handler returns; the
// same signal sent by another process is a request to end.
extern "C" void on_fault(int signo, siginfo_t* info, void*) {
  if (info && info->si_code <= 0 && info->si_pid != ::getpid()) {
    interrupt::raise_termination(signo);
    return;
  }
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

void handle_fault(int signo) {
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(signo, &sa, nullptr);
}

// How long a body asked to stop may take before the process ends without it.
constexpr auto kGrace = std::chrono::milliseconds(300);
// How often the watcher looks at the flag.
constexpr auto kLook = std::chrono::milliseconds(50);

// Watches the flag while the body runs, on a thread of its own: the body
// may be in a long computation that never looks at it.
class Watcher {
 public:
  Watcher(std::shared_ptr<interrupt::StopRequest> stop, const std::function<std::string(int)>& line)
      : stop_(std::move(stop)), line_(line), thread_([this] { watch(); }) {}
  // Says the body is done. Never returns while the watcher ends the process.
  ~Watcher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_ && !interrupt::pending()) cv_.wait_for(lock, kLook);
    if (done_) return;
    stop_->request();
    if (cv_.wait_for(lock, kGrace, [this] { return done_; })) return;
    // The lock stays held: the body can no longer finish beside this.
    const int signo = interrupt::termination();
    // Waits for outputs being put in place; none takes its place after.
    fs::remove_scratch();
    if (fs::placed_while_ending()) {
      // Its outputs are in place: the work is done, and the run ends so.
      if (cv_.wait_for(lock, kGrace, [this] { return done_; })) return;
      exit_flushed();
    }
    const std::string text = line_(signo) + "\n";
    [[maybe_unused]] const ssize_t w = ::write(2, text.data(), text.size());
    ::_exit(128 + signo);
  }

  // Ends the process as done, with what the body printed flushed first, as
  // a return from main would; a flush that cannot finish (a console nobody
  // reads, a writer that holds the stream) is given a moment, not more, and
  // the failure says why. One of the two says its line and ends.
  [[noreturn]] static void exit_flushed() {
    static std::atomic<bool> ending{false};
    try {
      std::thread([] {
        const int err = stdout_check::flush_error();
        if (ending.exchange(true)) return;
        if (err != 0) say_at_once(std::string("cannot write standard output: ") + std::strerror(err) + "\n");
        ::_exit(err == 0 ? 0 : 1);
      }).detach();
    } catch (const std::exception&) {
      ::_exit(0);  // no thread to flush on: the work is done all the same
    }
    std::this_thread::sleep_for(kGrace);
    if (!ending.exchange(true))
      say_at_once("cannot write standard output: it took no more in time; the outputs are in place\n");
    else
      std::this_thread::sleep_for(kGrace);  // the flush has ended: its own exit follows
    ::_exit(1);
  }

  // Standard error may be the very pipe that takes nothing more: the line
  // goes only where it can go without a wait (a pipe with room takes a
  // short line whole).
  static void say_at_once(const std::string& text) {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
      [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, text.data(), text.size());
    }
  }

  std::shared_ptr<interrupt::StopRequest> stop_;
  const std::function<std::string(int)>& line_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

void catch_signal(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
}

std::vector<int> ending_signals() {
  std::vector<int> all(std::begin(kEndingSignals), std::end(kEndingSignals));
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) all.push_back(signo);
  return all;
}

void catch_ending_signals() {
  for (int signo : ending_signals()) catch_signal(signo, on_termination);
  for (int signo : kFaults) handle_fault(signo);
  catch_signal(SIGXFSZ, on_file_limit);
}

std::string signal_name(int signo) {
  if (const char* abbrev = ::sigabbrev_np(signo)) return std::string("SIG") + abbrev;
  if (signo == SIGRTMIN) return "SIGRTMIN";
  if (signo == SIGRTMAX) return "SIGRTMAX";
  if (signo > SIGRTMIN && signo < SIGRTMAX) return "SIGRTMIN+" + std::to_string(signo - SIGRTMIN);
  return "signal " + std::to_string(signo);
}

int run(const std::function<int()>& body, const std::function<std::string(int)>& line) {
  catch_ending_signals();
  catch_signal(SIGINT, on_termination);
  auto stop = std::make_shared<interrupt::StopRequest>();
  interrupt::StopScope scope(stop);
  interrupt::set_reaction([] { throw interrupt::Stopped{}; });
  int status = 0;
  bool stopped = false;
  {
    Watcher watcher(stop, line);
    try {
      status = body();
    } catch (const interrupt::Stopped&) {
      stopped = true;  // only a signal stops the body: ended below
    }
  }
  interrupt::set_reaction(nullptr);
  const int signo = interrupt::termination();
  if (signo == 0) return status;
  // A body that got to its end after putting its outputs in place (none
  // takes its place once the signal is seen) came too late to be stopped:
  // it says so, and ends as stopped. One with no output of its own (its
  // work was what it printed) ends on the signal too.
  if (!stopped && status == 0 && fs::outputs_placed()) fs::mark_outputs_in_place();
  fs::remove_scratch();
  std::cerr << line(signo) << std::endl;
  return 128 + signo;
}

int finish(const char* program, int status, int failed) {
  const int signo = interrupt::termination();
  if (signo != 0 && status == 128 + signo) {
    stdout_check::flush_error();
    return status;
  }
  return stdout_check::end(program, status, failed);
}

}  // namespace tessaro::support::ending
