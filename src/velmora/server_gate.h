// The turns to parse large or dense request bodies. Parsing one costs far
// more memory than reading it, so only a few are parsed at once; the rest
// wait for a turn, holding no thread. Turns are given in arrival order, to
// bodies that carry a valid token before those that carry none, and bodies
// without a valid token never hold every turn at once: a caller with a
// token waits for at most one parse. A body waits a bounded time, and only
// while few others of its kind wait.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tessaro::velmora::server {

class ParseGate {
 public:
  // `slots` turns at once (bodies without a valid token hold at most
  // slots - 1 of them, or the one); at most `queue` bodies of each kind
  // wait, each for at most `wait_seconds`. Once `stopping` is set, every
  // wait ends at the next expire().
  ParseGate(std::size_t slots, std::size_t queue, double wait_seconds, const std::atomic<bool>& stopping);

  enum class Entry { Entered, Busy, Stopped };
  using Resume = std::function<void(Entry)>;
  // Takes a turn: true when it is taken at once. Otherwise `resume` is
  // called once, later: with Entered when the turn has passed to this body
  // (from leave()), Busy when none came in time or, at once, when too many
  // of its kind wait already (the body is refused and may be sent again
  // later), Stopped when the server stops.
  bool enter(bool trusted, Resume resume);
  // Gives back a turn that a body of this kind took, to the next in line.
  void leave(bool trusted);
  // Ends the waits that have lasted too long, or every wait once stopping.
  void expire();
  // How many bodies wait for a turn.
  std::size_t waiting();

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    Resume resume;
    Clock::time_point until;
  };
  std::deque<Waiter>& queue_of(bool trusted) { return trusted ? trusted_ : anonymous_; }
  bool anonymous_may_take() const { return taken_ < slots_ && anonymous_taken_ < anonymous_slots_; }
  // Hands free turns to the bodies first in line. Under mu_.
  std::vector<Resume> grant();

  const std::size_t slots_, anonymous_slots_, queue_;
  const std::chrono::duration<double> wait_;
  const std::atomic<bool>& stopping_;
  std::mutex mu_;
  std::size_t taken_ = 0, anonymous_taken_ = 0;
  std::deque<Waiter> trusted_, anonymous_;
};

}  // namespace tessaro::velmora::server
