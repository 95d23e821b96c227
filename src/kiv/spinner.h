// The console spinner around a long step: the step's message, a turning
// frame while the step runs (only on a terminal), then "done. " and, above
// verbosity 1, the step's duration. Silent below verbosity 1.
#pragma once
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace tessaro::kiv {

class Spinner {
 public:
  // Writes the message at once unless silent; the frames start with the
  // guard's scope and stop (with the completion) when it ends, also by an
  // exception.
  explicit Spinner(const std::string& message, bool ignore_this = false, double delay = 0.1);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  static void set_verbose_level(int level);
  static bool silent();
  const std::string& durationString() const { return duration_; }

 private:
  void spinner_task();
  void write_next();
  void remove_spinner();

  static std::atomic<bool> silent_;
  static std::atomic<int> verbose_level_;

  std::time_t start_time_;
  std::string msg_;
  double delay_;
  std::string duration_;
  int frame_ = 0;
  bool spinner_visible_ = false;
  bool busy_ = false;
  std::mutex screen_lock_;
  std::condition_variable wake_;
  std::thread thread_;
};

// "< 1s", or counts of years, months, days, hours, minutes and seconds
// ("1h 2m 5s"); "m" serves months and minutes alike.
std::string formatDurationExact(double now_time, double then_time);

}  // namespace tessaro::kiv
