// The capacity command: measures a clean table, stores the data-meter record
// in model.vlm beside it and prints the record as JSON (-json) or the
// learnability report.
#pragma once
#include <istream>
#include <string>
#include <vector>

#include "capacity/progression.h"

namespace tessaro::capacity {

// args: the words after the tool name (-inputfile PATH, -json).
void run(const std::vector<std::string>& args);

// Reads and checks the table (path, or `in` when path is empty) and returns
// its progression. Ends the command through support::ToolExit{0} for a table
// too small or of one class, after writing what it says.
Progression multicapacityreq_file(const std::string& path, std::istream& in);

}  // namespace tessaro::capacity
