/*
 * Checks how KIVDEBUG sets the logging threshold, what the exception printer writes and how lines
 * reach standard error. A test sets the variable, calls configure_from_env(), then captures
 * standard error and compares its text. The logging set-up and the environment belong to the whole
 * process, so the fixture clears both around each test, and a set-up made within a test stands
 * until logging::reset().
 */
#include "core/logme.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "core/logging.h"

namespace {

namespace logme = tessaro::core::logme;
namespace logging = tessaro::core::logging;

class ToolLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::reset();
    unsetenv("KIVDEBUG");
  }
  void TearDown() override {
    logging::reset();
    unsetenv("KIVDEBUG");
  }
};

TEST_F(ToolLogger, UnsetMeansErrorsOnlyInThePlainLayout) {
  EXPECT_EQ(logme::LOGLEVEL(), "ERROR");
  logme::configure_from_env();
  ::testing::internal::CaptureStderr();
  logging::emit("root", logging::INFO, __FILE__, "hidden");
  logging::emit("root", logging::ERROR, __FILE__, "Processing ended due to: x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR:root:Processing ended due to: x\n");
}

TEST_F(ToolLogger, LevelNamesInAnyCase) {
  setenv("KIVDEBUG", "debug", 1);
  EXPECT_EQ(logme::LOGLEVEL(), "DEBUG");
  logme::configure_from_env();
  EXPECT_TRUE(logging::enabled_for(logging::DEBUG));

  // An earlier set-up stands, so without this reset the second configure_from_env() would not
  // start afresh and read "chatty".
  logging::reset();
  setenv("KIVDEBUG", "chatty", 1);
  EXPECT_THROW(logme::configure_from_env(), std::invalid_argument);
}

TEST_F(ToolLogger, AnEarlierSetUpStands) {
  logging::basic_config({logging::WARNING, logging::Layout::Timestamped, ""});
  setenv("KIVDEBUG", "debug", 1);
  logme::configure_from_env();
  EXPECT_FALSE(logging::enabled_for(logging::INFO));
}

TEST_F(ToolLogger, RepeatedSetUpAddsTheConsoleOutputOnce) {
  logme::configure_from_env();
  logme::logme(false);
  logme::logme(false);
  ::testing::internal::CaptureStderr();
  logging::emit("root", logging::ERROR, __FILE__, "bad");
  // The first line has the layout set by configure_from_env(), the bare one comes from the console
  // output that logme(false) adds. Adding it twice would print a third line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR:root:bad\nbad\n");
}

int refusal_line = 0;

// Kept out of line so that the throw has a stack frame of its own, which the trace can name.
[[noreturn]] __attribute__((noinline)) void refuse_column() {
  // The throw has to stay on the very next line, or the expected line number is wrong.
  refusal_line = __LINE__ + 1;
  throw std::runtime_error("no such column");
}

TEST_F(ToolLogger, PrintExceptionNamesWhereTheFailureArose) {
  setenv("KIVDEBUG", "INFO", 1);
  logme::configure_from_env();
  ::testing::internal::CaptureStderr();
  int call_line = 0;
  // The sources are found from any current folder.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path("/");
  try {
    call_line = __LINE__ + 1;
    refuse_column();
  } catch (const std::exception&) {
    TESSARO_PRINT_EXCEPTION();
  }
  // Put back before the assertions: a failed ASSERT leaves the test at once, and later tests would
  // run in the root folder.
  std::filesystem::current_path(cwd);
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::string here = "tests/core/logme_test.cpp";
  const std::string first = "INFO:root:EXCEPTION in (" + here + ", line " + std::to_string(refusal_line) +
                            " \"throw std::runtime_error(\"no such column\");\"): no such column\n";
  ASSERT_EQ(out.substr(0, first.size()), first) << out;
  // The trace runs from the caller down to the throw, as a traceback does.
  const auto caller = out.find("  File \"" + here + "\", line " + std::to_string(call_line) + ", in ");
  const auto thrower = out.find("  File \"" + here + "\", line " + std::to_string(refusal_line) +
                                ", in refuse_column\n    throw std::runtime_error(");
  ASSERT_NE(caller, std::string::npos) << out;
  ASSERT_NE(thrower, std::string::npos) << out;
  EXPECT_LT(caller, thrower);
  EXPECT_EQ(out.find("libc"), std::string::npos) << out;  // system frames are no part of it
  const std::string last = "\nstd::runtime_error: no such column\n";
  // The subtraction cannot wrap: the first ASSERT has shown that the output is at least as long as
  // first, which is longer than last.
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

TEST_F(ToolLogger, PrintExceptionOfAFailureWithoutTextNamesTheCatchingPlace) {
  setenv("KIVDEBUG", "INFO", 1);
  logme::configure_from_env();
  ::testing::internal::CaptureStderr();
  int line = 0;
  try {
    // An int carries no message, so the text becomes "unknown failure", and the place reported is
    // the line of the macro in the handler, not this throw.
    throw 7;
  } catch (...) {
    line = __LINE__ + 1;
    TESSARO_PRINT_EXCEPTION();
  }
  std::string out = ::testing::internal::GetCapturedStderr();
  std::string first = "INFO:root:EXCEPTION in (tests/core/logme_test.cpp, line " + std::to_string(line) +
                      " \"TESSARO_PRINT_EXCEPTION();\"): unknown failure\n";
  ASSERT_EQ(out.substr(0, first.size()), first);
  EXPECT_EQ(out.substr(first.size(), 21), "INFO:root:Traceback:\n");
}

TEST_F(ToolLogger, PrintExceptionIsSilentAtTheDefaultThreshold) {
  logme::configure_from_env();
  ::testing::internal::CaptureStderr();
  try {
    throw std::runtime_error("x");
  } catch (...) {
    TESSARO_PRINT_EXCEPTION();
  }
  // The printer logs at INFO, as the tests above show, and an unset KIVDEBUG lets only errors
  // through.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ToolLogger, EprintWritesOneLine) {
  ::testing::internal::CaptureStderr();
  logme::eprint("Usage:");
  logme::eprint("");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Usage:\n\n");
}

}  // namespace
