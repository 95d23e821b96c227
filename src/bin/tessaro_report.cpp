// tessaro-report: renders a saved run report through one report template.
#include <string>
#include <vector>

#include "core/exitcodes.h"
#include "reporting/generate_report.h"
#include "support/ending.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tessaro::support::ending::run([&] { return tessaro::reporting::generate_report::main(args); }, [](int signo) {
    return "tessaro-report: error: " +
           tessaro::core::exitcodes::terminated_message(tessaro::support::ending::signal_name(signo));
  });
}
