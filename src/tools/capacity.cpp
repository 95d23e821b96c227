// The capacity tool's entry in the tool table.
#include <string>
#include <vector>

#include "capacity/command.h"

namespace tessaro::tools::capacity {

void run(const std::vector<std::string>& args) { tessaro::capacity::run(args); }

}  // namespace tessaro::tools::capacity
