/*
 * Runs the self-check routines and the profiler in two ways: directly as functions in this
 * process, and as built programs started as child processes. The child runs are judged by exit
 * status, output streams and whether their working folder stays empty. The in-process profiler run
 * has no such separation, so its test redirects std::cout and the current directory, puts both
 * back, and then reads the captured text and the CSV files.
 */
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

// A file that cannot be opened gives an empty vector, so a missing CSV shows up as a wrong line
// count in the caller.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Plain comma split without quoting. A trailing comma adds no empty last cell: "100_rows,1," gives
// two cells, so a row with its last value missing fails the size check.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string c; std::getline(in, c, ',');) out.push_back(c);
  return out;
}

}  // namespace

TEST(SelfChecks, RoutinesPassOnTheirTables) {
  tessaro::support::rng::global().seed_(0);
  // The temp folder is shared, so a file of this name may already be there. The test therefore
  // compares its presence before and after instead of demanding that it is absent.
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
  // Files written under relative paths land in this folder, where the emptiness check at the end
  // finds them.
  o.cwd = dir.path();
  o.timeout_seconds = 600;
  const auto r = sp::run({std::string(TESSARO_BIN_DIR) + "/tessaro-unit-tests"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t passed = 0;
  // The line feed is part of the searched text, so only a message that ends right after the
  // exclamation marks counts.
  for (std::size_t at = r.err.find("INFO:root:Passed!!!\n"); at != std::string::npos;
       at = r.err.find("INFO:root:Passed!!!\n", at + 1))
    ++passed;
  EXPECT_EQ(passed, 7u);
  for (const char* line : {"Running Build NN Unit Tests...\n", "NN Build Runtime:", "Running -O Rank Unit Tests...\n",
                           "XGBoost Runtime:", "#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Both programs take no arguments: -h answers with the usage and a wrong
// word with a usage error, and neither starts its long run or writes a file.
TEST(SelfChecks, ProgramsAnswerHelpAndRefuseOtherWords) {
  namespace sp = tessaro::support::subprocess;
  struct Case {
    const char* program;
    std::vector<std::string> words;
    int status;
    std::string out, err;  // expected at the start of each stream
  } cases[] = {
      {"tessaro-profiler", {"-h"}, 0, "usage: tessaro-profiler [-h]\n", ""},
      {"tessaro-profiler", {"--help"}, 0, "usage: tessaro-profiler [-h]\n", ""},
      {"tessaro-profiler", {"small"}, 2, "",
       "usage: tessaro-profiler [-h]\ntessaro-profiler: error: unrecognized arguments: small\n"},
      {"tessaro-unit-tests", {"-h"}, 0, "usage: tessaro-unit-tests [-h]\n", ""},
      {"tessaro-unit-tests", {"--help"}, 0, "usage: tessaro-unit-tests [-h]\n", ""},
      {"tessaro-unit-tests", {"-v"}, 2, "",
       "usage: tessaro-unit-tests [-h]\ntessaro-unit-tests: error: unrecognized arguments: -v\n"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a file left by one program cannot fail the cases after it.
    tessaro::support::fs::ScratchDir dir("selfcheck_help");
    sp::Options o;
    o.env_set = {"KIVDEBUG=INFO", "OMP_WAIT_POLICY=passive"};
    o.cwd = dir.path();
    o.timeout_seconds = 120;  // only so that a program that starts its full run is not waited on for minutes
    std::vector<std::string> argv{std::string(TESSARO_BIN_DIR) + "/" + c.program};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const auto r = sp::run(argv, o);
    const std::string what = std::string(c.program) + " " + c.words[0];
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    // rfind with position 0 can match only at the very start, so this is a prefix test and the
    // rest of the help text may change freely.
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << what << "\n" << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << what << "\n" << r.err;
    // The prefix test would let extra text through; a successful help run must leave the error
    // stream wholly empty.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << what;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << what;
  }
}

TEST(Profiler, SmallGridFillsEveryCell) {
  tessaro::support::fs::ScratchDir dir("profiler_test");
  // The current directory belongs to the whole process. Without the restore on both the normal and
  // the throwing path, later tests would run inside this test's scratch folder.
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::ostringstream out;
  // std::cout now writes into a local stream. The old buffer must return before `out` is
  // destroyed, or std::cout would keep a dangling pointer.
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
        // Column 0 is the row label, so values start at 1. A cell left at zero fails the
        // comparison, and text that is not a number makes stod throw.
        for (std::size_t j = 1; j < 4; ++j) EXPECT_GT(std::stod(c[j]), 0.0) << kind << n << " " << grid[i];
      }
    }
  }
}
