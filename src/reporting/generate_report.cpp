#include "reporting/generate_report.h"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "reporting/report_args.h"
#include "reporting/reporting.h"
#include "support/file_id.h"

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

// The saved run report the -o output would overwrite: the input named by
// -i, or the file standard input reads; nothing when there is none.
// (Standard output is judged at the program's start.)
std::optional<std::string> output_over_input(const Options& o) {
  namespace fs = support::fs;
  if (!o.output) return std::nullopt;
  const fs::FileId out = fs::file_id(*o.output);
  const std::string shown = "the output " + *o.output;
  if (o.json_input) {
    if (fs::same_file(out, fs::file_id(*o.json_input)))
      return shown + ": it is the same file as the input " + *o.json_input;
    return std::nullopt;
  }
  if (fs::same_file(out, fs::descriptor_id(STDIN_FILENO)))
    return shown + ": it is the same file as the file standard input reads";
  return std::nullopt;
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
    // Help goes to standard output whatever -o says: not onto the report.
    std::cout << kUsage << kHelp;
    return kExitOk;
  }
  // Checked before the input is read, so a wrong id never waits on stdin.
  if (!known_template(o.template_id))
    return fail("unknown template id '" + o.template_id + "' (known: " + known_templates() + ")");
  // Refused before anything is read: the rendered text would replace the
  // run report it was made from.
  if (const auto clash = output_over_input(o)) return fail("will not write " + *clash);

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
