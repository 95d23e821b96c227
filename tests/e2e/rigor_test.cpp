// End to end: effort above 1 repeats the build over re-splits and keeps the
// best model; the real `tessaro` in a fresh folder per run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/fs.h"
#include "support/subprocess.h"
#include "../common/bounded.h"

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

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool any_file_named(const std::string& folder, const std::string& name) {
  std::error_code ec;
  for (fsys::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == name) return true;
  return false;
}

// Polls `ready` every 20 ms until `end`.
bool wait_until(const std::function<bool()>& ready, std::chrono::steady_clock::time_point end) {
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Polls `ready` every 20 ms for up to `seconds`.
bool wait_until(const std::function<bool()>& ready, double seconds) {
  return wait_until(ready, std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(seconds)));
}

// A child run of these tests is ended after ten minutes, as build() ends
// its run: the waits for the state a test needs may take all of that on a
// loaded machine.
constexpr std::chrono::seconds kRunGuard{600};

struct Interrupted {
  bool reached = false;   // the step to interrupt was reached
  bool said = false;      // the console said the training was interrupted
  bool runs_ended = false;  // the rigor runs ended soon after (their best.vlm gone)
  bool ended = false;
  int status = 0;
  std::string console;
  Json report;
  bool predictor = false, working_folder_empty = false;
  std::vector<std::string> left;  // files of the run's own folder
};

// Builds `kind` with effort 20 on `table` and sends SIGINT once the file
// `marker` appears in the local working folder; with `twice`, a second one
// as soon as the console has acknowledged the first.
Interrupted interrupt_rigor(const std::string& kind, const std::string& table, const std::string& marker,
                            bool twice = false) {
  tessaro::support::fs::ScratchDir dir{"tessaro-rigor-int"};
  const std::string d = dir.path();
  fsys::copy_file(std::string(TESSARO_SOURCE_DIR) + "/tests/data/" + table, d + "/d.csv");
  fsys::create_directory(d + "/tmp");
  // Everything the child needs is made before the fork: it only changes
  // folder, opens its outputs and starts tessaro.
  std::vector<std::string> words{std::string(TESSARO_BIN_DIR) + "/tessaro", "d.csv", "-f", kind, "-e", "20",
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
  const auto guard = std::chrono::steady_clock::now() + kRunGuard;
  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::chdir(d.c_str()) != 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const std::string ack = "CTRL-C: interrupt training.";
  // The marker may come late on a loaded machine (a network's first file
  // comes only once its priming has begun); a run that ended without it
  // will never make it.
  const auto exited = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  wait_until([&] { return (r.reached = any_file_named(d + "/tmp", marker)) || exited(); }, guard);
  tessaro::bounded::signal_child(pid, SIGINT);
  r.said = wait_until([&] { return slurp(out).find(ack) != std::string::npos; }, 60);
  if (twice) {
    tessaro::bounded::signal_child(pid, SIGINT);
  } else {
    // Stopping the tool that runs takes a moment, not the rest of its build.
    r.runs_ended = wait_until([&] { return !any_file_named(d + "/tmp", "best.vlm"); }, 10);
  }
  r.ended = wait_until([&] { return ::waitpid(pid, &r.status, WNOHANG) == pid; },
                       std::max(guard, std::chrono::steady_clock::now() + std::chrono::seconds(120)));
  if (!r.ended) {
    tessaro::bounded::signal_child(pid, SIGKILL);
    ::waitpid(pid, &r.status, 0);
  }
  r.console = slurp(out);
  std::ifstream in(d + "/out.json");
  if (in) r.report = Json::parse(in);
  r.predictor = fsys::exists(d + "/a.py");
  r.working_folder_empty = fsys::is_empty(d + "/tmp");
  for (const auto& e : fsys::directory_iterator(d)) r.left.push_back(e.path().filename().string());
  std::sort(r.left.begin(), r.left.end());
  return r;
}

}  // namespace

TEST(Rigor, ForestEffortFiveKeepsAModelAtLeastAsGoodOnValidation) { expect_at_least_as_good("RF", 5); }

TEST(Rigor, ThresholdEffortThreeKeepsAModelAtLeastAsGoodOnValidation) { expect_at_least_as_good("DT", 3); }

// Ctrl-C during the rigor runs of a threshold classifier or a network stops
// the tool that runs at once and ends the runs with the best model so far:
// the console says so right away, the run goes on to write and measure the
// predictor, records the interrupt, and leaves no scratch file behind. The
// network is interrupted as its priming begins, which alone takes far
// longer than the bound given for the stop.
TEST(Rigor, AnInterruptEndsThresholdAndNetworkRunsWithTheBestModelSoFar) {
  struct Case {
    const char* kind;
    const char* table;
    const char* marker;  // a file of the working folder at the moment to interrupt
  } cases[] = {
      {"DT", "diabetes_clean.csv", "best.vlm"},
      {"NN", "segment.csv", "run0.pt"},
  };
  for (const auto& c : cases) {
    const Interrupted r = interrupt_rigor(c.kind, c.table, c.marker);
    ASSERT_TRUE(r.reached) << c.kind << r.console;
    ASSERT_TRUE(r.ended) << c.kind << " the run went on after the interrupt";
    EXPECT_TRUE(WIFEXITED(r.status)) << c.kind;
    // Said at once: before the closing messages repeat it.
    EXPECT_TRUE(r.said) << c.kind;
    EXPECT_LT(r.console.find("CTRL-C: interrupt training."), r.console.find("Messages:")) << c.kind << r.console;
    EXPECT_TRUE(r.runs_ended) << c.kind << " the rigor runs went on after the interrupt";
    EXPECT_EQ(r.report.at("session").at("messages"), Json::array({"CTRL-C: interrupt training."})) << c.kind;
    EXPECT_EQ(r.report.at("session").at("exit_code"), -3) << c.kind;
    EXPECT_TRUE(r.report.at("session").contains("system_meter")) << c.kind;
    EXPECT_TRUE(r.predictor) << c.kind;
    EXPECT_TRUE(r.working_folder_empty) << c.kind;
    EXPECT_EQ(r.left, (std::vector<std::string>{"a.py", "d.csv", "out.json", "out.txt", "tmp"})) << c.kind;
  }
}

// A second Ctrl-C ends the run; its closing report still reaches the console
// though the rigor job was running when it came.
TEST(Rigor, ASecondInterruptEndsTheRunWithItsReportOnTheConsole) {
  const Interrupted r = interrupt_rigor("NN", "segment.csv", "run0.pt", true);
  ASSERT_TRUE(r.reached) << r.console;
  ASSERT_TRUE(r.said) << r.console;
  ASSERT_TRUE(r.ended) << "the run went on after the second interrupt";
  ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 253) << r.console;
  const auto messages = r.console.find("Messages:");
  ASSERT_NE(messages, std::string::npos) << r.console;
  EXPECT_NE(r.console.find("CTRL-C: aborting.", messages), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("End Time:", messages), std::string::npos) << r.console;
  EXPECT_EQ(r.report.at("session").at("exit_code"), -3);
  EXPECT_TRUE(r.working_folder_empty);
  EXPECT_EQ(r.left, (std::vector<std::string>{"d.csv", "out.json", "out.txt", "tmp"}));
}

// Around a forest's rigor runs Ctrl-C ends the whole run.
TEST(Rigor, AnInterruptEndsAForestRun) {
  const Interrupted r = interrupt_rigor("RF", "diabetes_clean.csv", "best.vlm");
  ASSERT_TRUE(r.reached);
  ASSERT_TRUE(r.ended) << "the run went on after the interrupt";
  ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 253);
  EXPECT_EQ(r.report.at("session").at("messages"), Json::array({"CTRL-C: aborting."}));
  EXPECT_FALSE(r.predictor);
  EXPECT_TRUE(r.working_folder_empty);
}
