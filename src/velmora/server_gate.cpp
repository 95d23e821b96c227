/*
 * Hands out limited turns and parks whoever must wait as a stored callback, so that no thread
 * blocks for its turn. The two classes work apart but alike: enter() either takes a turn at once
 * or queues the resume, leave() passes a freed turn on, and expire() or poll() has to be called
 * regularly, since no timer here ends a wait. Counters and queues change only under the mutex of
 * their object, while resumes run after it is released, so a resume may call back in. Each
 * successful entry needs exactly one leave().
 */
#include "velmora/server_gate.h"

#include <algorithm>
#include <vector>

namespace tessaro::velmora::server {

// The anonymous share is derived from the corrected slot count: 4 slots give 3, while 1 or 0 slots
// give 1, so that anonymous bodies can still be parsed at all.
ParseGate::ParseGate(std::size_t slots, std::size_t queue, double wait_seconds, const std::atomic<bool>& stopping)
    : slots_(std::max<std::size_t>(slots, 1)),
      anonymous_slots_(std::max<std::size_t>(slots_ - 1, 1)),
      queue_(queue),
      wait_(wait_seconds),
      stopping_(stopping) {}

bool ParseGate::enter(bool trusted, Resume resume) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A trusted body yields only to trusted waiters and may overtake anonymous ones; an anonymous
    // body needs both queues empty, besides room in its own share.
    if (trusted ? taken_ < slots_ && trusted_.empty()
                : anonymous_may_take() && trusted_.empty() && anonymous_.empty()) {
      ++taken_;
      anonymous_taken_ += !trusted;
      return true;
    }
    auto& queue = queue_of(trusted);
    if (queue.size() < queue_ && !stopping_) {
      queue.push_back({std::move(resume), Clock::now() + std::chrono::duration_cast<Clock::duration>(wait_)});
      return false;
    }
  }
  // Refusal runs the resume on the caller's thread before enter() returns, so false can mean that
  // the body has already been answered.
  resume(stopping_ ? Entry::Stopped : Entry::Busy);
  return false;
}

ParseGate::Resume ParseGate::grant_one() {
  // The turn passes on as it is, so no later body can take it first.
  Resume granted;
  // With 3 slots and 2 held by anonymous bodies, a waiting anonymous body stays queued although a
  // slot is free; a trusted one would get it.
  if (!trusted_.empty() && taken_ < slots_) {
    granted = std::move(trusted_.front().resume);
    trusted_.pop_front();
  } else if (!anonymous_.empty() && anonymous_may_take()) {
    granted = std::move(anonymous_.front().resume);
    anonymous_.pop_front();
    ++anonymous_taken_;
  } else {
    return granted;
  }
  ++taken_;
  return granted;
}

// `trusted` must match the value given to enter(), or the anonymous count drifts from the turns
// really held.
void ParseGate::leave(bool trusted) {
  // Called from destructors: it allocates nothing, so it cannot fail.
  {
    std::lock_guard<std::mutex> lock(mu_);
    --taken_;
    anonymous_taken_ -= !trusted;
  }
  // One freed turn can make more than one waiter eligible, so granting repeats until nobody
  // qualifies. A granted turn stays counted even when its resume throws.
  for (;;) {
    Resume granted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      granted = grant_one();
    }
    if (!granted) return;
    try {
      granted(Entry::Entered);
    } catch (...) {
      // A resume answers for its own failures.
    }
  }
}

void ParseGate::expire() {
  std::vector<Resume> ended;
  // Read once, so that the waiters removed and the answer they get agree even if the flag is set
  // meanwhile.
  const bool stopping = stopping_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = Clock::now();
    for (auto* queue : {&trusted_, &anonymous_})
      for (auto it = queue->begin(); it != queue->end();) {
        if (stopping || now >= it->until) {
          ended.push_back(std::move(it->resume));
          it = queue->erase(it);
        } else {
          ++it;
        }
      }
  }
  for (auto& resume : ended) resume(stopping ? Entry::Stopped : Entry::Busy);
}

std::size_t ParseGate::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return trusted_.size() + anonymous_.size();
}

// The user's share is held between 1 and the total: parked 0 with per_user 5 gives 1 for both.
OperationTurn::OperationTurn(const std::atomic<bool>& stopping, std::function<bool()> ready, std::size_t parked,
                             std::size_t per_user)
    : stopping_(stopping),
      ready_(std::move(ready)),
      parked_most_(std::max<std::size_t>(parked, 1)),
      per_user_(std::clamp<std::size_t>(per_user, 1, parked_most_)) {}

// Runs under mu_, so `ready_` must not call back into this object. An empty function counts as
// ready.
bool OperationTurn::is_ready() const noexcept {
  try {
    return !ready_ || ready_();
  } catch (...) {
    return false;  // looked at again at the next poll
  }
}

bool OperationTurn::enter(const std::string& user, Gone gone, Resume resume) {
  Entry refused = Entry::Stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
      if (!taken_ && queue_.empty() && is_ready()) {
        taken_ = true;
        return true;
      }
      // The lookup creates a zero entry for a new user; the paths that park nothing erase it
      // again, so the map holds only users with waiting calls.
      std::size_t& parked = parked_[user];
      if (parked < per_user_ && queue_.size() < parked_most_) {
        try {
          queue_.push_back({user, std::move(gone), std::move(resume)});
        } catch (...) {
          if (parked == 0) parked_.erase(user);
          throw;
        }
        ++parked;
        return false;
      }
      refused = parked < per_user_ ? Entry::Crowded : Entry::Full;
      if (parked == 0) parked_.erase(user);
    }
  }
  resume(refused);
  return false;
}

void OperationTurn::unpark(const std::string& user) noexcept {
  const auto parked = parked_.find(user);
  if (parked != parked_.end() && --parked->second == 0) parked_.erase(parked);
}

// Needs a non-empty queue. The user's count is lowered before the pop, because the name lives in
// the waiter being removed.
OperationTurn::Resume OperationTurn::pop_front() noexcept {
  Resume due = std::move(queue_.front().resume);
  unpark(queue_.front().user);
  queue_.pop_front();
  return due;
}

// Stopping outranks a gone client, and both outrank a free turn, so neither kind of call is ever
// given one here.
OperationTurn::Resume OperationTurn::next(Entry& entry) noexcept {
  if (queue_.empty()) return Resume();
  if (stopping_) {
    entry = Entry::Stopped;
  } else if (gone(queue_.front())) {
    entry = Entry::Gone;
  } else if (!taken_ && is_ready()) {
    entry = Entry::Entered;
    // Marked taken before the lock is released, so no other call can slip in before the resume
    // runs.
    taken_ = true;
  } else {
    return Resume();
  }
  return pop_front();
}

void OperationTurn::resume_due() noexcept {
  for (;;) {
    Entry entry = Entry::Stopped;
    Resume due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      due = next(entry);
    }
    if (!due) return;
    try {
      due(entry);
    } catch (...) {
      // A resume answers for its own failures.
    }
  }
}

void OperationTurn::leave() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken_ = false;
  }
  resume_due();
}

void OperationTurn::poll() {
  std::vector<Resume> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken before the queue changes: should it fail, nothing has.
    dropped.reserve(static_cast<std::size_t>(std::count_if(queue_.begin(), queue_.end(), gone)));
    // Closes the gaps in place and keeps arrival order: of A, B, C with B gone, C moves into B's
    // place and the leftover tail is erased.
    auto kept = queue_.begin();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (gone(*it)) {
        dropped.push_back(std::move(it->resume));
        unpark(it->user);
      } else {
        if (kept != it) *kept = std::move(*it);
        ++kept;
      }
    }
    queue_.erase(kept, queue_.end());
  }
  for (auto& resume : dropped) {
    try {
      resume(Entry::Gone);
    } catch (...) {
    }
  }
  // The scan above only removes gone calls; this step passes on a free turn or, once stopping,
  // empties the queue.
  resume_due();
}

std::size_t OperationTurn::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

}  // namespace tessaro::velmora::server
