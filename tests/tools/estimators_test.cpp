// The build-time estimators: their micro-benchmarks, the TimeEstimate
// forms, and the estimate commands end to end on small clean tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/logging.h"
#include "core/logme.h"
#include "core/vlmstate.h"
#include "meter_run.h"
#include "network/builder.h"
#include "support/csv.h"
#include "support/fs.h"
#include "support/pyjson.h"
#include "support/rng.h"
#include "network/network.h"
#include "tools/predict_build_time.h"
#include "tools/predict_sgd_time.h"

namespace tessaro::tools::predict_rigor_time {
// Declared by hand, so the signature must match the tool's definition, or the link fails.
void run(const std::vector<std::string>& args);
}

namespace {

namespace fs = std::filesystem;
namespace pbt = tessaro::tools::predict_build_time;
using meter_test::run_tool;
using tessaro::network::Table;

const std::string kData = std::string(TESSARO_SOURCE_DIR) + "/tests/data/";

std::string read(const std::string& path) { return tessaro::support::csv::read_file(path); }

// The working folder of one test. The tables, the stored state and the scratch state all go
// through at(), so a test can check what a command left beside its inputs.
struct Folder {
  tessaro::support::fs::ScratchDir dir{"estimators"};
  std::string at(const std::string& name) const { return dir.path() + "/" + name; }
  // Every third row of a clean table in val.csv, the others in train.csv.
  void split(const std::string& clean) const {
    // Lines are taken as they stand, with no header skipped. Counting starts at zero, so seven
    // lines put 0, 3 and 6 into val.csv and 1, 2, 4 and 5 into train.csv.
    std::ifstream in(clean);
    std::ofstream train(at("train.csv")), val(at("val.csv"));
    std::string line;
    for (int i = 0; std::getline(in, line); ++i) (i % 3 == 0 ? val : train) << line << '\n';
  }
  // The temporary stream closes at the end of the statement, so the whole text is on disk before a
  // tool opens the file.
  void write(const std::string& name, const std::string& text) const { std::ofstream(at(name)) << text; }
};

// The texts of the log lines, without their "LEVEL:logger:" prefix.
std::vector<std::string> log_texts(const std::string& log) {
  std::vector<std::string> texts;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Only the first two colons are separators. "INFO:root:Shuffle time: 3" gives "Shuffle time:
    // 3", with its own colon kept, and a line with fewer than two colons is dropped.
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first != std::string::npos && second != std::string::npos) texts.push_back(line.substr(second + 1));
  }
  return texts;
}

// Gives the position of the first text that starts with the prefix, or texts.size() when there is
// none, so callers must compare the result with the size before they use it as an index.
std::size_t index_of_prefix(const std::vector<std::string>& texts, const std::string& prefix) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i].rfind(prefix, 0) == 0) return i;
  return texts.size();
}

TEST(MicroBenchmarks, EmptyWidthsStillTime) {
  // A width of zero leaves no numbers to work on, yet the measured time must still be above zero,
  // just as it must for the width of 20 below.
  EXPECT_GT(pbt::forward_pass_time(0, 3), 0.0);
  EXPECT_GT(pbt::update_time(0), 0.0);
  EXPECT_GT(pbt::forward_pass_time(20, 2), 0.0);
  EXPECT_GT(pbt::update_time(20), 0.0);
}

TEST(MicroBenchmarks, ShuffleKeepsTheRows) {
  // A fixed seed keeps the run repeatable. The check below that the order has changed would
  // otherwise depend on the state earlier tests left in the global generator.
  tessaro::support::rng::global().seed_(0);
  Table t(50, 3);
  // Column 0 names the row and column 1 is twice that, so row 7 is 7, 14, 1. A shuffle that moved
  // single cells instead of whole rows would break the ratio.
  for (Eigen::Index r = 0; r < t.rows(); ++r) t.row(r) << r, 2 * r, r % 2;
  Table before = t;
  EXPECT_GE(pbt::shuffle_time(t), 0.0);
  ASSERT_EQ(t.rows(), 50);
  EXPECT_NE(t, before);
  // Multisets ignore order but count duplicates, so a row that was lost and replaced by a copy of
  // another one still shows as a difference.
  std::multiset<double> a, b;
  for (Eigen::Index r = 0; r < t.rows(); ++r) {
    EXPECT_EQ(t(r, 1), 2 * t(r, 0));  // rows move whole
    a.insert(t(r, 0));
    b.insert(before(r, 0));
  }
  EXPECT_EQ(a, b);

  // A single row has no other order, so the only thing to check is that it comes through the
  // shuffle unchanged.
  Table one(1, 3);
  one << 1, 2, 0;
  pbt::shuffle_time(one);
  EXPECT_EQ(one(0, 1), 2);
}

TEST(TimeEstimateLine, TextAndJsonForms) {
  struct Case {
    double seconds;
    const char* text;
    const char* json;
  };
  // The text form drops the fraction: 93784.2 is 86400 + 7200 + 180 + 4.2, hence 1d 2h 3m 4s. The
  // JSON form keeps the full number as Python would print it, with ".0" on whole values and an
  // exponent for very small or large ones. The 1e16 case needs more than 32 bits for its days.
  for (const Case& c : std::vector<Case>{
           {93784.2, "1d 2h 3m 4s", "{\"k\": 93784.2}"},
           {0.4, "0d 0h 0m 0s", "{\"k\": 0.4}"},
           {0.0, "0d 0h 0m 0s", "{\"k\": 0.0}"},
           {120.0, "0d 0h 2m 0s", "{\"k\": 120.0}"},
           {3.5e-05, "0d 0h 0m 0s", "{\"k\": 3.5e-05}"},
           {1e16, "115740740740d 17h 46m 40s", "{\"k\": 1e+16}"},
           {200.42981441098428, "0d 0h 3m 20s", "{\"k\": 200.42981441098428}"},
       }) {
    EXPECT_EQ(pbt::time_estimate("k", c.seconds, false), c.text) << c.seconds;
    EXPECT_EQ(pbt::time_estimate("k", c.seconds, true), c.json) << c.seconds;
  }
}

TEST(WidthCap, LogRatioOfRowsAndClasses) {
  EXPECT_EQ(pbt::width_cap(3, 3), 1);  // every class once
  // The logarithm of 1000 to base 2 is about 9.97, and the cap is rounded down to 9.
  EXPECT_EQ(pbt::width_cap(1000, 2), 9);
  EXPECT_EQ(pbt::width_cap(1, 2), 0);
  // One class would make the divisor log(1), which is zero, and zero rows have no logarithm. Both
  // must throw rather than give an infinite or undefined width.
  EXPECT_THROW(pbt::width_cap(100, 1), std::domain_error);
  EXPECT_THROW(pbt::width_cap(0, 2), std::domain_error);
}

TEST(PredictBuildTime, OneLineAndTheScratchStateInTheWorkingFolder) {
  Folder f;
  f.split(kData + "iris_clean.csv");
  // This text only has to come back byte for byte at the end of the first run, which shows that
  // the estimate does not write to the stored state.
  f.write("model.vlm", "stored");
  const std::string cwd_dummy = (fs::current_path() / "dummy.vlm").string();
  // The current folder may already hold a dummy.vlm from elsewhere, so the test records whether it
  // was there and later compares, instead of demanding that it be absent.
  const bool dummy_in_cwd = fs::exists(cwd_dummy);

  auto o = run_tool(&pbt::run, {f.at("train.csv"), f.at("val.csv"), "-json"});
  ASSERT_EQ(o.status, 0) << o.log;
  ASSERT_EQ(o.out.rfind("{\"estimate_build_secs\": ", 0), 0u) << o.out;
  ASSERT_EQ(o.out.back(), '\n');
  // The first newline must also be the last character, so the output is exactly one line and a
  // driver can parse it whole.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
  EXPECT_GT(tessaro::support::pyjson::loads(o.out)["estimate_build_secs"].get<double>(), 0.0);
  EXPECT_TRUE(fs::exists(f.at("dummy.vlm")));
  EXPECT_EQ(fs::exists(cwd_dummy), dummy_in_cwd);
  EXPECT_EQ(read(f.at("model.vlm")), "stored");

  // The log's lines in their order.
  const auto texts = log_texts(o.log);
  // Collects where each expected text first appears. A missing one is reported by its prefix, and
  // the sorted check afterwards proves the order while allowing other log lines in between. The
  // prefixes stop before the measured times, which differ from run to run.
  std::vector<std::size_t> at;
  for (const char* prefix : {"Starting ", "Loading Data", "Done Loading Data", "Running Capacity",
                             "Hidden Forward Pass time: ", "Hidden Backward Pass time: ", "Shuffle time: ",
                             "Hidden Neurons Training to be completed in at most ", "Output Forward Pass time: ",
                             "Output Backward Pass time: ", "Estimated time to build model: ", "Ending "}) {
    at.push_back(index_of_prefix(texts, prefix));
    EXPECT_LT(at.back(), texts.size()) << prefix;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(texts[at[0]], "Starting " + std::string(program_invocation_name) + " on " + f.at("train.csv"));

  // Without -json the duration comes out in words. Its value depends on the machine, so the
  // pattern checks only the form, and regex_match makes it cover the whole output, newline
  // included.
  o = run_tool(&pbt::run, {f.at("train.csv"), f.at("val.csv"), "--verbose", "-num_seeds", "3"});
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(std::regex_match(o.out, std::regex("\\d+d \\d+h \\d+m \\d+s\n"))) << o.out;
}

TEST(PredictBuildTime, FailuresPrintNothing) {
  Folder f;
  // Each row carries label 0, so training has a single class. The tool must then end with status
  // -1, log the reason and leave standard output empty.
  f.write("one_class.csv", "1,2,0\n3,4,0\n5,6,0\n");
  f.write("val.csv", "1,2,0\n");
  auto o = run_tool(&pbt::run, {f.at("one_class.csv"), f.at("val.csv"), "-json"});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.log.find("ERROR:root:Processing ended due to: "), std::string::npos);

  o = run_tool(&pbt::run, {f.at("missing.csv"), f.at("val.csv")});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, "");

  // Status 2 is for a command line that cannot be used, here a missing second table and a seed
  // count that is not a number. Status -1 is for a run that started and then failed.
  EXPECT_EQ(run_tool(&pbt::run, {f.at("val.csv")}).status, 2);
  EXPECT_EQ(run_tool(&pbt::run, {f.at("val.csv"), f.at("val.csv"), "-num_seeds", "x"}).status, 2);
}

}  // namespace

// The timed trial and the two estimates built on it run the tensor library.
namespace {

namespace sgd = tessaro::tools::predict_sgd_time;

// Two classes split by the sum of two attributes.
Table separable(int rows) {
  // The values come from modular arithmetic, not a random generator, so a smaller table is always
  // the start of a larger one. Row 1 gives 3.7 and 5.3, a sum of 9.0 and class 0; row 5 gives 8.4
  // and 7.1, a sum of 15.5 and class 1.
  Table t(rows, 3);
  for (int r = 0; r < rows; ++r) {
    const double a = (r * 37 % 101) / 10.0, b = (r * 53 % 97) / 10.0;
    t.row(r) << a, b, a + b > 10 ? 1 : 0;
  }
  return t;
}

TEST(TimedTrial, RunsItsEpochsAndKeepsTheBest) {
  tessaro::support::rng::global().seed_(0);
  const sgd::FloatTable train = sgd::float_table(separable(200)), val = sgd::float_table(separable(30));
  auto engine = tessaro::network::torch_engine::make();
  // Zero epochs must still train one, since a trial without any epoch would have no time to
  // report. The expected log below therefore uses the larger of epochs and 1.
  for (int64_t epochs : {0, 4}) {
    // The trial is set up again on each pass, so the second run does not go on from the weights
    // the first one trained.
    sgd::set_up_trial(*engine, sgd::trial_network(2, 4, 1), train, val, 66, 0.01);
    tessaro::network::priming::PlateauSchedule plateau(0.5, 4);
    std::ostringstream log;
    auto* old = std::cerr.rdbuf(log.rdbuf());
    // The variable must be set before configure_from_env() reads it, and the reset before that
    // clears any logging set up by an earlier test.
    setenv("KIVDEBUG", "INFO", 1);
    tessaro::core::logging::reset();
    tessaro::core::logme::configure_from_env();
    const sgd::TrialResult r = sgd::train_model(*engine, plateau, train, val, epochs, 0.999, 0.001, 16, 20);
    tessaro::core::logging::reset();
    // Standard error gets its own buffer back before the local stream goes away at the end of the
    // pass. Otherwise later output would go to a destroyed buffer.
    std::cerr.rdbuf(old);
    EXPECT_GT(r.time_elapsed, 0.0);
    EXPECT_GE(r.best_acc, 0.0);
    EXPECT_LE(r.best_acc, 1.0);
    const auto texts = log_texts(log.str());
    std::vector<std::string> expected;
    for (int64_t e = 0; e < std::max<int64_t>(epochs, 1); ++e) expected.push_back("Prediction Epoch " + std::to_string(e));
    // Full equality also rules out extra log lines and a wrong epoch count, not just a missing
    // line.
    EXPECT_EQ(texts, expected);
  }
  sgd::set_up_trial(*engine, sgd::trial_network(2, 4, 1), train, val, 66, 0.01);
  tessaro::network::priming::PlateauSchedule plateau(0.5, 4);
  // The last two arguments, 16 and 20 in the good runs above, are set to zero in turn. Each must
  // be refused with a domain_error.
  EXPECT_THROW(sgd::train_model(*engine, plateau, train, val, 1, 0, 0, 0, 20), std::domain_error);
  EXPECT_THROW(sgd::train_model(*engine, plateau, train, val, 1, 0, 0, 16, 0), std::domain_error);
  sgd::FloatTable empty = val;
  // The row count and the values are cleared together so that the table stays consistent and the
  // empty validation set is the only thing wrong with it.
  empty.rows = 0;
  empty.values.clear();
  EXPECT_THROW(sgd::train_model(*engine, plateau, train, empty, 1, 0, 0, 16, 20), std::domain_error);
}

TEST(PredictSgdTime, WithAndWithoutTheNetworkFile) {
  Folder f;
  f.split(kData + "iris_clean.csv");
  // The network has to fit the table: iris has four attributes and three classes, the first and
  // last arguments here. The two-class networks in these tests end in 1 instead.
  tessaro::network::save(sgd::trial_network(4, 3, 3), f.at("model.pt"));
  auto o = run_tool(&sgd::run, {f.at("model.pt"), f.at("train.csv"), f.at("val.csv"), "-json", "-b_per_e", "10"});
  ASSERT_EQ(o.status, 0) << o.log;
  ASSERT_EQ(o.out.rfind("{\"estimate_priming_sec\": ", 0), 0u) << o.out;
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
  EXPECT_NE(o.log.find("INFO:root:Priming will complete in at most "), std::string::npos);

  // Nothing writes none.pt, so this run has to do without a stored network and still give an
  // estimate.
  o = run_tool(&sgd::run, {f.at("none.pt"), f.at("train.csv"), f.at("val.csv"), "-b_per_e", "10", "-b", "500"});
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(std::regex_match(o.out, std::regex("\\d+d \\d+h \\d+m \\d+s\n"))) << o.out;

  // One class: no class term with a network file; no width without one.
  f.write("one.csv", "1,2,0\n3,4,0\n5,6,0\n");
  tessaro::network::save(sgd::trial_network(2, 2, 1), f.at("two.pt"));
  o = run_tool(&sgd::run, {f.at("two.pt"), f.at("one.csv"), f.at("one.csv"), "-json", "-b_per_e", "5"});
  EXPECT_EQ(o.status, 0) << o.log;
  o = run_tool(&sgd::run, {f.at("none.pt"), f.at("one.csv"), f.at("one.csv"), "-json", "-b_per_e", "5"});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(run_tool(&sgd::run, {f.at("two.pt"), f.at("one.csv"), f.at("one.csv"), "-b", "x"}).status, 2);
}

TEST(PredictRigorTime, TargetsSeedsAndTheStoredState) {
  namespace rigor = tessaro::tools::predict_rigor_time;
  Folder f;
  f.split(kData + "iris_clean.csv");
  const std::vector<std::string> files = {f.at("train.csv"), f.at("val.csv"), "-b_per_e", "10"};
  // Copies the shared arguments before adding the extra ones, so that no call sees the options of
  // an earlier one.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = files;
    a.insert(a.end(), extra.begin(), extra.end());
    return run_tool(&rigor::run, a);
  };

  // The folder has no model.vlm yet, and this tool needs the stored accuracy and target, so it
  // must fail before it prints.
  auto o = with({"-json"});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.log.find("ERROR:root:Processing ended due to: Could not find VLMState."), std::string::npos);

  tessaro::core::vlmstate::VLMModel vlm(f.at("model.vlm"));
  // Accuracy equal to the target counts as reached, so the estimate is exactly zero and can be
  // compared as fixed text.
  vlm.target_acc = 0.9;
  vlm.accuracy = 0.9;
  vlm.save();
  const std::string stored = read(f.at("model.vlm"));
  EXPECT_EQ(with({}).out, "0d 0h 0m 0s\n");
  EXPECT_EQ(with({"-json"}).out, "{\"estimate_rigor_secs\": 0.0}\n");
  EXPECT_FALSE(fs::exists(f.at("dummy.vlm")));  // nothing measured
  EXPECT_EQ(read(f.at("model.vlm")), stored);

  // Now the accuracy is below the target. Three seeds must give a measured, positive time, while
  // one seed gives zero even though the target is still missed.
  vlm.accuracy = 0.5;
  vlm.save();
  const std::string below_target = read(f.at("model.vlm"));
  o = with({"-json", "-num_seeds", "3"});
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_GT(tessaro::support::pyjson::loads(o.out)["estimate_rigor_secs"].get<double>(), 0.0);
  EXPECT_TRUE(fs::exists(f.at("dummy.vlm")));
  EXPECT_NE(o.log.find("INFO:root:Estimated time to build and prime model with effort: "), std::string::npos);
  EXPECT_EQ(with({"-json", "-num_seeds", "1"}).out, "{\"estimate_rigor_secs\": 0.0}\n");
  // Measuring may create dummy.vlm, but the user's own state must keep the bytes it had before.
  EXPECT_EQ(read(f.at("model.vlm")), below_target);

  // A threshold classifier at its target still gets the full estimate.
  vlm.modeltype = 2;
  vlm.accuracy = 1.0;
  vlm.save();
  EXPECT_TRUE(std::regex_match(with({"--verbose"}).out, std::regex("\\d+d \\d+h \\d+m \\d+s\n")));
}

}  // namespace
