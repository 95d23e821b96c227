// A stand-in for the in-process command runner and the GPU probe, so the
// request handler can be fuzzed without the tools: every job ends at once
// with empty output.
#include "velmora/gpu.h"
#include "velmora/virtualos.h"

namespace tessaro::velmora {

bool cuda_available() { return false; }

namespace virtualos {

struct JobState {};

Process::Process(const std::vector<std::string>&) : st_(std::make_shared<JobState>()) {}
Process::~Process() = default;
std::vector<std::string> Process::communicate() { return {""}; }
std::optional<int> Process::poll() { return 0; }
void Process::stop() {}
void Process::terminate() {}
void Process::kill() {}
std::optional<int> Process::exit_status() const { return 0; }
std::string Process::failure_reason() const { return ""; }
bool Process::wait_for(double) const { return true; }
void Process::restore() {}

std::unique_ptr<Process> Popen(const std::vector<std::string>& cmd, bool, bool, int, int) {
  return std::make_unique<Process>(cmd);
}
void install_capture() {}

}  // namespace virtualos
}  // namespace tessaro::velmora
