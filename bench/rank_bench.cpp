// bench_rank [MAX_ROWS [MAX_COLS]]: the greedy attribute ranking on
// synthetic tables of 10^3, 10^4 and 10^5 rows (up to MAX_ROWS) by 10, 100
// and 1000 attribute columns (up to MAX_COLS), 5 classes. The label follows
// two of the columns with some noise, so the ranking has something to find.
// Prints the ranking's wall and CPU time next to one capacity measurement
// of the same table on one column (the reference: a ranking of s chosen
// columns costs about (s + 1) x A of them; ratio is the ranking's time over
// that many references), the measurements per second and the peak memory.
#include <sys/resource.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capacity/capacity.h"
#include "support/rng.h"
#include "tools/attribute_select.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace cap = tessaro::capacity;
namespace as = tessaro::tools::attribute_select;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

cap::Table make_table(Eigen::Index rows, Eigen::Index attrs, int classes) {
  tessaro::support::rng::RandomState r(1);
  cap::Table t(rows, attrs + 1);
  for (Eigen::Index i = 0; i < rows; ++i) {
    for (Eigen::Index c = 0; c < attrs; ++c) t(i, c) = std::floor(r.random_sample() * 1000.0) / 100.0;
    const Eigen::Index a = attrs / 3, b = (2 * attrs) / 3;
    const double signal = (t(i, a) + t(i, b)) / 20.0 + 0.1 * r.random_sample();
    t(i, attrs) = std::min<double>(classes - 1, std::floor(signal * classes / 1.1));
  }
  for (int c = 0; c < classes; ++c) t(c, attrs) = c;  // every class present
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const long max_rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const long max_cols = argc > 2 ? std::atol(argv[2]) : 1000;
  constexpr int kClasses = 5;
  for (long rows : {1000L, 10000L, 100000L}) {
    if (rows > max_rows) break;
    for (long attrs : {10L, 100L, 1000L}) {
      if (attrs > max_cols) break;
      cap::Table t = make_table(rows, attrs, kClasses);

      cap::MeasureOptions one;
      one.collist = std::vector<int>{0};
      double reference = 1e300;  // the fastest of five, so a busy machine disturbs it least
      for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        (void)cap::multiclasscapreq_np_fast(t, kClasses, one);
        reference = std::min(reference, seconds_since(t0));
      }

      std::vector<int64_t> names(static_cast<std::size_t>(attrs));
      for (long i = 0; i < attrs; ++i) names[static_cast<std::size_t>(i)] = i;
      as::RankOptions options;
      options.optimize_test_accuracy = true;
      const auto t0 = Clock::now();
      const double cpu0 = cpu_seconds();
      const as::RankResult r = as::Attribute_rank(t, kClasses, false, 0, names, options);
      const double ranking = seconds_since(t0), cpu = cpu_seconds() - cpu0;

      // Candidates measured: A - (columns already chosen) per iteration, plus
      // one measurement of the chosen set per iteration.
      double measurements = 0;
      for (int64_t i = 0; i < r.count; ++i) measurements += static_cast<double>(attrs - i) + 1.0;
      std::printf("rows=%-7ld attrs=%-5ld  ranking %8.3f s (cpu %8.3f s, %2lld iterations, %2zu chosen)  "
                  "%7.0f measurements/s  one measurement %.5f s  ratio %.2f  peak=%.0f MB\n",
                  rows, attrs, ranking, cpu, static_cast<long long>(r.count), r.min_cap_col_idx_list.size(),
                  measurements / ranking, reference, ranking / (measurements * reference), peak_mb());
      std::fflush(stdout);
    }
  }
  return 0;
}
