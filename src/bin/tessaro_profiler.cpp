// tessaro-profiler: times the attribute ranking and samples its memory over
// the full grid of table sizes; writes its six result files in the current
// folder. It takes no arguments: -h shows the usage, any other word is a
// usage error, so neither starts the long profile.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/logme.h"
#include "support/exits.h"
#include "support/options.h"
#include "support/stdout_check.h"
#include "tools/unit_tests.h"

namespace {

int run(int argc, char** argv) {
  tessaro::support::options::Parser parser(
      "tessaro-profiler",
      "Times the attribute ranking and samples its memory over a grid of table sizes and class counts; writes "
      "time_profile_<n>_classes.csv and mem_profile_<n>_classes.csv (n = 2, 5, 10) in the current folder.");
  try {
    parser.parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const tessaro::support::ToolExit& e) {
    return e.status;
  }
  try {
    tessaro::core::logme::configure_from_env();
    tessaro::tools::unit_tests::rank_mem_and_time_profiler();
  } catch (const std::exception& e) {
    std::cerr << "tessaro-profiler: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tessaro::support::stdout_check::begin();
  return tessaro::support::stdout_check::end("tessaro-profiler", run(argc, argv));
}
