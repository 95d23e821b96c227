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
  std::string reason;  // why a failed tool ends, in one line; may be empty
  explicit ToolExit(int s, const std::string& why = "")
      : std::runtime_error(why.empty() ? "tool exit " + std::to_string(s) : why), status(s), reason(why) {}
};

// An exit of the driver; caught by the run wrapper, which records it.
struct RunExit : std::runtime_error {
  int code;
  bool has_code = true;  // false: a request that carries no code (status 0)
  explicit RunExit(int c, const std::string& why = "")
      : std::runtime_error(why.empty() ? "run exit " + std::to_string(c) : why), code(c) {}
  static RunExit without_code() {
    RunExit e(0, "run exit");
    e.has_code = false;
    return e;
  }
};

// A console interrupt that ends the run before the driver's own interrupt
// handler is in place; the run wrapper closes it like an exit with code 0.
struct Interrupted : std::runtime_error {
  explicit Interrupted(const std::string& why = "") : std::runtime_error(why) {}
};

}  // namespace tessaro::support
