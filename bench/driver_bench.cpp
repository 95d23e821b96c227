// Driver end to end: wall time and peak memory of a measure-only run of the
// real `tessaro` on a generated table, broken down by step (clean, split,
// data meter) from the timings in its run report, with the share of the
// whole run each step takes.
//
//   bench_driver [rows=1000000]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/fs.h"
#include "support/rng.h"
#include "support/subprocess.h"

namespace {

void generate(const std::string& path, long rows) {
  tessaro::support::rng::RandomState rs(0);
  std::ofstream out(path, std::ios::binary);
  out << "a,b,c,d,e,f,g,h,label\n";
  char num[32];
  std::string line;
  for (long r = 0; r < rows; ++r) {
    line.clear();
    double x = rs.random_sample();
    for (int c = 0; c < 8; ++c) {
      std::snprintf(num, sizeof num, "%.5f,", c == 0 ? x : rs.random_sample() * 100);
      line += num;
    }
    line += x + 0.2 * rs.random_sample() > 0.6 ? "yes" : "no";
    line += '\n';
    out << line;
  }
}

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  tessaro::support::fs::ScratchDir dir("bench-driver");
  generate(dir.path() + "/table.csv", rows);

  const std::string exe = std::string(TESSARO_BIN_DIR) + "/tessaro";
  tessaro::support::subprocess::Options o;
  o.cwd = dir.path();
  const char* path = std::getenv("PATH");
  o.env_set = {std::string("PATH=/usr/bin:") + (path ? path : "")};

  // The reference: a run that stops right after the option check, which is
  // the program's fixed start-up cost.
  auto t0 = std::chrono::steady_clock::now();
  tessaro::support::subprocess::run({exe, "table.csv", "-e", "0"}, o);
  double startup = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  t0 = std::chrono::steady_clock::now();
  auto r = tessaro::support::subprocess::run({exe, "table.csv", "-measureonly", "-q", "-json", "out.json", "-y"}, o);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r.status != 0) {
    std::fprintf(stderr, "tessaro failed (%d): %s%s\n", r.status, r.out.c_str(), r.err.c_str());
    return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);

  std::ifstream in(dir.path() + "/out.json");
  std::stringstream s;
  s << in.rdbuf();
  auto report = nlohmann::ordered_json::parse(s.str());
  const auto& timings = report["session"]["timings"];

  std::printf("driver -measureonly on %ld rows x 9 columns\n", rows);
  std::printf("  wall time       %8.2f s  (%.1fx the start-up of %.2f s)\n", wall, wall / startup, startup);
  for (const char* step : {"clean", "split", "datameter"}) {
    double t = timings.contains(step) ? timings[step].get<double>() : 0.0;
    std::printf("  %-14s  %8.2f s  %5.1f%% of the run\n", step, t, 100.0 * t / wall);
  }
  std::printf("  peak memory     %8.1f MB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
