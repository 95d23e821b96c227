// The renderer attached to the run log: the log's verbosity drives every
// renderer, and the run wrapper prints the messages section at the end.
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/logging.h"
#include "jinja/environment.h"
#include "reporting/reporting.h"

using tessaro::reporting::Reporting;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
namespace runlog = tessaro::core::log;

namespace {

class RunLog : public testing::Test {
 protected:
  void SetUp() override {
    tessaro::core::logging::reset();
    runlog::reset();
    Reporting::set_loader(std::make_shared<tessaro::jinja::FileSystemLoader>(
        std::string(TESSARO_SOURCE_DIR) + "/templates"));
    // Comes after the resets and the loader. It makes the log's report the renderer's shared data
    // and passes the log's verbosity on, which the first test checks.
    tessaro::reporting::attach_to_run_log();
  }
  // The printer and the hook are process-wide, so they are taken off before the log is reset;
  // otherwise later tests in this program would still drive the renderer through them.
  void TearDown() override {
    runlog::set_messages_printer(nullptr);
    runlog::set_verbosity_hook(nullptr);
    runlog::reset();
    Reporting::set_verbosity_level(1);
  }
};

}  // namespace

TEST_F(RunLog, MessagesSectionClosesTheRun) {
  runlog::set_how_verbose(2);
  EXPECT_EQ(Reporting::verbosity_level(), 2);
  EXPECT_EQ(Reporting::data(), &runlog::report_output());
  CaptureStdout();
  // The wrapper runs the callable, prints the messages section after it and hands back the
  // callable's status.
  int status = runlog::reporter_main([] {
    runlog::warning("careful with the sparse classes");
    return 0;
  });
  std::string out = GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("\x1b[01;1mMessages:\x1b[0m\n    ", 0), 0u) << out;
  EXPECT_NE(out.find("careful with the sparse classes"), std::string::npos);
  // The escape sequence takes 7 characters, so the heading starts at 7; searching from 10 skips it
  // and finds only a second one.
  EXPECT_EQ(out.find("Messages:", 10), std::string::npos);  // printed once
}

TEST_F(RunLog, QuietRunPrintsNothing) {
  // Verbosity 0 silences even the closing section, heading included.
  runlog::set_how_verbose(0);
  CaptureStdout();
  runlog::reporter_main([] { return 0; });
  EXPECT_EQ(GetCapturedStdout(), "");
}
