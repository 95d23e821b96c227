// Shared helpers of the table-preparation tests: a scratch folder per test
// and whole-file reads and writes.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/fs.h"

namespace prep_test {

// A path that cannot be opened gives an empty string, the same as an empty file, so a test that
// must tell the two apart needs exists as well.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline std::string data(const std::string& name) {
  return std::string(TESSARO_SOURCE_DIR) + "/tests/data/" + name;
}

class Scratch : public ::testing::Test {
 protected:
  tessaro::support::fs::ScratchDir dir{"prep_test"};
  std::string at(const std::string& name) const { return dir.path() + "/" + name; }
  std::string put(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path reaches the code under test. An existing file of that name is overwritten.
    std::ofstream(at(name), std::ios::binary) << text;
    return at(name);
  }
};

}  // namespace prep_test
