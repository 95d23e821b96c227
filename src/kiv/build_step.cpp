#include "kiv/build_step.h"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <stdexcept>

#include "core/log.h"
#include "kiv/interrupts.h"
#include "kiv/output_checks.h"
#include "kiv/spinner.h"
#include "reporting/reporting.h"
#include "support/exits.h"
#include "support/fs.h"
#include "velmora/meter.h"

namespace tessaro::kiv::build_step {
namespace {

namespace log = core::log;
using velmora::Meter;

// An interrupt during the rigor runs only cuts their wait short; the run
// goes on. The guard puts the aborting handler back on every way out.
class TrainingInterrupts {
 public:
  TrainingInterrupts() { set_interrupt_mode(InterruptMode::Training); }
  ~TrainingInterrupts() { set_interrupt_mode(InterruptMode::Abort); }
  TrainingInterrupts(const TrainingInterrupts&) = delete;
  TrainingInterrupts& operator=(const TrainingInterrupts&) = delete;
};

bool rigor_wanted(const BuildOptions& o) { return !o.nopriming && o.effort > 1; }

// What a Ctrl-C does while the rigor runs go on: for a threshold classifier
// or a network it ends them with the best model so far and the run goes on;
// for a forest it ends the run as anywhere else.
enum class RigorInterrupt { EndRuns, EndRun };

void rigor_runs(const BuildOptions& o, long long optimize_class = -1, bool balance = false,
                RigorInterrupt on_interrupt = RigorInterrupt::EndRuns) {
  std::optional<TrainingInterrupts> guard;
  if (on_interrupt == RigorInterrupt::EndRuns) guard.emplace();
  Spinner s("Training...", o.verbosity < 2);
  Meter::rigorRun({}, o.cleanfile, {}, o.effort, optimize_class, balance, false, o.forcesplit);
}

[[noreturn]] void refuse(int code, const std::string& message) {
  log::critical(code, message);
  throw support::RunExit(code);
}

// The serialized graph's own limit.
constexpr std::size_t kMaxGraphBytes = std::size_t{2} << 30;

bool ends_in_py(const std::string& name) {
  return name.size() >= 2 && name.compare(name.size() - 2, 2, "py") == 0;
}

// The two ends of a network run that write no predictor: the predictor
// section (without measurements) is printed and the run ends normally.
[[noreturn]] void end_without_predictor(const BuildOptions& o) {
  if (o.reporting) o.reporting->print_system_meter();
  throw support::RunExit::without_code();
}

void onnx_end(const BuildOptions& o) {
  if (ends_in_py(o.outputfile))
    std::cout << "Warning: Writing an ONNX model graph into a file ending with py. Suggesting renaming it to end "
                 "with .onnx."
              << std::endl;
  {
    Spinner s("Building ONNX graph...", o.verbosity < 2);
    // Made aside and then written like the predictor, so a link, a pipe or
    // a device named by -o is written through rather than replaced.
    support::fs::ScratchFile graph("tessaro-graph", ".onnx");
    Meter::getONNXModel(graph.path(), {}, false);
    const std::string bytes = support::fs::read_regular(graph.path(), kMaxGraphBytes);
    try {
      support::fs::write_output(o.outputfile, bytes);
    } catch (const support::fs::WriteError& e) {
      refuse_unwritable(e.path, e.err, e.reason);
    }
    log::outputs_in_place();
  }
  if (o.verbosity > 1) std::cout << "Output: " << o.outputfile << "\nREADY." << std::endl;
  support::fs::remove_scratch_file(o.cleanfile);
  end_without_predictor(o);
}

void build_network(const BuildOptions& o) {
  {
    Spinner s("Architecting model...", o.verbosity < 2);
    Meter::buildModel({}, {}, {}, {}, o.numseeds, o.balance);
  }
  log::report(Meter::modelmeter(), 1);
  if (!o.nopriming) {
    Spinner s("Priming model...", o.verbosity < 2);
    Meter::primeModel({}, {}, {}, {}, o.stopat / 100.0, o.optimize, o.balance);
  }
  if (rigor_wanted(o)) rigor_runs(o, o.optimize, o.balance);
  log::session("estimate_neural_net", nlohmann::ordered_json::object());
  if (o.verbosity > 2) {
    std::cout << "Model created:" << std::endl;
    Meter::printModel();
  }
  if (o.onnx) onnx_end(o);
  if (o.nopriming) {
    support::fs::remove_scratch_file(o.cleanfile);
    end_without_predictor(o);
  }
}

}  // namespace

void build_model(const BuildOptions& o) {
  if (o.algorithm == "DT") {
    if (o.onnx) refuse(52, "Error: ONNX cannot model decision trees. Specify -f NN.");
    {
      Spinner s("Building classifier...", o.verbosity < 2);
      Meter::buildMEModel({}, {}, {}, {}, o.stopat / 100.0);
    }
    if (rigor_wanted(o)) {
      if (o.verbosity > 0) estimateMETime(static_cast<double>(o.n_instances * o.effort * 10), "train");
      rigor_runs(o);
    }
  } else if (o.algorithm == "RF") {
    if (o.onnx) refuse(65, "ONNX not supported for XGBoost models currently");
    // The build spinner stays open over the rigor runs.
    Spinner s("Building classifier...", o.verbosity < 2);
    Meter::buildXGBModel();
    if (rigor_wanted(o)) rigor_runs(o, -1, false, RigorInterrupt::EndRun);
  } else if (o.algorithm == "NN") {
    build_network(o);
  } else {
    throw std::runtime_error("unknown model kind " + o.algorithm);
  }
}

}  // namespace tessaro::kiv::build_step
