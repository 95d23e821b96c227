/*
 * Checks the meter that runs a predictor on the tables, adds its own measures to the predictor's
 * report, prints the result as JSON or text and stores it in model.vlm. The SystemMeter tests run
 * the whole command against a stub predictor with fixed figures, so every number can be worked out
 * by hand. A split recorded in model.vlm beforehand decides whether the clean table alone or the
 * two parts as well are evaluated. The later tests skip the predictor and call the measure and
 * text functions directly with made-up input.
 */
#include "tools/system_meter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/logging.h"
#include "core/vlmstate.h"
#include "../common/bounded.h"
#include "support/exits.h"
#include "support/fs.h"
#include "meter_run.h"
#include "support/pyjson.h"

namespace sm = tessaro::tools::system_meter;
using sm::Json;
using tessaro::core::vlmstate::VLMModel;

namespace {

// The stub's figures do not come from the tables, which is why a table of one row is enough in
// these tests.
const std::string kStub = std::string(TESSARO_SOURCE_DIR) + "/tests/data/system_meter/stub_predictor.py";

// The stub's report on the clean table (a fixed two-class matrix
// [[45, 5], [10, 40]]), as the predictor prints it.
const std::string kCleanReport =
    R"({"instance_count": 100, "classifier_type": "DT", "classes": 2, "number_correct": 85, )"
    R"("accuracy": {"best_guess": 50.0, "improvement": 35.0, "model_accuracy": 85.0}, )"
    R"("false_negative_instances": 10, "false_positive_instances": 5, "true_positive_instances": 40, )"
    R"("true_negative_instances": 45, "false_negatives": 10.0, "false_positives": 5.0, )"
    R"("true_negatives": 45.0, "true_positives": 40.0, "model_capacity": 10, )"
    R"("generalization_ratio": 8.5, "model_efficiency": 3.5, "shannon_entropy_of_labels": 1.0, )"
    R"("classbalance": [0.5, 0.5], "confusion_matrix": [[45, 5], [10, 40]], )"
    R"("multiclass_stats": {"0": {"TP": 45, "FP": 10, "FN": 5, "TN": 40}, )"
    R"("1": {"TP": 40, "FP": 5, "FN": 10, "TN": 45}}})";

using meter_test::Outcome;

// Each test gets its own folder with a clean.csv. The model state lies beside the table as
// model.vlm and exists only if a test or the tool writes it.
class SystemMeter : public ::testing::Test {
 protected:
  tessaro::support::fs::ScratchDir dir{"system_meter_test"};
  std::string at(const std::string& n) const { return dir.path() + "/" + n; }
  std::string put(const std::string& n, const std::string& text) const {
    std::ofstream(at(n), std::ios::binary) << text;
    return at(n);
  }
  void SetUp() override {
    // The environment belongs to the whole process and is passed on to the predictor, so a
    // classifier set by an earlier test would carry over.
    unsetenv("STUB_CLASSIFIER");
    put("clean.csv", "1,0\n");
  }
  // Records a split before the meter runs. The model types 1, 2 and 3 go with the classifiers NN,
  // DT and RF, and the shares are fractions such as 0.6 and 0.4. The part files are not created
  // here.
  void split_state(int modeltype, double train, double val) {
    VLMModel vlm(at("model.vlm"));
    vlm.modeltype = modeltype;
    vlm.set_split(train, val);
    vlm.save();
  }
  Outcome meter(std::vector<std::string> args) {
    return meter_test::run_tool(&sm::run, args);
  }
  // Reads the stored record back from disk, to compare it with what was printed.
  Json stored() {
    VLMModel vlm(at("model.vlm"));
    vlm.load();
    return vlm.system_meter_dict;
  }
};

// No state is saved first, so the table counts as unsplit and both shares are 1.0. With a ratio of
// 8.5 and a baseline of 2 for two balanced classes, the index is 8.5/2 = 4.25, the memorized part
// 2/8.5 = 0.2353 and the resilience -log10(8.5) = -0.9294.
TEST_F(SystemMeter, UnsplitTwoClassRunPrintsTheReportWithItsMeasures) {
  auto o = meter({kStub, at("model.pt"), at("clean.csv"), "-json"});
  ASSERT_EQ(o.status, 0) << o.log;
  const std::string added =
      R"(, "split_train": 1.0, "split_val": 1.0, "resilience_to_noise": -0.9294189257142926, )"
      R"("overfitting": false, "generalization_index": 4.25, )"
      R"("percent_data_memorized": 0.23529411764705882, "below_best_guess": false})";
  // Takes the closing brace off the predictor's report and appends the new fields: the predictor's
  // own fields must come through unchanged and in order.
  EXPECT_EQ(o.out, kCleanReport.substr(0, kCleanReport.size() - 1) + added + "\n");
  // The record in model.vlm is the same as the one printed.
  EXPECT_EQ(stored(), tessaro::support::pyjson::loads(o.out));
  EXPECT_NE(o.log.find("model type: 1"), std::string::npos);
  EXPECT_NE(o.log.find(std::string(50, ' ') + "Ending System Meter."), std::string::npos);
}

TEST_F(SystemMeter, SplitRunsBothPartsAndKeepsTheCleanTableFigures) {
  // A network validates on the copies kept before preprocessing; the others
  // on the parts themselves. Only the right pair exists, so a wrong choice
  // makes the stub fail.
  for (int kind : {1, 2, 3}) {
    SCOPED_TRACE(kind);
    const bool network = kind == 1;
    // Files from the previous round are removed first; otherwise both pairs could exist and a
    // wrong choice would go unnoticed.
    std::filesystem::remove(at("train.csv"));
    std::filesystem::remove(at("val.csv"));
    std::filesystem::remove(at("train_unchanged.csv"));
    std::filesystem::remove(at("val_unchanged.csv"));
    put(network ? "train_unchanged.csv" : "train.csv", "1,0\n");
    put(network ? "val_unchanged.csv" : "val.csv", "1,0\n");
    split_state(kind, 0.6, 0.4);
    // The stub has to name the classifier that fits the recorded model type. The tool passes its
    // environment on, so this reaches the stub.
    setenv("STUB_CLASSIFIER", kind == 1 ? "NN" : kind == 2 ? "DT" : "RF", 1);
    auto o = meter({"-json", kStub, at("model.pt"), at("clean.csv")});
    ASSERT_EQ(o.status, 0) << o.log;
    const Json r = tessaro::support::pyjson::loads(o.out);
    // The key order is part of the output, so it is collected as it stands and not sorted.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    std::vector<std::string> added{"train_accuracy", "validation_accuracy", "validation_number_correct",
                                   "train_number_correct", "train_instance_count", "val_instance_count",
                                   "train_confusion_matrix", "validation_confusion_matrix",
                                   "train_multiclass_stats", "val_multiclass_stats", "split_train",
                                   "split_val", "resilience_to_noise", "overfitting",
                                   "generalization_index", "percent_data_memorized"};
    // The ranking is present for a forest only, and comes just before the last key.
    if (kind == 3) added.push_back("RF_attribute_ranking");
    added.push_back("below_best_guess");
    // The fields up to multiclass_stats are the predictor's own; the comparison starts behind
    // them.
    const auto after = std::find(keys.begin(), keys.end(), "multiclass_stats") + 1;
    EXPECT_EQ(std::vector<std::string>(after, keys.end()), added);
    // 53 of 60 training rows are right, which is 88.33 %, and 32 of 40 validation rows, which is
    // 80 %.
    EXPECT_EQ(r["train_accuracy"], Json(88.33));
    EXPECT_EQ(r["validation_accuracy"], Json(80.0));
    EXPECT_EQ(r["train_instance_count"], Json(60));
    EXPECT_EQ(r["validation_confusion_matrix"], Json::parse("[[17, 3], [5, 15]]"));
    // This follows from the matrix [[17, 3], [5, 15]] with rows as true classes: for class 1, 15
    // are found, 5 missed, 3 wrongly claimed and 17 rightly left out.
    EXPECT_EQ(r["val_multiclass_stats"]["1"], Json::parse(R"({"TP": 15, "FP": 3, "FN": 5, "TN": 17})"));
    // The training part's ratio replaces the clean table's; accuracy and
    // counts stay the clean table's.
    EXPECT_EQ(r["generalization_ratio"], Json(5.3));
    EXPECT_EQ(r["instance_count"], Json(100));
    EXPECT_EQ(r["accuracy"]["model_accuracy"], Json(85.0));
    EXPECT_EQ(r["split_train"], Json(0.6));
    EXPECT_EQ(r["split_val"], Json(0.4));
    EXPECT_EQ(r["resilience_to_noise"], Json(-0.7242758696007889));
    EXPECT_EQ(r["generalization_index"], Json(2.65));
    EXPECT_EQ(r.contains("RF_attribute_ranking"), kind == 3);
  }
}

TEST_F(SystemMeter, TextReportOfASplitTwoClassRun) {
  // Model type 2 is a decision tree, which is measured on the parts themselves, so these names are
  // the right ones.
  put("train.csv", "1,0\n");
  put("val.csv", "1,0\n");
  // Chosen to land on halves: 62.5 and 37.5 are printed as 62 and 38, each rounded to the even
  // neighbour, and still add up to 100.
  split_state(2, 0.625, 0.375);
  auto o = meter({kStub, at("model.pt"), at("clean.csv")});
  ASSERT_EQ(o.status, 0) << o.log;
  // The rates come from 45 true negatives, 40 true positives, 10 false negatives and 5 false
  // positives: recall 40/50 = 0.80, specificity 45/50 = 0.90, precision 40/45 = 0.89, F-1 80/95 =
  // 0.84, miss rate 10/50 = 0.20 and success index 40/55 = 0.73. The memorized part is 2/5.3 =
  // 37.74 %.
  EXPECT_EQ(o.out,
            "Classifier Type:                    Decision Tree\n"
            "System Type:                         Binary classifier\n"
            "Training/Validation Split:           62:38%\n"
            "Best-guess accuracy:                 50.00%\n"
            "Training accuracy:                   88.33% (53/60 correct)\n"
            "Validation accuracy:                 80.00% (32/40 correct)\n"
            "Overall Model accuracy:              85.00% (85/100 correct)\n"
            "Overall Improvement over best guess: 35.00% (of possible 50.0%)\n"
            "Model capacity (MEC):                10 bits\n"
            "Generalization ratio:                5.30 bits/bit\n"
            "Model efficiency:                    3.50%/parameter\n"
            "System behavior\n"
            "True Negatives:                      45.00% (45/100)\n"
            "True Positives:                      40.00% (40/100)\n"
            "False Negatives:                     10.00% (10/100)\n"
            "False Positives:                     5.00% (5/100)\n"
            "True Pos. Rate/Sensitivity/Recall:   0.80\n"
            "True Neg. Rate/Specificity:          0.90\n"
            "Precision:                           0.89\n"
            "F-1 Measure:                         0.84\n"
            "False Negative Rate/Miss Rate:       0.20\n"
            "Critical Success Index:              0.73\n"
            "Confusion Matrix:\n"
            " [45.00% 5.00%]\n [10.00% 40.00%]\n"
            "Avg. noise resilience per instance:  -0.72dB\n"
            "Percent of Data Memorized:           37.74%\n");
  // The stored record is the same one, without -json too.
  EXPECT_EQ(stored()["split_val"], Json(0.375));
}

// Standard output has to be exactly one report and the exit status 0; each case breaks just one of
// the two or the kind of value.
TEST_F(SystemMeter, FailedPredictorRunsAreFailuresAndLeaveTheModelStateAlone) {
  const std::string report = kCleanReport + "\n";
  struct Case {
    const char* name;
    std::string out;
    int status;
  } cases[] = {
      {"prints nothing", "", 1},
      {"note line before the report", "please install scipy\n" + report, 0},
      {"text after the report", report + "done\n", 0},
      {"valid report, then status 1", report, 1},
      {"a list, not a report", "[1, 2]\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub takes its output and its exit status from these two files beside the table, so each
    // round replaces both.
    put("clean.csv.out", c.out);
    put("clean.csv.status", std::to_string(c.status));
    auto o = meter({kStub, at("model.pt"), at("clean.csv"), "-json"});
    EXPECT_EQ(o.status, -1);
    // Nothing is printed, not even a report that was valid in itself, so a caller never receives
    // one from a failed run.
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.log.find("Processing ended due to: "), std::string::npos) << o.log;
    // No model state exists before these runs, so finding one would mean that a failed run had
    // stored something.
    EXPECT_FALSE(std::filesystem::exists(at("model.vlm")));
  }
  // The report followed by its line break is the normal case.
  put("clean.csv.out", report);
  put("clean.csv.status", "0");
  // The same set-up succeeds with good output, so the failures above come from the cases and not
  // from the stub files.
  EXPECT_EQ(meter({kStub, at("model.pt"), at("clean.csv"), "-json"}).status, 0);
}

TEST_F(SystemMeter, MissingPartFileOrBadCommandLine) {
  split_state(2, 0.8, 0.2);  // split recorded, but no train.csv beside it
  auto o = meter({kStub, at("model.pt"), at("clean.csv"), "-json"});
  // A recorded split makes the part files necessary; the tool does not fall back on the clean
  // table.
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, "");

  // A class that is no whole number, a missing table argument and an unknown option are all
  // refused with 2.
  for (auto args : std::vector<std::vector<std::string>>{
           {kStub, at("model.pt"), at("clean.csv"), "-O", "1.5"},
           {kStub, at("model.pt")},
           {kStub, at("model.pt"), at("clean.csv"), "-bogus"}}) {
    auto bad = meter(args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.log.find("Processing ended due to: "), std::string::npos);
    // The start line is logged before the arguments are parsed, so it appears even for a command
    // line that is refused.
    EXPECT_NE(bad.log.find("Starting System Meter."), std::string::npos);
  }
}

// The predictor would wait on a FIFO for ever and read a device without
// end: the run ends at once instead.
TEST_F(SystemMeter, NonRegularPredictorOrTableIsRefusedAtOnce) {
  // A FIFO without a writer blocks whoever opens it for reading.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // Each case has exactly one path that is no regular file: the predictor, then the table, then a
  // device that never ends.
  const std::vector<std::string> cases[] = {
      {at("fifo"), at("model.pt"), at("clean.csv")},
      {kStub, at("model.pt"), at("fifo")},
      {kStub, at("model.pt"), "/dev/zero"},
  };
  for (const auto& args : cases) {
    // A run that waits or reads without end is left behind and fails the
    // test, rather than holding it.
    const auto run = tessaro::bounded::within(60, [args] { return meter_test::run_tool(&sm::run, args); });
    if (!run) {
      // Frees a run still blocked on the FIFO: opening the write end wakes the reader and closing
      // it ends its input. O_NONBLOCK makes the open fail rather than wait when there is no
      // reader.
      const int writer = ::open(at("fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      // FAIL leaves the test, so the result is not used below when there is none.
      FAIL() << "waited on " << args[0] << " or " << args[2];
    }
    const Outcome& o = *run;
    EXPECT_EQ(o.status, -1);
    EXPECT_NE(o.log.find(": not a regular file"), std::string::npos) << o.log;
  }
}

TEST_F(SystemMeter, BarePathsResolveInTheCurrentFolderAndBlanksStayOneArgument) {
  // The blank in the folder name would break a command that is put together as one string and
  // split again.
  std::filesystem::create_directory(at("my data"));
  put("my data/clean.csv", "1,0\n");
  const auto old = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is set back right after the run, before
  // an assertion can leave the test.
  std::filesystem::current_path(at("my data"));
  // The value -1 starts with a dash but must be read as the value of -O, not as another option.
  auto o = meter({kStub, "model.pt", "clean.csv", "-json", "-O", "-1"});
  std::filesystem::current_path(old);
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(std::filesystem::exists(at("my data/model.vlm")));
  EXPECT_NE(o.out.find("\"generalization_index\": 4.25"), std::string::npos);

  // A bare name has an empty folder part, the root stays "/", and doubled slashes before the name
  // are dropped.
  EXPECT_EQ(sm::folder_of("clean.csv"), "");
  EXPECT_EQ(sm::folder_of("/clean.csv"), "/");
  EXPECT_EQ(sm::folder_of("/w//clean.csv"), "/w");
  // No slash may be put after an empty folder, or the file would land in the root instead of the
  // current folder.
  EXPECT_EQ(sm::beside("", "model.vlm"), "model.vlm");
  EXPECT_EQ(sm::beside("/", "model.vlm"), "/model.vlm");
}

// ---- measures ---------------------------------------------------------

sm::Measures measures(const char* classifier, std::vector<double> balance, double genratio,
                      double H = 1.0, long long count = 1000) {
  // Fills the fields that the judgements read. The class count and the capacity are not set here,
  // so the text report tests set them themselves. An accuracy of 80 against a best guess of 50
  // keeps the result above the best guess unless a test changes it.
  sm::Measures m;
  m.classifier_type = classifier;
  m.classbalance = balance;
  m.genratio = genratio;
  m.H = H;
  m.count = count;
  m.acc = 80;
  m.bestguess = 50;
  return m;
}

// Makes a state with training counts per class. Only entries 20 and 22 are filled, with the right
// answers and the thresholds; in both, class 0 gets 0 and class 1 the given number, so reading the
// wrong class shows. The other entries stay null.
VLMModel with_training_counts(double correct, double thresholds) {
  // The state is never saved or loaded here, so the path has no effect.
  VLMModel vlm("unused.vlm");
  Json tcr = Json::array();
  for (int i = 0; i < 38; ++i) tcr.push_back(nullptr);
  tcr[20] = {0.0, correct};
  tcr[22] = {0.0, thresholds};
  vlm.train_capacity_result = tcr;
  return vlm;
}

TEST(SystemMeterMeasures, OverallAndFavouredClassJudgements) {
  struct Case {
    const char* name;
    sm::Measures m;
    // -1 judges the model over all classes; 0 or more is the index of the favoured class.
    long long O;
    // The favoured class is judged by right answers per threshold. 80/10 = 8 against a baseline of
    // 0.018 gives 8/0.018 = 444.44 and 0.018/8 = 0.00225. In the clamped case 2/40 = 0.05 against
    // 0.126 gives 0.3968, and 0.126/0.05 = 2.52 is cut to 1. Zero thresholds count as one, so 8/1
    // gives the first result again.
    VLMModel vlm;
    Json expect;  // overfitting, generalization_index, percent_data_memorized
  } cases[] = {
      {"balanced, overfits", measures("DT", {0.5, 0.5}, 1.0), -1, VLMModel("x"),
       {true, 0.5, 2.0}},
      {"balanced, generalizes", measures("NN", {0.5, 0.5}, 8.0), -1, VLMModel("x"), {false, 4.0, 0.25}},
      {"at the baseline counts as overfitting", measures("RF", {0.5, 0.5}, 2.0), -1, VLMModel("x"),
       {true, 1.0, 1.0}},
      {"favoured class", measures("DT", {0.9, 0.1}, 1.0), 1, with_training_counts(80, 10),
       {false, 444.44444444444446, 0.00225}},
      {"favoured class, clamped", measures("DT", {0.7, 0.3}, 1.0), 1, with_training_counts(2, 40),
       {true, 0.39682539682539686, 1.0}},
      {"favoured class without thresholds divides by one", measures("DT", {0.9, 0.1}, 1.0), 1,
       with_training_counts(8, 0), {false, 444.44444444444446, 0.00225}},
      {"favoured class never right", measures("DT", {0.9, 0.1}, 1.0), 1, with_training_counts(0, 10),
       {false, 0.0, 0.0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = Json::object();
    // Adds its fields to r and returns nothing, so every case starts with an empty object.
    sm::judge(r, c.O, c.m, c.vlm);
    EXPECT_EQ(r["overfitting"], c.expect[0]);
    EXPECT_EQ(r["generalization_index"], c.expect[1]);
    EXPECT_EQ(r["percent_data_memorized"], c.expect[2]);
    // All cases keep the accuracy of 80 over the best guess of 50.
    EXPECT_EQ(r["below_best_guess"], Json(false));
  }
}

// None of these three pairs of classifier and mode is judged for overfitting. The state holds no
// training counts, so trying to judge a favoured class would throw instead of passing quietly.
TEST(SystemMeterMeasures, ModeRuleRankingAndBestGuess) {
  VLMModel vlm("x");
  for (auto [kind, O] : std::vector<std::pair<const char*, long long>>{{"RF", 0}, {"NN", 1}, {"DT", -2}}) {
    Json r = Json::object();
    sm::judge(r, O, measures(kind, {0.5, 0.5}, 1.0), vlm);
    EXPECT_FALSE(r.contains("overfitting")) << kind;
    // The ranking does not depend on the mode: a forest has it even where the judgement is left
    // out.
    EXPECT_EQ(r.contains("RF_attribute_ranking"), std::string(kind) == "RF");
  }
  Json r = Json::object();
  sm::judge(r, -1, measures("RF", {0.5, 0.5}, 1.0), vlm);
  // The key is there although the state has no ranking; its value is then null.
  EXPECT_EQ(r["RF_attribute_ranking"], Json(nullptr));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"overfitting", "generalization_index", "percent_data_memorized",
                                            "RF_attribute_ranking", "below_best_guess"}));

  auto m = measures("DT", {0.5, 0.5}, 1.0);
  // Just under the best guess of 50, so even a hundredth of a percent below it sets the flag.
  m.acc = 49.99;
  Json below = Json::object();
  sm::judge(below, -1, m, vlm);
  EXPECT_EQ(below["below_best_guess"], Json(true));
}

// A baseline of zero is a domain error, because nothing can be divided by it. Missing training
// counts and a class index outside the table are runtime errors.
TEST(SystemMeterMeasures, FavouredClassFailures) {
  Json r = Json::object();
  // 100 rows at a share of 0.05: the class-specific baseline truncates to 0.
  EXPECT_THROW(sm::judge(r, 1, measures("DT", {0.95, 0.05}, 1.0, 1.0, 100), with_training_counts(5, 1)),
               std::domain_error);
  // This state was never given training counts, and a favoured class cannot be judged without
  // them.
  EXPECT_THROW(sm::judge(r, 1, measures("DT", {0.5, 0.5}, 1.0), VLMModel("x")), std::runtime_error);
  // There are two classes, so index 2 is one past the end and must be refused rather than read.
  EXPECT_THROW(sm::judge(r, 2, measures("DT", {0.5, 0.5}, 1.0), with_training_counts(1, 1)),
               std::runtime_error);
}

// With a first argument of 1, the result is minus the base-ten logarithm of the second: 10 gives
// -1 and 0.0001 gives 4.
TEST(SystemMeterMeasures, ResilienceToNoise) {
  // Compared exactly, so the last digits are fixed too; an equivalent formula that rounds
  // differently would fail here.
  EXPECT_EQ(sm::resilience_to_noise(1.0, 10.0), -0.9999999999999998);
  EXPECT_EQ(sm::resilience_to_noise(1.0, 0.0001), 4.0);
  EXPECT_THROW(sm::resilience_to_noise(0.0, 1.0), std::domain_error);
}

// ---- text report --------------------------------------------------------

TEST(SystemMeterText, ConfusionBlocks) {
  // Each cell is its share of all rows in the table, not of its own class: 45 of 100 is 45.00%.
  EXPECT_EQ(sm::confusion_block(Json::parse("[[45, 5], [10, 40]]")), " [45.00% 5.00%]\n [10.00% 40.00%]");
  // An empty matrix has no rows to divide by and gives a single blank.
  EXPECT_EQ(sm::confusion_block(Json::array()), " ");

  // A k by k matrix of ones, so each cell is 1/(k*k) of the total and all cells have the same
  // width: 13 classes give 1/169 = 0.59%.
  auto uniform = [](int k) {
    Json m = Json::array();
    for (int i = 0; i < k; ++i) m.push_back(std::vector<int>(static_cast<std::size_t>(k), 1));
    return m;
  };
  // 13 classes at 0.59%: twelve cells fill 73 columns, the thirteenth wraps.
  std::istringstream thirteen(sm::confusion_block(uniform(13)));
  std::string first, second;
  std::getline(thirteen, first);
  std::getline(thirteen, second);
  // Two characters of opening, twelve cells of five and eleven blanks between them: 2 + 60 + 11 =
  // 73.
  EXPECT_EQ(first.size(), 73u);
  EXPECT_EQ(second, "  0.59%]");
  // 12 classes at 0.69%: one line of 74 columns per row.
  std::istringstream twelve(sm::confusion_block(uniform(12)));
  std::getline(twelve, first);
  // The same twelve cells with the closing bracket make 74, which still fits on one line.
  EXPECT_EQ(first.size(), 74u);
  EXPECT_EQ(first.back(), ']');

  // 32*32 = 1024 cells are shortened to the first and last three rows and columns. Three rows, a
  // line of dots and three rows are 7 lines, so 6 line breaks.
  const std::string big = sm::confusion_block(uniform(32));
  EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 6);
  EXPECT_EQ(big.substr(0, big.find('\n')), " [0.10% 0.10% 0.10% ... 0.10% 0.10% 0.10%]");
  EXPECT_NE(big.find("\n ...\n"), std::string::npos);
  const std::string all = sm::confusion_block(uniform(31));
  // 31*31 = 961 cells are still printed in full. Each row takes three lines, of 12, 12 and 7
  // cells, and the last line has no break after it.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 31 * 3 - 1);
}

TEST(SystemMeterText, MultiClassUnsplitReportWithWarnings) {
  // The matrix holds 100 rows with 20 + 10 + 10 = 40 on the diagonal, in line with the counts. The
  // two-class outcome fields are missing, which a report on three classes does not need.
  Json r = Json::parse(R"({"classes": 3, "number_correct": 40, "instance_count": 100,
      "confusion_matrix": [[20, 10, 3], [10, 10, 13], [4, 20, 10]],
      "resilience_to_noise": 1.5, "percent_data_memorized": 2.0, "overfitting": true})");
  // A ratio as small as 0.004 is printed as 0.00.
  sm::Measures m = measures("RF", {0.33, 0.33, 0.34}, 0.004, 1.58, 100);
  m.numclasses = 3;
  // The efficiency is the improvement per bit: (40 - 50)/3 = -3.33.
  m.model_cap = 3;
  m.acc = 40.0;
  m.bestguess = 50.0;
  std::ostringstream out;
  // The state has no recorded split, so the lines on the parts are left out and the closing note
  // appears.
  sm::print_text_report(out, r, -1, m, VLMModel("x"));
  // The memorized part of 2.0 is printed as 100 % at most. Both warnings appear, as the record
  // says it overfits and 40 % is below the best guess of 50 %.
  EXPECT_EQ(out.str(),
            "Classifier Type:                    Random Forest\n"
            "System Type:                         3-way classifier\n"
            "Best-guess accuracy:                 50.00%\n"
            "Overall Model accuracy:              40.00% (40/100 correct)\n"
            "Overall Improvement over best guess: -10.00% (of possible 50.0%)\n"
            "Model capacity (MEC):                3 bits\n"
            "Generalization ratio:                0.00 bits/bit\n"
            "Model efficiency:                    -3.33%/parameter\n"
            "Confusion Matrix:\n"
            " [20.00% 10.00% 3.00%]\n [10.00% 10.00% 13.00%]\n [4.00% 20.00% 10.00%]\n"
            "Avg. noise resilience per instance:  1.50dB\n"
            "Percent of Data Memorized:           100.00%\n"
            "Warning: The prediction model overfits the training data.\n"
            "Warning: The prediction model is less accurate overall than the best guess.\n"
            "Note: Unable to split dataset. The predictor was trained and evaluated on the same data.\n");

  // A favoured class with a forest: no memorized line, no overfitting warning.
  std::ostringstream favoured;
  // The record still holds the memorized part and the overfitting flag, so it is the mode together
  // with the classifier that keeps them out.
  sm::print_text_report(favoured, r, 1, m, VLMModel("x"));
  EXPECT_EQ(favoured.str().find("Memorized"), std::string::npos);
  EXPECT_EQ(favoured.str().find("overfits"), std::string::npos);
}

TEST(SystemMeterText, TwoClassRatesLeftOutWhenTheirSumIsZero) {
  // Every row of class 0 and predicted 0: only the specificity prints.
  Json r = Json::parse(R"({"classes": 2, "number_correct": 10, "instance_count": 10,
      "false_negative_instances": 0, "true_positive_instances": 0, "false_positive_instances": 0,
      "true_negative_instances": 10, "true_negatives": 100.0, "true_positives": 0.0,
      "false_positives": 0.0, "false_negatives": 0.0, "confusion_matrix": [[10]],
      "resilience_to_noise": 0.0, "percent_data_memorized": 0.25, "overfitting": false})");
  // There is only one class in the balance because no row of the other occurs; the class count is
  // set to 2 separately.
  sm::Measures m = measures("NN", {1.0}, 1.0, 1.0, 10);
  m.numclasses = 2;
  // A capacity of 2.5 is printed as 2 bits.
  m.model_cap = 2.5;
  // Accuracy and best guess are equal, and equal is not below, so no warning may appear.
  m.acc = m.bestguess = 100.0;
  std::ostringstream out;
  sm::print_text_report(out, r, -1, m, VLMModel("x"));
  const std::string text = out.str();
  EXPECT_NE(text.find("Model capacity (MEC):                2 bits\n"), std::string::npos);
  // 10/(10 + 0) = 1.00 is the only rate whose divisor is not zero. Recall and miss rate would
  // divide by TP + FN, precision by TP + FP, and the other two by sums of TP, FP and FN, all of
  // them 0 here.
  EXPECT_NE(text.find("True Neg. Rate/Specificity:          1.00\n"), std::string::npos);
  for (const char* left_out : {"Recall", "Precision", "F-1", "Miss Rate", "Critical", "Utilized", "Warning"})
    EXPECT_EQ(text.find(left_out), std::string::npos) << left_out;
  EXPECT_NE(text.find("Percent of Data Memorized:           25.00%\n"), std::string::npos);

  // A two-class record without its outcome counts stops after the first line.
  r.erase("true_negatives");
  std::ostringstream cut;
  EXPECT_THROW(sm::print_text_report(cut, r, -1, m, VLMModel("x")), std::runtime_error);
  // The report is written as it goes, so the line printed before the failure stays in the stream.
  EXPECT_EQ(cut.str(), "Classifier Type:                    Neural Network\n");
}

}  // namespace
