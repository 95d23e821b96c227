/*
 * Ties a console progress display to an object's lifetime. The constructor logs and prints the
 * message and, on a terminal, starts a thread that alternates write_next and remove_spinner. The
 * destructor stops and joins that thread before it prints the completion. While the thread runs,
 * screen_lock_ guards the busy flag and the frame state.
 */
#include "kiv/spinner.h"

#include <chrono>
#include <cmath>
#include <vector>

#include "core/log.h"
#include "core/logging.h"
#include "kiv/startup.h"

namespace tessaro::kiv {

std::atomic<bool> Spinner::silent_{true};
std::atomic<int> Spinner::verbose_level_{0};

namespace {
constexpr char kFrames[] = {'-', '/', '|', '\\'};
}

void Spinner::set_verbose_level(int level) {
  verbose_level_ = level;
  silent_ = level < 1;
}

bool Spinner::silent() { return silent_; }

Spinner::Spinner(const std::string& message, bool, double delay)
    : start_time_(std::time(nullptr)), msg_(message), delay_(delay) {
  core::log::report(message, -1);
  if (silent_) return;
  std::ostream& out = sysstdout();
  out << message << std::flush;
  if (!sysstdout_is_terminal()) return;
  // Set before the thread starts, or its loop could see false and end at once.
  busy_ = true;
  thread_ = std::thread([this] { spinner_task(); });
}

Spinner::~Spinner() {
  core::log::report(msg_ + " done", -1);
  duration_ = formatDurationExact(static_cast<double>(std::time(nullptr)), static_cast<double>(start_time_));
  // No thread was started when silent or off a terminal, so no completion is printed then.
  if (!thread_.joinable()) return;
  {
    // Clearing the flag under the lock keeps the change from falling between the thread's test and
    // its sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(screen_lock_);
    busy_ = false;
  }
  wake_.notify_all();
  thread_.join();
  // The thread has ended, so the completion follows its last frame exactly once.
  std::ostream& out = sysstdout();
  if (spinner_visible_) out << '\b';
  spinner_visible_ = false;
  out << "done. ";
  if (verbose_level_ > 1) out << duration_;
  out << "\n" << std::flush;
}

void Spinner::spinner_task() {
  std::unique_lock<std::mutex> lock(screen_lock_);
  while (busy_) {
    // write_next and remove_spinner lock this same non-recursive mutex, so it must be released
    // around them.
    lock.unlock();
    write_next();
    lock.lock();
    wake_.wait_for(lock, std::chrono::duration<double>(delay_), [this] { return !busy_; });
    if (!busy_) break;
    lock.unlock();
    remove_spinner();
    lock.lock();
  }
}

void Spinner::write_next() {
  std::lock_guard<std::mutex> lock(screen_lock_);
  if (spinner_visible_) return;
  sysstdout() << kFrames[frame_] << std::flush;
  frame_ = (frame_ + 1) % 4;
  spinner_visible_ = true;
}

void Spinner::remove_spinner() {
  std::lock_guard<std::mutex> lock(screen_lock_);
  if (!spinner_visible_) return;
  sysstdout() << '\b' << std::flush;
  spinner_visible_ = false;
}

std::string formatDurationExact(double now_time, double then_time) {
  double seconds = now_time - then_time;
  if (!std::isfinite(seconds)) {
    TESSARO_LOG("kiv", core::logging::WARNING, "formatTime timestamp error");
    return "--------";
  }
  // A negative span, as after a clock set back, also ends here.
  if (seconds < 1) return "< 1s";
  static const std::pair<const char*, long long> periods[] = {
      {"y", 31536000}, {"m", 2592000}, {"d", 86400}, {"h", 3600}, {"m", 60}, {"s", 1}};
  std::vector<std::string> parts;
  for (const auto& [name, len] : periods) {
    // Units with a zero count are skipped: 3605 gives 1h, leaves 5, and yields "1h 5s".
    if (seconds >= len) {
      long long whole = static_cast<long long>(std::floor(seconds));
      parts.push_back(std::to_string(whole / len) + name);
      seconds = static_cast<double>(whole % len);
    }
  }
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : " ") + p;
  return s;
}

}  // namespace tessaro::kiv
