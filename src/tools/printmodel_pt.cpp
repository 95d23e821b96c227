// printmodel_pt MODELFILE: the layers of a stored network as text.
#include <iostream>

#include "core/logging.h"
#include "core/logme.h"
#include "network/network.h"
#include "support/exits.h"
#include "support/options.h"
#include "tools/failure.h"

namespace tessaro::tools::printmodel_pt {

// Parses the command line outside the try block, so only failures in loading or printing the
// network are logged as processing errors.
void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  support::options::Parser parser("printmodel_pt", "Visualizing a PyTorch Model");
  parser.add_positional("MODELFILE", "File containing model");
  parser.files({}, {"MODELFILE"});
  parser.parse(args);
  const std::string program = host_program();
  try {
    TESSARO_LOG("root", core::logging::INFO, "Starting " + program + " on " + parser.get("MODELFILE"));
    // The whole description is built before anything of it is written, so a network that cannot be
    // loaded leaves standard output empty.
    std::cout << network::load(parser.get("MODELFILE")).describe() << '\n';
    std::cout.flush();
    TESSARO_LOG("root", core::logging::INFO, "Ending " + program);
  } catch (const std::exception& e) {
    // This tool reports no failing place or trace.
    TESSARO_LOG("root", core::logging::ERROR, std::string("Processing ended due to: ") + e.what());
    TESSARO_LOG("root", core::logging::INFO, "Ending " + program);
    // The exit carries status -1 and the same message that was logged, and it is raised after the
    // closing line so the log still ends normally.
    throw support::ToolExit(-1, e.what());
  }
}

}  // namespace tessaro::tools::printmodel_pt
