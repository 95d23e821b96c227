// bench_csv [MEGABYTES]: builds a numeric table of about that size (default
// 100), writes it to a scratch file, reads it back with read_numeric and
// prints rows per second, next to a plain strtod loop over the same text as
// the reference.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

#include "support/csv.h"
#include "support/rng.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string make_table(std::size_t bytes, std::size_t cols, std::size_t& rows) {
  tessaro::support::rng::RandomState r(0);
  std::string text;
  text.reserve(bytes + 4096);
  char buf[64];
  rows = 0;
  while (text.size() < bytes) {
    for (std::size_t c = 0; c + 1 < cols; ++c) {
      int n = std::snprintf(buf, sizeof buf, "%.17g,", r.random_sample() * 1000.0 - 500.0);
      text.append(buf, static_cast<std::size_t>(n));
    }
    text += std::to_string(r.randint(0, 3));
    text += '\n';
    ++rows;
  }
  return text;
}

// The reference: the simplest correct loop, strtod cell by cell.
double strtod_sum(const std::string& text) {
  double sum = 0;
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    char* next;
    sum += std::strtod(p, &next);
    p = next + 1;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  std::size_t rows = 0;
  const std::string text = make_table(mb << 20, 10, rows);

  char path[] = "/tmp/bench_csv_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::cerr << "bench_csv: cannot write scratch table\n";
    return 1;
  }
  close(fd);

  auto t0 = Clock::now();
  auto table = tessaro::support::csv::read_numeric(path);
  const double ours = seconds_since(t0);
  unlink(path);

  t0 = Clock::now();
  volatile double sink = strtod_sum(text);
  (void)sink;
  const double ref = seconds_since(t0);

  std::cout << "table: " << table.rows << " rows x " << table.cols << " cols, "
            << text.size() / 1e6 << " MB\n"
            << "read_numeric: " << ours << " s, " << static_cast<long long>(rows / ours)
            << " rows/s, " << text.size() / 1e6 / ours << " MB/s\n"
            << "strtod loop (reference, in memory): " << ref << " s\n"
            << "ratio read_numeric / reference: " << ours / ref << "\n";
  return table.rows == rows ? 0 : 1;
}
