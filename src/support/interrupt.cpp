/*
 * Carries signals from their handler to waiting code through two lock-free atomics. check() only
 * reads the flag, so a reaction that returns without take() runs again at the next check(). Stop
 * requests travel separately, in a thread-local pointer that StopScope swaps in and puts back, so
 * scopes nest.
 */
#include "support/interrupt.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace tessaro::support::interrupt {
namespace {

std::atomic<bool> g_raised{false};
std::atomic<int> g_termination{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free number");

struct Reaction {
  std::mutex mu;
  std::function<void()> react;
  std::thread::id owner;
};

Reaction& reaction() {
  static Reaction r;
  return r;
}

}  // namespace

void raise() noexcept { g_raised.store(true); }
void raise_termination(int signo) noexcept {
  // The number is stored before the flag, so a thread that sees this raise finds its number too.
  g_termination.store(signo);
  g_raised.store(true);
}
bool pending() noexcept { return g_raised.load(); }
bool take() noexcept { return g_raised.exchange(false); }
int take_termination() noexcept { return g_termination.exchange(0); }
int termination() noexcept { return g_termination.load(); }

void set_reaction(std::function<void()> react) {
  Reaction& r = reaction();
  std::lock_guard<std::mutex> lock(r.mu);
  r.react = std::move(react);
  r.owner = std::this_thread::get_id();
}

void check() {
  if (!pending()) return;
  std::function<void()> react;
  {
    Reaction& r = reaction();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!r.react || r.owner != std::this_thread::get_id()) return;
    react = r.react;
  }
  // Runs a copy after the mutex is released: a reaction that calls set_reaction() would otherwise
  // deadlock on r.mu.
  react();
}

namespace {
thread_local std::shared_ptr<StopRequest> t_stop;
}

std::shared_ptr<StopRequest> current_stop() { return t_stop; }

StopScope::StopScope(std::shared_ptr<StopRequest> stop) : previous_(std::exchange(t_stop, std::move(stop))) {}
StopScope::~StopScope() { t_stop = std::move(previous_); }

bool stop_requested() noexcept { return t_stop && t_stop->requested(); }

void stop_point() {
  if (stop_requested()) throw Stopped{};
}

}  // namespace tessaro::support::interrupt
