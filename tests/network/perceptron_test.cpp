// Thermal perceptrons: initial draws, the thermal update rules, the training
// budget and stopping rules, and validation.
#include <gtest/gtest.h>

#include <cmath>

#include "network/init.h"
#include "network/perceptron.h"
#include "support/rng.h"

namespace tessaro::network {
namespace {

// Each inner list is one row with the label last. The width comes from the first row, so there
// must be at least one and they must be equally long; the tests build empty tables directly
// instead.
Table table(std::initializer_list<std::initializer_list<double>> rows) {
  Table t(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index r = 0;
  for (const auto& row : rows) {
    Eigen::Index c = 0;
    for (double v : row) t(r, c++) = v;
    ++r;
  }
  return t;
}

// Initial weights and the global random state come from separate generators, so both are
// restarted.
void reseed() {
  init::manual_seed(0);
  support::rng::global().seed_(0);
}

TEST(Init, DrawsFollowTheTensorLibrarysSeededGenerator) {
  // The first five Xavier-uniform draws of a 1 x 5 matrix after
  // manual_seed(0), as the tensor library's CPU generator gives them.
  reseed();
  const Perceptron p(4);
  const double expected[] = {-0.00748682022f, 0.536443591f, -0.823045135f, -0.735939026f, -0.385154366f};
  ASSERT_EQ(p.weights.size(), 5);
  // Weights are single-precision values held in doubles. The literals take the same narrowing and
  // widening, which makes exact comparison possible.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.weights[i], static_cast<double>(static_cast<float>(expected[i])));
  EXPECT_TRUE(p.single);
}

TEST(Perceptron, DeadUnitDecidesOneAndActivationZeroMovesByTheWholeInput) {
  reseed();
  Perceptron p(2);
  p.weights.setZero();
  EXPECT_TRUE(p.is_Dead());
  // With zero weights the activation is 0, and 0 already decides class 1.
  EXPECT_TRUE(p.forward(Eigen::RowVector2d(3.0, -4.0)));
  Table t = table({{2.0, 3.0, 0.0}});
  const TrainResult r = p.train(t, 0.0);  // budget below one pass: exactly one pass
  EXPECT_FALSE(r.done);
  // The row is listed because the pass decided it wrongly, even though the update has since moved
  // the weights to -1 - 2*2 - 3*3 = -14, which decides it correctly.
  ASSERT_EQ(r.unlearned.rows(), 1);
  EXPECT_EQ(r.unlearned.row(0), t.row(0));
  EXPECT_EQ(p.weights, Eigen::Vector3d(-1.0, -2.0, -3.0));
  EXPECT_FALSE(p.single);
  EXPECT_FALSE(p.is_Dead());
}

TEST(Perceptron, ThermalFactorShrinksWithTheActivation) {
  reseed();
  Perceptron p(1);
  p.weights = Eigen::Vector2d(0.5, 0.0);  // activation 0.5 for any x
  Table t = table({{1.0, 0.0}});
  p.train(t, 0.0);
  // The step is scaled by exp(-|activation| / 1.5). Here that is exp(-1/3), about 0.717, and it is
  // subtracted because a row of class 0 was decided as 1. The input is 1, so bias and weight move
  // equally.
  const double f = std::exp(-0.5 / 1.5);
  EXPECT_DOUBLE_EQ(p.weights[0], 0.5 - f);
  EXPECT_DOUBLE_EQ(p.weights[1], -f);

  p.weights = Eigen::Vector2d(-3.0, 0.0);  // decides 0 for a row of class 1
  Table one = table({{2.0, 1.0}});
  p.train(one, 0.0);
  // The activation is -3, so the factor is exp(-2), about 0.135. It is added this time, and the
  // weight moves by twice as much as the bias because the input is 2.
  const double g = std::exp(-3.0 / 1.5);
  EXPECT_DOUBLE_EQ(p.weights[0], -3.0 + g);
  EXPECT_DOUBLE_EQ(p.weights[1], 2.0 * g);
}

TEST(Perceptron, LearnsSeparableRowsAndStops) {
  reseed();
  Perceptron p(2);
  Table t = table({{0, 0, 0}, {0, 1, 0}, {3, 3, 1}, {4, 2, 1}, {1, 0, 0}, {5, 5, 1}});
  // The attributes of class 0 sum to at most 1 and those of class 1 to at least 6, so a line
  // separates them. The huge budget leaves a fully learned table as the reason to stop.
  const TrainResult r = p.train(t, 1e9);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.unlearned.rows(), 0);
  EXPECT_EQ(p.validate(t), 1.0);
  EXPECT_EQ(t.rows(), 6);  // reordered in place, same rows
  EXPECT_DOUBLE_EQ(t.col(2).sum(), 3.0);
}

TEST(Perceptron, EmptyTablesAndForeignBiasClassChangeNothing) {
  reseed();
  Perceptron p(2);
  const Eigen::VectorXd before = p.weights;
  Table empty(0, 3);
  EXPECT_TRUE(p.train(empty, 5).done);
  Table t = table({{1, 1, 0}, {2, 2, 1}});
  // The last argument limits training to one class. With no matching row there is nothing to
  // learn, which counts as done just like an empty table.
  EXPECT_TRUE(p.train(t, 5, false, 7).done);  // no row carries class 7
  EXPECT_EQ(p.weights, before);
  EXPECT_THROW(p.validate(empty), std::invalid_argument);
}

TEST(Perceptron, ValidateComparesDecisionsWithLabels) {
  reseed();
  Perceptron p(1);
  p.weights = Eigen::Vector2d(-1.0, 1.0);  // decides 1 from x >= 1
  // The activation is x - 1, so x = 1 gives 0 and still decides 1. Only the row (2, 0) is decided
  // wrongly, hence 3 of 4.
  EXPECT_EQ(p.validate(table({{0, 0}, {1, 1}, {2, 0}, {5, 1}})), 0.75);
}

TEST(MultiPerceptron, ForwardTakesTheLowestOfEqualTopScores) {
  reseed();
  MultiPerceptron m(3, 1);
  // Rows are classes and the first column is the bias. The attribute weights are zero, so the
  // input 7 has no effect on the scores.
  m.weights << 0.5, 0.0, 0.5, 0.0, 0.1, 0.0;  // scores 0.5, 0.5, 0.1
  EXPECT_EQ(m.forward(Eigen::RowVectorXd::Constant(1, 7.0)), 0);
  m.zero_weights();
  EXPECT_EQ(m.forward(Eigen::RowVectorXd::Constant(1, 7.0)), 0);
}

TEST(MultiPerceptron, UpdateFromDeadStateStaysDead) {
  reseed();
  MultiPerceptron m(3, 2);
  m.zero_weights();
  EXPECT_TRUE(m.is_Dead());
  // The arguments are the attributes, the predicted class and the label. The step (1, 2, -1) is
  // taken from row 0 and added to row 2, so every column still sums to zero. That is why the unit
  // still counts as dead although two rows are no longer zero.
  m.update(Eigen::RowVector2d(2.0, -1.0), 0, 2.0);
  EXPECT_EQ(Eigen::RowVector3d(m.weights.row(0)), Eigen::RowVector3d(-1.0, -2.0, 1.0));
  EXPECT_EQ(Eigen::RowVector3d(m.weights.row(1)), Eigen::RowVector3d(0.0, 0.0, 0.0));
  EXPECT_EQ(Eigen::RowVector3d(m.weights.row(2)), Eigen::RowVector3d(1.0, 2.0, -1.0));
  EXPECT_TRUE(m.is_Dead());

  const auto before = m.weights;
  m.update(Eigen::RowVector2d(2.0, -1.0), 0, 1.0, 2);  // bias class 2, label 1: nothing
  EXPECT_EQ(m.weights, before);
  m.update(Eigen::RowVector2d(2.0, -1.0), 1, 1.0);  // prediction equals label
  EXPECT_TRUE(m.weights.isApprox(before));
}

TEST(MultiPerceptron, SinglePrecisionRowsStaySingle) {
  reseed();
  MultiPerceptron m(3, 2);
  // Neither 0.1 nor 0.3 is exact in single precision, so a result that was not rounded back would
  // show up in the comparison below.
  m.update(Eigen::RowVector2d(0.1, 0.3), 0, 1.0);
  for (Eigen::Index i = 0; i < m.weights.size(); ++i) {
    EXPECT_EQ(m.weights.data()[i], static_cast<double>(static_cast<float>(m.weights.data()[i])));
  }
  EXPECT_TRUE(m.single);
}

TEST(MultiPerceptron, TrainingStopsAndListsDistinctRows) {
  reseed();
  MultiPerceptron m(3, 1);
  // For x = -2 the scores are 2, 0, -2 and for x = 3 they are -3, 0, 3. All three rows are right
  // from the start, so training must leave the weights alone.
  m.weights << 0.0, -1.0, 0.0, 0.0, 0.0, 1.0;  // negative x: class 0, positive: class 2
  Table ok = table({{-2, 0}, {3, 2}, {-1, 0}});
  const auto before = m.weights;
  TrainResult r = m.train(ok, 100);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.unlearned.rows(), 0);
  EXPECT_EQ(m.weights, before);

  // Two copies of a row no weight can learn (first pass accuracy 0 ends it).
  m.zero_weights();
  Table twice = table({{1, 1}, {1, 1}});
  m.weights << 5.0, 0.0, 0.0, 0.0, -5.0, 0.0;  // class 0 always wins by far
  r = m.train(twice, 100);
  EXPECT_FALSE(r.done);
  // The table holds the same unlearned row twice, but the result lists it once.
  EXPECT_EQ(r.unlearned.rows(), 1);

  Table empty(0, 2);
  // Unlike the two-class unit, which reports an empty table as done, this one refuses it.
  EXPECT_THROW(m.train(empty, 10), std::invalid_argument);
}

TEST(MultiPerceptron, ValidateCountsWinningClasses) {
  reseed();
  MultiPerceptron m(3, 1);
  m.weights << 0.0, -1.0, 0.0, 0.0, 0.0, 1.0;
  // The row (4, 1) scores -4, 0, 4, so class 2 wins against the label 1 and 3 of 4 rows are right.
  EXPECT_EQ(m.validate(table({{-2, 0}, {3, 2}, {-1, 0}, {4, 1}})), 0.75);
}

}  // namespace
}  // namespace tessaro::network
