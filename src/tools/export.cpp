// export MODELFILE ONNXFILE [--verbose]: the network as an ONNX graph in
// double precision (input 1 x d, output "f(x)" of 1 x k). Once a priming has
// filled the weight tables of the model state beside MODELFILE, those are
// the network exported: the graph then computes what the predictor does.
#include <iostream>

#include "core/logging.h"
#include "core/logme.h"
#include "core/vlmstate.h"
#include "network/model_tables.h"
#include "network/onnx.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/options.h"
#include "tools/failure.h"

namespace tessaro::tools::export_onnx {

void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  support::options::Parser parser("export", "Convert a Velmora PyTorch Model to ONNX");
  parser.add_positional("MODELFILE", "File containing model");
  parser.add_positional("ONNXFILE", "Output file");
  parser.add({"verbose", false, false, "", "Visualize network to stdout"});
  parser.files({"ONNXFILE"}, {"MODELFILE"});
  // The weight tables are read from the model state named after the model
  // file, when there is one.
  parser.derived([](const support::options::Parser& p) {
    support::console_rule::Files files;
    files.inputs.push_back(core::vlmstate::state_named_after(p.get("MODELFILE")));
    return files;
  });
  parser.parse(args);
  const std::string program = host_program();
  try {
    TESSARO_LOG("root", core::logging::INFO, "Starting " + program + " on " + parser.get("MODELFILE"));
    const network::Network net = network::predictor_network(parser.get("MODELFILE"));
    // Written whole or not at all.
    support::fs::write_output(parser.get("ONNXFILE"), network::onnx_graph::to_onnx(net));
    if (parser.has("verbose")) {
      std::cout << network::onnx_graph::describe_graph(net);
      std::cout.flush();
    }
    TESSARO_LOG("root", core::logging::INFO, "Ending " + program);
  } catch (const support::ToolExit&) {
    throw;
  } catch (const std::exception& e) {
    end_failed(program, e);
  }
}

}  // namespace tessaro::tools::export_onnx
