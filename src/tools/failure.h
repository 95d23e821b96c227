// The backend tools' one failure path.
#pragma once
#include <exception>
#include <string>

namespace tessaro::tools {

// The running program's own first command-line word, for the "Ending" line.
std::string host_program();

// Call inside a catch block: logs where the failure arose and its trace (at
// info level), "Processing ended due to: " and the failure at error level on
// `logger`, then "Ending " and `program` at info level, and ends the tool
// with status -1 (support::ToolExit carrying the failure's text).
[[noreturn]] void end_failed(const std::string& program, const std::exception& e, const char* logger = "root");

}  // namespace tessaro::tools
