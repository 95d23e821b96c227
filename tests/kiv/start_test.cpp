// The run's start: the time the predictor's header counts from.
#include <gtest/gtest.h>

#include <chrono>

#include "core/log.h"
#include "kiv/driver.h"
#include "kiv/startup.h"

namespace tessaro::kiv {
namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whole seconds would make the header's build time up to a second too long.
TEST(RunStart, StartTimeKeepsItsFraction) {
  core::log::reset();  // a code another test recorded would end the start
  kiv::Run run({"tessaro", "t.csv", "-y"});
  const double before = now();
  run.start();
  const double after = now();
  EXPECT_GE(starttime, before);
  EXPECT_LE(starttime, after);
}

}  // namespace
}  // namespace tessaro::kiv
