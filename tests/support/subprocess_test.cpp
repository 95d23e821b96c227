#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
