// The learnability text report, and the report of a one-class table.
#pragma once
#include <string>

#include "capacity/progression.h"

namespace tessaro::capacity {

// The report of a table with two or more classes, every line ending in "\n".
std::string humanoutput(const Progression& results);
// The report of a table whose class column holds one class.
std::string class1humanoutput(const ConstTableRef& arr);

}  // namespace tessaro::capacity
