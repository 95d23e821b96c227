// Exits as exceptions, so every exit path unwinds and the run report is
// always written.
#pragma once
#include <stdexcept>
#include <string>
#include <utility>

namespace tessaro::support {

// "Exit with status s" inside a tool; tessaro-tool and the command runner
// turn it into the tool's exit status.
struct ToolExit : std::runtime_error {
  int status;
  std::string reason;  // why a failed tool ends, in one line; may be empty
  explicit ToolExit(int s, const std::string& why = "")
      : std::runtime_error(why.empty() ? "tool exit " + std::to_string(s) : why), status(s), reason(why) {}
};

// A stop of the run: an exit request or an interrupt. Deliberately no
// std::exception, like interrupt::Stopped: a handler of ordinary errors
// (a probe that reads any failure as "not there") can never take it for one
// and go on, so it reaches the run wrapper from wherever it is thrown.
class RunStop {
 public:
  explicit RunStop(std::string why) : why_(std::move(why)) {}
  const char* what() const noexcept { return why_.c_str(); }

 private:
  std::string why_;
};

// An exit of the driver; caught by the run wrapper, which records it.
struct RunExit : RunStop {
  int code;
  bool has_code = true;  // false: a request that carries no code (status 0)
  explicit RunExit(int c, const std::string& why = "")
      : RunStop(why.empty() ? "run exit " + std::to_string(c) : why), code(c) {}
  static RunExit without_code() {
    RunExit e(0, "run exit");
    e.has_code = false;
    return e;
  }
};

// A console interrupt that ends the run before the driver's own interrupt
// handler is in place; the run wrapper closes it like an exit with code 0.
struct Interrupted : RunStop {
  explicit Interrupted(const std::string& why = "") : RunStop(why) {}
};

}  // namespace tessaro::support
