/*
 * Turns the argument words into Options in one pass from left to right. Each word is first split
 * into a name and an optional attached value, then matched against the known options; a later -i,
 * -t or -o replaces an earlier one.
 */
#include "reporting/report_args.h"

namespace tessaro::reporting::generate_report {

Options parse_args(const std::vector<std::string>& args) {
  Options o;
  auto value_of = [&](std::size_t& i, const std::string& opt, const std::string& inline_value,
                      bool has_inline) -> std::string {
    if (has_inline) return inline_value;
    // A lone "-" is accepted as a value, but a longer word starting with a hyphen is taken for the
    // next option.
    if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))
      throw UsageError{"argument " + opt + ": expected one argument"};
    // Advances the caller's index, so the loop does not read the value again as an option.
    return args[++i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string name = a, inline_value;
    bool has_inline = false;
    if (a.rfind("--", 0) == 0) {
      auto eq = a.find('=');
      if (eq != std::string::npos) {
        name = a.substr(0, eq);
        inline_value = a.substr(eq + 1);
        has_inline = true;
      }
    } else if (a.size() > 2 && a[0] == '-' && a[1] != 'v') {
      name = a.substr(0, 2);
      inline_value = a.substr(2);
      has_inline = true;
    }
    if (name == "-h" || name == "--help") {
      o.help = true;
    } else if (name == "-i" || name == "--input") {
      o.json_input = value_of(i, "-i/--input", inline_value, has_inline);
    } else if (name == "-t" || name == "--template") {
      o.template_id = value_of(i, "-t/--template", inline_value, has_inline);
    } else if (name == "-o" || name == "--output") {
      o.output = value_of(i, "-o/--output", inline_value, has_inline);
    } else if (name == "--verbosity" && !has_inline) {
      // Counting starts from the default of 1, so "-vv" gives 3.
      ++o.verbosity_level;
    } else if (a.size() >= 2 && a[0] == '-' && a.find_first_not_of('v', 1) == std::string::npos) {
      o.verbosity_level += static_cast<int>(a.size() - 1);
    } else {
      throw UsageError{"unrecognized arguments: " + a};
    }
  }
  return o;
}

}  // namespace tessaro::reporting::generate_report
