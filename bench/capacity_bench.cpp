// bench_capacity [MAX_ROWS [TOOL_MAX_ROWS]]: synthetic clean tables of 10^4,
// 10^5 and 10^6 rows (up to MAX_ROWS) by 20 columns with 2 to 10 classes.
// Prints rows per second of the plain capacity measurement next to a bare
// sort of the same number of doubles (the reference), rows per second of the
// whole capacity command (up to TOOL_MAX_ROWS rows), and the peak memory.
// Both the measurement and the sort are timed three times and the best time
// counts: a process pays some costs once (its first huge page, the log's
// set-up), which belong to neither. The measurement's first call is printed
// beside them.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "capacity/capacity.h"
#include "capacity/command.h"
#include "support/exits.h"
#include "support/rng.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace cap = tessaro::capacity;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Attributes in [0, 100) on a 0.01 grid; the class follows the first two
// attributes with some noise, so the table is learnable but not trivially.
cap::Table make_table(Eigen::Index rows, int classes) {
  tessaro::support::rng::RandomState r(1);
  cap::Table t(rows, 20);
  for (Eigen::Index i = 0; i < rows; ++i) {
    for (int c = 0; c < 19; ++c) t(i, c) = std::floor(r.random_sample() * 10000.0) / 100.0;
    double signal = (t(i, 0) + t(i, 1)) / 200.0 + 0.1 * r.random_sample();
    t(i, 19) = std::min<double>(classes - 1, std::floor(signal * classes));
  }
  for (int c = 0; c < classes; ++c) t(c, 19) = c;  // every class present
  return t;
}

void write_csv(const cap::Table& t, const std::string& path) {
  std::ofstream out(path);
  char buf[32];
  std::string line;
  for (Eigen::Index i = 0; i < t.rows(); ++i) {
    line.clear();
    for (Eigen::Index c = 0; c < t.cols(); ++c) {
      int n = std::snprintf(buf, sizeof buf, c + 1 < t.cols() ? "%.17g," : "%.17g\n", t(i, c));
      line.append(buf, static_cast<std::size_t>(n));
    }
    out << line;
  }
}

constexpr int kRepeats = 3;

double bare_sort_seconds(Eigen::Index rows) {
  std::vector<double> v(static_cast<std::size_t>(rows));
  double best = 0.0;
  for (int i = 0; i < kRepeats; ++i) {
    tessaro::support::rng::RandomState r(2);
    for (double& x : v) x = r.random_sample();
    auto t0 = Clock::now();
    std::sort(v.begin(), v.end(), [](double a, double b) { return a > b; });
    const double took = seconds_since(t0);
    if (i == 0 || took < best) best = took;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const long max_rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long tool_max_rows = argc > 2 ? std::atol(argv[2]) : max_rows;
  const std::pair<Eigen::Index, int> sizes[] = {{10000, 2}, {100000, 5}, {1000000, 10}};
  char dir_tmpl[] = "/tmp/bench_capacity_XXXXXX";
  if (!mkdtemp(dir_tmpl)) return 1;
  const std::string dir = dir_tmpl;

  for (auto [rows, classes] : sizes) {
    if (rows > max_rows) break;
    cap::Table t = make_table(rows, classes);
    cap::Table work;
    cap::CapacityResult r;
    double plain = 0.0, first = 0.0;
    for (int i = 0; i < kRepeats; ++i) {
      work = t;
      auto t0 = Clock::now();
      r = cap::multiclasscapreq_np_fast(work, classes);
      const double took = seconds_since(t0);
      if (i == 0) first = took;
      if (i == 0 || took < plain) plain = took;
    }
    const double sort = bare_sort_seconds(rows);
    std::printf("plain  rows=%-8ld classes=%-2d  %12.0f rows/s  (bare sort %12.0f rows/s, ratio %.2f)  "
                "first call %.0f rows/s  capacity=%ld  peak=%.0f MB\n",
                static_cast<long>(rows), classes, rows / plain, rows / sort, plain / sort, rows / first,
                static_cast<long>(r.capacity), peak_mb());
    std::fflush(stdout);

    if (rows > tool_max_rows) continue;
    // Where the whole command spends its time.
    work = t;
    auto t0 = Clock::now();
    cap::RWDT_measure(work, classes);
    const double rwdt = seconds_since(t0);
    t0 = Clock::now();
    cap::measure_for_RF(work);
    const double forest = seconds_since(t0);
    t0 = Clock::now();
    cap::measure_SK_MLP(work, static_cast<int>(r.expcuts));
    const double perceptron = seconds_since(t0);
    std::printf("phases rows=%-8ld  risk-weighted %.1f s  forest %.1f s  perceptron %.1f s\n",
                static_cast<long>(rows), rwdt, forest, perceptron);
    std::fflush(stdout);

    const std::string path = dir + "/table" + std::to_string(rows) + ".csv";
    write_csv(t, path);
    t = cap::Table();
    work = cap::Table();
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    t0 = Clock::now();
    try {
      cap::run({"-inputfile", path, "-json"});
    } catch (const std::exception& e) {
      std::cout.rdbuf(old);
      std::fprintf(stderr, "capacity failed: %s\n", e.what());
      return 1;
    }
    const double whole = seconds_since(t0);
    std::cout.rdbuf(old);
    std::printf("tool   rows=%-8ld classes=%-2d  %12.0f rows/s  (%.1f s)  peak=%.0f MB\n",
                static_cast<long>(rows), classes, rows / whole, whole, peak_mb());
    std::fflush(stdout);
    std::remove(path.c_str());
    std::remove((dir + "/model.vlm").c_str());
  }
  rmdir(dir.c_str());
  return 0;
}
