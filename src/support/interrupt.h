// The console interrupt as one process-wide flag. The signal handler only
// raises it; every wait and long loop of the process looks at it between
// short steps (kStep apart at most) and, on the thread that installed the
// reaction, hands it to that reaction, which ends the wait by throwing.
#pragma once
#include <atomic>
#include <functional>
#include <memory>

namespace tessaro::support::interrupt {

// Seconds between two looks at the flag in a wait.
constexpr double kStep = 0.1;

// Raises the flag; async-signal-safe.
void raise() noexcept;
// Raises the flag for a request to end the process (SIGTERM, SIGHUP) and
// keeps the signal's number: it outranks a console interrupt, so whatever
// the waiting code would do with Ctrl-C, the run ends. Async-signal-safe.
void raise_termination(int signo) noexcept;
bool pending() noexcept;
// Answers whether the flag was raised, and lowers it.
bool take() noexcept;
// Answers the number of the last request to end the process (0 when none
// came) and forgets it.
int take_termination() noexcept;
// The same without forgetting it.
int termination() noexcept;

// Installs what an interrupt does, for the calling thread only (nullptr
// removes it). Tool threads never act on the flag themselves: the thread
// that waits for them ends them.
void set_reaction(std::function<void()> react);
// On the reaction's thread with the flag raised: runs the reaction (which
// may throw). Anywhere else: nothing.
void check();

// Asking one job to end early. A job's thread carries a stop request of its
// own, which also stands when the job that started it was asked to stop, so
// stopping a tool stops the tools it runs. Long loops call stop_point()
// between steps (kStep apart at most); outside a job nothing is ever asked.
class StopRequest {
 public:
  explicit StopRequest(std::shared_ptr<const StopRequest> parent = nullptr) : parent_(std::move(parent)) {}
  void request() noexcept { asked_.store(true); }
  bool requested() const noexcept { return asked_.load() || (parent_ && parent_->requested()); }

 private:
  std::atomic<bool> asked_{false};
  std::shared_ptr<const StopRequest> parent_;
};

// The calling thread's stop request; nullptr outside a job.
std::shared_ptr<StopRequest> current_stop();

// Makes `stop` the calling thread's request for the scope's life.
class StopScope {
 public:
  explicit StopScope(std::shared_ptr<StopRequest> stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::shared_ptr<StopRequest> previous_;
};

// Thrown by stop_point(). Deliberately no std::exception: like an
// interrupt, it passes through every handler of ordinary errors, so a
// stopped tool saves and reports nothing.
struct Stopped {};

bool stop_requested() noexcept;
void stop_point();

}  // namespace tessaro::support::interrupt
