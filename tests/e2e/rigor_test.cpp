// End to end: effort above 1 repeats the build over re-splits and keeps the
// best model; the real `tessaro` in a fresh folder per run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/fs.h"
#include "support/subprocess.h"

namespace {

namespace fsys = std::filesystem;
using Json = nlohmann::ordered_json;

struct Build {
  int status = -1;
  std::string out, err;
  Json report;
  bool working_folder_empty = false;
};

// Builds `kind` with effort `effort` on the iris table; the local working
// folder lies in the run's own temporary folder.
Build build(const std::string& kind, int effort) {
  tessaro::support::fs::ScratchDir dir{"tessaro-rigor"};
  fsys::copy_file(std::string(TESSARO_SOURCE_DIR) + "/tests/data/iris.csv", dir.path() + "/iris.csv");
  fsys::create_directory(dir.path() + "/tmp");
  const char* path = std::getenv("PATH");
  tessaro::support::subprocess::Options o;
  o.cwd = dir.path();
  o.env_set = {std::string("PATH=/usr/bin:") + (path ? path : ""), "TMPDIR=" + dir.path() + "/tmp",
               "OMP_WAIT_POLICY=passive"};
  o.timeout_seconds = 120;
  auto r = tessaro::support::subprocess::run({std::string(TESSARO_BIN_DIR) + "/tessaro", "iris.csv", "-target",
                                              "class", "-f", kind, "-e", std::to_string(effort), "-y", "-json",
                                              "out.json"},
                                             o);
  Build b{r.status, r.out, r.err, Json(), fsys::is_empty(dir.path() + "/tmp")};
  std::ifstream in(dir.path() + "/out.json");
  if (in) b.report = Json::parse(in);
  return b;
}

double validation_accuracy(const Build& b) {
  return b.report.at("session").at("system_meter").at("validation_accuracy").get<double>();
}

void expect_at_least_as_good(const std::string& kind, int effort) {
  const Build once = build(kind, 1), more = build(kind, effort);
  ASSERT_EQ(once.status, 0) << once.out << once.err;
  ASSERT_EQ(more.status, 0) << more.out << more.err;
  EXPECT_GE(validation_accuracy(more), validation_accuracy(once));
  // No scratch file of the runs is left in the working folder.
  EXPECT_TRUE(more.working_folder_empty);
}

}  // namespace

TEST(Rigor, ForestEffortFiveKeepsAModelAtLeastAsGoodOnValidation) { expect_at_least_as_good("RF", 5); }

TEST(Rigor, ThresholdEffortThreeKeepsAModelAtLeastAsGoodOnValidation) { expect_at_least_as_good("DT", 3); }
