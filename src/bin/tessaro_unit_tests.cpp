// tessaro-unit-tests: runs the built-in self-checks. Their progress goes to
// the log (KIVDEBUG=INFO shows it); the first failure ends the program with
// status 1 and its message on standard error. It takes no arguments: -h
// shows the usage, any other word is a usage error.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/logme.h"
#include "support/exits.h"
#include "support/openmp.h"
#include "support/options.h"
#include "support/stdout_check.h"
#include "tools/unit_tests.h"

namespace {

int run(int argc, char** argv) {
  tessaro::support::options::Parser parser(
      "tessaro-unit-tests",
      "Runs the built-in self-checks; KIVDEBUG=INFO shows their progress. The first failure ends the run with "
      "status 1.");
  try {
    parser.parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const tessaro::support::ToolExit& e) {
    return e.status;
  }
  tessaro::support::openmp::passive_waits();
  namespace ut = tessaro::tools::unit_tests;
  try {
    tessaro::core::logme::configure_from_env();
    ut::run();
  } catch (const ut::AssertionFailure& e) {
    std::cerr << "AssertionError: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "tessaro-unit-tests: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tessaro::support::stdout_check::begin();
  return tessaro::support::stdout_check::end("tessaro-unit-tests", run(argc, argv));
}
