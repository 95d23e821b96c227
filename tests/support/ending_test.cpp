#include "support/ending.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "support/fs.h"
#include "support/interrupt.h"

namespace ending = tessaro::support::ending;
namespace fs = tessaro::support::fs;

namespace {

std::string line(int signo) {
  return "ended: " + ending::signal_name(signo) + (fs::outputs_in_place() ? "; in place" : "");
}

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

namespace {

enum class SignalAt { before_renames, between_renames, after_renames };

// Writes "new" into the outputs a and b of dir, puts them in place (one
// after the other, or together), and is signalled at `at`.
int writes_two(const std::string& dir, SignalAt at, bool together) {
  fs::OutputFile a(dir + "/a"), b(dir + "/b");
  a.write("new");
  b.write("new");
  if (at == SignalAt::before_renames) ::raise(SIGTERM);
  {
    std::optional<fs::CommitTogether> group;
    if (together) group.emplace();
    a.commit();
    if (at == SignalAt::between_renames) ::raise(SIGTERM);
    b.commit();
  }
  if (at == SignalAt::after_renames) ::raise(SIGTERM);
  return 0;
}

}  // namespace

// A program that says it aborts has replaced nothing: a signal before the
// renames keeps the old outputs and ends the program with its line and
// 128 + N; one after them finds the work done, and the program ends as
// stopped all the same, its line saying its outputs are in place. Outputs
// put in place together are all replaced or none.
TEST(EndingDeathTest, ASignalBeforeARenameKeepsTheOldOutputAfterItTheOutputsAreInPlace) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string dir = testing::TempDir() + "ending-rename-" + std::to_string(::getpid());
  struct Case {
    SignalAt at;
    bool together;
    int status;
    std::string said, content;
  } cases[] = {
      {SignalAt::before_renames, false, 128 + SIGTERM, "^ended: SIGTERM\n$", "old"},
      {SignalAt::after_renames, false, 128 + SIGTERM, "^ended: SIGTERM; in place\n$", "new"},
      {SignalAt::before_renames, true, 128 + SIGTERM, "^ended: SIGTERM\n$", "old"},
      {SignalAt::between_renames, true, 128 + SIGTERM, "^ended: SIGTERM; in place\n$", "new"},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(static_cast<int>(c.at)) + (c.together ? " together" : " alone");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const char* name : {"/a", "/b"}) fs::write_output(dir + name, "old");
    EXPECT_EXIT(std::exit(ending::run([&] { return writes_two(dir, c.at, c.together); }, line)),
                testing::ExitedWithCode(c.status), c.said)
        << what;
    for (const char* name : {"/a", "/b"}) EXPECT_EQ(fs::read_regular(dir + name, 16), c.content) << what << name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2) << what << ": scratch left";
  }
  std::filesystem::remove_all(dir);
}

// The rest of a run once it has printed: it puts its one output in place
// as a SIGTERM comes, then never looks at the flag.
int place_while_stopped(const std::string& dir) {
  fs::OutputFile out(dir + "/a");
  out.write("new");
  {
    fs::CommitTogether group;
    ::raise(SIGTERM);
    out.commit();
  }
  for (;;) ::usleep(10000);
}

// A body whose outputs took their place as the signal came, and which then
// never ends, is ended as done by the watcher; what it printed but had not
// flushed still reaches standard output.
TEST(EndingDeathTest, DoneWithoutTheBodyFlushesWhatItPrinted) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string dir = testing::TempDir() + "ending-flush-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string printed = dir + "/printed";
  EXPECT_EXIT(std::exit(ending::run(
                  [&] {
                    const int fd = ::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 99;
                    std::cout << "the body's results\n";  // held by the buffer
                    return place_while_stopped(dir);
                  },
                  line)),
              testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(fs::read_regular(printed, 64), "the body's results\n");
  EXPECT_EQ(fs::read_regular(dir + "/a", 16), "new");
  std::filesystem::remove_all(dir);
}

// The same, when standard output takes nothing more (a pipe that is full
// and never read): the flush is given its moment, and the program ends as
// failed with one line that says why, never without a word.
TEST(EndingDeathTest, DoneWithAStandardOutputThatTakesNothingSaysWhy) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string dir = testing::TempDir() + "ending-full-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_EXIT(std::exit(ending::run(
                  [&] {
                    // A pipe whose reader stays open and reads nothing, filled up.
                    int ends[2];
                    if (::pipe2(ends, O_NONBLOCK) != 0) return 99;
                    const std::string piece(4096, 'x');
                    while (::write(ends[1], piece.data(), piece.size()) > 0) {
                    }
                    ::fcntl(ends[1], F_SETFL, 0);
                    if (::dup2(ends[1], STDOUT_FILENO) < 0) return 99;
                    std::cout << "the body's results\n";  // held by the buffer
                    return place_while_stopped(dir);
                  },
                  line)),
              testing::ExitedWithCode(1), "^cannot write standard output: [^\n]+\n$");
  EXPECT_EQ(fs::read_regular(dir + "/a", 16), "new");
  std::filesystem::remove_all(dir);
}
