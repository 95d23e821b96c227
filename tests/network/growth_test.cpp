// Growing networks: the capacity that one more neuron would take, the bound
// that ends growth, the hidden feature space and the self-check that a
// network grown on noise stays within the measured bound.
#include <gtest/gtest.h>

#include "capacity/capacity.h"
#include "network/growth.h"
#include "network/init.h"
#include "network/preprocess.h"
#include "support/rng.h"

namespace tessaro::network {
namespace {

// Restarts both generators. Both are shared by the whole process, so without this a test's weights
// and tables would depend on the tests that ran before it.
void reseed() {
  init::manual_seed(0);
  support::rng::global().seed_(0);
}

// Rows of uniform features in [0, 1) with labels drawn from 0..classes-1.
Table noise(Eigen::Index rows, Eigen::Index d, int64_t classes) {
  auto& rng = support::rng::global();
  Table t(rows, d + 1);
  for (Eigen::Index r = 0; r < rows; ++r) {
    // Features and label of a row come from one stream in turn, so changing the row count or width
    // shifts every later draw, including those of the next table.
    for (Eigen::Index c = 0; c < d; ++c) t(r, c) = rng.random_sample();
    t(r, d) = static_cast<double>(rng.randint(0, classes));
  }
  return t;
}

// The expected values count weights and biases: h * (d + 1) for h hidden neurons, plus h + 1 for
// each output. With 4 attributes and one output, the first neuron gives 5 + 2 = 7. With 100
// attributes and 3 classes, the totals are 101 + 6 = 107, 202 + 9 = 211 and 303 + 12 = 315.
TEST(Growth, CapacityOfOneMoreNeuron) {
  EXPECT_EQ(AutoSizingNN(4).MEC_if_add_neuron(), 7);
  EXPECT_EQ(AutoSizingNN(10).MEC_if_add_neuron(), 13);
  AutoSizingNNMulti m(3, 100);
  EXPECT_EQ(m.MEC_if_add_neuron(), 107);
  m.input_layer_perceptrons.emplace_back(3, 100);
  EXPECT_EQ(m.MEC_if_add_neuron(), 211);
  m.input_layer_perceptrons.emplace_back(3, 100);
  EXPECT_EQ(m.MEC_if_add_neuron(), 315);
}

TEST(Growth, BoundEndsGrowthOnlyWhenExceeded) {
  // 4 attributes: one more neuron costs 13 after the first.
  for (const auto& [bound, hidden] : {std::pair<int64_t, std::size_t>{12, 1}, {13, 2}}) {
    // Reseeding inside the loop gives both bounds the same tables and starting weights, so only
    // the bound can change the outcome.
    reseed();
    Table train = noise(60, 4, 2), val = noise(20, 4, 2);
    AutoSizingNN net(4);
    net.Upper_Bound_MEC = bound;
    const Growth g = net.progessive_train(train, val);
    // Two neurons cost 2 * 5 + 3 = 13, which is over a bound of 12 but allowed at 13, so reaching
    // the bound exactly does not stop growth. A third would cost 19.
    EXPECT_EQ(net.input_layer_perceptrons.size(), hidden) << "bound " << bound;
    EXPECT_EQ(net.output_perceptron.has_value(), hidden > 1);
    EXPECT_EQ(net.trained, hidden > 1);
    if (hidden == 1) {
      EXPECT_EQ(g.num_unlearned, 0.0);
    }
    EXPECT_GT(g.since, 0.0);
  }
}

TEST(Growth, SeparableTableEndsWithTheFirstNeuron) {
  // Labels from the decisions of the first neuron's initial weights: its
  // first pass makes no error.
  reseed();
  // Must be the first perceptron made after the reseed, because its weights have to be the ones
  // the network's first neuron will draw.
  const Perceptron probe(1);
  Table train(6, 2);
  for (Eigen::Index r = 0; r < 6; ++r) {
    train(r, 0) = static_cast<double>(r) - 2.5;
    train(r, 1) = probe.forward(train.row(r).head(1)) ? 1.0 : 0.0;
  }
  // Rewinds the generators so that the network starts from the weights probe had. Without it the
  // labels would belong to a different neuron.
  reseed();
  AutoSizingNN net(1);
  const Growth g = net.progessive_train(train, train);
  EXPECT_EQ(net.input_layer_perceptrons.size(), 1u);
  EXPECT_EQ(g.num_unlearned, 0.0);
  EXPECT_EQ(net.validate(train).first, 1.0);
}

TEST(Growth, TwoClassValidateListsEachRow) {
  reseed();
  AutoSizingNN net(1);
  net.input_layer_perceptrons.emplace_back(1);
  // Replaces the drawn weights with ones that put the inputs 5 and 0 on opposite sides of the
  // threshold. Each input appears once with each label, so exactly one row of each pair is right
  // and the accuracy is 0.5.
  net.input_layer_perceptrons[0].weights = Eigen::Vector2d(-1.0, 1.0);
  Table t(4, 2);
  t << 5, 1, 5, 0, 0, 0, 0, 1;
  const auto [acc, per_row] = net.validate(t);
  EXPECT_EQ(acc, 0.5);
  EXPECT_EQ(per_row, (std::vector<double>{1.0, 0.0, 1.0, 0.0}));
}

TEST(HiddenFeatures, TransformAndMatches) {
  reseed();
  Table t(3, 3);
  t << 1, 2, 0, 3, 4, 1, 1, 2, 1;
  // Without neurons only the label column is left. With them, their outputs come first and the
  // label stays last.
  EXPECT_EQ(transform_arr(std::vector<Perceptron>{}, t), Table(t.col(2)));
  std::vector<Perceptron> dead{Perceptron(2)};
  dead[0].weights.setZero();
  const Table h = transform_arr(dead, t);
  // Zero weights give a sum of exactly 0, and the neuron still outputs 1, so the threshold counts
  // 0 as firing.
  EXPECT_EQ(h.col(0), Eigen::Vector3d::Ones());
  EXPECT_EQ(h.col(1), t.col(2));

  // Only the features are compared: rows 0 and 2 match although their labels differ. Passing 0
  // instead of -1 drops row 0 from the result.
  EXPECT_EQ(find_matches(t, Eigen::RowVector2d(1, 2), -1), (std::vector<Eigen::Index>{0, 2}));
  EXPECT_EQ(find_matches(t, Eigen::RowVector2d(1, 2), 0), (std::vector<Eigen::Index>{2}));
  EXPECT_TRUE(find_matches(Table(0, 3), Eigen::RowVector2d(1, 2), -1).empty());
}

// Grown on pure noise, a network never takes more capacity than the data
// meter measures a network needs for that table.
TEST(Growth, NetworkOnNoiseStaysWithinTheMeasuredBound) {
  reseed();
  auto& rng = support::rng::global();
  const std::vector<int64_t> cells = rng.randint(-1000, 1000, 100 * 100);
  const std::vector<int64_t> labels = rng.randint(0, 3, 100);
  Table table(100, 101);
  for (Eigen::Index r = 0; r < 100; ++r) {
    for (Eigen::Index c = 0; c < 100; ++c) table(r, c) = static_cast<double>(cells[static_cast<std::size_t>(r * 100 + c)]);
    table(r, 100) = static_cast<double>(labels[static_cast<std::size_t>(r)]);
  }
  const capacity::CapacityResult result = measure(table, 3);
  AutoSizingNNMulti net(3, 100);
  net.Upper_Bound_MEC = result.capacity;
  // bestguess is a percentage, while the network takes a fraction.
  net.best_guess_accuracy = result.bestguess / 100.0;
  net.progessive_train(table, table);
  const auto h = static_cast<int64_t>(net.input_layer_perceptrons.size());
  // The same count as in the capacity test above, for the size actually reached: two hidden
  // neurons give 211.
  const int64_t grown = h * (net.input_dimensionality + 1) + (h + 1) * net.n_classes;
  EXPECT_LE(grown, result.capacity) << "hidden neurons: " << h;
  // Keeps the check above from passing trivially with a network that stopped at its first neuron.
  EXPECT_GE(h, 2) << "bound " << result.capacity;
}

TEST(Growth, MultiClassGrowthAndForward) {
  reseed();
  Table train = noise(90, 3, 3), val = noise(30, 3, 3);
  AutoSizingNNMulti net(3, 3);
  // With 3 attributes and 3 classes, h neurons cost 7 * h + 3. Five cost 38 and six cost 45, so
  // this bound leaves room for five at most.
  net.Upper_Bound_MEC = 40;
  net.progessive_train(train, val, false, false, -1, true);
  ASSERT_GE(net.input_layer_perceptrons.size(), 1u);
  const double acc = net.validate(train);
  // The labels are noise, so only the valid range of the accuracy is checked, not its level.
  EXPECT_GE(acc, 0.0);
  EXPECT_LE(acc, 1.0);
  const int64_t k = net.forward(train.row(0).head(3));
  EXPECT_TRUE(k >= 0 && k < 3);
}

}  // namespace
}  // namespace tessaro::network
