// Runs one meter tool in this process the way tessaro-tool does, with its
// log at info level, and keeps what it printed and logged.
#pragma once
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/logging.h"
#include "support/exits.h"

namespace meter_test {

struct Outcome {
  int status = 0;
  std::string out, log;
};

inline Outcome run_tool(void (*tool)(const std::vector<std::string>&), const std::vector<std::string>& args) {
  setenv("KIVDEBUG", "INFO", 1);
  tessaro::core::logging::reset();
  std::ostringstream out, log;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(log.rdbuf());
  Outcome o;
  try {
    tool(args);
  } catch (const tessaro::support::ToolExit& e) {
    o.status = e.status;
  }
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  tessaro::core::logging::reset();
  o.out = out.str();
  o.log = log.str();
  return o;
}

}  // namespace meter_test
