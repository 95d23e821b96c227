// Preparing the tables: re-coding of large columns, the projection search
// and its record in the model state, class balancing, and the builder's
// duration and copy-name texts.
#include <gtest/gtest.h>

#include <set>

#include "network/builder.h"
#include "network/preprocess.h"
#include "support/fs.h"
#include "support/rng.h"

namespace tessaro::network {
namespace {

using core::vlmstate::Value;
using core::vlmstate::VLMModel;

// A code is the position of a value among the sorted distinct values: 3, 5 and 70000 become 0, 1
// and 2, and equal values share a code. The mapping's keys are the values written as decimal text.
TEST(Recoding, RanksOfDistinctValues) {
  const auto [codes, mapping] = columnnorm({70000, 3, 70000, 5});
  EXPECT_EQ(codes, (std::vector<double>{2, 0, 2, 1}));
  EXPECT_EQ(mapping, Value::parse(R"({"3.0": 0, "5.0": 1, "70000.0": 2})"));
}

TEST(Recoding, ColumnsFromTheThresholdUpAreRecodedAndRecorded) {
  support::fs::ScratchDir dir("recode");
  VLMModel vlm(dir.path() + "/model.vlm");
  Table t(3, 4);
  // Column 0 reaches the threshold with 65536, while column 1 stops one below it. Its -1000000
  // shows that the value counts and not its magnitude. Column 2 has a single distinct value, so
  // all its codes are 0.
  t << 65536, 65535, 70000, 0,  //
      1, -1000000, 70000, 1,    //
      2, 7, 70000, 0;
  normalize(t, vlm);
  EXPECT_EQ(t.col(0), Eigen::Vector3d(2, 0, 1));
  EXPECT_EQ(t.col(1), Eigen::Vector3d(65535, -1000000, 7));
  EXPECT_EQ(t.col(2), Eigen::Vector3d(0, 0, 0));
  EXPECT_EQ(vlm.list_of_cols_to_normalize, Value::parse("[0, 2]"));
  // Mappings run parallel to the list of columns, not to the table: entry 1 belongs to column 2,
  // the second one recoded.
  EXPECT_EQ(vlm.mappings[1], Value::parse(R"({"70000.0": 0})"));

  // A later table without large values clears the record, and saves.
  Table small(2, 2);
  small << 1, 0, 2, 1;
  normalize(small, vlm);
  // A second model loaded from the same file shows that normalize itself saved the cleared record
  // and did not just change the object in memory.
  VLMModel stored(vlm.filename);
  stored.load();
  EXPECT_EQ(stored.list_of_cols_to_normalize, Value::array());
  EXPECT_EQ(stored.mappings, Value::array());
}

// Rows come grouped by class, and their attributes hold the row's own number, so a row can be
// recognised after sampling. With counts {50, 30, 20}, class 2 is rows 80 to 99.
Table labelled(const std::vector<int>& counts, Eigen::Index d = 2) {
  Eigen::Index n = 0;
  for (int c : counts) n += c;
  Table t(n, d + 1);
  Eigen::Index r = 0;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    for (int i = 0; i < counts[k]; ++i, ++r) {
      t.row(r).head(d).setConstant(static_cast<double>(r));
      t(r, d) = static_cast<double>(k);
    }
  }
  return t;
}

// Labels are used as indices without a check, so they must lie between 0 and classes - 1.
std::vector<int> class_counts(const Table& t, int classes) {
  std::vector<int> c(static_cast<std::size_t>(classes));
  for (Eigen::Index r = 0; r < t.rows(); ++r) ++c[static_cast<std::size_t>(t(r, t.cols() - 1))];
  return c;
}

TEST(Balance, CutsEveryClassToTheSmallest) {
  support::rng::global().seed_(0);
  const Table t = labelled({50, 30, 20});
  const Table b = balance(t, 3);
  EXPECT_EQ(b.rows(), 60);
  EXPECT_EQ(class_counts(b, 3), (std::vector<int>{20, 20, 20}));
  std::set<double> kept;
  // Column 0 is the original row number. Sixty distinct numbers among sixty rows mean that no row
  // was taken twice, and the smallest class must appear complete.
  for (Eigen::Index r = 0; r < b.rows(); ++r) kept.insert(b(r, 0));
  for (double v = 80; v < 100; ++v) EXPECT_TRUE(kept.count(v)) << "row " << v << " of the smallest class";
  EXPECT_EQ(kept.size(), 60u);

  EXPECT_EQ(class_counts(balance(labelled({10, 40, 10}), 3), 3), (std::vector<int>{10, 10, 10}));
  // The smallest class sets the size of the others, so a class without rows leaves an empty table.
  EXPECT_EQ(balance(labelled({5, 0, 7}), 3).rows(), 0);
}

TEST(Balance, EqualClassesComeBackUnchangedWithoutADraw) {
  support::rng::global().seed_(0);
  const Table t = labelled({4, 4});
  EXPECT_EQ(balance(t, 2), t);
  EXPECT_EQ(balance(labelled({6}), 1), labelled({6}));
  // The next global draw must equal the first one of a fresh generator with the same seed, so the
  // two calls above used no randomness. Later results would shift if they did.
  EXPECT_EQ(support::rng::global().random_sample(), support::rng::RandomState(0).random_sample());
}

TEST(Preprocess, SmallTableIsRecodedNotProjected) {
  support::fs::ScratchDir dir("prep");
  VLMModel vlm(dir.path() + "/model.vlm");
  Table train(8, 3), val(2, 3);
  train << 1, 100000, 0, 2, 200000, 1, 3, 100000, 0, 4, 300000, 1, 5, 100000, 0, 6, 200000, 1, 7, 300000, 0, 8,
      100000, 1;
  val << 1, 100000, 0, 9, 400000, 1;
  const PreprocessResult p = preprocess(train, val, vlm, 2);
  EXPECT_FALSE(p.do_pca);
  // The training column has the distinct values 100000, 200000 and 300000, so its highest code is
  // 2.
  EXPECT_EQ(p.train.col(1).maxCoeff(), 2.0);
  EXPECT_EQ(p.val(1, 1), 3.0);  // a value the training table lacks gets the next code
  EXPECT_EQ(vlm.list_of_cols_to_normalize, Value::parse("[1]"));
}

// A projection that an earlier build recorded is cleared when this build
// keeps none, so the predictor does not project the new network's inputs.
TEST(Preprocess, StaleProjectionIsCleared) {
  support::fs::ScratchDir dir("prep");
  VLMModel vlm(dir.path() + "/model.vlm");
  core::vlmstate::PcaFacts old;
  old.mean = {1, 2};
  old.components = {{1, 0}};
  old.n_components = 1;
  old.explained_variance = {3};
  vlm.addPCA(old);
  Table train(5, 3);
  train << 1, 2, 0, 2, 3, 1, 3, 1, 0, 4, 4, 1, 5, 0, 0;
  const PreprocessResult p = preprocess(train, train, vlm, 2);
  EXPECT_FALSE(p.do_pca);
  EXPECT_EQ(vlm.pcatrue, false);
  EXPECT_EQ(vlm.pca_mean, Value::array());
  EXPECT_EQ(vlm.components, Value::array());
  // Once the record is cleared, the getter answers with the number 0 in place of a projection.
  EXPECT_TRUE(vlm.getPCA() == Value(0));
}

TEST(Preprocess, ProjectionSearchKeepsOnlyALowerRisk) {
  // 40 rows of 12 noisy attributes: candidates run from m up; whatever is
  // chosen must be recorded with its width and applied to both tables.
  support::rng::global().seed_(5);
  auto& rng = support::rng::global();
  Table train(40, 13);
  for (Eigen::Index r = 0; r < 40; ++r) {
    const double label = static_cast<double>(r % 2);
    // The first two attributes are shifted by the label, so class 0 lies in [0, 1) and class 1 in
    // [1, 2). The other ten are pure noise that a projection may drop.
    for (Eigen::Index c = 0; c < 12; ++c) train(r, c) = rng.random_sample() + (c < 2 ? label : 0.0);
    train(r, 12) = label;
  }
  const Table val = train.topRows(10);
  support::fs::ScratchDir dir("prep");
  VLMModel vlm(dir.path() + "/model.vlm");
  const PreprocessResult p = preprocess(train, val, vlm, 2);
  EXPECT_EQ(p.train.cols(), p.val.cols());
  EXPECT_EQ(p.val.rows(), 10);
  // Either outcome of the search is accepted; the test checks that the tables and the record agree
  // with it.
  if (p.do_pca) {
    EXPECT_LT(p.train.cols(), 13);
    // The table's width includes the label column, which is not a component.
    EXPECT_EQ(vlm.n_components, Value(p.train.cols() - 1));
    EXPECT_EQ(vlm.pcatrue, true);
  } else {
    EXPECT_EQ(p.train.cols(), 13);
  }
}

}  // namespace
}  // namespace tessaro::network

namespace tessaro::network {
namespace {

TEST(BuilderTexts, DurationsAndCopyNames) {
  // The seconds are rounded after the minutes are split off: 119.6 leaves 59.6, which shows as 60
  // and is not carried into the minutes.
  EXPECT_EQ(dhms(119.6), "0d 0h 1m 60s");
  EXPECT_EQ(dhms(86400 + 3600 + 60 + 1.4), "1d 1h 1m 1s");
  // The suffix goes before the extension, and the extension becomes csv whatever it was.
  EXPECT_EQ(unchanged_copy_name("/w/val.txt"), "/w/val_unchanged.csv");
  EXPECT_EQ(unchanged_copy_name("/w/run3_train.csv"), "/w/run3_train_unchanged.csv");
}

}  // namespace
}  // namespace tessaro::network
