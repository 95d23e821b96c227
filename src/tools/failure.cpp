#include "tools/failure.h"

#include <cerrno>

#include "core/exitcodes.h"
#include "core/logging.h"
#include "core/logme.h"
#include "support/exits.h"
#include "support/fs.h"

namespace tessaro::tools {

std::string host_program() { return program_invocation_name ? program_invocation_name : ""; }

void end_failed(const std::string& program, const std::exception& e, const char* logger) {
  TESSARO_PRINT_EXCEPTION();
  // A failure once the files are in place (an output for a device that
  // takes nothing more) has undone none of them: the line names them.
  const std::string why = e.what() + support::fs::in_place_clause();
  TESSARO_LOG(logger, core::logging::ERROR, core::exitcodes::kProcessingEndedPrefix + why);
  TESSARO_LOG("root", core::logging::INFO, "Ending " + program);
  throw support::ToolExit(core::exitcodes::kToolFailed, why);
}

}  // namespace tessaro::tools
