#include "support/ending.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fs.h"
#include "support/interrupt.h"

namespace ending = tessaro::support::ending;
namespace fs = tessaro::support::fs;

namespace {

std::string line(int signo) { return "ended: " + ending::signal_name(signo); }

// A body that makes a scratch file in dir, gets signo and then goes on: with
// looks, it looks at the flag as waits and loops do; without, it never does.
int body(const std::string& dir, int signo, bool looks) {
  fs::ScratchFile scratch("body", "", dir);
  ::raise(signo);
  for (;;) {
    if (looks) tessaro::support::interrupt::check();
    ::usleep(10000);
  }
}

}  // namespace

// Ctrl-C and a request to end stop the body where it looks at the flag,
// and a body that never looks is left after a moment; either way the
// scratch file goes and the program ends with one line and 128 + signo.
TEST(EndingDeathTest, EveryEndingSignalEndsWithOneLineAndNoScratch) {
  // Forked without a new start: the child makes its scratch file in the
  // folder the test looks into (a folder of its own, so no guard of the
  // test's is among the child's scratch).
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string dir = testing::TempDir() + "ending-test-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  for (const bool looks : {true, false}) {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      EXPECT_EXIT(std::exit(ending::run([&] { return body(dir, signo, looks); }, line)),
                  testing::ExitedWithCode(128 + signo), "^ended: " + ending::signal_name(signo) + "\n$")
          << looks;
      EXPECT_TRUE(std::filesystem::is_empty(dir)) << looks << " " << signo;
    }
  }
  std::filesystem::remove_all(dir);
}

// A file-size limit is no ending: the write it stops fails, and the
// program reports that as any failed write.
TEST(EndingDeathTest, FileSizeLimitIsNoEnding) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(std::exit(ending::run(
                  [] {
                    ::raise(SIGXFSZ);
                    return 7;
                  },
                  line)),
              testing::ExitedWithCode(7), "^$");
}
