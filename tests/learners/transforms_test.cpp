/*
 * Checks scaling and principal components against small tables whose results can be worked out by
 * hand. Each transformer is fitted first and then applied, to the same rows or to new ones, and
 * what it learned in fit must stay in force for the new rows. A shared helper runs the cases that
 * must be refused, each wrapped in a callable so that it throws inside the helper's try block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "learners/pca.h"
#include "learners/scaling.h"

namespace tl = tessaro::learners;

namespace {

// Takes named calls and expects a logic_error, or a type derived from it, from each. A call that
// returns is reported by name and the loop goes on, so one run shows every case that was let
// through.
void expect_all_throw(const std::vector<std::pair<const char*, std::function<void()>>>& cases) {
  for (const auto& [name, call] : cases) {
    try {
      call();
      ADD_FAILURE() << name << ": no error";
    } catch (const std::logic_error&) {
    }
  }
}

}  // namespace

TEST(MinMaxScaler, ScalesEachColumnByItsFittedRange) {
  Eigen::MatrixXd X(3, 3);
  X << 1, 5, -2,
       3, 5, 2,
       2, 5, 0;
  tl::MinMaxScaler s;
  Eigen::MatrixXd expected(3, 3);
  // Column 0 spans 1 to 3, so 2 becomes 0.5. Column 1 is constant and must give 0, not the NaN of
  // 0 / 0.
  expected << 0, 0, 0,
              1, 0, 1,
              0.5, 0, 0.5;
  EXPECT_TRUE(s.fit_transform(X) == expected);
  EXPECT_TRUE(s.data_min() == Eigen::Vector3d(1, 5, -2));
  EXPECT_TRUE(s.data_max() == Eigen::Vector3d(3, 5, 2));
  // New data keeps the fitted range, so it may leave [0, 1].
  Eigen::MatrixXd fresh(1, 3);
  fresh << 5, 6, -4;
  // By column: (5 - 1) / 2 = 2, then 6 - 5 = 1 because a zero range divides by 1, then (-4 + 2) /
  // 4 = -0.5.
  EXPECT_TRUE(s.transform(fresh) == Eigen::RowVector3d(2, 1, -0.5));
}

TEST(MinMaxScaler, RejectsBadInput) {
  Eigen::MatrixXd nan = Eigen::MatrixXd::Zero(2, 2);
  nan(1, 1) = std::nan("");
  tl::MinMaxScaler fitted;
  fitted.fit(Eigen::MatrixXd::Identity(2, 2));
  expect_all_throw({
      {"empty", [] { tl::MinMaxScaler().fit(Eigen::MatrixXd(0, 2)); }},
      {"nan", [&] { tl::MinMaxScaler().fit(nan); }},
      {"unfitted", [] { tl::MinMaxScaler().transform(Eigen::MatrixXd::Zero(1, 2)); }},
      {"width", [&] { fitted.transform(Eigen::MatrixXd::Zero(1, 3)); }},
  });
}

TEST(PCA, PointsOnALineGiveOneComponent) {
  // Rows t * (1, 2) for t = 0..4: centred scores are proportional to
  // -2, -1, 0, 1, 2; the first largest (row 0) is made positive, which
  // points the component at -(1, 2) / sqrt(5).
  Eigen::MatrixXd X(5, 2);
  for (int t = 0; t < 5; ++t) X.row(t) << t, 2 * t;
  tl::PCA pca(2);
  Eigen::MatrixXd scores = pca.fit_transform(X);
  EXPECT_TRUE(pca.mean().isApprox(Eigen::Vector2d(2, 4)));
  EXPECT_NEAR(pca.components()(0, 0), -1 / std::sqrt(5.0), 1e-12);
  EXPECT_NEAR(pca.components()(0, 1), -2 / std::sqrt(5.0), 1e-12);
  EXPECT_NEAR(pca.explained_variance()[0], 12.5, 1e-12);  // 50 / (5 - 1)
  EXPECT_NEAR(pca.explained_variance_ratio()[0], 1.0, 1e-12);
  // The centred rows lie on one line, so the second component has no variance left to explain.
  EXPECT_NEAR(pca.explained_variance_ratio()[1], 0.0, 1e-12);
  // Row 0 is -2 * (1, 2) from the mean, a distance of 2 * sqrt(5). Rows 0 and 4 tie in size, and
  // the first of them decides the sign.
  EXPECT_NEAR(scores(0, 0), 2 * std::sqrt(5.0), 1e-12);
  EXPECT_NEAR(scores.col(1).norm(), 0.0, 1e-12);
}

TEST(PCA, SignFollowsTheScoresNotTheLoadings) {
  // Along (1, -2) with centred positions -1, -1, -1, 3: the largest score is
  // the last row's, so the component keeps its negative largest loading.
  Eigen::MatrixXd X(4, 2);
  const double t[] = {-1, -1, -1, 3};
  // The positions sum to zero, so the column means are exactly 10 and 7. The last row is (13, 1),
  // three steps along (1, -2).
  for (int r = 0; r < 4; ++r) X.row(r) << 10 + t[r], 7 - 2 * t[r];
  tl::PCA pca(1);
  pca.fit(X);
  EXPECT_NEAR(pca.components()(0, 0), 1 / std::sqrt(5.0), 1e-12);
  // A rule that made the largest loading positive would flip this component and fail here.
  EXPECT_NEAR(pca.components()(0, 1), -2 / std::sqrt(5.0), 1e-12);
}

TEST(PCA, WhitenDividesScoresByTheirStandardDeviation) {
  Eigen::MatrixXd X(3, 1);
  X << 0, 1, 5;  // centred -2, -1, 3: variance 14 / 2 = 7
  tl::PCA plain(1), white(1, true);
  plain.fit(X);
  white.fit(X);
  EXPECT_DOUBLE_EQ(plain.components()(0, 0), 1.0);
  EXPECT_NEAR(plain.explained_variance()[0], 7.0, 1e-12);
  Eigen::MatrixXd row(1, 1);
  row << 5;
  EXPECT_NEAR(plain.transform(row)(0, 0), 3.0, 1e-12);
  // The new row is centred with the fitted mean 2 and divided by the fitted deviation sqrt(7). A
  // single row has no spread of its own to use.
  EXPECT_NEAR(white.transform(row)(0, 0), 3.0 / std::sqrt(7.0), 1e-12);
}

TEST(PCA, RejectsBadInput) {
  Eigen::MatrixXd X = Eigen::MatrixXd::Random(5, 3);
  Eigen::MatrixXd nan = X;
  nan(2, 2) = std::nan("");
  tl::PCA fitted(2);
  // Fitted on three columns, so the width case below fails on its two columns and not for being
  // unfitted. Three columns also make 4 components too many.
  fitted.fit(X);
  expect_all_throw({
      {"one row", [] { tl::PCA(1).fit(Eigen::MatrixXd::Ones(1, 3)); }},
      {"no components", [&] { tl::PCA(0).fit(X); }},
      {"too many components", [&] { tl::PCA(4).fit(X); }},
      {"nan", [&] { tl::PCA(1).fit(nan); }},
      {"whiten zero variance", [] { tl::PCA(1, true).fit(Eigen::MatrixXd::Ones(3, 2)); }},
      {"unfitted", [] { tl::PCA(1).transform(Eigen::MatrixXd::Zero(1, 2)); }},
      {"width", [&] { fitted.transform(Eigen::MatrixXd::Zero(1, 2)); }},
  });
}
