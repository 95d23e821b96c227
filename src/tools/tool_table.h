// The backend tools by module name: what the command runner and
// tessaro-tool look up.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace tessaro::tools {

using ToolRun = void (*)(const std::vector<std::string>& args);

// Module name -> run entry (e.g. "capacity", "split_trainval").
const std::map<std::string, ToolRun>& tool_table();

}  // namespace tessaro::tools
