// The tessaro-report command end to end: what it prints, where it writes and
// how it ends on bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fs.h"
#include "support/subprocess.h"

namespace sp = tessaro::support::subprocess;

namespace {

const std::string kBin = std::string(TESSARO_BIN_DIR) + "/tessaro-report";

// There is deliberately little in it: no start_time, so the header shows a blank one, and an exit
// code of 0. The last test also compares the file with this text byte for byte.
const char* const kRun = R"({
  "command": ["-f", "NN", "iris.csv"],
  "session": {"kiv_version": "1.2.3", "messages": [], "exit_code": 0}
})";

// The command words are joined by spaces after "kiv". As the run has no start time, only padding
// follows the label.
const std::string kHeader =
    "\x1b[01;1mTessaro Grid Forge 1.2.3\x1b[0m\n\n\x1b[01;1mCommand:\x1b[0m\n"
    "    kiv -f NN iris.csv\n\nStart Time:" + std::string(27, ' ') + "\n";

class ReportCommand : public testing::Test {
 protected:
  void SetUp() override {
    run_ = dir_.path() + "/run.json";
    std::ofstream(run_) << kRun;
  }
  // The command runs inside the scratch directory, so relative names such as "out.txt" or
  // "bad.json" resolve there. The time limit keeps a command that waits for input from hanging the
  // tests.
  sp::Result report(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), kBin);
    sp::Options o;
    o.input = input;
    o.cwd = dir_.path();
    o.env_set = {"TZ=UTC"};
    o.timeout_seconds = 60;
    return sp::run(args, o);
  }
  // Counts newlines, so text that lacks its final one counts a line less.
  static std::size_t lines(const std::string& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  }
  tessaro::support::fs::ScratchDir dir_;
  std::string run_;
};

}  // namespace

TEST_F(ReportCommand, PrintsTheBasicReport) {
  auto r = report({"-t", "basic_report", "-i", run_});
  EXPECT_EQ(r.status, 0) << r.err;
  // Printing adds one newline after the rendered text.
  EXPECT_EQ(r.out, kHeader + "\n");
  // The same from standard input, with the long option forms.
  auto s = report({"--template=basic_report"}, kRun);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, r.out);
}

TEST_F(ReportCommand, VerbosityReachesTheTemplate) {
  // An exit code of 0 is listed from verbosity 2 on.
  auto quiet = report({"-t", "messages", "-i", run_});
  auto loud = report({"-t", "messages", "-vv", "-i", run_});
  // At the default verbosity the exit code is left out and only blank lines remain; "-vv" is
  // enough to bring it in.
  EXPECT_EQ(quiet.out, "\n\n\n\n");
  EXPECT_EQ(loud.out, "\n\n\nExit code:            0\n");
}

TEST_F(ReportCommand, OutputFileIsWrittenInsteadOfPrinted) {
  auto r = report({"-t", "basic_report", "-i", run_, "-o", "out.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The relative "out.txt" was resolved by the command in its own working directory, so the test
  // has to open it by its full path.
  std::ifstream in(dir_.path() + "/out.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), kHeader + "\n");
}

TEST_F(ReportCommand, FailuresEndNonZeroWithOneLine) {
  // Valid up to where it breaks off, so it fails in the parser; list.json below parses but is no
  // mapping and fails later.
  std::ofstream(dir_.path() + "/bad.json") << "{\"session\": ";
  std::ofstream(dir_.path() + "/list.json") << "[1, 2]";
  // No class mapping, and a class count no table has: refused, not a list
  // of millions of class numbers built and searched.
  std::ofstream(dir_.path() + "/classes.json")
      << R"({"session": {"messages": [], "datameter": {"classes": 4482759, "class_balance": [0.5, 0.5]}}})";
  // "says" is a part of the message that lets the user find the cause: the template, the file or
  // the offending value.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"-t", "no_such_report", "-i", run_}, "no_such_report"},
      {{"-t", "basic_report", "-i", "missing.json"}, "missing.json"},
      {{"-t", "basic_report", "-i", "bad.json"}, "bad.json"},
      {{"-t", "basic_report", "-i", "list.json"}, "array"},
      {{"-t", "basic_report", "-i", "."}, "Is a directory"},
      {{"-t", "standard_report", "-i", "classes.json"}, "label count 4482759"},
      {{"-t", "header", "-i", run_, "-o", "no/such/dir/out.txt"}, "out.txt"},
  };
  for (const auto& c : cases) {
    auto r = report(c.args);
    SCOPED_TRACE(c.says);
    // 1 stands for a failed report, apart from the 2 that a malformed command line gives. Nothing
    // may reach standard output, so a pipe never receives half a report.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Without "-i" the report is read from standard input, and empty input is an error, not an empty
  // report.
  auto empty_stdin = report({"-t", "basic_report"}, "");
  EXPECT_EQ(empty_stdin.status, 1);
}

TEST_F(ReportCommand, MalformedCommandLineIsAUsageError) {
  // One option that does not exist, and one that lacks its value.
  for (auto args : {std::vector<std::string>{"-x"}, std::vector<std::string>{"-i"}}) {
    auto r = report(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: tessaro-report"), std::string::npos);
  }
  auto help = report({"-h"});
  // Help that was asked for goes to standard output with status 0, unlike the usage text after a
  // mistake, which goes to standard error.
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("template name e.g. standard_report"), std::string::npos);
}

// The rendered text never replaces the saved run report it was made from,
// whatever name, link or hard link leads to it; the input stays as it was.
TEST_F(ReportCommand, OutputThatIsTheInputIsRefused) {
  namespace fsys = std::filesystem;
  // The link's target is relative and resolves from the link's own directory, so it leads to
  // run.json wherever the test runs.
  fsys::create_symlink("run.json", dir_.path() + "/link.json");
  fsys::create_hard_link(run_, dir_.path() + "/hard.json");
  // The pairs cover the same name, an absolute against a relative spelling, a symbolic link on
  // either side and a hard link. Comparing the names as text would catch only the first.
  const struct {
    std::string input, output;
  } cases[] = {
      {"run.json", "run.json"}, {run_, "./run.json"}, {"run.json", "link.json"},
      {"link.json", "run.json"}, {"run.json", "hard.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    auto r = report({"-t", "full_report", "-i", c.input, "-o", c.output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    // The message repeats both names as they were typed, not resolved ones.
    EXPECT_NE(r.err.find("will not write the output " + c.output + ": it is the same file as the input " + c.input),
              std::string::npos)
        << r.err;
    std::ifstream in(run_);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), kRun);
    // Writing by replacement could turn the link into a plain file and still leave run.json
    // intact, so the link is checked as well.
    EXPECT_TRUE(fsys::is_symlink(dir_.path() + "/link.json"));
  }
}
