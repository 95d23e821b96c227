/*
 * Checks the gradient-boosted forest builder at three levels: the sizing rules alone, the fitted
 * trees, and the whole command. The fixture cleans a sample table, splits it into training and
 * validation files in a scratch folder, and can run the tool in this process with standard output
 * sent to a file. Results are then read back from the model.vlm that a build leaves in that
 * folder. Since builds in one folder share that file, a test must load or compare it before the
 * next build replaces it.
 */
#include "tools/measured_xgboost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/vlmstate.h"
#include "support/csv.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/pyformat.h"
#include "support/subprocess.h"
#include "prep/cleaning.h"

namespace mx = tessaro::tools::measured_xgboost;
using tessaro::core::vlmstate::VLMModel;

namespace {

const std::string kData = std::string(TESSARO_SOURCE_DIR) + "/tests/data/";

// The reader's buffer is viewed column by column, Eigen's default layout. Returning a MatrixXd
// copies the numbers out before the local buffer is freed.
Eigen::MatrixXd read_table(const std::string& path) {
  auto t = tessaro::support::csv::read_numeric(path);
  return Eigen::Map<Eigen::MatrixXd>(t.data.data(), static_cast<Eigen::Index>(t.rows),
                                     static_cast<Eigen::Index>(t.cols));
}

void write_table(const std::string& path, const Eigen::MatrixXd& t) {
  std::string s;
  for (Eigen::Index r = 0; r < t.rows(); ++r) {
    for (Eigen::Index c = 0; c < t.cols(); ++c) {
      if (c) s += ',';
      // The shortest text that reads back as the same double, so the split tables hold exactly the
      // values of the cleaned one.
      s += tessaro::support::pyformat::float_repr(t(r, c));
    }
    s += '\n';
  }
  std::ofstream(path, std::ios::binary) << s;
}

// Standard output at the descriptor level, so that anything the library
// prints with printf or to std::cout is caught too.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& file) {
    // Text that is already buffered belongs to the real output, so it is flushed before descriptor
    // 1 is redirected. The duplicate in saved_ is the way back.
    std::cout.flush();
    fflush(stdout);
    saved_ = dup(1);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    // Descriptor 1 now refers to the file by itself, so the first descriptor is no longer needed.
    close(fd);
  }
  ~StdoutCapture() {
    // Flushing must come before the switch back, or text still in the buffers would end up on the
    // real output instead of in the file.
    std::cout.flush();
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

class ForestTool : public ::testing::Test {
 protected:
  tessaro::support::fs::ScratchDir dir{"xgb_tool"};
  std::string at(const std::string& n) const { return dir.path() + "/" + n; }

  // Cleans a sample table and puts every third row into the validation part.
  void split_sample(const std::string& name) {
    tessaro::velmora::cleaning::clean(kData + name, at("clean.csv"));
    const Eigen::MatrixXd all = read_table(at("clean.csv"));
    // The validation part has exactly as many rows as there are indices with remainder 2. Ten rows
    // give three for validation, namely 2, 5 and 8, and seven for training, so both matrices are
    // filled completely.
    Eigen::MatrixXd train(all.rows() - all.rows() / 3, all.cols()), val(all.rows() / 3, all.cols());
    Eigen::Index t = 0, v = 0;
    for (Eigen::Index r = 0; r < all.rows(); ++r) {
      if (r % 3 == 2 && v < val.rows()) val.row(v++) = all.row(r);
      else train.row(t++) = all.row(r);
    }
    write_table(at("train.csv"), train);
    write_table(at("val.csv"), val);
  }

  // Runs the tool and returns its exit status, or 0 when it returns normally. The capture ends on
  // either path before the caller goes on, so printed() sees everything that was written.
  int build(const std::vector<std::string>& args) {
    StdoutCapture capture(at("stdout.txt"));
    try {
      mx::run(args);
    } catch (const tessaro::support::ToolExit& e) {
      return e.status;
    }
    return 0;
  }
  std::string printed() const { return tessaro::support::csv::read_file(at("stdout.txt")); }
};

}  // namespace

TEST(ForestSizing, DepthIterationsAndLearningRate) {
  struct Case {
    double MEC;
    int64_t classes;
    int64_t depth, estimators;
  } sizes[] = {{1, 2, 2, 200}, {5, 2, 2, 200}, {20, 2, 3, 200}, {100, 2, 4, 200}, {3, 3, 2, 300}, {1000, 10, 5, 1000}};
  // The number of trees is 100 per class whatever the capacity: 200 for two classes, 1000 for ten.
  // The depth grows slowly with the capacity, from 2 at 1 to 5 at 1000.
  for (const auto& c : sizes) {
    const mx::ForestSize s = mx::size_forest(c.MEC, c.classes, 0.5);
    EXPECT_EQ(s.max_depth, c.depth) << c.MEC;
    EXPECT_EQ(s.n_estimators, c.estimators) << c.MEC;
    EXPECT_EQ(s.n_early_stopping_rounds, 10);
  }
  struct Risk {
    double raw, percent, rate;
  } risks[] = {{0.0, 0.0, 1.0},         {0.123456, 12.35, 0.8765000000000001}, {0.25, 25.0, 0.75},
               {0.98, 98.0, 0.020000000000000018}, {0.9799, 97.99, 0.020100000000000007},
               {0.9801, 98.01, 0.02},   {0.985, 98.5, 0.02}, {1.0, 100.0, 0.02}, {1.2, 120.0, 0.02}};
  // The risk becomes a percentage with two decimals, and the learning rate is one minus that
  // rounded risk, but at least 0.02. So 0.123456 gives 12.35 and then 0.8765, while 0.9801 would
  // leave 0.0199 and is raised to 0.02. The comparison is exact, so a different order of rounding
  // and subtracting would fail in the last digits.
  for (const auto& r : risks) {
    const mx::ForestSize s = mx::size_forest(10, 2, r.raw);
    EXPECT_EQ(s.RF_risk, r.percent) << r.raw;
    EXPECT_EQ(s.learning_rate, r.rate) << r.raw;
  }
  EXPECT_EQ(tessaro::support::pyformat::float_repr(mx::size_forest(10, 2, 0.123456).learning_rate),
            "0.8765000000000001");
}

TEST_F(ForestTool, ParsedTreesClassifyLikeTheBoosterAndIgnoreThreadCount) {
  split_sample("segment.csv");
  const Eigen::MatrixXd train = read_table(at("train.csv")), val = read_table(at("val.csv"));
  // The last column holds the class, so the first d columns are the attributes.
  const Eigen::Index d = train.cols() - 1;
  // Only the thread count differs between the two fits, so any difference in the dumps would come
  // from threading.
  auto fit = [&](int threads) {
    return mx::fit_xgb_model_standard(train.leftCols(d), train.col(d), val.leftCols(d), val.col(d), 10, 700, 3, 0.3,
                                      threads);
  };
  mx::Fitted one = fit(1), many = fit(3);
  EXPECT_EQ(one.booster->dump(), many.booster->dump());
  EXPECT_EQ(one.booster->best_ntree_limit, many.booster->best_ntree_limit);

  mx::Booster& b = *many.booster;
  const int64_t max_iter = b.best_ntree_limit;
  const std::string dump = b.dump();
  // Early stopping trained exactly ten iterations past the best one, or all.
  int64_t trees = 0;
  // Each iteration adds one tree per class, and each tree has its own header in the dump. With
  // seven classes and a best limit of 40, early stopping would leave 7 * 50 = 350 trees.
  for (auto at = dump.find("booster["); at != std::string::npos; at = dump.find("booster[", at + 1)) ++trees;
  EXPECT_TRUE(trees == 7 * (max_iter + 10) || trees == 7 * 700) << trees << " trees, best limit " << max_iter;

  VLMModel vlm(at("model.vlm"));
  vlm.n_classes = 7;
  mx::update_vlmstate(vlm, max_iter, dump);
  // Only the trees up to the best iteration are kept, so the ten extra iterations must not be
  // counted in the stored state.
  EXPECT_EQ(vlm.n_boosters, 7 * max_iter);

  int64_t k = 0;
  const std::vector<float> p = b.predict(*many.val, max_iter, &k);
  ASSERT_EQ(k, 7);
  std::string expected;
  for (Eigen::Index r = 0; r < val.rows(); ++r) {
    // The scores lie row after row, k to a row. On a tie max_element picks the first class, as
    // argmax does in the Python walk, so the two sides agree there too.
    const float* row = p.data() + r * k;
    expected += std::to_string(std::max_element(row, row + k) - row) + "\n";
  }
  // The stored tables are Python text, so they are written out as a module that the walk imports.
  // The import of array is needed because the texts call it by that name.
  std::ofstream(at("tables.py")) << "from numpy import array\nn_boosters = " << max_iter * 7
                                 << "\nsplit_vals = " << vlm.split_vals_dict.get<std::string>()
                                 << "\nsplit_feats = " << vlm.split_feats_dict.get<std::string>()
                                 << "\nyes_children = " << vlm.yes_children_dict.get<std::string>()
                                 << "\nlogits = " << vlm.logits_dict.get<std::string>() << "\n";
  // Walks the trees from the stored tables alone. A node stores only its yes child, and the no
  // child is always the next index; -1 marks a leaf. A value below the split goes to yes, and an
  // equal one goes to no. Trees take turns by class, so tree 9 adds its leaf to class 9 % 7 = 2.
  const char* walk =
      "import numpy as np, tables as t\n"
      "rows = np.loadtxt('val.csv', delimiter=',')[:, :-1]\n"
      "for x in rows:\n"
      "    out = np.zeros(7)\n"
      "    for tree in range(t.n_boosters):\n"
      "        node = 0\n"
      "        while t.yes_children[tree][node] != -1:\n"
      "            yes = t.yes_children[tree][node]\n"
      "            node = yes if x[t.split_feats[tree][node]] < t.split_vals[tree][node] else yes + 1\n"
      "        out[tree % 7] += t.logits[tree][node]\n"
      "    print(int(np.argmax(out)))\n";
  auto r = tessaro::support::subprocess::run({"/usr/bin/python3", "-c", walk}, {"", dir.path(), {}, 120});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

TEST_F(ForestTool, BuildsOnRealTablesWithoutPrinting) {
  for (const char* sample : {"credit-g.csv", "segment.csv"}) {
    SCOPED_TRACE(sample);
    // The state of the previous sample is removed, so the checks below cannot pass on results left
    // over from it.
    std::filesystem::remove(at("model.vlm"));
    split_sample(sample);
    // The real command, as the backend starts it. Passive waiting keeps the
    // library's worker threads from spinning when the tests crowd the cores.
    auto r = tessaro::support::subprocess::run(
        {std::string(TESSARO_BIN_DIR) + "/tessaro-tool", "measured_xgboost", "m.pt", "train.csv", "val.csv"},
        {"", dir.path(), {"KIVDEBUG=INFO", "OMP_WAIT_POLICY=passive"}, 600});
    ASSERT_EQ(r.status, 0) << r.err;
    // The library's own progress must arrive as log lines on standard error, while standard output
    // stays empty.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("INFO:root:" + std::string(50, ' ') + "Starting Measured XGBoost.\n"), std::string::npos);
    EXPECT_NE(r.err.find("INFO:root:[0]\teval-merror:"), std::string::npos);
    EXPECT_NE(r.err.find("INFO:root:Actual Best Tree Limit: "), std::string::npos);
    // The model name is only recorded in the state. The trees themselves are stored in model.vlm,
    // so no file of that name may appear.
    EXPECT_FALSE(std::filesystem::exists(at("m.pt")));
    VLMModel s(at("model.vlm"));
    s.load();
    const int64_t classes = std::string(sample) == "segment.csv" ? 7 : 2;
    EXPECT_EQ(s.n_classes, classes);
    EXPECT_EQ(s.modeltype, 3);
    EXPECT_EQ(s.model, "m.pt");
    EXPECT_EQ(s.target_acc.get<double>(), 1.0);
    EXPECT_EQ(s.n_components, read_table(at("train.csv")).cols() - 1);
    ASSERT_TRUE(s.n_boosters.is_number_integer());
    EXPECT_EQ(s.n_boosters.get<int64_t>() % classes, 0);
    EXPECT_TRUE(s.MEC.is_number_integer());
    EXPECT_GT(s.MEC.get<int64_t>(), 0);
    for (const auto* table : {&s.logits_dict, &s.split_feats_dict, &s.split_vals_dict, &s.yes_children_dict}) {
      EXPECT_EQ(table->get<std::string>().rfind("{0: array([", 0), 0u);
    }
    EXPECT_GT(s.val_accuracy.get<double>(), classes == 7 ? 0.85 : 0.6);
    EXPECT_GE(s.accuracy.get<double>(), s.val_accuracy.get<double>() - 0.05);
    ASSERT_TRUE(s.RF_importance_ranking.is_object());
    // Shares are at most 1, so starting at 2 lets the first one pass. After that each share may
    // not exceed the one before, which proves the ranking is in falling order. The keys must be
    // without the "f" that XGBoost puts before feature numbers.
    double total = 0, previous = 2;
    for (const auto& [key, share] : s.RF_importance_ranking.items()) {
      EXPECT_EQ(key.find('f'), std::string::npos);
      EXPECT_LE(share.get<double>(), previous);
      previous = share.get<double>();
      total += share.get<double>();
    }
    EXPECT_NEAR(total, 1.0, 1e-9);
  }
}

TEST_F(ForestTool, FailedBuildsExitMinusOneAndKeepTheState) {
  // A state from an earlier build is already there, and each failing run must leave its bytes as
  // they were.
  VLMModel earlier(at("model.vlm"));
  earlier.MEC = 42;
  earlier.save();
  const std::string before = tessaro::support::csv::read_file(at("model.vlm"));
  std::ofstream(at("good.csv")) << "1,2,0\n2,1,1\n3,3,0\n4,1,1\n5,2,0\n6,0,1\n";
  std::ofstream(at("one_class.csv")) << "1,2,0\n2,1,0\n3,3,0\n4,1,0\n";
  std::ofstream(at("one_row.csv")) << "1,2,0\n";
  std::ofstream(at("empty.csv")) << "";
  std::ofstream(at("gap.csv")) << "1,2,0\n2,1,2\n3,3,0\n4,1,2\n";  // classes 0 and 2: label 2 is refused
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.csv", "good.csv"},  {"good.csv", "missing.csv"}, {"one_class.csv", "good.csv"},
      {"good.csv", "empty.csv"},    {"one_row.csv", "good.csv"}, {"good.csv", "one_row.csv"},
      {"gap.csv", "good.csv"},
  };
  for (const auto& [train, val] : cases) {
    SCOPED_TRACE(train + " / " + val);
    EXPECT_EQ(build({at("m.pt"), at(train), at(val)}), -1);
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(tessaro::support::csv::read_file(at("model.vlm")), before);
  }
  // Leaving out the validation table is a usage error, so the status is 2 and not the -1 of a
  // failed build.
  EXPECT_EQ(build({at("m.pt"), at("good.csv")}), 2);
}

// Validation rows of a class that training lacks count as wrong; nothing is
// refused. The error of every iteration only grows by that one row, so
// training stops alike and the other rows keep their predictions.
TEST_F(ForestTool, ValidationClassUnknownToTrainingCountsAsWrong) {
  const std::string rows = "1,2,0\n2,1,1\n3,3,0\n4,1,1\n5,2,0\n6,0,1\n";
  std::ofstream(at("train.csv")) << rows;
  std::ofstream(at("val.csv")) << rows;
  std::ofstream(at("val_unseen.csv")) << rows << "3,2,2\n";
  ASSERT_EQ(build({at("m.pt"), at("train.csv"), at("val.csv")}), 0);
  // The second build writes to the same model.vlm, so the first result has to be loaded before it
  // runs.
  VLMModel known(at("model.vlm"));
  known.load();
  ASSERT_EQ(build({at("m.pt"), at("train.csv"), at("val_unseen.csv")}), 0);
  VLMModel unseen(at("model.vlm"));
  unseen.load();
  // The number of right rows stays the same while the total grows from 6 to 7. If all six were
  // right, the accuracy would fall from 6/6 to 6/7, which is the factor used here.
  EXPECT_DOUBLE_EQ(unseen.val_accuracy.get<double>(), known.val_accuracy.get<double>() * 6.0 / 7.0);
  EXPECT_EQ(unseen.accuracy, known.accuracy);
  EXPECT_EQ(unseen.n_boosters, known.n_boosters);
}
