// The get_model_info tool: prints the model facts of a stored model state as
// one Python literal, which the driver reads back to write the predictor.
#include <errno.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/logging.h"
#include "core/logme.h"
#include "core/vlmstate.h"
#include "support/exits.h"
#include "support/options.h"

namespace tessaro::tools::get_model_info {
namespace {

constexpr const char* kLogger = "get_model_info";

// The error record names the kind of failure in one word, so that it needs
// no escaping in the driver's literal.
std::string error_type(const std::exception& e, const std::string& path) {
  std::error_code unreachable;
  const bool exists = std::filesystem::exists(path, unreachable);
  if (unreachable) return "OSError";  // a name too long, a folder not searchable
  if (!exists) return "FileNotFoundError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "KeyError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

}  // namespace

void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  support::options::Parser parser("get_model_info", "Print the model facts of a compiled experiment.");
  parser.add_positional("VLMSTATENAME", "Compiled Velmora Experiment(input <experiment_name>.vlm)");
  parser.files({}, {"VLMSTATENAME"});
  parser.parse(args);
  const std::string path = parser.get("VLMSTATENAME");
  try {
    core::vlmstate::VLMModel vlm(path);
    vlm.load();
    const std::string text = core::vlmstate::model_info_literal(vlm.get_model_info()) + "\n";
    std::cout << text;
    std::cout.flush();
  } catch (const support::ToolExit&) {
    throw;
  } catch (const std::exception& e) {
    const std::string record = "{\"critical_error\": \"" + error_type(e, path) + "\"}\n";
    std::cout << record;
    std::cout.flush();
    TESSARO_LOG(kLogger, core::logging::ERROR, std::string("Processing ended due to: ") + e.what());
    TESSARO_LOG(kLogger, core::logging::INFO,
                std::string("Ending ") + (program_invocation_name ? program_invocation_name : ""));
    throw support::ToolExit(-1, e.what());
  }
}

}  // namespace tessaro::tools::get_model_info
