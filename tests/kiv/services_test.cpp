/*
 * Covers the services around a run: wording of durations, turning a class label into an index, the
 * saved cleaning state, CSV headers and signals. Cases that touch files run in a scratch folder
 * made the current directory, so bare file names land there. A raised signal is picked up by a
 * later check_interrupt(), which returns true or throws. The signal cases share the handler, its
 * mode, the cleanfile name and the message log, so they set these up before raise() and clear the
 * name and handlers at the end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "kiv/cleanstate.h"
#include "kiv/interrupts.h"
#include "kiv/spinner.h"
#include "kiv/startup.h"
#include "support/exits.h"
#include "support/fs.h"

namespace tessaro::kiv {
namespace {

// Units that are zero are left out, and a month is 30 days, a year 365. Months and minutes share
// the letter m: 2592060 seconds are 30 days and one minute, so 1m 1m.
TEST(Durations, SpinnerDuration) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "< 1s"},      {0.5, "< 1s"},      {-3, "< 1s"},         {1, "1s"},
               {59, "59s"},      {60, "1m"},         {61, "1m 1s"},        {3600, "1h"},
               {3605, "1h 5s"},  {3725, "1h 2m 5s"}, {90061, "1d 1h 1m 1s"}, {2592000, "1m"},
               {2592060, "1m 1m"}, {31536000, "1y"}};
  for (const auto& c : cases) EXPECT_EQ(formatDurationExact(1000000 + c.seconds, 1000000), c.text) << c.seconds;
}

// Hundredths are cut, not rounded, so 59.999 gives 59.99 and doesn't roll over to a minute. Whole
// seconds show no fraction.
TEST(Durations, HeaderElapsedTime) {
  EXPECT_EQ(secondsToStr(0), "0:00:00");
  EXPECT_EQ(secondsToStr(59.999), "0:00:59.99");
  EXPECT_EQ(secondsToStr(83.456789), "0:01:23.45");
  EXPECT_EQ(secondsToStr(5), "0:00:05");
  EXPECT_EQ(secondsToStr(3600), "1:00:00");
  EXPECT_EQ(secondsToStr(90061.5), "1 day, 1:01:01.50");
  EXPECT_EQ(secondsToStr(172803), "2 days, 0:00:03");
}

// A limit belongs to the longer wording: 9999 is still a few seconds, 10000 is not.
TEST(TimeEstimate, WordingAndBothVerbsKept) {
  EXPECT_EQ(estimate_wording(9999), "a few seconds");
  EXPECT_EQ(estimate_wording(10000), "less than a minute");
  EXPECT_EQ(estimate_wording(999999), "less than a minute");
  EXPECT_EQ(estimate_wording(1000000), "a few minutes");
  EXPECT_EQ(estimate_wording(10000000), "hours");
  core::log::reset();
  estimateMETime(5);
  estimateMETime(5e7, "train");
  auto v = core::log::get_session_value("estimate_decision_tree");
  EXPECT_EQ(v["prime_time_estimate"], "a few seconds");
  EXPECT_EQ(v["train_time_estimate"], "hours");
}

Args with_optimize(const std::string& o, const std::string& cm = "{}") {
  Args a;
  a.optimize = o;
  a.classmapping = cm;
  return a;
}

int exit_of(Args a, const Value& remapping) {
  try {
    parse_dash_O(a, remapping);
  } catch (const support::RunExit& e) {
    return e.code;
  }
  return 0;
}

TEST(ClassLabelOption, LooksLabelsUpInTheMapping) {
  Value yn = {{"no", 0}, {"yes", 1}};
  Args a = with_optimize("all");
  EXPECT_EQ(parse_dash_O(a, yn).optimize_index, -1);
  a = with_optimize("1");
  EXPECT_EQ(parse_dash_O(a, Value::object()).optimize_index, 1);
  a = with_optimize("2.9");
  EXPECT_EQ(parse_dash_O(a, Value::object()).optimize_index, 2);
  a = with_optimize("yes");
  EXPECT_EQ(parse_dash_O(a, Value::object()).optimize, "yes");
  a = with_optimize("yes");
  EXPECT_EQ(parse_dash_O(a, yn).optimize_index, 1);
  // The remapping is empty here, so the label is looked up in the -cm text.
  a = with_optimize("T", "{\"T\":1, \"F\":0}");
  EXPECT_EQ(parse_dash_O(a, Value::object()).optimize_index, 1);

  core::log::reset();
  // Once there is a mapping, 1 must be one of its labels; being an index in it isn't enough.
  EXPECT_EQ(exit_of(with_optimize("1"), yn), 52);
  EXPECT_EQ(core::log::report_output()["messages"].back()["blurb"],
            "Error: -O received a label 1 that is not found in the mappings keys dict_keys(['no', 'yes'])");
  // Labels are compared by case, so t doesn't find T.
  EXPECT_EQ(exit_of(with_optimize("t", "{\"T\":1, \"F\":0}"), Value::object()), 52);
}

struct InTempFolder : ::testing::Test {
  support::fs::ScratchDir dir{"kivtest"};
  std::string old;
  void SetUp() override {
    char buf[4096];
    old = getcwd(buf, sizeof buf);
    // A fatal failure here makes GoogleTest skip the test body, so no file is written in the wrong
    // folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  // Runs before dir is destroyed, so the process has left the folder by then.
  void TearDown() override { ASSERT_EQ(chdir(old.c_str()), 0); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  static void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
};

TEST_F(InTempFolder, CleanStateFile) {
  Args a;
  a.target = "y";
  a.ignorecolumns = "id";
  Value yn = {{"no", 0}, {"yes", 1}};
  // The class count is passed before the attribute count, though the text prints num_attr first:
  // 2, 5 gives num_attr=5 and n_classes=2.
  auto r = get_clean_report(a, mapping_text(yn), yn, {}, {"id"}, 2, 5);
  EXPECT_EQ(r.text,
            "# State from cleaning and preprocessing\nnum_attr=5\nn_classes=2\nmapping={'no': 0, 'yes': 1}\n"
            "target=\"y\"\nignorelabels=[]\nignorecolumns=[\"id\",]\n");
  EXPECT_EQ(r.clean_report.dump(),
            R"({"class_mapping":{"no":0,"yes":1},"target":"y","ignore_labels":[],"ignore_columns":["id"],)"
            R"("num_attributes":5,"num_classes":2})");
  Args b;
  b.ignorelabels = "a,b";
  EXPECT_EQ(get_clean_report(b, "{}", Value::object(), {"a", "b"}, {}, 3, 4).text,
            "# State from cleaning and preprocessing\nnum_attr=4\nn_classes=3\nmapping={}\ntarget=\"\"\n"
            "ignorelabels=[\"a\",\"b\",]\nignorecolumns=[]\n");
}

TEST_F(InTempFolder, HeaderReader) {
  write("t.csv", "name,\"a,b\",x\n1,2,3\n");
  EXPECT_EQ(*get_csv_file_header("t.csv", false), (std::vector<std::string>{"name", "a,b", "x"}));
  EXPECT_EQ(*get_csv_file_header("t.csv", true), (std::vector<std::string>{"0", "1", "2"}));
  // A blank first line is a header with no columns; a file with no bytes gives no value at all.
  write("blank.csv", "\n1,2\n");
  EXPECT_TRUE(get_csv_file_header("blank.csv", false)->empty());
  EXPECT_TRUE(get_csv_file_header("blank.csv", true)->empty());
  write("empty.csv", "");
  EXPECT_FALSE(get_csv_file_header("empty.csv", false).has_value());
  // The UTF-8 byte order mark must not become part of the first name.
  write("bom.csv", "\xEF\xBB\xBFname,x\n");
  EXPECT_EQ(get_csv_file_header("bom.csv", false)->at(0), "name");
  EXPECT_ANY_THROW(get_csv_file_header("missing.csv", false));
}

TEST(ClassMappingText, LabelsWithQuotesStayReadable) {
  EXPECT_EQ(mapping_text(Value::object()), "{}");
  EXPECT_EQ(mapping_text(Value{{"it's", 0}, {"b", 1}}), "{\"it's\": 0, 'b': 1}");
}

}  // namespace
}  // namespace tessaro::kiv

namespace tessaro::kiv {
namespace {

// The same SIGINT has three outcomes by mode: Training returns true, Abort throws RunExit with -3,
// and Host throws Interrupted.
TEST_F(InTempFolder, InterruptRemovesScratchFilesAndEndsWithMinusThree) {
  core::log::reset();
  write("cleanX.csv", "1,0\n");
  write("user.csv", "mine");
  cleanfile = "cleanX.csv";
  install_interrupt_handler(InterruptMode::Training);
  ::raise(SIGINT);
  EXPECT_TRUE(check_interrupt());  // a rigor wait only ends
  EXPECT_FALSE(std::ifstream("cleanX.csv").good());
  EXPECT_EQ(core::log::report_output()["messages"].back()["blurb"], "CTRL-C: interrupt training.");

  write("cleanX.csv", "1,0\n");
  set_interrupt_mode(InterruptMode::Abort);
  EXPECT_FALSE(check_interrupt());  // nothing pending
  ::raise(SIGINT);
  try {
    check_interrupt();
    FAIL() << "no exit";
  } catch (const support::RunExit& e) {
    EXPECT_EQ(e.code, -3);
  }
  EXPECT_FALSE(std::ifstream("cleanX.csv").good());
  EXPECT_EQ(slurp("user.csv"), "mine");
  EXPECT_EQ(core::log::get_critical_exit_code().value_or(0), -3);
  // Before the session is open an interrupt ends the run as the host's own.
  set_interrupt_mode(InterruptMode::Host);
  ::raise(SIGINT);
  EXPECT_THROW(check_interrupt(), support::Interrupted);
  cleanfile.clear();
  signal(SIGINT, SIG_DFL);
}

// A request to end the process ends the run in every mode, also where
// Ctrl-C would only cut a rigor wait short: scratch removed, 128 + signal.
TEST_F(InTempFolder, TermAndHangUpEndTheRunInEveryMode) {
  struct Case {
    int signo;
    // SIGTERM is 15 and SIGHUP is 1, hence 143 and 129.
    int code;
    const char* message;
  } cases[] = {{SIGTERM, 143, "SIGTERM: aborting."}, {SIGHUP, 129, "SIGHUP: aborting."}};
  for (const auto& c : cases) {
    for (InterruptMode mode : {InterruptMode::Host, InterruptMode::Abort, InterruptMode::Training}) {
      core::log::reset();
      write("cleanX.csv", "1,0\n");
      cleanfile = "cleanX.csv";
      install_interrupt_handler(mode);
      ::raise(c.signo);
      try {
        check_interrupt();
        ADD_FAILURE() << c.message << " did not end the run";
      } catch (const support::RunExit& e) {
        EXPECT_EQ(e.code, c.code) << c.message;
      }
      EXPECT_FALSE(std::ifstream("cleanX.csv").good()) << c.message;
      EXPECT_EQ(core::log::report_output()["messages"].back()["blurb"], c.message);
      EXPECT_EQ(core::log::get_critical_exit_code().value_or(0), c.code);
      // The throw used up the signal, so asking again finds nothing.
      EXPECT_FALSE(check_interrupt()) << "taken once";
    }
  }
  cleanfile.clear();
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
}

}  // namespace
}  // namespace tessaro::kiv
