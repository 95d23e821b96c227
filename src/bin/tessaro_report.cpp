// tessaro-report: renders a saved run report through one report template.
#include <string>
#include <vector>

#include "core/exitcodes.h"
#include "reporting/generate_report.h"
#include "support/console_rule.h"
#include "support/ending.h"
#include "support/stdout_check.h"

int main(int argc, char** argv) {
  namespace gr = tessaro::reporting::generate_report;
  tessaro::support::stdout_check::begin();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  namespace console_rule = tessaro::support::console_rule;
  if (!console_rule::allows(args, [](const console_rule::Clash& c) {
        return console_rule::plain_line("tessaro-report", c);
      }))
    return gr::kExitFailed;
  const int status = tessaro::support::ending::run([&] { return gr::main(args); }, [](int signo) {
    return "tessaro-report: error: " +
           tessaro::core::exitcodes::terminated_message(tessaro::support::ending::signal_name(signo));
  });
  return tessaro::support::ending::finish("tessaro-report", status, gr::kExitFailed);
}
