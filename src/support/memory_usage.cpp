/*
 * Takes memory figures from /proc and samples resident size on a second thread while a function
 * runs. The caller touches the readings only before that thread starts and after it is joined, so
 * the list needs no lock of its own.
 */
#include "support/memory_usage.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace tessaro::support::memory_usage {

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) throw std::runtime_error("cannot read /proc/self/statm");
  // statm counts pages: 25600 resident pages of 4096 bytes give 100.0.
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::vector<double> memory_usage(const std::function<void()>& f, double interval) {
  std::vector<double> readings{resident_mb()};
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread sampler([&] {
    std::unique_lock<std::mutex> lock(m);
    const auto step = std::chrono::duration<double>(interval);
    while (!cv.wait_for(lock, step, [&] { return done; })) readings.push_back(resident_mb());
  });
  auto stop = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    // Wakes the sampler at once instead of after the rest of its interval.
    cv.notify_one();
    sampler.join();
  };
  try {
    f();
  } catch (...) {
    // Joins before rethrowing: destroying a joinable std::thread calls std::terminate.
    stop();
    throw;
  }
  stop();
  readings.push_back(resident_mb());
  return readings;
}

std::optional<uint64_t> available_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // Skips the 13 characters of the label; a value of 2048 kB returns 2097152.
    std::istringstream fields(line.substr(13));
    uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

void release_unreferenced() { malloc_trim(0); }

}  // namespace tessaro::support::memory_usage
