// Exits as exceptions, so every exit path unwinds and the run report is
// always written.
#pragma once
#include <stdexcept>
#include <string>

namespace tessaro::support {

// "Exit with status s" inside a tool; tessaro-tool and the command runner
// turn it into the tool's exit status.
struct ToolExit : std::runtime_error {
  int status;
  explicit ToolExit(int s, const std::string& why = "")
      : std::runtime_error(why.empty() ? "tool exit " + std::to_string(s) : why), status(s) {}
};

// An exit of the driver; caught by the run wrapper, which records it.
struct RunExit : std::runtime_error {
  int code;
  explicit RunExit(int c, const std::string& why = "")
      : std::runtime_error(why.empty() ? "run exit " + std::to_string(c) : why), code(c) {}
};

}  // namespace tessaro::support
