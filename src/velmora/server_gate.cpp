#include "velmora/server_gate.h"

#include <algorithm>

namespace tessaro::velmora::server {

namespace {

using Clock = std::chrono::steady_clock;
// How often a waiting body looks whether the server stops.
constexpr auto STOP_CHECK = std::chrono::milliseconds(100);

}  // namespace

ParseGate::ParseGate(std::size_t slots, std::size_t queue, double wait_seconds, const std::atomic<bool>& stopping)
    : slots_(std::max<std::size_t>(slots, 1)), queue_(queue), wait_(wait_seconds), stopping_(stopping) {}

ParseGate::Entry ParseGate::enter(bool trusted) {
  std::unique_lock<std::mutex> lock(mu_);
  if (taken_ < slots_ && trusted_.empty() && anonymous_.empty()) {
    ++taken_;
    return Entry::Entered;
  }
  auto& queue = queue_of(trusted);
  if (queue.size() >= queue_) return Entry::Busy;
  Ticket ticket;
  queue.push_back(&ticket);
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait_);
  while (!ticket.granted) {
    const auto now = Clock::now();
    if (stopping_ || now >= until) {
      queue.erase(std::find(queue.begin(), queue.end(), &ticket));
      return stopping_ ? Entry::Stopped : Entry::Busy;
    }
    cv_.wait_until(lock, std::min(until, now + STOP_CHECK));
  }
  return Entry::Entered;
}

void ParseGate::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto* queue : {&trusted_, &anonymous_}) {
    if (queue->empty()) continue;
    // The turn passes on as it is, so no later body can take it first.
    queue->front()->granted = true;
    queue->pop_front();
    cv_.notify_all();
    return;
  }
  --taken_;
}

std::size_t ParseGate::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return trusted_.size() + anonymous_.size();
}

}  // namespace tessaro::velmora::server
