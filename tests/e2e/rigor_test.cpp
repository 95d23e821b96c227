// End to end: effort above 1 repeats the build over re-splits and keeps the
// best model; the real `tessaro` in a fresh folder per run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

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
  o.timeout_seconds = 600;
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

struct Interrupted {
  bool running = false;  // the interrupt came while the rigor runs went on
  bool ended = false;
  int status = 0;
  Json report;
  bool predictor = false, working_folder_empty = false;
};

// Builds `kind` with effort 100 on the diabetes table and sends SIGINT once
// the rigor runs have begun.
Interrupted interrupt_rigor(const std::string& kind) {
  tessaro::support::fs::ScratchDir dir{"tessaro-rigor-int"};
  const std::string d = dir.path();
  fsys::copy_file(std::string(TESSARO_SOURCE_DIR) + "/tests/data/diabetes_clean.csv", d + "/d.csv");
  fsys::create_directory(d + "/tmp");
  // Everything the child needs is made before the fork: it only changes
  // folder, opens its outputs and starts tessaro.
  std::vector<std::string> words{std::string(TESSARO_BIN_DIR) + "/tessaro", "d.csv", "-f", kind, "-e", "100",
                                 "-y", "-json", "out.json"};
  const char* path = std::getenv("PATH");
  std::vector<std::string> env{std::string("PATH=/usr/bin:") + (path ? path : ""), "TMPDIR=" + d + "/tmp",
                               "OMP_WAIT_POLICY=passive"};
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string out = d + "/out.txt";
  Interrupted r;
  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::chdir(d.c_str()) != 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The best state so far lies in the working folder while the runs go on.
  for (int i = 0; i < 6000 && !r.running; ++i) {
    for (const auto& e : fsys::recursive_directory_iterator(d + "/tmp"))
      r.running = r.running || e.path().filename() == "best.vlm";
    if (!r.running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGINT);
  for (int i = 0; i < 1200 && !r.ended; ++i) {
    r.ended = ::waitpid(pid, &r.status, WNOHANG) == pid;
    if (!r.ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!r.ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &r.status, 0);
  }
  std::ifstream in(d + "/out.json");
  if (in) r.report = Json::parse(in);
  r.predictor = fsys::exists(d + "/a.py");
  r.working_folder_empty = fsys::is_empty(d + "/tmp");
  return r;
}

}  // namespace

TEST(Rigor, ForestEffortFiveKeepsAModelAtLeastAsGoodOnValidation) { expect_at_least_as_good("RF", 5); }

TEST(Rigor, ThresholdEffortThreeKeepsAModelAtLeastAsGoodOnValidation) { expect_at_least_as_good("DT", 3); }

// Ctrl-C during the rigor runs of a threshold classifier ends them with the
// best model so far: the run goes on to write and measure the predictor,
// records the interrupt, and leaves no scratch file behind.
TEST(Rigor, AnInterruptEndsThresholdRunsWithTheBestModelSoFar) {
  const Interrupted r = interrupt_rigor("DT");
  ASSERT_TRUE(r.running);
  ASSERT_TRUE(r.ended) << "the run went on after the interrupt";
  EXPECT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(r.report.at("session").at("messages"), Json::array({"CTRL-C: interrupt training."}));
  EXPECT_EQ(r.report.at("session").at("exit_code"), -3);
  EXPECT_TRUE(r.report.at("session").contains("system_meter"));
  EXPECT_TRUE(r.predictor);
  EXPECT_TRUE(r.working_folder_empty);
}

// Around a forest's rigor runs Ctrl-C ends the whole run.
TEST(Rigor, AnInterruptEndsAForestRun) {
  const Interrupted r = interrupt_rigor("RF");
  ASSERT_TRUE(r.running);
  ASSERT_TRUE(r.ended) << "the run went on after the interrupt";
  ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 253);
  EXPECT_EQ(r.report.at("session").at("messages"), Json::array({"CTRL-C: aborting."}));
  EXPECT_FALSE(r.predictor);
  EXPECT_TRUE(r.working_folder_empty);
}
