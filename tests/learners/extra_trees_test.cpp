#include "learners/extra_trees.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "support/rng.h"

namespace tl = tessaro::learners;
using tessaro::support::rng::RandomState;

namespace {

struct Labelled {
  Eigen::MatrixXd X;
  std::vector<int> y;
};

Eigen::MatrixXd uniform_table(int rows, int cols, RandomState& rs) {
  Eigen::MatrixXd X(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) X(r, c) = rs.random_sample();
  return X;
}

// Three classes by bands of column 0; the other columns are noise.
Labelled banded(int rows, int cols, uint32_t seed) {
  RandomState rs(seed);
  Labelled t{uniform_table(rows, cols, rs), std::vector<int>(rows)};
  for (int r = 0; r < rows; ++r) t.y[r] = std::min(2, static_cast<int>(t.X(r, 0) * 3));
  return t;
}

tl::ExtraTreesClassifier fitted(const Labelled& t, tl::ExtraTreesParams p = {}) {
  tl::ExtraTreesClassifier f(p);
  f.fit(t.X, t.y);
  return f;
}

}  // namespace

TEST(ExtraTrees, MemorisesRandomLabelsOnDistinctRows) {
  RandomState rs(7);
  Labelled t{uniform_table(300, 6, rs), std::vector<int>(300)};
  for (int& v : t.y) v = static_cast<int>(rs.interval(2));
  auto f = fitted(t);
  EXPECT_EQ(f.n_classes(), 3);
  EXPECT_DOUBLE_EQ(f.score(t.X, t.y), 1.0);
}

TEST(ExtraTrees, GeneralisesASimpleRule) {
  Labelled train = banded(600, 4, 1), test = banded(400, 4, 2);
  auto f = fitted(train);
  EXPECT_GT(f.score(test.X, test.y), 0.93);
  Eigen::MatrixXd proba = f.predict_proba(test.X);
  ASSERT_EQ(proba.cols(), 3);
  for (Eigen::Index r = 0; r < proba.rows(); ++r) EXPECT_NEAR(proba.row(r).sum(), 1.0, 1e-12);
}

TEST(ExtraTrees, ResultDependsOnSeedOnlyNotOnThreads) {
  Labelled train = banded(500, 9, 3), test = banded(300, 9, 4);
  tl::ExtraTreesParams one{}, many{};
  one.n_threads = 1;
  many.n_threads = 5;
  auto a = fitted(train, one), b = fitted(train, many);
  EXPECT_TRUE(a.predict_proba(test.X) == b.predict_proba(test.X));
  EXPECT_EQ(a.feature_importances(), b.feature_importances());

  tl::ExtraTreesParams other = many;
  other.seed = 1;
  EXPECT_FALSE(fitted(train, other).predict_proba(test.X) == a.predict_proba(test.X));
}

// The measurement's shortcuts give what fit + predict give: the fitted rows'
// classes without walking the trees, and the other rows' classes from a
// forest walked a few trees at a time, on any thread count. The table has
// duplicate rows with differing labels, a constant column and columns on a
// coarse grid, so that leaves of all kinds occur.
TEST(ExtraTrees, FitPredictAndFittedPredictionsMatchPredict) {
  RandomState rs(11);
  Labelled t{uniform_table(900, 5, rs), std::vector<int>(900)};
  for (int r = 0; r < 900; ++r) {
    for (int c = 0; c < 5; ++c) t.X(r, c) = std::floor(t.X(r, c) * (c < 2 ? 3 : 40));
    t.y[r] = static_cast<int>(rs.interval(3));
  }
  t.X.col(4).setConstant(1.0);
  const Eigen::MatrixXd train = t.X.topRows(600), other = t.X.bottomRows(300);
  const std::vector<int> y(t.y.begin(), t.y.begin() + 600);
  for (int threads : {1, 3}) {
    tl::ExtraTreesParams p{};
    p.n_threads = threads;
    p.n_estimators = 37;
    auto whole = fitted({train, y}, p);
    EXPECT_EQ(whole.fitted_predictions(), whole.predict(train)) << threads;
    EXPECT_LT(whole.score(train, y), 1.0);  // the duplicates cannot all be right

    tl::ExtraTreesClassifier walked(p);
    EXPECT_EQ(walked.fit_predict(t.X.topRows(600), y, t.X.bottomRows(300)), whole.predict(other)) << threads;
    EXPECT_EQ(walked.fitted_predictions(), whole.fitted_predictions());
    EXPECT_EQ(walked.feature_importances(), whole.feature_importances());
    EXPECT_THROW(walked.predict(other), std::logic_error);
  }
}

TEST(ExtraTrees, ImportancesSumToOneAndFavourTheInformativeColumn) {
  Labelled t = banded(800, 6, 5);
  auto f = fitted(t);
  const auto& imp = f.feature_importances();
  ASSERT_EQ(imp.size(), 6u);
  double sum = 0;
  for (double v : imp) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  for (int c = 1; c < 6; ++c) EXPECT_GT(imp[0], 2 * imp[c]) << "column " << c;
}

TEST(ExtraTrees, DegenerateTables) {
  // One row: a lone leaf, no importance anywhere.
  Labelled one{Eigen::MatrixXd::Constant(1, 3, 2.5), {1}};
  auto f1 = fitted(one);
  EXPECT_EQ(f1.predict(one.X), std::vector<int>{1});
  EXPECT_EQ(f1.feature_importances(), std::vector<double>(3, 0.0));

  // Constant features cannot separate rows: leaves hold the class shares.
  Labelled flat{Eigen::MatrixXd::Constant(4, 2, 1.0), {0, 1, 1, 1}};
  Eigen::MatrixXd p = fitted(flat).predict_proba(flat.X);
  EXPECT_DOUBLE_EQ(p(0, 0), 0.25);
  EXPECT_DOUBLE_EQ(p(3, 1), 0.75);

  // Duplicate rows with different labels, beside separable ones; an unused
  // label index still gets its (empty) probability column.
  Eigen::MatrixXd X(4, 2);
  X << 0, 5, 0, 5, 1, 5, 2, 5;
  Labelled dup{X, {0, 2, 2, 0}};
  auto fd = fitted(dup);
  Eigen::MatrixXd pd = fd.predict_proba(X);
  ASSERT_EQ(pd.cols(), 3);
  EXPECT_DOUBLE_EQ(pd(0, 0), 0.5);
  EXPECT_DOUBLE_EQ(pd(0, 2), 0.5);
  EXPECT_DOUBLE_EQ(pd.col(1).sum(), 0.0);
  EXPECT_EQ(fd.predict(X.bottomRows(2)), (std::vector<int>{2, 0}));
  EXPECT_NEAR(fd.feature_importances()[0], 1.0, 1e-12);  // column 1 is constant

  // A single class.
  Labelled mono = banded(50, 3, 6);
  std::fill(mono.y.begin(), mono.y.end(), 0);
  auto fm = fitted(mono);
  EXPECT_EQ(fm.n_classes(), 1);
  EXPECT_DOUBLE_EQ(fm.score(mono.X, mono.y), 1.0);
}

TEST(ExtraTrees, RejectsBadInput) {
  Labelled t = banded(20, 3, 8);
  Eigen::MatrixXd with_nan = t.X;
  with_nan(3, 1) = std::nan("");
  tl::ExtraTreesParams too_many{};
  too_many.max_features = 4;
  tl::ExtraTreesParams no_trees{};
  no_trees.n_estimators = 0;
  std::vector<int> negative = t.y;
  negative[0] = -1;

  struct Case { const char* name; std::function<void()> call; };
  const Case cases[] = {
      {"no rows", [] { tl::ExtraTreesClassifier().fit(Eigen::MatrixXd(0, 3), {}); }},
      {"no columns", [] { tl::ExtraTreesClassifier().fit(Eigen::MatrixXd(2, 0), {0, 1}); }},
      {"label count", [&] { tl::ExtraTreesClassifier().fit(t.X, {0, 1}); }},
      {"negative label", [&] { tl::ExtraTreesClassifier().fit(t.X, negative); }},
      {"nan", [&] { tl::ExtraTreesClassifier().fit(with_nan, t.y); }},
      {"max_features", [&] { tl::ExtraTreesClassifier(too_many).fit(t.X, t.y); }},
      {"no trees", [&] { tl::ExtraTreesClassifier(no_trees).fit(t.X, t.y); }},
      {"predict unfitted", [&] { tl::ExtraTreesClassifier().predict(t.X); }},
      {"predict width", [&] { fitted(t).predict(Eigen::MatrixXd::Zero(2, 4)); }},
      {"score empty", [&] { fitted(t).score(Eigen::MatrixXd(0, 3), {}); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::logic_error& e) {  // invalid_argument is one too
      EXPECT_NE(std::string(e.what()), "") << c.name;
    }
  }
}
