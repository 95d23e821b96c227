// The process's memory as the profiler samples it: resident size readings
// taken on a thread of their own while a function runs, and the memory the
// system can still hand out, to refuse a table before allocating it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tessaro::support::memory_usage {

// Resident memory of this process in megabytes (MiB), from /proc/self/statm.
// Throws std::runtime_error when it cannot be read.
double resident_mb();

// Runs f and returns the resident-memory readings in megabytes taken while
// it ran: one before, one every `interval` seconds, one after. An exception
// of f passes through once the sampling thread has stopped.
std::vector<double> memory_usage(const std::function<void()>& f, double interval = 0.1);

// MemAvailable of /proc/meminfo in bytes; empty when it cannot be read.
std::optional<uint64_t> available_bytes();

// Hands freed heap memory back to the system, so later readings do not
// count what earlier work left behind.
void release_unreferenced();

}  // namespace tessaro::support::memory_usage
