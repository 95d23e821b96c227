// tessaro-profiler: times the attribute ranking and samples its memory over
// the full grid of table sizes; writes its six result files in the current
// folder.
#include <exception>
#include <iostream>

#include "core/logme.h"
#include "tools/unit_tests.h"

int main() {
  try {
    tessaro::core::logme::configure_from_env();
    tessaro::tools::unit_tests::rank_mem_and_time_profiler();
  } catch (const std::exception& e) {
    std::cerr << "tessaro-profiler: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
