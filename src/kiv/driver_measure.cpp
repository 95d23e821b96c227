// The guarded second half of a run: attribute ranking, the split and the
// pre-training measurements (and, once it lands, the model build).
#include <sys/time.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "core/exitcodes.h"
#include "core/log.h"
#include "core/logging.h"
#include "kiv/build_step.h"
#include "kiv/driver.h"
#include "kiv/predictor_step.h"
#include "kiv/interrupts.h"
#include "kiv/probes.h"
#include "kiv/spinner.h"
#include "kiv/startup.h"
#include "support/exits.h"
#include "support/pyformat.h"
#include "support/pyjson.h"
#include "velmora/meter.h"

namespace tessaro::kiv {

namespace ec = core::exitcodes;
namespace log = core::log;
using velmora::Meter;

namespace {

constexpr const char* LOGGER = "kiv";

void debug(const std::string& text) { TESSARO_LOG(LOGGER, core::logging::DEBUG, text); }

// Wall-clock seconds since the epoch with a microsecond fraction: 2 s and 500000 us give 2.5. It
// serves both for step durations and as the end time in the session, so a clock set during a step
// shifts its duration.
double now_seconds() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

std::string lower(std::string s) {
  // tolower() is undefined for negative values, which a plain char may hold for bytes above 127,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The flags are expected as text in any letter case, so "True" counts as true and other text as
// false. A JSON boolean is refused with an exception.
bool says_true(const Value& v) {
  if (!v.is_string()) throw std::runtime_error("recommendation flag is not text");
  return lower(v.get<std::string>()) == "true";
}

// Takes a number or its text form, so 0.95 and "0.95" are equal here. The error names overfit_risk
// because that is the one value read through this function.
double as_number(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = velmora::cleaning::parse_float(v.get<std::string>())) return *d;
  }
  throw std::runtime_error("overfit_risk is not a number");
}

}  // namespace

StepTimer::StepTimer(std::string step) : step_(std::move(step)), start_(now_seconds()) {}

// Logs one entry such as {"split": 1.25} when the scope ends, also while an exception passes
// through. Nothing may escape from here: an exception leaving a destructor would terminate the
// program.
StepTimer::~StepTimer() {
  try {
    log::session("timings", Value{{step_, now_seconds() - start_}});
  } catch (...) {
  }
}

// Runs ranking, split and measurements, then the build, in that order: ranking fills
// attribute_rank and igncol, which the build reads. Stops are checked between the steps, so that
// one made during a step is noticed before the next begins.
void Run::guarded_region() {
  try {
    check_interrupt();
    rank_attributes();
    check_interrupt();
    split_and_measure();
    check_interrupt();
    build_model();
  } catch (const support::Interrupted&) {
    ctrlchandler();
  } catch (const std::exception& e) {
    // A step broken by a stop (its program ended by the same signal) ends
    // the run as stopped.
    check_interrupt();
    // Errors from ranking and measuring end here too, so they share the build's exit code.
    log::critical(ec::kExeBuildFailed, ec::exe_build_failed(e.what()), log::Failure(e));
    throw support::RunExit(ec::kExeBuildFailed);
  }
}

// With ranking off only numseeds is set, and attribute_rank gets no lists; model_columns() tells
// the two cases apart by that. With ranking on, the results are translated from clean-table
// positions to input columns before they are logged.
void Run::rank_attributes() {
  numseeds = 1;
  if (a.attributerank >= 0) {
    std::string attrib_out, rankigncol;
    {
      StepTimer timer("rank");
      Spinner s("Ranking attributes...", a.verbosity < 2);
      // Two texts come back: the ranking report as JSON, and a comma-separated list of columns to
      // ignore, which may be empty.
      std::tie(attrib_out, rankigncol) =
          Meter::attributerank(cleaned.processed_header, cleanfile, true, a.measureonly, a.attributerank,
                               a.optimize_index, col_idxs_to_keep);
      const auto& cim = cleaned.map_processed_indices_to_originals;
      // Position in the clean table to input column: with a map of [0, 2, 3, 4], position 1 is
      // column 2. The range is tested first because the index comes from the ranking's output.
      auto original = [&](const Value& x) -> long long {
        long long i = x.get<long long>();
        if (i < 0 || i >= static_cast<long long>(cim.size())) throw std::runtime_error("ranking index out of range");
        return cim[static_cast<std::size_t>(i)];
      };
      if (!rankigncol.empty()) {
        for (const auto& item : split_commas(rankigncol)) {
          // Names can be added as they are, but a headerless table's numbers count clean-table
          // columns and are translated first, so that igncol speaks of input columns throughout.
          if (a.headerless) {
            auto n = column_number(item);
            if (!n) throw std::runtime_error("ranking returned a column that is not a number: " + item);
            igncol.push_back(std::to_string(original(Value(*n))));
          } else {
            igncol.push_back(item);
          }
        }
      }
      // A reply that does not begin with a brace is taken as an error text, and its first line
      // goes into the message. The test for empty comes first because the next one reads a
      // character.
      if (attrib_out.empty() || attrib_out[0] != '{')
        throw std::runtime_error("attribute ranking failed: " + attrib_out.substr(0, attrib_out.find('\n')));
      // The lists below are rewritten in place to input columns. forced_idxs is not among them and
      // keeps its clean-table positions, which model_columns() relies on; translating it here as
      // well would map it twice.
      attribute_rank = support::pyjson::loads(attrib_out);
      for (const char* key : {"to_select_idxs", "to_ignore_idxs", "noncontributing_idxs"})
        for (auto& x : attribute_rank.at(key)) x = original(x);
      // Only the first element of each entry is a column; the rest is left as it came.
      for (auto& pair : attribute_rank.at("test_accuracy_progression")) pair.at(0) = original(pair.at(0));
      log::session("attributerank", attribute_rank);
      Value ign = Value::array();
      for (const auto& c : igncol) ign.push_back(c);
      log::session("ignorecolumns", ign);
    }
    // A risk of exactly 0.9 already warns. The count matters beyond the message: with -nofun it
    // ends the run after the measurements.
    if (as_number(attribute_rank.at("overfit_risk")) >= 0.9) {
      ++warnings;
      log::warning(
          "WARNING: We detected a higher than usual risk of spurious features\n"
          "    and attribute ranking may be compromised. We reccomend assessing\n"
          "    the predictors's validation accuracy, and if tessaro did not split\n"
          "    the data, using -split. Otherwise try building a model without\n"
          "    -rank and/or adding more rows to the data.",
          log::Failure(1));
    }
    reporting.print_attribute_rank();
  }
  debug("numattrr=" + std::to_string(cleaned.n_attrs));
  debug("igncol=" + list_text(igncol));
}

// Splits the clean table, then measures it. The meter's reply is either JSON, which goes to the
// session with recommendations added, or plain text, which is printed. The warnings counted on the
// way decide whether a -nofun run goes on to the build.
void Run::split_and_measure() {
  {
    StepTimer timer("split");
    Spinner s("Splitting into training and validation...", a.verbosity < 2);
    Meter::splitTrainVal(cleanfile, "train.csv", "val.csv", false, a.riskoverfit, false, a.attributerank < 0,
                         a.forcesplit);
  }
  check_interrupt();
  std::string meterout;
  {
    StepTimer timer("datameter");
    Spinner s("Pre-training measurements...", a.verbosity < 2);
    // When this is skipped meterout stays empty, and the code below copes: the JSON branch is not
    // taken, nothing is printed and the scan for warnings finds no lines.
    if (!a.modelonly && (a.nofun || a.Wall || a.pedantic || a.measureonly || a.verbosity > 0))
      meterout = Meter::datameter(cleanfile, false, true);
  }
  check_interrupt();
  Value notes = Value::array();
  if (!meterout.empty() && meterout[0] == '{') {
    Value datameter;
    bool decoded = true;
    try {
      datameter = support::pyjson::loads(meterout);
    } catch (const std::exception& e) {
      // A reply that cannot be decoded is logged and the run goes on, without measurements in the
      // session.
      log::error("error decoding data meter " + meterout, log::Failure(e));
      decoded = false;
    }
    if (decoded) {
      if (datameter.contains("recommended") && !datameter["recommended"].empty()) {
        // A reference into datameter, so the notes added below are part of what is logged at the
        // end of this branch.
        Value& list = datameter.at("recommendations").at("notes");
        const Value& rec = datameter["recommended"];
        // A missing model, or one that is not text, becomes an empty name and adds no note. The
        // flags below are stricter: one that is not text throws and ends the run through
        // guarded_region().
        std::string model = rec.contains("model") && rec["model"].is_string() ? rec["model"].get<std::string>() : "";
        if (model == "DT") list.push_back("We recommend using Decision Tree -f DT.");
        if (model == "NN") list.push_back("We recommend using Neural Network -f NN.");
        if (model == "RF") list.push_back("We recommend using Random Forest -f RF.");
        if (says_true(rec.at("rank_attributes")))
          list.push_back(
              "If predictor accuracy is insufficient, try using the option -rank to automatically select the "
              "important attributes.");
        if (says_true(rec.at("try_dash_O_to_improve_tpr_minority_class")))
          list.push_back(
              "If TPR of your minority class is important, try using the option -O to optimize its TPR. I.e.  -O "
              "myclass");
        if (says_true(rec.at("balance_to_improve_tpr_of_all_classes")))
          list.push_back(
              "If TPR of all classes are important and your data is unbalanced, try using the option -balance to "
              "improve all TPRs.");
        if (a.effort == 1)
          list.push_back(
              "If predictor accuracy is insufficient, try using the effort option -e with a value of 5 or more to "
              "increase training time.");
      }
      datameter["end_time"] = now_seconds();
      log::session("datameter", datameter);
    }
  } else {
    std::cout << meterout << std::flush;
  }

  debug("calling server_ping()");
  Meter::server_ping(a.server, static_cast<int>(a.port));
  // Decides only whether the next two warnings are shown; they are counted either way.
  const bool loud = a.Wall || a.pedantic || a.nofun || a.verbosity > 0;
  if (!hasNumpy()) {
    ++warnings;
    if (loud) log::warning("Warning: Cannot find numpy. The output predictor may not run on this machine.", log::Failure(1));
  }
  if (subsampled) {
    ++warnings;
    if (loud)
      log::warning(
          "Warning: Results on subsampled data may differ from original. Use -nsamples 0 to work on the entire data "
          "set.",
          log::Failure(1));
  }
  // Goes over the reply line by line whether it was JSON or plain text. Unlike the two warnings
  // above, these are counted only when one of the three options asks for them.
  std::istringstream lines(meterout);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Warning") != std::string::npos && (a.Wall || a.pedantic || a.nofun)) {
      log::warning(line);
      ++warnings;
    }
    if (line.find("Note") != std::string::npos && a.pedantic) log::note(line);
  }
  if ((a.measureonly || a.verbosity > 0) && algorithm == "DT") {
    log::report("Time estimate for Decision Tree:", 1);
    estimateMETime(static_cast<double>(cleaned.n_instances));
  }
  // Has to come after the last place that counts a warning. The run ends here with code 0, before
  // any model is built, and the clean table is removed.
  if (a.nofun && warnings > 0) {
    log::report("No fun mode done.", 2);
    remove_clean_and_stub();
    reporting.print_data_meter();
    throw support::RunExit(0);
  }
  if (a.measureonly) {
    log::report("measureonly done.", -1);
    remove_clean_and_stub();
    reporting.print_data_meter();
    throw support::RunExit(0);
  }
  // Without -f the note names the default model, otherwise the kind the user chose.
  const std::string note = !a.forcemodel ? "Defaulting to " + DEFAULTMODEL + " model. Model can be forced with -f parameter."
                                          : "Model type " + algorithm + " given by user.";
  Value datameter_notes = {{"recommendations", {{"notes", Value::array({note})}}}};
  log::session("datameter", datameter_notes);
  reporting.print_data_meter();
}

// The input column of each attribute of the model, in the order of the
// table it was trained on: a ranked table holds the columns the ranking
// kept in table order, then the forced ones (-usecolumns) in the order
// given. Found by position, never by header name: a name may stand for
// several columns (one of them perhaps the target).
std::vector<long long> Run::model_columns() const {
  const auto& kept = cleaned.map_processed_indices_to_originals;  // the target last
  // Drops the target, which is the last entry. An empty map is handled apart because stepping back
  // from its end is undefined.
  std::vector<long long> columns(kept.begin(), kept.empty() ? kept.end() : kept.end() - 1);
  // Present only after a ranking. With kept [0, 2, 3, 4], column 2 rejected and position 0 forced,
  // columns goes from [0, 2, 3] to [3] and ends as [3, 0].
  if (attribute_rank.contains("to_ignore_idxs")) {
    std::vector<long long> forced;
    // Forced entries are still clean-table positions and are translated here, while the rejected
    // ones were already turned into input columns by rank_attributes().
    for (const auto& x : attribute_rank.at("forced_idxs")) forced.push_back(kept.at(x.get<std::size_t>()));
    const Value& rejected = attribute_rank.at("to_ignore_idxs");
    auto placed_apart = [&](long long c) {
      return std::find(rejected.begin(), rejected.end(), Value(c)) != rejected.end() ||
             std::find(forced.begin(), forced.end(), c) != forced.end();
    };
    // Forced columns are taken out of their table position before they are appended, so they
    // appear once, at the end.
    columns.erase(std::remove_if(columns.begin(), columns.end(), placed_apart), columns.end());
    columns.insert(columns.end(), forced.begin(), forced.end());
  }
  return columns;
}

// The model build, then the predictor: its values from the model facts, the
// validated program, and the bias and packaging steps.
void Run::build_model() {
  // Copies the run's settings and results into the plain structures each step takes. The model is
  // built first, its facts become vars, and vars becomes the program that is validated and then
  // packaged.
  build_step::BuildOptions o;
  o.algorithm = algorithm;
  o.onnx = a.onnx;
  o.nopriming = a.nopriming;
  o.effort = a.effort;
  o.verbosity = a.verbosity;
  o.forcesplit = a.forcesplit;
  o.stopat = a.stopat;
  o.n_instances = cleaned.n_instances;
  o.cleanfile = cleanfile;
  o.balance = a.balance;
  o.optimize = a.optimize_index;
  o.numseeds = numseeds;
  o.outputfile = outputfile;
  o.reporting = &reporting;
  build_step::build_model(o);

  predictor_step::RunFacts f;
  f.algorithm = algorithm;
  // The words as the user gave them, not inputfile, which by now names the clean table.
  f.inputs = a.input;
  f.remapping = remapping;
  f.classmapping = a.classmapping;
  f.ignorelabels = ignorelabels;
  // Includes the columns the ranking rejected. The option text passed further down may itself have
  // been rewritten by select_columns() when columns to use were named.
  f.igncol = igncol;
  // May be empty when no target was named; target_column holds the resolved index in either case.
  f.target = a.target;
  f.target_column = target_column;
  // Valid only once ranking has finished, since it reads attribute_rank. The validation step below
  // gets the same list.
  f.model_columns = model_columns();
  f.headerless = a.headerless;
  f.csv_header = csv_header;
  f.n_attrs = cleaned.n_attrs;
  f.n_classes = cleaned.n_classes;
  f.ignorecolumns_option = a.ignorecolumns;
  f.ignorelabels_option = a.ignorelabels;
  f.attributerank = a.attributerank;
  Value vars = predictor_step::model_facts_step(f, a.verbosity);

  predictor_step::ValidationFacts v;
  v.novalidation = a.novalidation;
  v.outputfile = outputfile;
  v.verbosity = a.verbosity;
  v.optimize = a.optimize_index;
  v.classmap = classmap;
  v.n_classes = cleaned.n_classes;
  v.model_columns = model_columns();
  const std::string program = predictor_step::write_and_validate(vars, v);
  // The predictor is the run's last output, unless it is packaged into an
  // executable: then that is, once it is made. One that waits for the JSON
  // report is not yet: a stop from here on leaves the report, which every
  // ending writes, and not the predictor.
  if (predictor_step::predictor_waits())
    log::outputs_in_place(log::json_file() + " is");
  else if (a.language != "exe")
    log::outputs_in_place();
  predictor_step::bias_and_package(a.biasmeter, a.language, a.output, outputfile, program, a.verbosity);
  if (a.language == "exe") log::outputs_in_place();
}

}  // namespace tessaro::kiv
