#include "reporting/generate_report.h"

#include <iostream>
#include <optional>

#include "reporting/reporting.h"

namespace tessaro::reporting::generate_report {

namespace {

constexpr const char* kProg = "tessaro-report";

const char* const kUsage =
    "usage: tessaro-report [-h] [-i INPUT] [-t TEMPLATE] [-o OUTPUT] [-v]\n";

const char* const kHelp =
    "\noptions:\n"
    "  -h, --help            show this help message and exit\n"
    "  -i INPUT, --input INPUT\n"
    "                        json input\n"
    "  -t TEMPLATE, --template TEMPLATE\n"
    "                        template name e.g. standard_report, full_report, basic_report,\n"
    "                        html_report\n"
    "  -o OUTPUT, --output OUTPUT\n"
    "                        output file name\n"
    "  -v, --verbosity\n";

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
// and may be bundled (-vv).
Options parse_args(const std::vector<std::string>& args) {
  Options o;
  auto value_of = [&](std::size_t& i, const std::string& opt, const std::string& inline_value,
                      bool has_inline) -> std::string {
    if (has_inline) return inline_value;
    if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))
      throw UsageError{"argument " + opt + ": expected one argument"};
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
      ++o.verbosity_level;
    } else if (a.size() >= 2 && a[0] == '-' && a.find_first_not_of('v', 1) == std::string::npos) {
      o.verbosity_level += static_cast<int>(a.size() - 1);
    } else {
      throw UsageError{"unrecognized arguments: " + a};
    }
  }
  return o;
}

bool known_template(const std::string& id) {
  for (const auto& [known, file] : Reporting::template_files())
    if (known == id) return true;
  return false;
}

std::string known_templates() {
  std::string list;
  for (const auto& [id, file] : Reporting::template_files()) list += (list.empty() ? "" : ", ") + id;
  return list;
}

int fail(const std::string& message) {
  std::cerr << kProg << ": error: " << message << "\n";
  return kExitFailed;
}

}  // namespace

int main(const std::vector<std::string>& args) {
  Options o;
  try {
    o = parse_args(args);
  } catch (const UsageError& e) {
    std::cerr << kUsage << kProg << ": error: " << e.message << "\n";
    return kExitUsage;
  }
  if (o.help) {
    std::cout << kUsage << kHelp;
    return kExitOk;
  }
  // Checked before the input is read, so a wrong id never waits on stdin.
  if (!known_template(o.template_id))
    return fail("unknown template id '" + o.template_id + "' (known: " + known_templates() + ")");

  try {
    Reporting reporting;
    ReadResult read = read_document(o.json_input);
    const std::string source = o.json_input ? *o.json_input : "standard input";
    if (read.status == ReadResult::Status::Missing)
      return fail("cannot read " + source + ": " + read.detail);
    if (read.status == ReadResult::Status::NotJson)
      return fail(source + " is not a JSON run report: " + read.detail);
    Loaded loaded = Reporting::determine_data_source(std::move(read.data));
    if (!loaded.data) return fail(source + " holds no run report (JSON null)");
    Reporting::set_verbosity_level(o.verbosity_level);
    reporting.print_template(o.template_id, &*loaded.data, o.output);
  } catch (const std::exception& e) {
    std::string message = e.what();
    for (char& c : message)
      if (c == '\n') c = ' ';
    return fail(message);
  }
  return kExitOk;
}

}  // namespace tessaro::reporting::generate_report
