/*
 * Carries one table from input to report. The options are parsed first, the table is then read
 * into a matrix and checked for contiguous labels, size and class count, and its progression
 * becomes a JSON record. That record is saved in the model state beside the input before anything
 * is printed. A table that is too small or has one class leaves through ToolExit, so it stores no
 * record.
 */
#include "capacity/command.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "capacity/datameter.h"
#include "capacity/labels.h"
#include "capacity/modlog.h"
#include "capacity/report.h"
#include "core/vlmstate.h"
#include "support/csv.h"
#include "support/exits.h"
#include "support/options.h"
#include "support/pyjson.h"
#include "support/rng.h"

namespace tessaro::capacity {
namespace {

void banner(const std::string& text, bool leading_break) {
  const std::string rule(100, '#');
  if (leading_break) modlog::info("\n");
  modlog::info(rule);
  modlog::info(std::string(50, ' ') + text);
  modlog::info(rule);
}

support::csv::NumericTable read_table(const std::string& path, std::istream& in) {
  if (!path.empty()) return support::csv::read_numeric(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return support::csv::parse_numeric(text);
}

// The model state beside the input table; none for a table read from
// standard input, which has no folder to keep one in.
std::string state_file(const std::string& inputfile) {
  return inputfile.empty() ? "" : core::vlmstate::model_file_beside(inputfile);
}

}  // namespace

Progression multicapacityreq_file(const std::string& path, std::istream& in) {
  support::csv::NumericTable numeric = read_table(path, in);
  // An empty table skips the mapping and only keeps its shape, so the size checks below still see
  // its row and column counts. The matrix is a copy, which lets the next line release the source
  // before measuring.
  Table arr = numeric.rows && numeric.cols ? Table(as_matrix(numeric)) : Table(numeric.rows, numeric.cols);
  numeric = {};

  std::vector<double> labels;
  if (arr.cols() > 0) labels.assign(arr.col(arr.cols() - 1).data(), arr.col(arr.cols() - 1).data() + arr.rows());
  // Distinct raw values are tested, so labels 0, 0.5 and 1 fail: they truncate to 0, 0, 1. No
  // labels at all count as contiguous, which lets an empty table reach the size messages below
  // instead of throwing.
  if (!iscontiguous(unique(labels))) {
    throw std::runtime_error("Datameter requires the labels to be contiguous.");
  }
  if (arr.rows() < 2) {
    eprint("Not enough instances!");
    throw support::ToolExit(0);
  }
  if (arr.cols() < 2) {
    eprint("Not enough input dimensions!");
    throw support::ToolExit(0);
  }
  for (double& v : labels) v = std::trunc(v);
  // std::unique drops only neighbouring repeats, hence the sort: 1, 0, 2, 1 becomes 0, 1, 1, 2 and
  // counts as 3 classes.
  std::sort(labels.begin(), labels.end());
  const auto n_classes = std::unique(labels.begin(), labels.end()) - labels.begin();
  if (n_classes == 1) {
    std::cout << class1humanoutput(arr);
    std::cout.flush();
    throw support::ToolExit(0);
  }
  return multi_gen_prog_np(std::move(arr), n_classes);
}

void run(const std::vector<std::string>& args) {
  support::options::Parser parser("capacity", "System meter");
  parser.add({"inputfile", true, false, "", "Use inputfile rather than stdin"});
  parser.add({"json", false, false, "", "report measurements as json"});
  parser.files({}, {"inputfile"});
  parser.derived([](const support::options::Parser& p) {
    return support::console_rule::updated(state_file(p.get("inputfile")));
  });
  parser.parse(args);
  modlog::setup();

  support::rng::global().seed_(0);
  banner("Starting Capacity.", true);

  const std::string inputfile = parser.get("inputfile");
  Progression results = multicapacityreq_file(inputfile, std::cin);

  Json record = datameter_record(results);
  const std::string text = support::pyjson::dumps(record);
  if (const std::string state = state_file(inputfile); !state.empty()) {
    core::vlmstate::VLMModel vlm(state);
    // An existing state is loaded first, and only its measurement_dict is replaced before it is
    // saved again.
    if (std::filesystem::exists(vlm.filename)) vlm.load();
    vlm.measurement_dict = record;
    vlm.save();
  } else {
    modlog::info("Table read from standard input: no model state is kept.");
  }

  if (parser.has("json")) {
    std::cout << text << "\n";
    modlog::info("Reported data measurements in machine-readable format.");
  } else {
    std::cout << humanoutput(results);
    modlog::info("Reported data measurements in human-readable format.");
  }
  std::cout.flush();
  modlog::info(text);
  banner("Ending Capacity.", false);
}

}  // namespace tessaro::capacity
