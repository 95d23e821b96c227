// The driver of `tessaro`: one run from the command-line words to the
// measured table (and, later, the written predictor).
#pragma once
#include <string>
#include <vector>

namespace tessaro::kiv {

// What happens when the driver's process starts: logging from KIVDEBUG
// (a refused value throws support::RunExit{69}), the report renderer on the
// run log, and the start-up of the front end.
void load();

// One run inside the run wrapper: `argv` is the process's whole argument
// vector. Answers the run's exit code for a normal end and passes exits
// (support::RunExit) and failures on after the run report is printed and
// written and the session's exit-time clean-up has run.
int main(const std::vector<std::string>& argv);

// Ends the process with `status`. A tool that an interrupt left running on
// its thread must not see the process's static objects destroyed under it,
// so then the process ends at once, its streams flushed.
[[noreturn]] void leave(int status);

}  // namespace tessaro::kiv
