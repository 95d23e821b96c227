// The command line of tessaro-report.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tessaro::reporting::generate_report {

struct Options {
  std::optional<std::string> json_input;
  std::string template_id = "standard_report";
  std::optional<std::string> output;
  int verbosity_level = 1;
  bool help = false;
};

struct UsageError {
  std::string message;
};

// -i/-t/-o take a value (as the next word, "--input=x" or "-ix"); -v counts
// and may be bundled (-vv). Throws UsageError.
Options parse_args(const std::vector<std::string>& args);

}  // namespace tessaro::reporting::generate_report
