// The toPythonPredictor tool: loads a stored model state and asks it to
// convert itself into a predictor program. The model state offers no such
// conversion (predictor programs are written by the driver from the model
// facts, which need the run's column and label facts too), so a run that
// gets that far reports the missing conversion as its failure.
#include <errno.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/logme.h"
#include "core/vlmstate.h"
#include "support/exits.h"
#include "support/options.h"
#include "tools/failure.h"

namespace tessaro::tools::toPythonPredictor {
namespace {

constexpr const char* kLogger = "toPythonPredictor";

void info(const std::string& text) { TESSARO_LOG(kLogger, core::logging::INFO, text); }

void convert(const core::vlmstate::VLMModel&, bool /*turbo*/) {
  throw std::runtime_error("the model state offers no conversion to a predictor program");
}

}  // namespace

void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  support::options::Parser parser("toPythonPredictor",
                                  "Convert Your Compiled .vlm File to a Python Executable For Prediction");
  parser.add_positional("VLMSTATENAME", "Compiled Velmora Experiment(input <experiment_name>.vlm)");
  parser.add({"turbo", false, false, "", "allow for xgboost to be ran with native C"});
  parser.files({}, {"VLMSTATENAME"});
  parser.parse(args);
  const std::string path = parser.get("VLMSTATENAME");
  const bool turbo = parser.has("turbo");
  const std::string program = host_program();
  try {
    info("Starting " + program + " on " + path);
    core::vlmstate::VLMModel vlm(path);
    vlm.load();
    info("VLSTATE Being converted to Predictor:");
    convert(vlm, turbo);
    info("Ending " + program);
  } catch (const support::ToolExit&) {
    throw;
  } catch (const std::exception& e) {
    end_failed(program, e, kLogger);
  }
}

}  // namespace tessaro::tools::toPythonPredictor
