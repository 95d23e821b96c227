/*
 * Starts a tool through the bound launcher or, while none is bound, as a separate tessaro-tool
 * process, and returns its standard output. The launcher pointer is the only shared state and is
 * atomic, so bind and run may be called from different threads.
 */
#include "tools/launcher.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <stdexcept>

#include "support/subprocess.h"

namespace tessaro::tools::launcher {
namespace {

std::atomic<Launch> g_launch{nullptr};

// tessaro-tool in the folder of the running program.
std::string tessaro_tool_beside_self() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot find the running program to start tools beside it");
  std::string self(buf, static_cast<std::size_t>(n));
  return self.substr(0, self.find_last_of('/') + 1) + "tessaro-tool";
}

std::string run_separately(const std::vector<std::string>& cmd) {
  if (cmd.empty()) throw std::runtime_error("no tool to start");
  std::vector<std::string> argv{tessaro_tool_beside_self(), tool_name(cmd[0])};
  argv.insert(argv.end(), cmd.begin() + 1, cmd.end());
  return support::subprocess::run(argv).out;
}

}  // namespace

void bind(Launch launch) { g_launch.store(launch); }

std::string run(const std::vector<std::string>& cmd) {
  // Loaded once, so a bind in between cannot make the tested pointer null before the call.
  Launch launch = g_launch.load();
  return launch ? launch(cmd) : run_separately(cmd);
}

std::string tool_name(const std::string& word) {
  auto slash = word.find_last_of('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

}  // namespace tessaro::tools::launcher
