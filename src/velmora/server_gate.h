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
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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
  // Hands a free turn to the body first in line: its resume, or an empty
  // one when none may take it. Under mu_.
  Resume grant_one();

  const std::size_t slots_, anonymous_slots_, queue_;
  const std::chrono::duration<double> wait_;
  const std::atomic<bool>& stopping_;
  std::mutex mu_;
  std::size_t taken_ = 0, anonymous_taken_ = 0;
  std::deque<Waiter> trusted_, anonymous_;
};

// The operation turn: one call runs its operation at a time, and the calls
// that wait for it are parked, holding no thread, in arrival order. A worker
// takes a call only when it can run it: the turn is free and no job of an
// earlier call still runs. A parked call whose client has gone (hung up, or
// ended what it sends) is dropped before its turn and never runs. How many
// may wait is bounded by the connections, never by the workers: at most
// `parked` calls wait, one user's at most `per_user` of them, so that calls
// that never wait and other users keep their room.
class OperationTurn {
 public:
  // `ready`: whether a call given the turn now could start its job at once.
  // Once `stopping` is set, every wait ends at the next poll().
  OperationTurn(const std::atomic<bool>& stopping, std::function<bool()> ready, std::size_t parked,
                std::size_t per_user);

  enum class Entry { Entered, Gone, Full, Crowded, Stopped };
  using Resume = std::function<void(Entry)>;
  // What the caller's client has done since its request was whole. One
  // that has only ended its input may still read its answer; a parked call
  // is dropped either way, as a client that gives up ends its input the
  // same way, and nothing but a write could tell the two apart.
  enum class Client { Here, InputEnded, HungUp };
  using Gone = std::shared_ptr<const std::atomic<Client>>;
  // Takes the turn for a call of `user`: true when it is taken at once.
  // Otherwise `resume` is called once, later: with Entered when the turn
  // has passed to this call (from leave() or poll()), Gone when its client
  // went before, Full at once when the user parks its share already,
  // Crowded at once when every place to wait is taken, Stopped when the
  // server stops (at once when it already does).
  bool enter(const std::string& user, Gone gone, Resume resume);
  // Gives the turn back; it passes on to the next call that can run.
  // Allocates nothing and throws nothing.
  void leave() noexcept;
  // Drops the calls whose clients have gone, passes a free turn on once the
  // job of an earlier call has ended, and ends every wait once stopping.
  void poll();
  // How many calls wait for the turn.
  std::size_t waiting();

 private:
  struct Waiter {
    std::string user;
    Gone gone;
    Resume resume;
  };
  static bool gone(const Waiter& w) { return w.gone && *w.gone != Client::Here; }
  bool is_ready() const noexcept;
  // Takes the waiter first in line off the queue, with its resume; counts
  // one parked call of `user` less. Under mu_.
  Resume pop_front() noexcept;
  void unpark(const std::string& user) noexcept;
  // The waiter first in line when it is due, and how: stopped, gone, or
  // given the turn when it is free and can be used; an empty resume when
  // none is due. Under mu_.
  Resume next(Entry& entry) noexcept;
  // Resumes the waiters due, one at a time.
  void resume_due() noexcept;

  const std::atomic<bool>& stopping_;
  const std::function<bool()> ready_;
  const std::size_t parked_most_, per_user_;
  std::mutex mu_;
  bool taken_ = false;
  std::deque<Waiter> queue_;
  std::unordered_map<std::string, std::size_t> parked_;  // calls each user parks
};

}  // namespace tessaro::velmora::server
