// Small pieces the benchmarks share: a fixed pseudo-random stream for their
// made-up tables, and the machine's load printed beside the figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace tessaro::bench {

// The same draws on every machine and library version.
struct Lcg {
  uint64_t s = 88172645463325252ull;
  double next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// Figures on a shared machine mean little without the load beside them.
inline void print_load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string load1, load5, load15;
  if (loadavg >> load1 >> load5 >> load15)
    std::printf("load average %s %s %s\n", load1.c_str(), load5.c_str(), load15.c_str());
}

}  // namespace tessaro::bench
