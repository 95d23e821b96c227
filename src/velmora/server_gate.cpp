#include "velmora/server_gate.h"

#include <algorithm>

namespace tessaro::velmora::server {

ParseGate::ParseGate(std::size_t slots, std::size_t queue, double wait_seconds, const std::atomic<bool>& stopping)
    : slots_(std::max<std::size_t>(slots, 1)),
      anonymous_slots_(std::max<std::size_t>(slots_ - 1, 1)),
      queue_(queue),
      wait_(wait_seconds),
      stopping_(stopping) {}

bool ParseGate::enter(bool trusted, Resume resume) {
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  resume(stopping_ ? Entry::Stopped : Entry::Busy);
  return false;
}

std::vector<ParseGate::Resume> ParseGate::grant() {
  std::vector<Resume> granted;
  for (;;) {
    // The turn passes on as it is, so no later body can take it first.
    if (!trusted_.empty() && taken_ < slots_) {
      granted.push_back(std::move(trusted_.front().resume));
      trusted_.pop_front();
    } else if (!anonymous_.empty() && anonymous_may_take()) {
      granted.push_back(std::move(anonymous_.front().resume));
      anonymous_.pop_front();
      ++anonymous_taken_;
    } else {
      break;
    }
    ++taken_;
  }
  return granted;
}

void ParseGate::leave(bool trusted) {
  std::vector<Resume> granted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --taken_;
    anonymous_taken_ -= !trusted;
    granted = grant();
  }
  for (auto& resume : granted) resume(Entry::Entered);
}

void ParseGate::expire() {
  std::vector<Resume> ended;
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

}  // namespace tessaro::velmora::server
