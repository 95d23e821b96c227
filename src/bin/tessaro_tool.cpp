// tessaro-tool MODULE ARGS...: runs one backend tool in this process, as the
// command service would, and turns its exit into the process status.
#include <exception>
#include <iostream>

#include "support/exits.h"
#include "support/openmp.h"
#include "tools/tool_table.h"

int main(int argc, char** argv) {
  tessaro::support::openmp::passive_waits();
  if (argc < 2) {
    std::cerr << "usage: tessaro-tool MODULE [ARGS...]\n";
    return 2;
  }
  const auto& table = tessaro::tools::tool_table();
  auto it = table.find(argv[1]);
  if (it == table.end()) {
    std::cerr << "tessaro-tool: no such tool: " << argv[1] << "\n";
    return 2;
  }
  try {
    it->second(std::vector<std::string>(argv + 2, argv + argc));
  } catch (const tessaro::support::ToolExit& e) {
    std::cout.flush();
    return e.status & 0xff;
  } catch (const std::exception& e) {
    std::cerr << "tessaro-tool: " << argv[1] << ": " << e.what() << "\n";
    return 255;
  }
  std::cout.flush();
  return 0;
}
