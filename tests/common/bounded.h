// Waits of a test, each with an end: reading what a program writes into a
// pipe or a named pipe, and a call that a fault could leave blocked on a
// named pipe or reading a device for ever. A wait that runs out answers so,
// and the test fails with a message instead of holding the suite for good.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tessaro::bounded {

using Clock = std::chrono::steady_clock;

// Longer than the ten minutes after which the tests end a program they ran.
constexpr double kLongWait = 660;

// Sends sig to the child pid alone; nothing for a pid <= 0, which would
// name a whole group or, as root, every process of the machine.
inline void signal_child(pid_t pid, int sig) {
  if (pid > 0) ::kill(pid, sig);
}

// Waits for a child: its exit status, 128 + the signal that ended it, or -1
// when it still ran after `seconds` and was killed, or when there is no
// child `pid` to wait for (pid <= 0, as a failed fork() answers, or one
// already reaped). Only that child is ever signalled: a pid <= 0 would
// name a whole group or every process there is.
inline int wait_exit(pid_t pid, double seconds) {
  if (pid <= 0) return -1;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (Clock::now() > end) {
      signal_child(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads fd until its end of file or until `deadline`; true at the end of
// file. Never blocks past the deadline, whatever the descriptor's mode.
inline bool read_to_end(int fd, std::string& into, Clock::time_point deadline) {
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
}

// A thread that reads a descriptor to its end while the test runs a
// program that writes it, for `seconds` at most. The descriptor stays the
// caller's.
class Drain {
 public:
  explicit Drain(int fd, double seconds = kLongWait)
      : deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))),
        thread_([this, fd] { ended_ = read_to_end(fd, text_, deadline_); }) {}
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  ~Drain() { join(); }

  // What was read; waits for the reader, which ends by its deadline.
  const std::string& text() {
    join();
    return text_;
  }
  // Whether the reader met the end of file rather than its deadline.
  bool ended() {
    join();
    return ended_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const Clock::time_point deadline_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

// Reads a named pipe that a program is to write. The read end is opened
// before the program starts, without waiting for a writer, and so is a
// writer of the test's own: the reader meets no end of file before the
// program has run and text() has closed that writer, and it never waits in
// open(), whenever the program opens the pipe or whether it does at all.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path, double seconds = kLongWait)
      : read_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        write_(read_ < 0 ? -1 : ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (read_ >= 0) drain_ = std::make_unique<Drain>(read_, seconds);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  ~FifoReader() {
    close_writer();
    drain_.reset();
    if (read_ >= 0) ::close(read_);
  }

  bool opened() const { return read_ >= 0 && write_ >= 0; }
  // What the program wrote; call once it has ended.
  const std::string& text() {
    static const std::string none;
    close_writer();
    return drain_ ? drain_->text() : none;
  }
  bool ended() {
    close_writer();
    return drain_ && drain_->ended();
  }

 private:
  void close_writer() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  const int read_;
  int write_;
  std::unique_ptr<Drain> drain_;
};

// Runs `call` on a thread of its own and waits for it `seconds` at most.
// nullopt when it still runs then: the thread is left behind, and the test
// fails at once instead of waiting with it. Whatever `call` throws is
// thrown again here, to the caller. `call` must own (capture by
// value) whatever it uses, as it may outlive the test.
template <class Call>
auto within(double seconds, Call call) -> std::optional<decltype(call())> {
  using Answer = decltype(call());
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Answer> answer;
    std::exception_ptr failure;
    bool ended = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker([shared, call = std::move(call)]() mutable {
    std::optional<Answer> answer;
    std::exception_ptr failure;
    try {
      answer.emplace(call());
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->answer = std::move(answer);
    shared->failure = failure;
    shared->ended = true;
    shared->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(shared->mu);
  const bool finished =
      shared->done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return shared->ended; });
  lock.unlock();
  if (!finished) {
    worker.detach();
    return std::nullopt;
  }
  worker.join();
  if (shared->failure) std::rethrow_exception(shared->failure);
  return std::move(shared->answer);
}

}  // namespace tessaro::bounded
