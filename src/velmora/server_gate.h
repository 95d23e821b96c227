// The turns to parse large or dense request bodies. Parsing one costs far
// more memory than reading it, so only a few are parsed at once; the rest
// wait for a turn while holding a reader. Turns are given in arrival order,
// to bodies that carry a valid token before those that carry none; a body
// waits a bounded time, and only while few others wait, so that waiting
// bodies never take every reader.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace tessaro::velmora::server {

class ParseGate {
 public:
  // `slots` turns at once; at most `queue` bodies of each kind wait, each
  // for at most `wait_seconds`. `stopping` ends every wait.
  ParseGate(std::size_t slots, std::size_t queue, double wait_seconds, const std::atomic<bool>& stopping);

  enum class Entry { Entered, Busy, Stopped };
  // Takes a turn, waiting for one in order; Busy when too many wait already
  // or none came in time (the body is refused and may be sent again later).
  Entry enter(bool trusted);
  // Gives the turn to the next body waiting.
  void leave();
  // How many bodies wait for a turn.
  std::size_t waiting();

 private:
  struct Ticket {
    bool granted = false;
  };
  std::deque<Ticket*>& queue_of(bool trusted) { return trusted ? trusted_ : anonymous_; }

  const std::size_t slots_, queue_;
  const std::chrono::duration<double> wait_;
  const std::atomic<bool>& stopping_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t taken_ = 0;
  std::deque<Ticket*> trusted_, anonymous_;
};

}  // namespace tessaro::velmora::server
