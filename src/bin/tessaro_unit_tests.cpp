// tessaro-unit-tests: runs the built-in self-checks. Their progress goes to
// the log (KIVDEBUG=INFO shows it); the first failure ends the program with
// status 1 and its message on standard error.
#include <exception>
#include <iostream>

#include "core/logme.h"
#include "support/openmp.h"
#include "tools/unit_tests.h"

int main() {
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
