// Child processes from an argument vector: posix_spawnp, never a shell.
#pragma once
#include <string>
#include <vector>

namespace tessaro::support::subprocess {

struct Result {
  int status = -1;        // exit status, or 128 + signal number when killed
  std::string out, err;   // captured standard output and error
};

struct Options {
  std::string input;                 // written to the child's standard input
  std::string cwd;                   // working folder; empty: inherited
  std::vector<std::string> env_set;  // "NAME=value" entries added or replaced
  double timeout_seconds = 0;        // 0: wait forever; else kill and status = -1
};

// Runs argv[0] (looked up on PATH) with argv; collects both outputs without
// deadlock. Throws std::runtime_error when the program cannot be started.
Result run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace tessaro::support::subprocess
