// The capacity command end to end, in process: its output, the model state
// beside the input, and its refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "capacity/capacity.h"
#include "capacity/command.h"
#include "core/vlmstate.h"
#include "support/exits.h"
#include "support/pyjson.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  std::string out, err;
  int status = 0;
};

// Runs the command with its standard streams captured; status as the tool
// runner reports it (-1 for an escaping failure, whose text goes to err).
Outcome run_capacity(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  // The previous buffers are kept because out and err are locals: the global streams must stop
  // pointing at them before this function returns.
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  Outcome o;
  try {
    tessaro::capacity::run(args);
  } catch (const tessaro::support::ToolExit& e) {
    // This handler stands first, so the tool's own status is kept even if its type also derives
    // from std::exception.
    o.status = e.status;
  } catch (const std::exception& e) {
    o.status = -1;
    err << e.what() << "\n";
  }
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Each test works in a directory of its own, so a model.vlm found there can only come from that
// test.
class CapacityTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/capacity_tool_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string fixture(const std::string& name) {
    fs::path to = dir_ / name;
    // The command writes model.vlm beside its input; working on a copy keeps that out of the
    // source tree. copy_file throws if the target exists, so a test can take a given name once.
    fs::copy_file(fs::path(TESSARO_SOURCE_DIR) / "tests/data" / name, to);
    return to.string();
  }
  std::string write(const std::string& name, const std::string& text) {
    fs::path to = dir_ / name;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path is returned. An existing file is replaced, which lets loops reuse one name.
    std::ofstream(to) << text;
    return to.string();
  }
  fs::path dir_;
};

}  // namespace

TEST_F(CapacityTool, JsonRecordIsStableAndKeptInTheModelState) {
  std::string table = fixture("diabetes_clean.csv");
  // Fields another tool stored stay as they were.
  tessaro::core::vlmstate::VLMModel before((dir_ / "model.vlm").string());
  // 0.75 has an exact binary form, so the equality check after reloading needs no tolerance.
  before.accuracy = 0.75;
  before.save();

  Outcome first = run_capacity({"-inputfile", table, "-json"});
  ASSERT_EQ(first.status, 0) << first.err;
  // This run finds the model state the first one left; equal output shows that stored results do
  // not change the record.
  Outcome second = run_capacity({"-inputfile", table, "-json"});
  EXPECT_EQ(first.out, second.out);
  ASSERT_FALSE(first.out.empty());
  // The first newline is also the last character, so the record is a single line.
  EXPECT_EQ(first.out.find('\n'), first.out.size() - 1);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(first.out.rfind("{\"instances\": 768, \"attributes\": 8, ", 0), 0u);

  auto record = tessaro::support::pyjson::loads(first.out);
  EXPECT_TRUE(record["capacity_progression"]["value"].is_array());
  EXPECT_EQ(first.out.find("NaN"), std::string::npos);
  EXPECT_EQ(first.out.find("Infinity"), std::string::npos);

  tessaro::core::vlmstate::VLMModel after((dir_ / "model.vlm").string());
  after.load();
  EXPECT_EQ(after.measurement_dict, record);
  EXPECT_EQ(after.accuracy, 0.75);
}

TEST_F(CapacityTool, TextReportForSmallClasses) {
  Outcome o = run_capacity({"-inputfile", fixture("iris_clean.csv")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.rfind("Data:\nNumber of instances: 150\nNumber of attributes: 4\nNumber of classes: 3\n"
                        "Class balance: 33.33% 33.33% 33.33%\n", 0), 0u);
  // Each iris class has 50 rows, a third of 150, and the report says so in words where the
  // progression's figures would stand.
  EXPECT_NE(o.out.find("Capacity progression for an Ideal Machine Learner: Dataset too small bits\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "model.vlm"));
}

TEST_F(CapacityTool, RefusalsAndEarlyEnds) {
  // The first two tables have labels {0, 2} and {1, 2}; both throw, and run_capacity turns that
  // into -1 and adds the newline. The other three end with status 0 and just a message on the
  // error stream.
  const struct {
    const char* name;
    const char* text;
    int status;
    const char* err;
  } cases[] = {
      {"gap", "1,0\n2,2\n", -1, "Datameter requires the labels to be contiguous.\n"},
      {"no zero", "1,1\n2,2\n", -1, "Datameter requires the labels to be contiguous.\n"},
      {"one row", "1,0\n", 0, "Not enough instances!\n"},
      {"empty", "", 0, "Not enough instances!\n"},
      {"labels only", "0\n1\n0\n", 0, "Not enough input dimensions!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run_capacity({"-inputfile", write("t.csv", c.text)});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "model.vlm"));
  }
}

TEST_F(CapacityTool, OneClassTablePrintsItsReportEvenForJson) {
  Outcome o = run_capacity({"-inputfile", write("one.csv", "1,2,0\n3,4,0\n5,6,0\n"), "-json"});
  EXPECT_EQ(o.status, 0);
  // The two blanks before the 2 belong to the expected text; the report for several classes has
  // one there.
  EXPECT_EQ(o.out.rfind("Data:\nNumber of instances: 3\nNumber of attributes:  2\n", 0), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "model.vlm"));
}

TEST_F(CapacityTool, BadTablesFailWithOneLine) {
  // One table has a cell that is no number, the other a second row shorter than the first.
  for (const char* text : {"1,x,0\n2,3,1\n", "1,2,0\n2,1\n"}) {
    Outcome o = run_capacity({"-inputfile", write("bad.csv", text)});
    EXPECT_NE(o.status, 0) << text;
    EXPECT_EQ(o.out, "");
    ASSERT_FALSE(o.err.empty());
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  }
  Outcome missing = run_capacity({"-inputfile", (dir_ / "nope.csv").string()});
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(run_capacity({"-bogus"}).status, 2);
  // A stray word is refused, not taken as a cue to read standard input.
  std::istringstream table("1,0\n2,1\n3,0\n4,1\n");
  // Standard input holds a valid two-class table, so a command that did read it would produce a
  // report and fail the checks below.
  std::streambuf* old_in = std::cin.rdbuf(table.rdbuf());
  Outcome stray = run_capacity({"clean.csv"});
  std::cin.rdbuf(old_in);
  EXPECT_EQ(stray.status, 2);
  EXPECT_EQ(stray.out, "");
  EXPECT_NE(stray.err.find("capacity: error: unrecognized arguments: clean.csv"), std::string::npos) << stray.err;
}

TEST_F(CapacityTool, ReadsStandardInputWithoutAModelState) {
  std::ifstream table(fs::path(TESSARO_SOURCE_DIR) / "tests/data/iris_clean.csv");
  std::streambuf* old_in = std::cin.rdbuf(table.rdbuf());
  const fs::path here = fs::current_path();
  // With no input file there is no folder to put the state beside; running inside dir_ lets the
  // last check notice a model.vlm written to the current folder.
  fs::current_path(dir_);
  Outcome o = run_capacity({"-json"});
  // The folder and the input buffer are put back before the first ASSERT, which would leave the
  // test early and skip the restoring.
  fs::current_path(here);
  std::cin.rdbuf(old_in);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.rfind("{\"instances\": 150, ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "model.vlm"));
}

TEST(CapacityHelp, UsageLinesThenStatusMinusOne) {
  std::ostringstream err;
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  // If help() returned instead of throwing, this 0 would remain and fail the check for -1.
  int status = 0;
  try {
    tessaro::capacity::help();
  } catch (const tessaro::support::ToolExit& e) {
    status = e.status;
  }
  std::cerr.rdbuf(old);
  EXPECT_EQ(status, -1);
  // program_invocation_name is glibc's copy of argv[0], so the expected text fits however the test
  // binary was started.
  EXPECT_EQ(err.str(), std::string("Usage:\n") + program_invocation_name +
                           "<preprocessed_data_file_name> [-report] [-log]\n"
                           "Calculates capacity measurements on a number-only, headerless, binary-target "
                           "class in right-most column CSV file. Input is stdin. Input is stdin. Output is stdout\n"
                           "NOT IMPLEMENTED -report report measurements to server\n");
}
