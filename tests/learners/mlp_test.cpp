/*
 * Trains small classifiers on tables drawn from seeded generators and checks how well they learn,
 * when training stops and what input is refused. The tests build a table, call fit, then read
 * score, loss, n_iter or predict from the same object. Accuracy is held to loose floors, while
 * repeatability is held to exact equality. The last test works one level lower, stepping two
 * trainers side by side on the same weights and rows.
 */
#include "learners/mlp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "learners/mlp_trainer.h"
#include "support/rng.h"

namespace tl = tessaro::learners;
using tessaro::support::rng::RandomState;

namespace {

struct Labelled {
  Eigen::MatrixXd X;
  std::vector<int> y;
};

// Four jittered corners of the unit square; opposite corners share a class.
Labelled xor_table(int rows, uint32_t seed) {
  RandomState rs(seed);
  Labelled t{Eigen::MatrixXd(rows, 2), std::vector<int>(rows)};
  for (int r = 0; r < rows; ++r) {
    // interval(1) includes its upper end, so a and b are each 0 or 1. The draws of one row happen
    // in a fixed order, which keeps a table repeatable for its seed.
    const int a = static_cast<int>(rs.interval(1)), b = static_cast<int>(rs.interval(1));
    // The jitter lies in [-0.15, 0.15), so the corners never overlap: a 0 stays below 0.15 and a 1
    // stays at 0.85 or above.
    t.X(r, 0) = a + 0.3 * (rs.random_sample() - 0.5);
    t.X(r, 1) = b + 0.3 * (rs.random_sample() - 0.5);
    t.y[r] = a ^ b;
  }
  return t;
}

tl::MLPParams small_batches() {
  tl::MLPParams p;
  p.batch_size = 32;
  return p;
}

}  // namespace

// One straight boundary can get at most three of the four corners right, about 75% of the rows, so
// these floors need a working hidden layer. The second table has its own seed, hence fresh jitter.
TEST(MLP, LearnsXorAndGeneralises) {
  Labelled train = xor_table(400, 1), test = xor_table(200, 2);
  tl::MLPClassifier net(small_batches());
  net.fit(train.X, train.y);
  EXPECT_GT(net.score(train.X, train.y), 0.95);
  EXPECT_GT(net.score(test.X, test.y), 0.9);
  EXPECT_GT(net.n_iter(), 0);
  EXPECT_TRUE(std::isfinite(net.loss()));
}

TEST(MLP, LearnsSeveralClasses) {
  // Three bands of the first column; the unused label 3 only widens the output.
  RandomState rs(3);
  Labelled t{Eigen::MatrixXd(300, 3), std::vector<int>(300)};
  for (int r = 0; r < 300; ++r) {
    for (int c = 0; c < 3; ++c) t.X(r, c) = rs.random_sample();
    // The output width follows the largest label, not the number of labels seen: 0.5 in column 0
    // gives label 2, and label 4 calls for five outputs.
    t.y[r] = t.X(r, 0) < 0.33 ? 0 : t.X(r, 0) < 0.66 ? 2 : 4;
  }
  tl::MLPParams p = small_batches();
  p.learning_rate = 1e-2;
  tl::MLPClassifier net(p);
  net.fit(t.X, t.y);
  EXPECT_GT(net.score(t.X, t.y), 0.9);
}

TEST(MLP, RepeatableForASeed) {
  Labelled t = xor_table(120, 4);
  tl::MLPParams p = small_batches();
  p.max_iter = 30;
  tl::MLPClassifier a(p), b(p);
  a.fit(t.X, t.y);
  b.fit(t.X, t.y);
  // Equal seed, data and parameters must repeat the loss to the last bit, so no tolerance is used
  // here.
  EXPECT_EQ(a.loss(), b.loss());
  EXPECT_EQ(a.predict(t.X), b.predict(t.X));
  p.seed = 1;
  tl::MLPClassifier c(p);
  c.fit(t.X, t.y);
  EXPECT_NE(a.loss(), c.loss());
}

TEST(MLP, StoppingRules) {
  Labelled t = xor_table(64, 5);
  // Cut off by max_iter: not converged.
  tl::MLPParams capped = small_batches();
  capped.max_iter = 3;
  tl::MLPClassifier a(capped);
  a.fit(t.X, t.y);
  EXPECT_EQ(a.n_iter(), 3);
  EXPECT_FALSE(a.converged());

  // No epoch can improve by a huge tolerance: the first sets the best loss and
  // the next n_iter_no_change + 1 fail to beat it.
  tl::MLPParams impatient = small_batches();
  impatient.tol = 1e9;
  impatient.n_iter_no_change = 4;
  tl::MLPClassifier b(impatient);
  b.fit(t.X, t.y);
  // Epoch 1 sets the best loss and epochs 2 to 6 are the five failures. This stop counts as
  // converged, unlike the cap above.
  EXPECT_EQ(b.n_iter(), 6);
  EXPECT_TRUE(b.converged());
}

TEST(MLP, RejectsBadInput) {
  Labelled t = xor_table(20, 6);
  Eigen::MatrixXd nan = t.X;
  nan(0, 0) = std::nan("");
  tl::MLPParams no_hidden;
  no_hidden.hidden = 0;
  tl::MLPParams no_batch;
  no_batch.batch_size = 0;
  std::vector<int> negative = t.y;
  negative[2] = -3;
  tl::MLPParams quick;
  quick.max_iter = 2;
  // The width and empty-score cases need a network that is already fitted, or they would throw for
  // being unfitted instead. Two epochs are enough for that.
  tl::MLPClassifier fitted(quick);
  fitted.fit(t.X, t.y);

  const std::pair<const char*, std::function<void()>> cases[] = {
      {"hidden 0", [&] { tl::MLPClassifier(no_hidden).fit(t.X, t.y); }},
      {"batch 0", [&] { tl::MLPClassifier(no_batch).fit(t.X, t.y); }},
      {"no rows", [] { tl::MLPClassifier().fit(Eigen::MatrixXd(0, 2), {}); }},
      {"label count", [&] { tl::MLPClassifier().fit(t.X, {1}); }},
      {"negative label", [&] { tl::MLPClassifier().fit(t.X, negative); }},
      {"nan", [&] { tl::MLPClassifier().fit(nan, t.y); }},
      {"predict unfitted", [&] { tl::MLPClassifier().predict(t.X); }},
      {"predict width", [&] { fitted.predict(Eigen::MatrixXd::Zero(1, 3)); }},
      {"score empty", [&] { fitted.score(Eigen::MatrixXd(0, 2), {}); }},
  };
  for (const auto& [name, call] : cases) {
    try {
      call();
      // This failure is not fatal, so the remaining cases still run. An exception outside the
      // logic_error family escapes the loop and fails the test.
      ADD_FAILURE() << name << ": no error";
    } catch (const std::logic_error&) {
    }
  }
}

TEST(MLP, DivergenceIsAnErrorNotNaN) {
  // Values this large overflow the network; the caller is told to scale.
  Labelled t = xor_table(40, 7);
  // The largest coordinate becomes about 1.15e308, still below the double limit near 1.8e308. The
  // table is therefore finite when it reaches fit, and the error is a runtime_error from training,
  // not the logic_error of rejected input.
  t.X *= 1e308;
  tl::MLPClassifier net(small_batches());
  EXPECT_THROW(net.fit(t.X, t.y), std::runtime_error);
}

TEST(MLPTrainer, WideAndNarrowPacksTakeTheSameSteps) {
  // (features, hidden, classes, batch): padded and unpadded batches, and the
  // data meter's shapes. The last batch of each run is short.
  const int shapes[][4] = {{3, 5, 3, 7}, {2, 1, 2, 4}, {19, 17, 5, 32}, {19, 20, 10, 32}};
  for (const auto& s : shapes) {
    const int d = s[0], h = s[1], k = s[2], batch = s[3];
    tl::MLPTrainer wide(d, h, k, batch, 1e-3, 1e-4), narrow(d, h, k, batch, 1e-3, 1e-4, tl::MLPTrainer::Packs::narrow);
    RandomState rs(static_cast<uint32_t>(d * 100 + h));
    // Both trainers get the same starting weights, in [-0.5, 0.5), so a later difference can only
    // come from the steps.
    for (std::size_t j = 0; j < wide.size(); ++j) wide.weights()[j] = narrow.weights()[j] = rs.random_sample() - 0.5;
    std::vector<double> row(d);
    std::vector<int> y(batch);
    for (long t = 1; t <= 40; ++t) {
      // The short last batch holds batch / 2 + 1 rows: 4 of 7, 3 of 4, or 17 of 32.
      const int m = t == 40 ? batch / 2 + 1 : batch;
      for (int i = 0; i < m; ++i) {
        for (double& v : row) v = 4.0 * rs.random_sample() - 2.0;
        y[i] = static_cast<int>(rs.interval(k - 1));
        wide.load_row(i, row.data());
        narrow.load_row(i, row.data());
      }
      // Exact equality is the point: both pack widths must do the same arithmetic. The assertion
      // ends the test at the first differing step, since later steps would build on weights that
      // had already parted.
      ASSERT_EQ(wide.step(m, y.data(), t), narrow.step(m, y.data(), t)) << d << "x" << h << "x" << k << " step " << t;
    }
    for (std::size_t j = 0; j < wide.size(); ++j) ASSERT_EQ(wide.weights()[j], narrow.weights()[j]) << j;
  }
}
