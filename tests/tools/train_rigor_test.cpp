/*
 * Checks the command that rebuilds a model on several re-splits of a clean table and keeps the
 * best build, along with its helpers for threshold classification, state copying and command
 * lines. Most tests swap the launcher for a fake that writes small tables and scripted accuracies
 * into the model folder. The choice of winner, the file swaps and the clean-up are then read from
 * the files left, the log and the recorded commands. The fake finds its script through a global
 * pointer, which the fixture sets before a run and clears afterwards. One test runs the real tools
 * on a real table.
 */
#include "tools/train_rigor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>

#include "core/vlmstate.h"
#include "meter_run.h"
#include "support/fs.h"
#include "support/interrupt.h"
#include "tools/buildMEClassifier.h"
#include "tools/launcher.h"
#include "tools/split_trainval.h"
#include "tools/table_io.h"

namespace rigor = tessaro::tools::train_rigor;
namespace launcher = tessaro::tools::launcher;
namespace fs = std::filesystem;
using tessaro::core::vlmstate::Value;
using tessaro::core::vlmstate::VLMModel;

namespace {

const std::string kData = std::string(TESSARO_SOURCE_DIR) + "/tests/data/";

// Gives each row two equal halves of the wanted sum. Halving and adding back are exact for these
// doubles, so a row can lie precisely on a cut. An empty list gives a table with no rows.
Eigen::MatrixXd rows_with_sums(const std::vector<double>& sums) {
  Eigen::MatrixXd t(static_cast<Eigen::Index>(sums.size()), 2);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    t(static_cast<Eigen::Index>(i), 0) = sums[i] / 2;
    t(static_cast<Eigen::Index>(i), 1) = sums[i] / 2;
  }
  return t;
}

// Directory iteration has no fixed order, so the names are sorted to be comparable with a literal
// list.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a new state with only these fields set. An existing file is not loaded first, so nothing
// of its contents is carried over.
void save_state(const std::string& path, int type, double acc, double val_acc, double test_perc) {
  VLMModel vlm(path);
  vlm.modeltype = type;
  vlm.accuracy = acc;
  vlm.val_accuracy = val_acc;
  vlm.test_perc = test_perc;
  vlm.save();
}

// A stand-in for the tools a rigor run starts: the split writes its two
// tables and a fresh state, a builder sets the next scripted accuracies.
// Every command is recorded.
struct FakeTools {
  std::vector<std::vector<std::string>> commands;
  // Indexed by the number of finished builds, not by splits. The lookup uses at(), so a script
  // shorter than the runs throws instead of reading past the end.
  std::vector<std::pair<double, double>> accuracies;  // per run: (training, validation)
  int type = tessaro::core::vlmstate::XGBMODEL;
  // Runs and splits count from 0, so -1 matches none and switches the failure or the stop off.
  int fail_at_run = -1;  // the build of this run cannot be started
  int stop_at_split = -1;  // a stop is requested while this run splits
  // Kept apart from runs: a run that is abandoned after its split raises this counter but not the
  // other.
  int splits = 0;
  int runs = 0;
};
// The launch function receives only the command, so this pointer is its way to the current test's
// script and record.
FakeTools* g_fake = nullptr;

// Plays one tool per call, chosen by the name at the end of the command's path. It records the
// command before anything can throw, so a build that fails to start is still counted.
std::string fake_launch(const std::vector<std::string>& cmd) {
  FakeTools& f = *g_fake;
  f.commands.push_back(cmd);
  const std::string tool = launcher::tool_name(cmd[0]);
  if (tool == "split_trainval") {
    // The paths are taken by position: the validation table first, then the values after
    // -inputfile and -trainfile. A change to the order of the split command has to be made here
    // too.
    const std::string val = cmd[1], input = cmd[3], train = cmd[5];
    // The text names the input, such as "train of run2.csv", so a test can tell which run's table
    // ended up in place.
    write(train, "train of " + fs::path(input).filename().string() + "\n");
    write(val, "val of " + fs::path(input).filename().string() + "\n");
    // As a side effect of splitting, the folder's model.vlm is replaced by a state with zero
    // accuracies. A run that ends after this point has to get the best state back from elsewhere.
    save_state(fs::path(input).parent_path().string() + "/model.vlm", 1, 0, 0, 0.25);
    // The count is compared before it is raised, so stop_at_split = 1 means the second split.
    // There must be a current stop request here, which rigor_run provides.
    if (f.splits++ == f.stop_at_split) tessaro::support::interrupt::current_stop()->request();
    return "";
  }
  // A network build starts two tools, sizing and then training. Only the sizing step sets
  // accuracies and counts as a run; counting both would use up two script entries per build.
  if (tool == "train_pytorch_sigmoid") return "";
  // Thrown before the state is touched, so the folder still holds the zero accuracies from this
  // run's split.
  if (f.runs == f.fail_at_run) throw std::runtime_error("no such tool: " + tool);
  const std::string state = fs::path(cmd[1]).parent_path().string() + "/model.vlm";
  VLMModel vlm(state);
  // Loaded first so that the fields not set below, such as the split share, survive the save.
  vlm.load();
  vlm.modeltype = f.type;
  vlm.accuracy = f.accuracies.at(static_cast<std::size_t>(f.runs)).first;
  vlm.val_accuracy = f.accuracies.at(static_cast<std::size_t>(f.runs)).second;
  vlm.save();
  if (tool == "autosizing_thermal_NN") {
    // Drops the four characters of ".csv" and adds the suffix: run1_train.csv gets
    // run1_train_unchanged.csv beside it.
    for (const std::string& p : {cmd[2], cmd[3]})
      write(p.substr(0, p.size() - 4) + "_unchanged.csv", "kept " + fs::path(p).filename().string() + "\n");
  }
  ++f.runs;
  return "";
}

// Puts a folder with the files of a finished build around each test. Their "pre-rigor" texts show
// afterwards whether a file was replaced.
class FakeRigor : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake;
    launcher::bind(&fake_launch);
    write(dir.path() + "/clean.csv", "1,0\n2,1\n3,0\n4,1\n");
    write(dir.path() + "/train.csv", "pre-rigor train\n");
    write(dir.path() + "/val.csv", "pre-rigor val\n");
    write(dir.path() + "/train_unchanged.csv", "pre-rigor unchanged train\n");
    write(dir.path() + "/val_unchanged.csv", "pre-rigor unchanged val\n");
  }
  // Runs after a failed test as well, so the fake does not stay bound and no pointer to a
  // destroyed fixture remains.
  void TearDown() override {
    launcher::bind(nullptr);
    g_fake = nullptr;
  }
  // The pre-rigor state scores 0.9: 0.9 for training and validation alike.
  meter_test::Outcome rigor_run(int num_seeds, std::vector<std::string> more = {}) {
    // Saved anew on each call, under the chosen stem, so several runs in one test start from the
    // same score.
    save_state(dir.path() + "/" + model + ".vlm", fake.type, 0.9, 0.9, 0.25);
    std::vector<std::string> args{dir.path() + "/" + model + ".pt", dir.path() + "/clean.csv", "-num_seeds",
                                  std::to_string(num_seeds), "-backend_dir", "./"};
    args.insert(args.end(), more.begin(), more.end());
    // As a job of the command runner, which can be asked to stop.
    tessaro::support::interrupt::StopScope job(std::make_shared<tessaro::support::interrupt::StopRequest>());
    // The stop scope lives until this returns, so a request made by the fake reaches this run and
    // not a later one.
    return meter_test::run_tool(&rigor::run, args);
  }
  // Reads model.vlm whatever stem the test chose, as that is the name the fake tools write.
  double final_accuracy() {
    VLMModel vlm(dir.path() + "/model.vlm");
    vlm.load();
    return vlm.accuracy.get<double>();
  }
  tessaro::support::fs::ScratchDir dir{"rigor_test"};
  FakeTools fake;
  std::string model = "model";  // the model path's stem
};

}  // namespace

TEST(DtClassify, BandsFromTheCutsBelowEachEnergy) {
  const double top = std::numeric_limits<double>::max();
  struct Case {
    const char* what;
    std::vector<double> sums;
    Value cuts, start, default_label;
    int64_t n_classes;
    Value leaves;
    std::vector<double> expected;
  };
  // A cut counts only when it lies strictly below the row's sum. With cuts 6 and 13.5, the sums 3
  // and 6 have none below and take the default 1; 8 and 13.5 have one and take leaf 0; 19 has two
  // and takes leaf 2. Without leaves the label alternates from the start label: 1.5, 2.5 and 3.5
  // give 1, 0, 1.
  const Case cases[] = {
      {"three classes", {3, 6, 8, 13.5, 19}, {6.0, 13.5}, "", 1, 3, {0.0, 2.0}, {1, 1, 0, 0, 2}},
      {"two classes alternate", {1.5, 2.5, 3.5, 0.5}, {1.0, 2.0, 3.0}, 1, 0, 2, "", {1, 0, 1, 0}},
      {"equal to a cut", {1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}, 0, 1, 2, "", {1, 0, 1}},
      {"one cut at the largest double", {-5, 0, 1e300}, {top}, 0, 1, 2, "", {1, 1, 1}},
      {"no rows", {}, {1.0}, 0, 1, 2, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rigor::dt_classify(rows_with_sums(c.sums), c.cuts, c.start, c.default_label, c.n_classes, c.leaves),
              c.expected)
        << c.what;
  }
  EXPECT_THROW(rigor::dt_classify(rows_with_sums({1}), "", 0, 0, 2, ""), std::runtime_error);
  // The sum 9 is above both cuts and so needs a second leaf, but only one is given.
  EXPECT_THROW(rigor::dt_classify(rows_with_sums({9}), Value{1.0, 2.0}, 0, 0, 3, Value{0.0}), std::runtime_error);
}

TEST(UpdateFilename, CopiesAStoredStateUnderANewName) {
  tessaro::support::fs::ScratchDir dir{"rigor_copy"};
  const std::string p = dir.path() + "/model.vlm", q = dir.path() + "/copy.vlm";
  // Caught by hand because the message is checked as well as the type.
  try {
    rigor::update_filename(p, q);
    FAIL() << "a missing state was copied";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Could not find VLMState.");
  }
  EXPECT_FALSE(fs::exists(q));

  save_state(p, 2, 0.75, 0.5, 0.3);
  const std::string before = read(p);
  EXPECT_EQ(rigor::update_filename(p, q).filename, q);
  // Renaming happens on the copy only; the source file stays byte for byte the same.
  EXPECT_EQ(read(p), before);
  VLMModel copy(q);
  copy.load();
  EXPECT_EQ(copy.accuracy, 0.75);
  EXPECT_EQ(copy.modeltype, 2);
}

// Holds the commands in call order. It outlives a test, so it is cleared before use.
std::vector<std::vector<std::string>> g_recorded;
std::string record_launch(const std::vector<std::string>& cmd) {
  g_recorded.push_back(cmd);
  return "";
}

TEST(RebuildCommands, WordVectorsWithTheNetworkOptionsOnly) {
  launcher::bind(&record_launch);
  g_recorded.clear();
  const std::string m = "D/run0.pt", t = "D/run0_train.csv", v = "D/run0_val.csv";
  rigor::RebuildOptions o;
  // The folder and the tool name are joined with a slash in any case, so "./" gives ".//tool" and
  // an empty folder gives "/tool".
  o.backend_dir = "./";
  o.optimize_for_class = 2;
  o.balance = true;
  rigor::build_nn(o, m, t, v);
  rigor::build_dt(o, m, t, v);
  // Class 0 is a real choice and is passed on; only -1 leaves the option out.
  o.optimize_for_class = 0;
  o.balance = false;
  o.backend_dir = "";
  rigor::build_nn(o, m, t, v);
  o.optimize_for_class = -1;
  o.backend_dir = "/opt/backend";
  rigor::build_nn(o, m, t, v);
  rigor::build_rf(o, m, t, v);
  // Unbound before the comparison, so later tests do not record into this list.
  launcher::bind(nullptr);
  // A network build is two commands, sizing before training, and the same settings go by different
  // option names in each. The threshold build gets only the three files, although a class and
  // balancing were set when it was called.
  const std::vector<std::vector<std::string>> expected = {
      {".//autosizing_thermal_NN", m, t, v, "-optimize_for_class", "2", "-balance"},
      {".//train_pytorch_sigmoid", m, t, v, "-O", "2", "-balance_batches"},
      {".//buildMEClassifier", m, t, v},
      {"/autosizing_thermal_NN", m, t, v, "-optimize_for_class", "0"},
      {"/train_pytorch_sigmoid", m, t, v, "-O", "0"},
      {"/opt/backend/autosizing_thermal_NN", m, t, v},
      {"/opt/backend/train_pytorch_sigmoid", m, t, v},
      {"/opt/backend/measured_xgboost", m, t, v},
  };
  EXPECT_EQ(g_recorded, expected);
  EXPECT_EQ(launcher::tool_name(".//buildMEClassifier"), "buildMEClassifier");
}

TEST_F(FakeRigor, KeepsTheStrictlyBestRunAndRemovesTheRunFiles) {
  // Run 1 only equals run 0 and must not replace it; run 2 is better and does. Four seeds mean
  // three re-splits, as the pre-rigor build counts as the first.
  fake.accuracies = {{0.92, 0.92}, {0.92, 0.92}, {0.95, 0.95}};
  const auto o = rigor_run(4);
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_NE(o.log.find("Initial Best Acc: 0.9\n"), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("Updating best model to run 0."), std::string::npos);
  EXPECT_EQ(o.log.find("Updating best model to run 1."), std::string::npos);
  EXPECT_NE(o.log.find("Updating best model to run 2."), std::string::npos);
  EXPECT_NE(o.log.find(" 92.0" + std::string(24, ' ') + "92.0\n"), std::string::npos) << o.log;
  EXPECT_DOUBLE_EQ(final_accuracy(), 0.95);
  // The tables have to come from the same run as the kept state, or its validation accuracy would
  // belong to other rows.
  EXPECT_EQ(read(dir.path() + "/train.csv"), "train of run2.csv\n");
  EXPECT_EQ(read(dir.path() + "/val.csv"), "val of run2.csv\n");
  // old.vlm stays behind on purpose of the run, while best.vlm and all run files are gone.
  const std::vector<std::string> left = {"clean.csv",     "model.vlm",          "old.vlm",
                                         "train.csv",     "train_unchanged.csv", "val.csv",
                                         "val_unchanged.csv"};
  EXPECT_EQ(files_in(dir.path()), left);
  // Three re-splits, each a split and one build, all word vectors.
  ASSERT_EQ(fake.commands.size(), 6u);
  const std::string d = dir.path();
  // Without a -forcesplit option the split still receives one, with -1 as its value.
  EXPECT_EQ(fake.commands[0], (std::vector<std::string>{".//split_trainval", d + "/run0_val.csv", "-inputfile",
                                                         d + "/run0.csv", "-trainfile", d + "/run0_train.csv",
                                                         "--cleanfile", "-forcesplit", "-1"}));
  EXPECT_EQ(fake.commands[1][0], ".//measured_xgboost");
}

TEST_F(FakeRigor, NoWinnerLeavesThePreRigorBuild) {
  fake.type = tessaro::core::vlmstate::PTMODEL;
  // The first run ties with the initial 0.9, the second scores 0.5 * 0.75 + 0.6 * 0.25 = 0.525, so
  // neither wins.
  fake.accuracies = {{0.9, 0.9}, {0.5, 0.6}};
  const auto o = rigor_run(3, {"-forcesplit", "60"});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.log.find("Updating best model"), std::string::npos);
  EXPECT_DOUBLE_EQ(final_accuracy(), 0.9);
  EXPECT_EQ(read(dir.path() + "/train_unchanged.csv"), "pre-rigor unchanged train\n");
  EXPECT_FALSE(fs::exists(dir.path() + "/best.vlm"));
  EXPECT_FALSE(fs::exists(dir.path() + "/run0_train_unchanged.csv"));
  EXPECT_EQ(fake.commands[0].back(), "60");
}

TEST_F(FakeRigor, ANetworkWinnerBringsItsUnchangedTables) {
  fake.type = tessaro::core::vlmstate::PTMODEL;
  // The best run is the middle one, so the result must come from the copy kept of it, not from the
  // last files written.
  fake.accuracies = {{0.95, 0.95}, {0.97, 0.97}, {0.1, 0.1}};
  const auto o = rigor_run(4);
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_DOUBLE_EQ(final_accuracy(), 0.97);
  EXPECT_EQ(read(dir.path() + "/train_unchanged.csv"), "kept run1_train.csv\n");
  EXPECT_EQ(read(dir.path() + "/val_unchanged.csv"), "kept run1_val.csv\n");
  // For a network only the unchanged tables are swapped in; train.csv keeps its earlier text,
  // unlike with the other model types.
  EXPECT_EQ(read(dir.path() + "/train.csv"), "pre-rigor train\n");
  for (const auto& name : files_in(dir.path())) EXPECT_EQ(name.rfind("run", 0), std::string::npos) << name;
}

TEST_F(FakeRigor, AFailedRunPutsTheBestStateBack) {
  fake.accuracies = {{0.95, 0.95}, {0.99, 0.99}};
  fake.fail_at_run = 1;
  const auto o = rigor_run(4);
  EXPECT_EQ(o.status, -1);
  EXPECT_NE(o.log.find("Processing ended due to: no such tool: measured_xgboost"), std::string::npos) << o.log;
  // By the time run 1 fails, its split has already overwritten model.vlm with zero accuracies, so
  // 0.95 shows that run 0's state was restored.
  EXPECT_DOUBLE_EQ(final_accuracy(), 0.95);
  EXPECT_FALSE(fs::exists(dir.path() + "/best.vlm"));
  for (const auto& name : files_in(dir.path())) EXPECT_EQ(name.rfind("run", 0), std::string::npos) << name;
}

// The run's tools keep their state in the folder's model.vlm; with a model
// path of another name the run cannot find its state and fails, and that
// state goes with the run's other files.
TEST_F(FakeRigor, AFailedRunLeavesNoStateOfItsTools) {
  model = "other";
  fake.accuracies = {{0.95, 0.95}};
  const auto o = rigor_run(3);
  EXPECT_EQ(o.status, -1) << o.log;
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"clean.csv", "old.vlm", "other.vlm", "train.csv",
                                                            "train_unchanged.csv", "val.csv", "val_unchanged.csv"}));
}

TEST_F(FakeRigor, RefusedCommandLinesAndOneSeed) {
  EXPECT_EQ(rigor_run(0).status, 2);
  EXPECT_EQ(rigor_run(-3).status, 2);
  EXPECT_EQ(rigor_run(2, {"-forcesplit", "x"}).status, 2);
  // Bad options are refused before a tool is started.
  EXPECT_TRUE(fake.commands.empty());

  // One seed stands for the existing build alone: the run succeeds without any re-split and the
  // state keeps its 0.9.
  const auto one = rigor_run(1);
  EXPECT_EQ(one.status, 0) << one.log;
  EXPECT_TRUE(fake.commands.empty());
  EXPECT_DOUBLE_EQ(final_accuracy(), 0.9);
  EXPECT_TRUE(fs::exists(dir.path() + "/old.vlm"));
  EXPECT_FALSE(fs::exists(dir.path() + "/best.vlm"));

  fs::remove(dir.path() + "/model.vlm");
  const auto missing = meter_test::run_tool(&rigor::run, {dir.path() + "/model.pt", dir.path() + "/clean.csv"});
  EXPECT_EQ(missing.status, -1);
}

// The real tools, started as separate tessaro-tool programs (this test
// program has no in-process runner): a threshold classifier rebuilt on
// three re-splits scores at least as well as the pre-rigor build.
TEST(TrainRigor, ThresholdClassifierOnRealTools) {
  tessaro::support::fs::ScratchDir dir{"rigor_dt"};
  const std::string d = dir.path();
  fs::copy_file(kData + "diabetes_clean.csv", d + "/clean.csv");
  // The real split and build prepare the same starting point that the fixture fakes: tables, then
  // a model state made from them.
  ASSERT_EQ(meter_test::run_tool(&tessaro::tools::split_trainval::run,
                                 {d + "/val.csv", "-inputfile", d + "/clean.csv", "-trainfile", d + "/train.csv",
                                  "--cleanfile"})
                .status,
            0);
  ASSERT_EQ(meter_test::run_tool(&tessaro::tools::buildMEClassifier::run,
                                 {d + "/model.pt", d + "/train.csv", d + "/val.csv"})
                .status,
            0);
  // A threshold state's score, its validation accuracy taken on `val`.
  const auto score = [&](const std::string& val) {
    VLMModel v(d + "/model.vlm");
    v.load();
    EXPECT_EQ(v.modeltype, tessaro::core::vlmstate::ECMODEL);
    const Eigen::MatrixXd t = tessaro::tools::table_io::read_table(val);
    // The last column is the label and is left out, since it would otherwise add to the row's sum.
    const auto preds = rigor::dt_classify(t.leftCols(t.cols() - 1), v.energy_thresholds, v.start_label,
                                          v.default_label, 2, v.leaf_labels);
    double right = 0;
    for (Eigen::Index r = 0; r < t.rows(); ++r) right += preds[static_cast<std::size_t>(r)] == t(r, t.cols() - 1);
    const double tp = v.test_perc.get<double>();
    // Weights both accuracies by their share of the split: 0.8 in training and 0.7 in validation
    // with a share of 0.25 give 0.8 * 0.75 + 0.7 * 0.25 = 0.775.
    return v.accuracy.get<double>() * (1 - tp) + right / static_cast<double>(t.rows()) * tp;
  };
  // Taken before the run, which may replace both model.vlm and val.csv.
  const double before = score(d + "/val.csv");
  const auto o = meter_test::run_tool(&rigor::run, {d + "/model.pt", d + "/clean.csv", "-num_seeds", "4",
                                                    "-backend_dir", "./"});
  ASSERT_EQ(o.status, 0) << o.log;
  // The kept state and the kept validation table belong together.
  EXPECT_GE(score(d + "/val.csv"), before);
  // Matches one summary row: two decimal numbers with 24 spaces between them. Four are expected,
  // one for the existing build and one for each of three re-splits.
  const std::regex summary_row(R"(INFO:root: \d+\.\d+ {24}\d+\.\d+\n)");
  const auto rows =
      std::distance(std::sregex_iterator(o.log.begin(), o.log.end(), summary_row), std::sregex_iterator());
  EXPECT_EQ(rows, 4) << o.log;
  const std::vector<std::string> left = {"clean.csv", "model.pt", "model.vlm", "old.vlm", "train.csv", "val.csv"};
  EXPECT_EQ(files_in(d), left);
}

TEST_F(FakeRigor, AStopRequestEndsTheRunsWithTheBestSoFar) {
  fake.type = tessaro::core::vlmstate::PTMODEL;
  fake.accuracies = {{0.95, 0.95}, {0.99, 0.99}};
  // The stop arrives during the second split. Run 0 has then issued a split, a sizing and a
  // training command and run 1 only its split, which makes four.
  fake.stop_at_split = 1;
  const auto o = rigor_run(10);
  EXPECT_EQ(o.status, 0) << o.log;
  // Run 1 was abandoned after its split: nothing of it was built or kept.
  EXPECT_EQ(fake.commands.size(), 4u);
  EXPECT_DOUBLE_EQ(final_accuracy(), 0.95);
  EXPECT_EQ(read(dir.path() + "/train_unchanged.csv"), "kept run0_train.csv\n");
  // The row of run 0 is followed directly by the closing line, so the abandoned run has no row in
  // the summary.
  EXPECT_NE(o.log.find(" 95.0" + std::string(24, ' ') + "95.0\nINFO:root:####"), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("Ending Train Rigor."), std::string::npos);
  for (const auto& name : files_in(dir.path())) EXPECT_EQ(name.rfind("run", 0), std::string::npos) << name;
  EXPECT_FALSE(fs::exists(dir.path() + "/best.vlm"));
}

TEST_F(FakeRigor, AFailedNetworkRunPutsTheBestStateAndItsTablesBack) {
  fake.type = tessaro::core::vlmstate::PTMODEL;
  fake.accuracies = {{0.95, 0.95}, {0.99, 0.99}};
  fake.fail_at_run = 1;
  const auto o = rigor_run(4);
  EXPECT_EQ(o.status, -1);
  EXPECT_DOUBLE_EQ(final_accuracy(), 0.95);
  // For a network the unchanged tables must return together with the state; here both come from
  // run 0, the last one that was built.
  EXPECT_EQ(read(dir.path() + "/val_unchanged.csv"), "kept run0_val.csv\n");
  for (const auto& name : files_in(dir.path())) EXPECT_EQ(name.rfind("run", 0), std::string::npos) << name;
}
