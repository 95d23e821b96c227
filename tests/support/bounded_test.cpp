// The tests' own bounded waits: what they answer for a child they cannot
// wait for, and what they do with a call that throws.
#include "../common/bounded.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace bounded = tessaro::bounded;

// No child to wait for: one already reaped, and the pids a failed fork()
// or a zeroed variable give, which name a group or every process there
// is and must never be signalled.
TEST(Bounded, WaitExitAnswersMinusOneForAChildItCannotWaitFor) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (const pid_t pid : {child, pid_t{0}, pid_t{-1}}) EXPECT_EQ(bounded::wait_exit(pid, 1), -1) << pid;
}

TEST(Bounded, WithinHandsAnExceptionBackToItsCaller) {
  EXPECT_THROW(bounded::within(60, []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_THROW(bounded::within(60, []() -> int { throw 5; }), int);
  EXPECT_EQ(bounded::within(60, [] { return 3; }), 3);
}
