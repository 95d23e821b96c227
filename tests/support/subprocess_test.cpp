#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/interrupt.h"

namespace sp = tessaro::support::subprocess;

TEST(Subprocess, ArgumentsReachTheChildVerbatim) {
  auto r = sp::run({"printf", "%s|", "a b", "$(touch x);*", "'\""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a b|$(touch x);*|'\"|");
  EXPECT_EQ(r.err, "");
}

TEST(Subprocess, LargeInputAndBothOutputsDoNotDeadlock) {
  sp::Options o;
  o.input = std::string(3 << 20, 'x');
  // The child writes to standard error before it reads its input, so
  // every pipe is full at some point.
  auto r = sp::run({"sh", "-c", "head -c 2000000 /dev/zero >&2; cat; echo done >&2"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, o.input);
  EXPECT_EQ(r.err.size(), 2000000u + 5);
}

TEST(Subprocess, ChildThatIgnoresItsInputIsNotAnError) {
  sp::Options o;
  o.input = std::string(1 << 20, 'y');
  EXPECT_EQ(sp::run({"true"}, o).status, 0);
}

TEST(Subprocess, ExitStatusAndSignalDeath) {
  EXPECT_EQ(sp::run({"sh", "-c", "exit 7"}).status, 7);
  EXPECT_EQ(sp::run({"sh", "-c", "kill -TERM $$"}).status, 128 + 15);
}

TEST(Subprocess, WorkingFolderAndEnvironment) {
  const auto dir = std::filesystem::canonical(::testing::TempDir()).string();
  sp::Options o;
  o.cwd = dir;
  o.env_set = {"TESSARO_SP_TEST=one two", "HOME=/nowhere"};
  auto r = sp::run({"sh", "-c", "pwd; echo \"$TESSARO_SP_TEST\"; echo \"$HOME\"; test -n \"$PATH\""}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, dir + "\none two\n/nowhere\n");
}

TEST(Subprocess, TimeoutKillsTheChild) {
  sp::Options o;
  o.timeout_seconds = 0.2;
  EXPECT_EQ(sp::run({"sleep", "30"}, o).status, -1);
  // Closing its outputs does not let a child outlive the deadline.
  EXPECT_EQ(sp::run({"sh", "-c", "exec >&- 2>&-; sleep 30"}, o).status, -1);
  o.timeout_seconds = 30;
  auto quick = sp::run({"echo", "hi"}, o);
  EXPECT_EQ(quick.status, 0);
  EXPECT_EQ(quick.out, "hi\n");
}

TEST(Subprocess, StartFailuresNameTheProgram) {
  try {
    sp::run({"tessaro-no-such-program"});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("tessaro-no-such-program"), std::string::npos);
  }
  sp::Options o;
  o.cwd = "/nonexistent/folder";
  EXPECT_THROW(sp::run({"true"}, o), std::runtime_error);
  EXPECT_THROW(sp::run({}), std::runtime_error);
}

namespace {

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidword, comm, state;
  return !(stat >> pidword >> comm >> state) || state == "Z";
}

// Waits a little for a killed process to be gone.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 200 && !gone(pid); ++i) ::usleep(5000);
  return gone(pid);
}

}  // namespace

TEST(Subprocess, ChildrenInheritOnlyTheStandardStreams) {
  // A descriptor this process opened without close-on-exec (as a server's
  // socket may be) never reaches a child.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  auto r = sp::run({"sh", "-c", "ls /proc/self/fd"});
  ::close(fd);
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");  // 3: the listing's own folder
}

TEST(Subprocess, AStoppedGroupEndsItsChildrenAndTheirWorkers) {
  auto group = std::make_shared<sp::Group>();
  const auto pidfile = std::filesystem::path(::testing::TempDir()) / "tessaro-sp-worker.pid";
  std::filesystem::remove(pidfile);
  std::thread stopper([&] {
    // Bounded: a child that never starts its worker must not hold the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::error_code ec;
    while ((!std::filesystem::exists(pidfile, ec) || std::filesystem::file_size(pidfile, ec) == 0) &&
           std::chrono::steady_clock::now() < give_up)
      ::usleep(5000);
    group->stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  {
    sp::GroupScope scope(group);
    // The child ignores the polite signals and leaves a worker of its own.
    EXPECT_THROW(sp::run({"sh", "-c", "trap '' INT TERM; sleep 60 & echo $! > " + pidfile.string() + "; wait"}),
                 sp::Stopped);
  }
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::ifstream in(pidfile);
  pid_t worker = 0;
  in >> worker;
  ASSERT_GT(worker, 0);
  EXPECT_TRUE(ends_soon(worker));
  // Nothing starts under a stopped group; another thread is not affected.
  {
    sp::GroupScope scope(group);
    EXPECT_THROW(sp::run({"true"}), sp::Stopped);
  }
  EXPECT_EQ(sp::run({"true"}).status, 0);
}

TEST(Subprocess, AnInterruptReactionEndsTheWaitAndTheChild) {
  namespace intr = tessaro::support::interrupt;
  struct Reacted {};
  intr::set_reaction([] {
    intr::take();
    throw Reacted{};
  });
  std::thread raiser([] {
    ::usleep(200000);
    intr::raise();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(sp::run({"sleep", "30"}), Reacted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  raiser.join();
  intr::set_reaction(nullptr);
  // Without a reaction on this thread the flag changes nothing.
  intr::raise();
  EXPECT_EQ(sp::run({"true"}).status, 0);
  EXPECT_TRUE(intr::take());
}

namespace {
volatile sig_atomic_t g_handled = 0;
extern "C" void note_handled(int) { g_handled = 1; }

// Signals every child of this process's threads, again and again, until told
// to stop.
void signal_children(const std::atomic<bool>& stop, int signo) {
  while (!stop) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (long pid; children >> pid;)
        if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), signo);
    }
  }
}
}  // namespace

// A signal this process handles that reaches a child before its exec (here
// during a search of a long PATH) meets the default action, never this
// process's handler, which would run on this process's memory.
TEST(Subprocess, AChildRunsNoHandlerOfThisProcessBeforeItsExec) {
  std::string path;
  for (int i = 0; i < 4000; ++i) path += "/nonexistent/tessaro-" + std::to_string(i) + ":";
  path += "/usr/bin:/bin";
  const char* old = std::getenv("PATH");
  const std::string kept = old ? old : "";
  ::setenv("PATH", path.c_str(), 1);
  for (const int signo : {SIGUSR1, SIGHUP, SIGRTMIN + 3}) {
    struct sigaction handle {}, previous {};
    handle.sa_handler = note_handled;
    sigemptyset(&handle.sa_mask);
    ::sigaction(signo, &handle, &previous);
    g_handled = 0;
    std::atomic<bool> stop{false};
    std::thread signaller(signal_children, std::cref(stop), signo);
    int signalled = 0;
    for (int i = 0; i < 100; ++i) signalled += sp::run({"true"}).status != 0;
    stop = true;
    signaller.join();
    ::sigaction(signo, &previous, nullptr);
    EXPECT_EQ(g_handled, 0) << "signal " << signo << ": this process's handler ran in a child";
    // Not all children may have been reached, but some were.
    EXPECT_GT(signalled, 0) << "signal " << signo << " reached no child";
  }
  if (old) {
    ::setenv("PATH", kept.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}
