#include "velmora/interrupt.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/exits.h"

namespace tessaro::velmora::interrupt {

namespace {

// A tenth of a second keeps Ctrl-C well inside half a second.
constexpr double STEP_SECONDS = 0.1;

std::function<bool()>& pending_hook() {
  static std::function<bool()> f;
  return f;
}

std::function<bool()>& check_hook() {
  static std::function<bool()> f;
  return f;
}

}  // namespace

void set_pending(std::function<bool()> pending) { pending_hook() = std::move(pending); }
void set_check(std::function<bool()> check) { check_hook() = std::move(check); }

bool pending() { return pending_hook() && pending_hook()(); }
bool check() { return check_hook() && check_hook()(); }

void act() {
  check();
  throw support::Interrupted("CTRL-C");
}

bool sleep(double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (pending()) return false;
    auto left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, STEP_SECONDS)));
  }
}

}  // namespace tessaro::velmora::interrupt
