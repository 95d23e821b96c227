// The in-process command runner: argument words, capture and its nesting,
// job states and how tool failures end a job.
#include "velmora/virtualos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "support/capture.h"
#include "support/exits.h"
#include "support/interrupt.h"
#include "support/subprocess.h"

namespace vos = tessaro::velmora::virtualos;
namespace cap = tessaro::support::capture;

namespace {

// Shared by the test thread and the tool's loop, hence atomic. Setting it to true lets waits leave
// its loop early.
std::atomic<bool> release{false};

// Prints the word count first and then each word in brackets, so empty words and inner spaces show
// up in the output. The stderr line must not appear in what communicate returns.
void echo_args(const std::vector<std::string>& args) {
  std::cout << "n=" << args.size() << "\n";
  for (const auto& a : args) std::cout << "[" << a << "]\n";
  std::cerr << "noise on stderr\n";
}

// The reason sits in the middle stderr line, after "due to: ", so the test proves that the logged
// reason wins over the last line, "Ending".
void exits_minus_one(const std::vector<std::string>&) {
  std::cout << "partial\n";
  std::cerr << "Traceback\nERROR root: Processing ended due to: the table needs at least two classes\nEnding\n";
  throw tessaro::support::ToolExit(-1);
}

// Has no logged reason and ends with a blank line, so the reason expected is the last line that
// isn't empty, "Not enough instances!".
void exits_two(const std::vector<std::string>&) {
  std::cerr << "first complaint\nNot enough instances!\n\n";
  throw tessaro::support::ToolExit(2);
}

// An ordinary exception carries no status of its own; the job is expected to report -1 and the
// text "boom".
void raises(const std::vector<std::string>&) {
  std::cout << "before\n";
  throw std::runtime_error("boom");
}

// Waits for the test to release it, at most a few seconds.
void waits(const std::vector<std::string>&) {
  std::cout << "started\n";
  // Up to 500 sleeps of 10 ms, so about 5 seconds if release is never set.
  for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::cout << "late\n";
}

// Runs a program that would outlive the test unless its job ends it.
std::atomic<int> program_status{0};
void runs_a_program(const std::vector<std::string>&) {
  std::cout << "started\n";
  try {
    program_status = tessaro::support::subprocess::run({"sleep", "30"}).status;
  } catch (const tessaro::support::subprocess::Stopped&) {
    // Marks that the run was cut short by Stopped, as distinct from the 0 set before each round.
    program_status = -2;
  }
}

// Starts a job from inside a job. What it prints after the inner job ends must land in the outer
// capture again.
void nests(const std::vector<std::string>&) {
  std::cout << "outer begins\n";
  auto inner = vos::Popen({"echo_args", "inner word"});
  std::string got = inner->communicate().at(0);
  std::cout << "inner said: " << got;
  std::cout << "outer ends\n";
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    vos::install_capture();
    vos::register_tool("echo_args", &echo_args);
    vos::register_tool("exits_minus_one", &exits_minus_one);
    vos::register_tool("raises", &raises);
    vos::register_tool("exits_two", &exits_two);
    vos::register_tool("waits", &waits);
    vos::register_tool("nests", &nests);
    vos::register_tool("runs_a_program", &runs_a_program);
    // TearDown of the previous test left this true, which would let waits finish at once.
    release = false;
    out_ = cap::current_out();
    err_ = cap::current_err();
  }
  void TearDown() override {
    // Lets a tool still sitting in waits finish instead of running to its own limit.
    release = true;
    // A killed job leaves its capture in place; give the test's streams back.
    cap::exchange_out(out_);
    cap::exchange_err(err_);
  }
  cap::Target out_, err_;
};

TEST_F(Runner, ArgumentWordsArriveUnchanged) {
  struct Case {
    std::vector<std::string> cmd;
    std::string expected;
  };
  // The tool's name isn't among its words, so a bare command gives n=0. A path before the name is
  // accepted too: "./velmora/echo_args" runs echo_args.
  const std::vector<Case> cases = {
      {{"echo_args"}, "n=0\n"},
      {{"echo_args", "/data/my dir/train.csv", "say \"hi\"", "-json"},
       "n=3\n[/data/my dir/train.csv]\n[say \"hi\"]\n[-json]\n"},
      {{"./velmora/echo_args", "x"}, "n=1\n[x]\n"},
      {{"echo_args", "", " "}, "n=2\n[]\n[ ]\n"},
  };
  for (const auto& c : cases) {
    auto job = vos::Popen(c.cmd, true, true, vos::PIPE, vos::PIPE);
    EXPECT_EQ(job->communicate(), std::vector<std::string>{c.expected}) << c.cmd[0];
    EXPECT_EQ(job->exit_status(), 0);
  }
  EXPECT_EQ(cap::current_out(), out_);
  EXPECT_EQ(cap::current_err(), err_);
}

TEST_F(Runner, UnknownToolStartsNothingAndLeavesStreams) {
  EXPECT_THROW(vos::Popen({"no_such_tool_here"}), vos::NoSuchTool);
  // An empty command and an empty name fail in the same way as an unknown one.
  EXPECT_THROW(vos::Popen({}), vos::NoSuchTool);
  EXPECT_THROW(vos::Popen({""}), vos::NoSuchTool);
  EXPECT_EQ(cap::current_out(), out_);
}

TEST_F(Runner, PollGivesNothingWhileRunningThenZeroAndRestores) {
  auto job = vos::Popen({"waits"});
  EXPECT_FALSE(job->poll().has_value());
  EXPECT_NE(cap::current_out(), out_);  // captured while it runs
  EXPECT_NE(cap::original_out(), cap::current_out());  // the console stays reachable
  release = true;
  ASSERT_TRUE(job->wait_for(5));
  EXPECT_EQ(job->poll(), 0);
  // Polling again gives the same answer; unlike communicate, it doesn't use the job up.
  EXPECT_EQ(job->poll(), 0);
  EXPECT_EQ(cap::current_out(), out_);
  EXPECT_EQ(cap::current_err(), err_);
}

TEST_F(Runner, TerminateCountsAsEndedAtOnce) {
  auto job = vos::Popen({"waits"});
  job->terminate();
  EXPECT_EQ(job->poll(), 0);
  EXPECT_EQ(cap::current_out(), out_);
  EXPECT_FALSE(job->exit_status().has_value());  // the tool still runs
  // Must come before the wait, or the tool would loop on to its own limit of about 5 seconds.
  release = true;
  EXPECT_TRUE(job->wait_for(5));
}

TEST_F(Runner, KillGivesMinusNineAndKilledAndKeepsCapture) {
  auto job = vos::Popen({"waits"});
  auto capture = cap::current_out();
  job->kill();
  EXPECT_EQ(job->poll(), -9);
  // The fixed word replaces the tool's own output, even though "started" may already have been
  // printed.
  EXPECT_EQ(job->communicate(), std::vector<std::string>{"killed"});
  EXPECT_EQ(cap::current_out(), capture);
  release = true;
  EXPECT_TRUE(job->wait_for(5));
}

TEST_F(Runner, KillOfAJobThatEndsQuicklyStillYieldsItsOutput) {
  auto job = vos::Popen({"echo_args", "a"});
  // Waiting first makes sure that the kill comes after the tool has ended, so its output is kept
  // and not replaced by "killed".
  ASSERT_TRUE(job->wait_for(5));
  job->kill();
  EXPECT_EQ(job->communicate(), std::vector<std::string>{"n=1\n[a]\n"});
}

TEST_F(Runner, FailingToolsYieldOutputSoFarAndARecordedFailure) {
  struct Case {
    const char* tool;
    const char* out;
    int status;
    const char* reason;  // the logged reason, the exception, the last error line
  } cases[] = {{"exits_minus_one", "partial\n", -1, "the table needs at least two classes"},
               {"raises", "before\n", -1, "boom"},
               {"exits_two", "", 2, "Not enough instances!"},
               {"echo_args", "n=0\n", 0, ""}};
  for (const auto& c : cases) {
    auto job = vos::Popen({c.tool});
    std::string text = job->communicate().at(0);
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(job->exit_status(), c.status) << c.tool;
    EXPECT_EQ(job->failure_reason(), c.reason) << c.tool;
    EXPECT_EQ(cap::current_out(), out_);
  }
  // The process goes on: another job still runs normally.
  EXPECT_EQ(vos::Popen({"echo_args"})->communicate().at(0), "n=0\n");
}

TEST_F(Runner, NestedJobRestoresTheOuterCapture) {
  auto job = vos::Popen({"nests"});
  std::string text = job->communicate().at(0);
  EXPECT_EQ(text, "outer begins\ninner said: n=1\n[inner word]\nouter ends\n");
  EXPECT_EQ(cap::current_out(), out_);
  EXPECT_EQ(cap::current_err(), err_);
}

TEST_F(Runner, ASpentJobRefusesASecondCollection) {
  auto job = vos::Popen({"echo_args"});
  job->communicate();
  // The first communicate used the job up, so both collecting and polling now throw.
  EXPECT_THROW(job->communicate(), vos::SpentJob);
  EXPECT_THROW(job->poll(), vos::SpentJob);
}

}  // namespace

namespace {

// A job's programs end with the job: when it is terminated, and when an
// interrupt ends the wait for it, which also gives the streams back.
TEST_F(Runner, EndingAJobEndsTheProgramsItStarted) {
  namespace intr = tessaro::support::interrupt;
  // A type local to this test, so the expected throw can only come from the reaction below.
  struct Reacted {};
  for (bool by_interrupt : {false, true}) {
    // Reset each round, or the -2 left by the first would satisfy the check in the second.
    program_status = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto job = vos::Popen({"runs_a_program"});
    // Gives the tool time to start its program before the job is ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (by_interrupt) {
      // Takes the pending interrupt and then throws, which is how the wait inside communicate is
      // broken off.
      intr::set_reaction([] {
        intr::take();
        throw Reacted{};
      });
      intr::raise();
      EXPECT_THROW(job->communicate(), Reacted);
      // Removes the reaction so that it can't throw in later code.
      intr::set_reaction(nullptr);
      EXPECT_EQ(cap::current_out(), out_);
    } else {
      job->terminate();
      EXPECT_EQ(job->poll(), 0);
    }
    // The tool stores its status from its own run, so it must have ended before that value is
    // read.
    ASSERT_TRUE(job->wait_for(5));
    EXPECT_EQ(program_status, -2) << by_interrupt;
    // Far below the 30 seconds of the sleep, so the program was stopped and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }
}

}  // namespace
