// tessaro-report: renders a saved run report through one report template.
#include <string>
#include <vector>

#include "core/exitcodes.h"
#include "reporting/generate_report.h"
#include "reporting/report_args.h"
#include "support/console_rule.h"
#include "support/ending.h"
#include "support/fs.h"
#include "support/stdout_check.h"

namespace {

// The files the command line has the report read and write.
tessaro::support::console_rule::Files report_files(const std::vector<std::string>& args) {
  namespace gr = tessaro::reporting::generate_report;
  try {
    const gr::Options o = gr::parse_args(args);
    if (!o.help) {
      tessaro::support::console_rule::Files files;
      // Both paths are optional: one that was not given adds nothing, so either list can stay
      // empty.
      if (o.json_input) files.inputs.push_back(*o.json_input);
      if (o.output) files.outputs.push_back(*o.output);
      return files;
    }
  } catch (const gr::UsageError& e) {
    // A parse error does not escape from here: the raw words stand in for the files, along with
    // the parser's message.
    return tessaro::support::console_rule::words_as_files(args, e.message);
  }
  // Reached only when help was asked for; there is no parse error to pass on.
  return tessaro::support::console_rule::words_as_files(args);
}

}  // namespace

int main(int argc, char** argv) {
  namespace gr = tessaro::reporting::generate_report;
  tessaro::support::stdout_check::begin();
  // With argc 0 both ends of the range are argv, giving an empty list; skipping a program name
  // that is not there would start past the end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  namespace console_rule = tessaro::support::console_rule;
  // This must come before gr::main, so that a clash ends the program before the report starts.
  if (!console_rule::allows(report_files(args), [](const console_rule::Clash& c) {
        return console_rule::plain_line("tessaro-report", c);
      }))
    return gr::kExitFailed;
  const int status = tessaro::support::ending::run([&] { return gr::main(args); }, [](int signo) {
    // Its report in place, it has undone nothing: it says so.
    const std::string name = tessaro::support::ending::signal_name(signo);
    // Only the second branch, with outputs not in place, carries the "error: " prefix.
    return "tessaro-report: " + (tessaro::support::fs::outputs_in_place()
                                     ? tessaro::core::exitcodes::stopped_message(name)
                                     : "error: " + tessaro::core::exitcodes::terminated_message(name));
  });
  return tessaro::support::ending::finish("tessaro-report", status, gr::kExitFailed);
}
