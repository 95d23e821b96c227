#include "kiv/probes.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <iostream>

#include "core/exitcodes.h"
#include "core/logging.h"
#include "kiv/interrupts.h"
#include "support/subprocess.h"
#include "velmora/cloudconnect.h"

namespace tessaro::kiv {

namespace {

constexpr const char* LOGGER = "kiv";

void debug(const std::string& text) { TESSARO_LOG(LOGGER, core::logging::DEBUG, text); }

// A python3 module is "loadable" when the interpreter on PATH imports it.
bool python_imports(const std::string& module) {
  try {
    auto r = support::subprocess::run({"python3", "-c", "import " + module}, {{}, {}, {}, 60});
    return r.status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool probe(const std::string& module, const std::string& name) {
  bool ok = python_imports(module);
  debug(name + (ok ? " imported" : " failed import"));
  return ok;
}

}  // namespace

bool canExe() { return probe("PyInstaller.__main__", "PyInstaller.__main__"); }

// The HTTPS client and the in-process backend are linked into the program.
bool canRemote() {
  debug("requests imported");
  return true;
}

// The in-process backend is linked in; the hidden test switch makes the
// program behave as an installation without it, so runs take the cloud.
bool canLocal() {
  bool local = !velmora::cloudconnect::test_switch_set();
  debug(local ? "canlocal() is true" : "canlocal() is false");
  return local;
}

bool hasNumpy() { return probe("numpy", "numpy"); }

std::string ask(const std::string& question, bool override, bool quiet) {
  if (override) {
    if (!quiet) std::cout << question << " yes" << std::endl;
    return "y";
  }
  if (::isatty(STDIN_FILENO)) {
    std::cout << question << std::flush;
    // Wait in short steps so that Ctrl-C at the question acts at once.
    for (;;) {
      if (interrupt_pending()) check_interrupt();
      struct pollfd p {STDIN_FILENO, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) break;
    }
    if (interrupt_pending()) check_interrupt();
    std::string line;
    if (!std::getline(std::cin, line)) return "n";  // end of input is a refusal
    return line;
  }
  // The refusal ends the run, so the question it answers is always shown,
  // quiet or not: without it the run's abort would name nothing.
  std::cout << question << " no (" << core::exitcodes::kNoTerminalToAnswer << "; give -y to answer yes)" << std::endl;
  return "n";
}

bool consents(const std::string& answer) { return answer == "y" || answer == "Y" || answer == "yes"; }

}  // namespace tessaro::kiv
