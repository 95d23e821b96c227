#include "tools/unit_tests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/fs.h"
#include "support/rng.h"
#include "support/subprocess.h"

namespace ut = tessaro::tools::unit_tests;

namespace {

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string c; std::getline(in, c, ',');) out.push_back(c);
  return out;
}

}  // namespace

TEST(SelfChecks, RoutinesPassOnTheirTables) {
  tessaro::support::rng::global().seed_(0);
  const std::string before = std::filesystem::temp_directory_path() / "model.vlm";
  const bool had_model = std::filesystem::exists(before);
  for (auto* routine : {&ut::capacity_unit_tests, &ut::nn_build_unit_tests, &ut::buildME_unit_tests,
                        &ut::basicrank_unit_tests, &ut::Orank_unit_tests, &ut::split_trainval_unit_tests,
                        &ut::xgboost_unit_tests})
    EXPECT_NO_THROW(routine());
  // The forest routine works in a folder of its own.
  EXPECT_EQ(std::filesystem::exists(before), had_model);
}

// The whole program: seven routines, each announced, passed and separated.
TEST(SelfChecks, ProgramPassesAllSevenRoutines) {
  namespace sp = tessaro::support::subprocess;
  tessaro::support::fs::ScratchDir dir("selfcheck_test");
  sp::Options o;
  o.env_set = {"KIVDEBUG=INFO", "OMP_WAIT_POLICY=passive"};
  o.cwd = dir.path();
  const auto r = sp::run({std::string(TESSARO_BIN_DIR) + "/tessaro-unit-tests"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t passed = 0;
  for (std::size_t at = r.err.find("INFO:root:Passed!!!\n"); at != std::string::npos;
       at = r.err.find("INFO:root:Passed!!!\n", at + 1))
    ++passed;
  EXPECT_EQ(passed, 7u);
  for (const char* line : {"Running Build NN Unit Tests...\n", "NN Build Runtime:", "Running -O Rank Unit Tests...\n",
                           "XGBoost Runtime:", "#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Profiler, SmallGridFillsEveryCell) {
  tessaro::support::fs::ScratchDir dir("profiler_test");
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  try {
    ut::rank_mem_and_time_profiler(true);
  } catch (...) {
    std::cout.rdbuf(old);
    std::filesystem::current_path(here);
    throw;
  }
  std::cout.rdbuf(old);
  std::filesystem::current_path(here);

  const std::string text = out.str();
  EXPECT_EQ(text.rfind("Beginning Profiling...\nTrying all datasets with 100 rows...\n", 0), 0u) << text;
  EXPECT_NE(text.find("Done with all datasets with 300 rows!!!\nProfiling Done!!!\n"
                      "Note:The x axis is number of columns and y axis is number of rows.\nN_classes: 2\n"),
            std::string::npos);
  EXPECT_EQ(text.find("crashed"), std::string::npos);
  for (const char* kind : {"time", "mem"}) {
    for (int n : {2, 5, 10}) {
      const auto grid = lines_of(dir.path() + "/" + kind + "_profile_" + std::to_string(n) + "_classes.csv");
      ASSERT_EQ(grid.size(), 4u) << kind << n;
      EXPECT_EQ(grid[0], "0.0,10_cols,100_cols,500_cols");
      for (std::size_t i = 1; i < 4; ++i) {
        const auto c = cells(grid[i]);
        ASSERT_EQ(c.size(), 4u);
        EXPECT_EQ(c[0], std::to_string(100 * i) + "_rows");
        for (std::size_t j = 1; j < 4; ++j) EXPECT_GT(std::stod(c[j]), 0.0) << kind << n << " " << grid[i];
      }
    }
  }
}
