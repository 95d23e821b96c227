// The environment the end-to-end tests give a program of build/bin.
#pragma once
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace tessaro::test_env {

// `set` first, then each of these that `set` does not name: PATH with
// /usr/bin first (an interpreter without numpy may lead it), OpenMP on one
// thread that does not spin, and the test's own TMPDIR.
inline std::vector<std::string> program_env(std::vector<std::string> set) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> defaults{std::string("PATH=/usr/bin:") + (path ? path : ""), "OMP_WAIT_POLICY=passive",
                                    "OMP_NUM_THREADS=1"};
  if (const char* tmp = std::getenv("TMPDIR")) defaults.push_back(std::string("TMPDIR=") + tmp);
  const std::size_t given = set.size();
  for (auto& kv : defaults) {
    const std::string name = kv.substr(0, kv.find('=') + 1);
    if (std::none_of(set.begin(), set.begin() + given, [&](const std::string& s) { return s.rfind(name, 0) == 0; }))
      set.push_back(std::move(kv));
  }
  return set;
}

}  // namespace tessaro::test_env
