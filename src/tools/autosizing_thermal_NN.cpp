// autosizing_thermal_NN MODELFILE TRAININGFILE VALFILE [options]: grows a
// network neuron by neuron under the measured capacity bound and writes it
// as the network file; see network/builder.
#include <iostream>

#include "core/logme.h"
#include "network/builder.h"
#include "network/init.h"
#include "support/exits.h"
#include "support/options.h"
#include "support/rng.h"
#include "tools/failure.h"

namespace tessaro::tools::autosizing_thermal_NN {

void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  // Printed and flushed before the command line is parsed, so the warning appears even when the
  // arguments are then refused.
  std::cout << "WARNING: USE THIS PROGRAM AT YOUR OWN RISK. IT OVERWRITES THE INPUT FILES.\n";
  std::cout.flush();
  try {
    // Two separate generators are seeded, the network initialiser's and the global one, both
    // before the build, so that each run starts from the same random state.
    network::init::manual_seed(0);
    support::rng::global().seed_(0);
    support::options::Parser parser("autosizing_thermal_NN", "Train model piece by piece");
    parser.add_positional("MODELFILE", "Filename of model to save to (by default saves as PyTorch, optional JSON save)");
    parser.add_positional("TRAININGFILE", "Cleaned training data as CSV (produced by Velmora(tm))");
    parser.add_positional("VALFILE", "Cleaned validation data as CSV (produced by Velmora(tm))");
    parser.add({"json", false, false, "", "Save the neural nets forward pass as JSON, not PyTorch."});
    parser.add({"stop_cond", false, false, "", "Use stop cond(only for Tessaro Researchers)"});
    parser.add({"verbose", false, false, "", "Output Intermediate Prints"});
    parser.add({"num_seeds", true, false, "1", "Increase this to trade off higher accuracy for compute time"});
    parser.add({"optimize_for_class", true, false, "-1", "Optimize For a specific class over others"});
    parser.add({"balance", false, false, "", "Balance dataset by subsampling majority class"});
    parser.files({"MODELFILE"}, {"TRAININGFILE", "VALFILE"});
    // Both the list of derived files and the build itself take their arguments from this one
    // function, so they cannot disagree about paths or flags. The fields are filled by position:
    // three paths, then stop_cond, verbose and balance. Reordering BuildArgs could swap flags of
    // the same type without a compile error.
    const auto build_args = [](const support::options::Parser& p) {
      return network::BuildArgs{p.get("MODELFILE"), p.get("TRAININGFILE"), p.get("VALFILE"),
                                p.has("stop_cond"), p.has("verbose"),   p.has("balance")};
    };
    parser.derived([&](const support::options::Parser& p) { return network::derived_files(build_args(p)); });
    parser.parse(args);
    parser.get_int("num_seeds");
    parser.get_int("optimize_for_class");
    network::build(build_args(parser));
  } catch (const support::ToolExit&) {
    // Parsing happens inside this try block, so its exit has to be passed on here before the
    // general handler sees it.
    throw;
  } catch (const std::exception& e) {
    end_failed(host_program(), e);
  }
}

}  // namespace tessaro::tools::autosizing_thermal_NN
