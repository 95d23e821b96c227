#include "kiv/build_step.h"

#include <optional>
#include <stdexcept>

#include "core/log.h"
#include "kiv/interrupts.h"
#include "kiv/spinner.h"
#include "support/exits.h"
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
  } else {
    throw std::runtime_error("building a " + o.algorithm + " model is not available in this version");
  }
}

}  // namespace tessaro::kiv::build_step
