#include "tools/failure.h"

#include <cerrno>

#include "core/exitcodes.h"
#include "core/logging.h"
#include "core/logme.h"
#include "support/exits.h"

namespace tessaro::tools {

std::string host_program() { return program_invocation_name ? program_invocation_name : ""; }

void end_failed(const std::string& program, const std::exception& e, const char* logger) {
  TESSARO_PRINT_EXCEPTION();
  TESSARO_LOG(logger, core::logging::ERROR, std::string(core::exitcodes::kProcessingEndedPrefix) + e.what());
  TESSARO_LOG("root", core::logging::INFO, "Ending " + program);
  throw support::ToolExit(core::exitcodes::kToolFailed, e.what());
}

}  // namespace tessaro::tools
