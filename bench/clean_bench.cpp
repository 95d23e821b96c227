// Table cleaner throughput and memory: generates a mixed CSV (numbers, text
// categories, quoted fields), cleans it, and prints MB/s against a plain
// read of the same file, plus the peak resident memory after a small and a
// large table (equal peaks mean memory does not grow with the row count).
// The CPU time (user + system) beside the wall time shows the cleaner's
// own cost when other work shares the machine.
//
//   bench_clean [rows=1000000]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/fs.h"
#include "support/rng.h"
#include "prep/cleaning.h"

// Counts heap allocations, to show that cleaning does not allocate per cell.
static std::atomic<long> g_allocations{0};
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void generate(const std::string& path, long rows) {
  static const char* kCategories[] = {"red", "green", "blue", "<0", "0<=X<200", "no known savings", "?"};
  tessaro::support::rng::RandomState rs(0);
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (int c = 0; c < 19; ++c) line += "c" + std::to_string(c) + ",";
  out << line << "label\n";
  char num[32];
  for (long r = 0; r < rows; ++r) {
    line.clear();
    for (int c = 0; c < 19; ++c) {
      switch (c % 5) {
        case 0: std::snprintf(num, sizeof num, "%.6f", rs.random_sample() * 1000); line += num; break;
        case 1: line += std::to_string(rs.randint(0, 100)); break;
        case 2: line += kCategories[rs.randint(0, 7)]; break;
        case 3: line += "\"Last, First " + std::to_string(rs.randint(0, 1000)) + "\""; break;
        default: std::snprintf(num, sizeof num, "%.3e", rs.random_sample()); line += num; break;
      }
      line.push_back(',');
    }
    line += rs.randint(0, 3) ? "yes" : "no";
    line.push_back('\n');
    out << line;
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double file_mb(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<double>(in.tellg()) / 1e6;
}

// The reference: reading the bytes and counting lines, nothing else.
double plain_read_seconds(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  static char buf[1 << 20];
  long lines = 0;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  std::fclose(f);
  if (lines < 0) std::puts("");
  return seconds_since(t0);
}

void measure(const tessaro::support::fs::ScratchDir& dir, long rows) {
  const std::string in = dir.path() + "/mixed.csv", out = dir.path() + "/clean.csv";
  generate(in, rows);
  const double mb = file_mb(in);
  const double ref = plain_read_seconds(in);
  const long allocs0 = g_allocations.load();
  const double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  auto r = tessaro::velmora::cleaning::clean(in, out);
  const double secs = seconds_since(t0), cpu = cpu_seconds() - cpu0;
  const long allocs = g_allocations.load() - allocs0;
  std::printf("rows %9ld  %7.1f MB  clean %6.2f s  %7.1f MB/s  (CPU %5.2f s, %7.1f MB/s)  plain read %8.1f MB/s  "
              "ratio %5.1fx  classes %lld  heap allocations %ld  peak RSS %ld kB\n",
              rows, mb, secs, mb / secs, cpu, mb / cpu, mb / ref, secs / ref, r.n_classes, allocs, peak_rss_kb());
  std::remove(in.c_str());
  std::remove(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  tessaro::support::fs::ScratchDir dir("bench_clean");
  std::printf("peak RSS before cleaning (libraries loaded): %ld kB\n", peak_rss_kb());
  measure(dir, rows / 10);
  measure(dir, rows);
  return 0;
}
