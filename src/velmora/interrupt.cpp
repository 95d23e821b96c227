/*
 * Keeps one process-wide hook and lets code that waits poll for an interrupt without acting on it:
 * sleep only reports one, while check and act run the hook, which may throw to end the run.
 */
#include "velmora/interrupt.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/exits.h"
#include "support/interrupt.h"

namespace tessaro::velmora::interrupt {

namespace {

std::function<bool()>& check_hook() {
  static std::function<bool()> f;
  return f;
}

}  // namespace

void set_check(std::function<bool()> check) { check_hook() = std::move(check); }

bool pending() { return support::interrupt::pending(); }
bool check() { return check_hook() && check_hook()(); }

void act() {
  // The answer is ignored: a hook that ends the run throws from here, and otherwise the throw
  // below does.
  check();
  throw support::Interrupted("CTRL-C");
}

bool sleep(double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (pending()) return false;
    auto left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, support::interrupt::kStep)));
  }
}

}  // namespace tessaro::velmora::interrupt
