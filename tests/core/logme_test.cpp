#include "core/logme.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR:root:bad\nbad\n");
}

TEST_F(ToolLogger, PrintExceptionNamesWhereTheFailureWasCaught) {
  setenv("KIVDEBUG", "INFO", 1);
  logme::configure_from_env();
  ::testing::internal::CaptureStderr();
  int line = 0;
  try {
    throw std::runtime_error("no such column");
  } catch (const std::exception&) {
    line = __LINE__ + 1;
    TESSARO_PRINT_EXCEPTION();
  }
  std::string out = ::testing::internal::GetCapturedStderr();
  std::string first = "INFO:root:EXCEPTION in (logme_test.cpp, line " + std::to_string(line) +
                      " \"TESSARO_PRINT_EXCEPTION();\"): no such column\n";
  ASSERT_EQ(out.substr(0, first.size()), first);
  EXPECT_EQ(out.substr(first.size(), 21), "INFO:root:Traceback:\n");
  EXPECT_NE(out.find("std::runtime_error: no such column"), std::string::npos) << out;
}

TEST_F(ToolLogger, PrintExceptionIsSilentAtTheDefaultThreshold) {
  logme::configure_from_env();
  ::testing::internal::CaptureStderr();
  try {
    throw std::runtime_error("x");
  } catch (...) {
    TESSARO_PRINT_EXCEPTION();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ToolLogger, EprintWritesOneLine) {
  ::testing::internal::CaptureStderr();
  logme::eprint("Usage:");
  logme::eprint("");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Usage:\n\n");
}

}  // namespace
