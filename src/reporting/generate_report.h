// The report generator command: renders a saved run report through one
// template id and prints the text (or writes it to the -o file).
#pragma once
#include <string>
#include <vector>

namespace tessaro::reporting::generate_report {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // unreadable input, unknown template, render failure
constexpr int kExitUsage = 2;   // malformed command line

// Runs the command with the words after the program name; returns the exit
// status. Every failure is one line on standard error.
int main(const std::vector<std::string>& args);

}  // namespace tessaro::reporting::generate_report
