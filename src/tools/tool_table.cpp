#include "tools/tool_table.h"

namespace tessaro::tools {

// Each tool module adds its entry here.
const std::map<std::string, ToolRun>& tool_table() {
  static const std::map<std::string, ToolRun> table = {
  };
  return table;
}

}  // namespace tessaro::tools
