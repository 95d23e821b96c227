/*
 * Checks how a table is divided into a training and a validation part. The SplitTool tests run the
 * whole command in a scratch folder, then read back the two tables and the model.vlm it leaves
 * there, since shares and capacity figures are stored only in that file. The SplitChoice tests
 * call the functions behind the automatic share directly. Those calls draw from the global random
 * generator, so it must be seeded just before each call whose result is compared.
 */
#include "tools/split_trainval.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "core/vlmstate.h"
#include "meter_run.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/rng.h"

namespace st = tessaro::tools::split_trainval;
using tessaro::core::vlmstate::VLMModel;

namespace {

// Reads a file byte for byte. A file that cannot be opened gives an empty string, just as an empty
// file does, so the tests that need a file to be absent ask stat instead.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The line break after the last row adds no empty entry, so the size of the result is the number
// of rows.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and no
// model state.
class SplitTool : public ::testing::Test {
 protected:
  tessaro::support::fs::ScratchDir dir{"split_test"};
  std::string at(const std::string& n) const { return dir.path() + "/" + n; }
  // Writes a file and returns its path. The stream is a temporary and closes within the statement,
  // so the tool finds the full text.
  std::string put(const std::string& n, const std::string& text) const {
    std::ofstream(at(n), std::ios::binary) << text;
    return at(n);
  }
  // Runs the tool; returns its exit status (0 when it ends normally).
  int split(std::vector<std::string> args) {
    try {
      // Only ToolExit is turned into a status; any other exception goes on to GoogleTest and fails
      // the test.
      st::run(args);
    } catch (const tessaro::support::ToolExit& e) {
      return e.status;
    }
    return 0;
  }
  // Loads the state anew from disk at each call, so the checks see what the tool saved.
  VLMModel state() {
    VLMModel vlm(at("model.vlm"));
    vlm.load();
    return vlm;
  }
};

// 20 rows: class 0 has 10 rows, class 1 has 7, class 2 has 3.
std::string three_classes(const char* labels = "0.0,1.0,2.0") {
  // The label texts are used as given, so "1,2,5" and "0,1,2" test renumbering and number format
  // with otherwise equal rows.
  std::string l[3];
  std::istringstream in(labels);
  for (auto& x : l) std::getline(in, x, ',');
  std::string s;
  // The first column is different in every row, and the label changes at rows 10 and 17. Row 17,
  // for example, is "17.5,1.0,2.0". Some tests compare whole files with this text, so its format
  // matters.
  for (int i = 0; i < 20; ++i) s += std::to_string(i) + ".5," + std::to_string(i % 4) + ".0," + l[i < 10 ? 0 : i < 17 ? 1 : 2] + "\n";
  return s;
}

TEST_F(SplitTool, ForcedShareIsStratifiedAndRepeatable) {
  auto in = put("clean.csv", three_classes());
  ASSERT_EQ(split({at("val.csv"), "-inputfile", in, "-trainfile", at("train.csv"), "-forcesplit", "70"}), 0);
  auto train = lines(slurp(at("train.csv"))), val = lines(slurp(at("val.csv")));
  // 70 % of 10, 7 and 3 rows: 7, 4 and 2 to training.
  std::map<std::string, int> per_class;
  // The text behind the last comma is the label, so this counts the training rows of each class.
  for (auto& l : train) per_class[l.substr(l.rfind(',') + 1)]++;
  // Fractions are dropped class by class: 7.0, 4.9 and 2.1 become 7, 4 and 2, which makes 13 rows.
  EXPECT_EQ(per_class, (std::map<std::string, int>{{"0.0", 7}, {"1.0", 4}, {"2.0", 2}}));
  EXPECT_EQ(train.size() + val.size(), 20u);
  auto vlm = state();
  // The stored shares are those reached, 13/20 = 0.65, not the 70 % asked for.
  EXPECT_DOUBLE_EQ(vlm.train_perc.get<double>(), 13.0 / 20);
  EXPECT_DOUBLE_EQ(vlm.test_perc.get<double>(), 7.0 / 20);
  // The next line indexes the value, so the test stops here if it is no array.
  ASSERT_TRUE(vlm.train_capacity_result.is_array());
  EXPECT_EQ(vlm.train_capacity_result[1], 13);  // numpoints of the training part

  // Kept in memory because the second run writes to the same two paths. That run also finds a
  // model.vlm already there, which must not change the split.
  const std::string first_train = slurp(at("train.csv")), first_val = slurp(at("val.csv"));
  ASSERT_EQ(split({at("val.csv"), "-inputfile", in, "-trainfile", at("train.csv"), "-forcesplit", "70"}), 0);
  EXPECT_EQ(slurp(at("train.csv")), first_train);
  EXPECT_EQ(slurp(at("val.csv")), first_val);
}

TEST_F(SplitTool, WholeTableShares) {
  auto in = put("clean.csv", three_classes());
  ASSERT_EQ(split({at("val.csv"), "-inputfile", in, "-trainfile", at("train.csv"), "-forcesplit", "100"}), 0);
  // At 100 percent no row is left for validation, and the run still succeeds.
  EXPECT_EQ(slurp(at("val.csv")), "");
  EXPECT_EQ(lines(slurp(at("train.csv"))).size(), 20u);
  EXPECT_EQ(state().train_perc.get<double>(), 1.0);
  EXPECT_EQ(state().test_perc.get<double>(), 0.0);

  // With -riskoverfit both parts are the whole table, and the 70 given with -forcesplit has no
  // effect. Both shares are then 1.0, so they need not add up to one.
  ASSERT_EQ(split({at("val.csv"), "-inputfile", in, "-trainfile", at("train.csv"), "-riskoverfit", "-forcesplit",
                   "70"}),
            0);
  EXPECT_EQ(slurp(at("train.csv")), three_classes());
  EXPECT_EQ(slurp(at("val.csv")), three_classes());
  EXPECT_EQ(state().train_perc.get<double>(), 1.0);
  EXPECT_EQ(state().test_perc.get<double>(), 1.0);
  EXPECT_EQ(state().train_capacity_result[1], 20);
}

TEST_F(SplitTool, LabelsRenumberedUnlessClean) {
  // The labels have a gap and do not start at 0; in sorted order 1, 2 and 5 become 0, 1 and 2.
  auto in = put("clean.csv", three_classes("1,2,5"));
  ASSERT_EQ(split({at("val.csv"), "-inputfile", in, "-trainfile", at("train.csv"), "-riskoverfit"}), 0);
  // The input file itself is rewritten with the new labels, not only the parts made from it.
  EXPECT_EQ(slurp(in), three_classes("0.0,1.0,2.0"));
  EXPECT_EQ(slurp(at("train.csv")), three_classes("0.0,1.0,2.0"));

  // These labels have no decimal part, so even a rewrite that changed just the number format would
  // show in the comparison below.
  auto kept = put("kept.csv", three_classes("0,1,2"));
  ASSERT_EQ(split({at("val.csv"), "-inputfile", kept, "-trainfile", at("train.csv"), "--cleanfile", "-forcesplit",
                   "50"}),
            0);
  EXPECT_EQ(slurp(kept), three_classes("0,1,2"));
}

TEST_F(SplitTool, TrainingRowsOnStandardOutputAndOtherFieldsKept) {
  auto in = put("clean.csv", three_classes());
  VLMModel before(at("model.vlm"));
  // A field the split has no use for, saved beforehand: the tool has to load the existing state
  // and add to it rather than start a new one.
  before.target_acc = 0.75;
  before.save();
  std::ostringstream captured;
  auto* old = std::cout.rdbuf(captured.rdbuf());
  int status = split({at("val.csv"), "-inputfile", in, "-forcesplit", "50"});
  // Restored before the first assertion, because a failing ASSERT leaves the function and would
  // leave std::cout pointing at a destroyed buffer.
  std::cout.rdbuf(old);
  ASSERT_EQ(status, 0);
  // Without -trainfile the training rows go to standard output. Together with the validation file
  // they must make up all 20 rows, so nothing else may be printed there.
  EXPECT_EQ(lines(captured.str()).size() + lines(slurp(at("val.csv"))).size(), 20u);
  EXPECT_EQ(state().target_acc.get<double>(), 0.75);
}

// A command line that cannot be understood ends with 2; a table that cannot be read or measured
// ends with -1.
TEST_F(SplitTool, Failures) {
  auto in = put("clean.csv", three_classes());
  EXPECT_EQ(split({at("val.csv"), "-trainfile", at("train.csv")}), 2);             // no -inputfile
  EXPECT_EQ(split({"-inputfile", in}), 2);                                          // no VALIDATIONCSV
  EXPECT_EQ(split({at("val.csv"), "-inputfile", in, "-forcesplit", "half"}), 2);
  EXPECT_EQ(split({at("val.csv"), "-inputfile", at("missing.csv"), "-trainfile", at("t.csv")}), -1);
  auto text = put("text.csv", "a,b\n1,2\n");
  EXPECT_EQ(split({at("val.csv"), "-inputfile", text, "-trainfile", at("t.csv")}), -1);
  // The header line makes the table unreadable as numbers, and the input is left as it was.
  EXPECT_EQ(slurp(text), "a,b\n1,2\n");
  // A single class cannot be measured: the tool fails before writing parts.
  auto one = put("one.csv", "1.0,0.0\n2.0,0.0\n3.0,0.0\n");
  EXPECT_EQ(split({at("val.csv"), "-inputfile", one, "-trainfile", at("t.csv"), "-forcesplit", "50"}), -1);
  struct stat st {};
  // A nonzero result from stat means that the path does not exist. All runs above share the
  // folder, so these checks cover each of them.
  EXPECT_NE(::stat(at("t.csv").c_str(), &st), 0);
  EXPECT_NE(::stat(at("val.csv").c_str(), &st), 0);
  EXPECT_NE(::stat(at("model.vlm").c_str(), &st), 0);
}

// Classes of a single row go wholly to training, which can leave the
// validation part too few classes to measure: the failure says so.
TEST_F(SplitTool, ValidationPartWithoutTwoClassesIsNamed) {
  // The tables have class sizes 2 and 1, then 1, 3 and 1, then 1 and 1. A text may be just the
  // start of the message, as in the second case.
  const struct {
    const char* table;
    const char* says;
  } cases[] = {
      {"1.0,0.0\n2.0,1.0\n3.0,0.0\n",
       "the split left the validation part with a single class: only one of the table's 2 classes has more than one "
       "row, and a class of one row goes wholly to training"},
      {"1.0,0.0\n2.0,1.0\n3.0,2.0\n4.0,1.0\n5.0,1.0\n",
       "the split left the validation part with a single class: only one of the table's 3 classes has more than one "
       "row"},
      {"1.0,0.0\n2.0,1.0\n", "the split left the validation part with no rows: each of the table's 2 classes has one "
                             "row, and a class of one row goes wholly to training"},
  };
  for (const auto& c : cases) {
    const auto in = put("clean.csv", c.table);
    // Uses run_tool because the message is in the log, which split() does not capture. No share is
    // forced, so the tool chooses it.
    const auto o = meter_test::run_tool(&st::run, {at("val.csv"), "-inputfile", in, "-trainfile", at("t.csv")});
    EXPECT_EQ(o.status, -1) << c.table;
    EXPECT_NE(o.log.find("Processing ended due to: " + std::string(c.says)), std::string::npos) << o.log;
  }
}

// The five pairs stand for the shares 5 to 9 in order, and the pair whose two numbers are closest
// wins. In the first case the gaps are 12, 7, 90, 90 and 90, so the second pair gives 6. In the
// next, 6 and 8 tie with a gap of 2.
TEST(SplitChoice, Rules) {
  const int64_t none = -1;
  EXPECT_EQ(st::choose_share({{40, 52}, {47, 40}, {10, 100}, {10, 100}, {10, 100}}), 6);
  EXPECT_EQ(st::choose_share({{9, 1}, {3, 5}, {9, 1}, {5, 3}, {1, 9}}), 8);  // ties go to the larger share
  // No pair has both numbers, so there is nothing to compare and the largest share is taken.
  EXPECT_EQ(st::choose_share({{none, 1}, {1, none}, {none, none}, {2, none}, {none, 4}}), 9);
  // Only the second pair is complete, so it wins in spite of its gap of 499; a missing number must
  // not be used as if it were -1.
  EXPECT_EQ(st::choose_share({{none, 0}, {1, 500}, {none, 3}, {none, none}, {none, 7}}), 6);
}

TEST(SplitChoice, RandomTableGetsHalf) {
  // The table comes from a generator of its own; the global one is left for the split.
  tessaro::support::rng::RandomState rs(1);
  tessaro::capacity::Table t(10000, 11);
  for (Eigen::Index r = 0; r < t.rows(); ++r) {
    for (Eigen::Index c = 0; c < 10; ++c) t(r, c) = rs.random_sample();
    // The label is drawn independently of the ten columns, so there is nothing to learn from them.
    t(r, 10) = static_cast<double>(rs.randint(0, 5));
  }
  tessaro::support::rng::global().seed_(0);
  auto [train, val, measured] = st::multicapacity_based_train_val_split(t, 5);
  // The tolerance allows 4900 to 5100 training rows out of 10000.
  EXPECT_NEAR(static_cast<double>(train.rows()) / 10000, 0.5, 0.01);
  EXPECT_EQ(train.rows() + val.rows(), 10000);
  EXPECT_EQ(measured.numpoints, train.rows());
  // n_classes is not used.
  tessaro::support::rng::global().seed_(0);
  // The same seed as before the first call makes the two results comparable; any difference would
  // come from the changed argument.
  auto again = st::multicapacity_based_train_val_split(t, 99);
  EXPECT_TRUE(std::get<0>(again) == train);
}

}  // namespace
