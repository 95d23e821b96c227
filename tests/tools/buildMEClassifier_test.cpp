/*
 * Checks the classifier that sums each row into one energy and cuts the energy axis where the
 * majority class changes. The tests follow its path: compute_thresholds finds the cuts,
 * predictor_source turns them into a Python module, and run does both from a CSV file and records
 * the result in model.vlm. Small hand-made tables make each cut and count checkable by hand. One
 * test runs the generated module under Python, so the text is checked for behaviour as well as
 * wording.
 */
#include "tools/buildMEClassifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/vlmstate.h"
#include "support/csv.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/subprocess.h"

namespace me = tessaro::tools::buildMEClassifier;
using tessaro::core::vlmstate::VLMModel;

namespace {

// The first row sets the width, so the list must not be empty and the rows must be equally long.
// That is why the test for a table without rows builds its matrix directly.
Eigen::MatrixXd table(std::initializer_list<std::initializer_list<double>> rows) {
  Eigen::MatrixXd t(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index r = 0;
  for (const auto& row : rows) {
    Eigen::Index c = 0;
    for (double v : row) t(r, c++) = v;
    ++r;
  }
  return t;
}

// The six-row, three-class example: energies 3, 4, 8, 8, 8, 19.
const char* kSixRows = "1,2,1\n1,3,1\n2,6,0\n5,3,0\n4,4,2\n9,10,2\n";

}  // namespace

// Rows of equal energy form one group with one majority class, and a cut is placed midway between
// neighbouring groups whose majorities differ. In the six-row table the groups 3 and 4 favour
// class 1, 8 favours 0 and 19 favours 2, so the cuts are (4 + 8)/2 = 6 and (8 + 19)/2 = 13.5. The
// correct rows are 1 + 1 + 2 + 1 = 5.
TEST(EnergyThresholds, CutsWhereTheMajorityClassChanges) {
  struct Case {
    const char* what;
    Eigen::MatrixXd arr;
    int64_t n_classes;
    // Pairs run from the highest cut to the lowest, each with the class just above it. With no
    // change of class there is still one pair, at the largest double.
    std::vector<me::ThresholdPair> thresholds;
    double last_energy;
    // The class of the lowest band, which lies under all the cuts and so has no pair of its own.
    int64_t default_label;
    double n_correct;
  };
  const double top = std::numeric_limits<double>::max();
  const Case cases[] = {
      {"six rows", table({{1, 2, 1}, {1, 3, 1}, {2, 6, 0}, {5, 3, 0}, {4, 4, 2}, {9, 10, 2}}), 3,
       {{13.5, 2}, {6.0, 0}}, 3.0, 1, 5.0},
      {"two classes", table({{1, 0}, {2, 0}, {3, 1}, {4, 1}}), 2, {{2.5, 1}}, 1.0, 0, 4.0},
      {"one class", table({{1, 0}, {5, 0}, {3, 0}}), 1, {{top, 0}}, 1.0, 0, 3.0},
      {"one energy", table({{1, 1, 0}, {2, 0, 1}, {0, 2, 1}}), 2, {{top, 1}}, 2.0, 1, 2.0},
      // Equal counts: the lowest class wins and one row counts as wrong.
      {"tie", table({{3, 2}, {3, 1}}), 3, {{top, 1}}, 3.0, 1, 1.0},
      // Far-apart groups with the same majority make no cut.
      {"no change", table({{1, 1}, {1000, 1}, {5000, 0}}), 2, {{3000.0, 0}}, 1.0, 1, 3.0},
      // Adjacent doubles whose midpoint rounds up onto the higher one: the
      // cut stays below it, so the higher row keeps its band.
      {"adjacent energies", table({{1.0000000000000002, 0}, {1.0000000000000004, 1}}), 2,
       {{1.0000000000000002, 1}}, 1.0000000000000002, 0, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const me::Thresholds t = me::compute_thresholds(c.arr, c.n_classes);
    EXPECT_EQ(t.thresholds, c.thresholds);
    // Weights exist only when they are asked for; without them the energy is the plain row sum.
    EXPECT_FALSE(t.w.has_value());
    EXPECT_EQ(t.last_energy, c.last_energy);
    EXPECT_EQ(t.default_label, c.default_label);
    EXPECT_EQ(t.n_correct, c.n_correct);
  }
}

TEST(EnergyThresholds, ZipWeightsFollowTheAttributeRanking) {
  // The state only carries the ranking here: it is neither loaded nor saved, so the path need not
  // exist.
  VLMModel vlm("unused/model.vlm");
  // Ranked [2, 0, 1]: weights 1/4, 1/2, 1/3, so (4, 2, 3) has energy 3 and
  // (4, 2, 6) energy 4.
  vlm.attribute_rank = {2, 0, 1};
  // Entry i of the ranking is the rank of column i, and its weight is 1/(rank + 2): column 0 has
  // rank 2 and gets 1/4. The energies 3 and 4 then put the cut at 3.5.
  me::Thresholds t = me::compute_thresholds(table({{4, 2, 3, 0}, {4, 2, 6, 1}}), 2, &vlm, true);
  EXPECT_EQ(*t.w, (std::vector<double>{0.25, 0.5, 1.0 / 3}));
  EXPECT_EQ(t.thresholds, (std::vector<me::ThresholdPair>{{3.5, 1}}));

  vlm.attribute_rank = nullptr;  // no ranking: weights fall by position
  t = me::compute_thresholds(table({{4, 2, 3, 0}, {4, 2, 6, 1}}), 2, &vlm, true);
  EXPECT_EQ(*t.w, (std::vector<double>{0.5, 1.0 / 3, 0.25}));

  // Rank 3 does not exist among three columns, so the ranking is refused. A missing state is
  // refused too, although a state without a ranking is accepted.
  vlm.attribute_rank = {0, 3, 1};
  EXPECT_THROW(me::compute_thresholds(table({{4, 2, 3, 0}, {4, 2, 6, 1}}), 2, &vlm, true), std::invalid_argument);
  EXPECT_THROW(me::compute_thresholds(table({{4, 2, 3, 0}, {4, 2, 6, 1}}), 2, nullptr, true), std::invalid_argument);
}

TEST(EnergyThresholds, RefusesTablesItCannotSweep) {
  EXPECT_THROW(me::compute_thresholds(Eigen::MatrixXd(0, 3), 2), std::invalid_argument);
  // With two classes the labels must be 0 or 1, so 2 is the first one too large.
  EXPECT_THROW(me::compute_thresholds(table({{1, 0}, {2, 2}}), 2), std::invalid_argument);   // class too large
  EXPECT_THROW(me::compute_thresholds(table({{1, 0}, {2, -1}}), 2), std::invalid_argument);  // negative class
  EXPECT_THROW(me::compute_thresholds(table({{std::nan(""), 0}, {2, 1}}), 2), std::invalid_argument);
}

TEST(ThresholdSource, HeadAndTailForEachClassCount) {
  me::Thresholds three = me::compute_thresholds(table({{1, 2, 1}, {1, 3, 1}, {2, 6, 0}, {5, 3, 0}, {4, 4, 2}, {9, 10, 2}}), 3);
  // The cuts are found from high to low but written in ascending order, because searchsorted needs
  // a sorted array. An energy of 7 gives index 1 - 1 = 0 and so label 0; an energy at or below 6
  // gives -1 and falls to the default class.
  EXPECT_EQ(me::predictor_source(three, 3, 2, false),
            "# Imports -- external\n"
            "import numpy as np # For numpy see: http://numpy.org\n"
            "from numpy import array\n"
            "energy_thresholds = array([6.0, 13.5])\n"
            "labels = array([0.0, 2.0])\n"
            "def eqenergy(rows):\n"
            "    return np.sum(np.ascontiguousarray(rows, dtype=np.float64), axis=1)\n"
            "def classify(rows):\n"
            "    energys = eqenergy(rows)\n"
            "\n"
            "    def thresh_search(input_energys):\n"
            "        numers = np.searchsorted(energy_thresholds, input_energys, side='left')-1\n"
            "        indys = np.argwhere(np.logical_and(numers<=len(energy_thresholds), numers>=0)).reshape(-1)\n"
            "        defaultindys = np.argwhere(np.logical_not(np.logical_and(numers<=len(energy_thresholds), "
            "numers>=0))).reshape(-1)\n"
            "        outputs = np.zeros(input_energys.shape[0])\n"
            "        outputs[indys] = labels[numers[indys]]\n"
            "        if list(defaultindys):\n"
            "            outputs[defaultindys] = 1\n"
            "        return outputs\n"
            "    return thresh_search(energys)\n"
            "\n"
            "numthresholds = 2\n");

  me::Thresholds two = me::compute_thresholds(table({{1, 0}, {2, 0}, {3, 1}, {4, 1}}), 2);
  const std::string src = me::predictor_source(two, 2, 1, false);
  // With two classes the majority flips at each cut, so the label follows from the band number and
  // no label table is written. Just above the cut at 2.5 the result is (0 + 1) % 2 = 1, and below
  // it the default 0 applies.
  EXPECT_EQ(src.find("labels = array("), std::string::npos);
  EXPECT_NE(src.find("    start_label = 1\n    def thresh_search"), std::string::npos);
  EXPECT_NE(src.find("outputs[indys] = (numers[indys] + start_label) % 2\n"), std::string::npos);
  EXPECT_NE(src.find("outputs[defaultindys] = 0\n"), std::string::npos);

  VLMModel vlm("unused/model.vlm");
  me::Thresholds weighted = me::compute_thresholds(table({{1, 2, 3, 0}, {2, 4, 6, 1}}), 2, &vlm, true);
  const std::string wsrc = me::predictor_source(weighted, 2, 3, true);
  EXPECT_NE(wsrc.find("w = array([0.5, 0.3333333333333333, 0.25])\n"), std::string::npos);
  EXPECT_NE(wsrc.find("np.sum(np.ascontiguousarray(w * rows, dtype=np.float64), axis=1)"), std::string::npos);
  // The 50 characters are exactly the three closing lines. The count starts at one cut and then
  // adds three weights.
  EXPECT_EQ(wsrc.substr(wsrc.size() - 50), "numthresholds = 1\n#for weights\nnumthresholds += 3\n");

  me::Thresholds one = me::compute_thresholds(table({{1, 0}, {2, 0}}), 1);
  const std::string osrc = me::predictor_source(one, 1, 1, false);
  // One class still goes through the label table. No finite energy lies above the largest double,
  // so the rows get the default class.
  EXPECT_NE(osrc.find("energy_thresholds = array([1.7976931348623157e+308])\nlabels = array([0.0])\n"),
            std::string::npos);

  std::ostringstream sink;
  // Asking for weights without supplying a weight vector is refused.
  EXPECT_THROW(me::prefunc(sink, 1, {{1.0, 0.0}}, 2, true, std::nullopt), std::invalid_argument);
}

TEST(ThresholdSource, ImportsAndClassifiesUnderPython) {
  tessaro::support::fs::ScratchDir dir{"me_source"};
  me::Thresholds three = me::compute_thresholds(table({{1, 2, 1}, {1, 3, 1}, {2, 6, 0}, {5, 3, 0}, {4, 4, 2}, {9, 10, 2}}), 3);
  // The temporary stream closes with the statement, so the module is completely on disk before
  // Python imports it.
  std::ofstream(dir.path() + "/thresh.py") << me::predictor_source(three, 3, 2, false);
  me::Thresholds two = me::compute_thresholds(table({{1, 0}, {2, 0}, {3, 1}, {4, 1}}), 2);
  std::ofstream(dir.path() + "/alt.py") << me::predictor_source(two, 2, 1, false);
  // The scratch folder is passed along so that the two imports find the generated modules. The
  // rows have energies 3, 19, 7 and 6 for thresh, which gives the classes 1, 2, 0 and 1.
  auto r = tessaro::support::subprocess::run(
      {"/usr/bin/python3", "-c",
       "import numpy as np, thresh, alt\n"
       "print(thresh.classify(np.array([[1.0, 2.0], [9.0, 10.0], [3.0, 4.0], [2.0, 4.0]])).tolist())\n"
       "print(alt.classify(np.array([[0.5], [2.0], [2.6], [9.0]])).tolist(), thresh.numthresholds)\n"},
      {"", dir.path(), {}, 60});
  ASSERT_EQ(r.status, 0) << r.err;
  // Energy 6.0 sits on the lowest cut, so it gets the default class.
  EXPECT_EQ(r.out, "[1.0, 2.0, 0.0, 1.0]\n[0.0, 0.0, 1.0, 1.0] 2\n");
}

// Runs the command inside the test process and turns its exit exception into a status. Each build
// replaces printed, so that text must be checked before the next build.
class BuildTool : public ::testing::Test {
 protected:
  tessaro::support::fs::ScratchDir dir{"me_tool"};
  std::string at(const std::string& n) const { return dir.path() + "/" + n; }
  std::string put(const std::string& n, const std::string& text) const {
    std::ofstream(at(n), std::ios::binary) << text;
    return at(n);
  }
  int build(const std::vector<std::string>& args) {
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    // The status stays 0 unless run throws a ToolExit, so returning normally counts as success.
    int status = 0;
    try {
      me::run(args);
    } catch (const tessaro::support::ToolExit& e) {
      status = e.status;
    }
    // cout gets its own buffer back before the local stream goes out of scope.
    std::cout.rdbuf(old);
    printed = out.str();
    return status;
  }
  // Reads the state file again, so changes made by a later build are seen only after another call.
  VLMModel state() {
    VLMModel vlm(at("model.vlm"));
    vlm.load();
    return vlm;
  }
  std::string printed;
};

TEST_F(BuildTool, SixRowTableStoresTheThresholdTables) {
  // An earlier two-class run left a start label; a three-class run keeps it.
  VLMModel earlier(at("model.vlm"));
  // Marker values that this run has no reason to write. Finding them again shows that it loads the
  // existing state and updates it instead of starting afresh.
  earlier.start_label = 7;
  earlier.val_accuracy = 0.5;
  earlier.save();
  put("train.csv", kSixRows);
  // The validation file does not exist and the run still succeeds: the argument is required, but
  // the file is not.
  ASSERT_EQ(build({at("model.pt"), at("train.csv"), at("missing-val.csv")}), 0);
  EXPECT_EQ(printed, "WARNING: USE THIS PROGRAM AT YOUR OWN RISK. IT OVERWRITES THE INPUT FILES.\n");
  VLMModel s = state();
  EXPECT_EQ(s.energy_thresholds, (nlohmann::ordered_json{6.0, 13.5}));
  // JSON equality treats 6 and 6.0 as the same, so the stored number type needs a check of its
  // own, here and for the labels and the default class.
  EXPECT_TRUE(s.energy_thresholds[0].is_number_float());
  EXPECT_EQ(s.leaf_labels, (nlohmann::ordered_json{0.0, 2.0}));
  EXPECT_TRUE(s.leaf_labels[0].is_number_float());
  EXPECT_EQ(s.default_label, 1);
  EXPECT_TRUE(s.default_label.is_number_integer());
  EXPECT_EQ(s.MEC, 2);
  EXPECT_EQ(s.numthresholds, 2);
  EXPECT_EQ(s.n_classes, 3);
  EXPECT_EQ(s.n_components, 2);
  // Accuracy is the share of correct rows in the training table: one of the three rows with energy
  // 8 is in the minority.
  EXPECT_EQ(s.accuracy.get<double>(), 5.0 / 6);
  EXPECT_EQ(s.modeltype, 2);
  EXPECT_EQ(s.model, at("model.pt"));
  EXPECT_EQ(s.target_acc.get<double>(), 1.0);
  EXPECT_EQ(s.start_label, 7);
  EXPECT_EQ(s.val_accuracy.get<double>(), 0.5);
  EXPECT_NE(tessaro::support::csv::read_file(at("model.pt")).find("numthresholds = 2\n"), std::string::npos);
}

TEST_F(BuildTool, TwoClassesWeightsAndStopat) {
  put("train.csv", "1,0\n2,0\n3,1\n4,1\n");
  ASSERT_EQ(build({at("model.pt"), at("train.csv"), at("val.csv"), "-stopat", "0.5"}), 0);
  VLMModel s = state();
  EXPECT_EQ(s.energy_thresholds, (nlohmann::ordered_json{2.5}));
  EXPECT_EQ(s.start_label, 1);
  EXPECT_EQ(s.default_label, 0);
  EXPECT_EQ(s.leaf_labels, "");
  // The stop value is only recorded as the target: the sweep still reaches 4 of 4 correct rows and
  // does not settle for half.
  EXPECT_EQ(s.accuracy.get<double>(), 1.0);
  EXPECT_EQ(s.target_acc.get<double>(), 0.5);

  put("train3.csv", "1,2,3,0\n2,4,6,1\n");
  ASSERT_EQ(build({at("model.pt"), at("train3.csv"), at("val.csv"), "-w_zip", "--verbose"}), 0);
  s = state();
  EXPECT_EQ(s.MEC, 1);
  // Weights raise numthresholds but not MEC, which stays at the single cut.
  EXPECT_EQ(s.numthresholds, 4);  // one cut plus three weights
}

TEST_F(BuildTool, FailuresExitMinusOneAndLeaveTheStateAlone) {
  VLMModel earlier(at("model.vlm"));
  // An arbitrary mark makes the state file exist beforehand, so that the byte comparison can show
  // whether a failing run touched it.
  earlier.MEC = 42;
  earlier.save();
  const std::string before = tessaro::support::csv::read_file(at("model.vlm"));
  put("one_row.csv", "1,2,0\n");
  put("one_col.csv", "0\n1\n");
  put("empty.csv", "");
  put("text.csv", "1,a,0\n2,3,1\n");
  // In order: no file, too few rows, a label without attributes, no content, and a cell that is
  // not a number.
  for (const char* train : {"missing.csv", "one_row.csv", "one_col.csv", "empty.csv", "text.csv"}) {
    SCOPED_TRACE(train);
    EXPECT_EQ(build({at("model.pt"), at(train), at("val.csv")}), -1);
    EXPECT_EQ(tessaro::support::csv::read_file(at("model.vlm")), before);
    // The model file must be missing as well, so a failing run stops before writing either output.
    EXPECT_FALSE(std::filesystem::exists(at("model.pt")));
  }
}

TEST_F(BuildTool, OptionErrorsAreUsageErrors) {
  put("train.csv", kSixRows);
  // The validation path is missing here; the next two calls have a stop value that is not a number
  // and an unknown option. Such errors give status 2, unlike the -1 for bad data.
  EXPECT_EQ(build({at("model.pt"), at("train.csv")}), 2);
  EXPECT_EQ(build({at("model.pt"), at("train.csv"), at("val.csv"), "-stopat", "high"}), 2);
  EXPECT_EQ(build({at("model.pt"), at("train.csv"), at("val.csv"), "-bogus"}), 2);
  // No state was saved beforehand in this test, so a model.vlm could only come from one of the
  // refused runs.
  EXPECT_FALSE(std::filesystem::exists(at("model.vlm")));
}
