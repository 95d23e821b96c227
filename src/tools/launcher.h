// How a tool starts other tools: one command (the tool word, whose last path
// component names the tool, then its argument words, never a command text)
// run to its end. The in-process command runner binds itself here when it
// starts its first job, so a tool it runs starts tools as nested jobs; a
// program without it (tessaro-tool) starts each as a separate tessaro-tool
// process beside the running program.
#pragma once
#include <string>
#include <vector>

namespace tessaro::tools::launcher {

// Runs the command to its end and answers what it printed on standard output.
using Launch = std::string (*)(const std::vector<std::string>& cmd);

// Binds the launcher every later run() uses; nullptr goes back to the
// separate-process one.
void bind(Launch launch);

// Throws std::runtime_error when the tool cannot be started at all; how the
// tool itself ended is not reported.
std::string run(const std::vector<std::string>& cmd);

// The tool named by a command's first word: its last path component.
std::string tool_name(const std::string& word);

}  // namespace tessaro::tools::launcher
