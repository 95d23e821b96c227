// The plain capacity measurement, collision counting, the stratified split,
// the risk-weighted re-measure and the small formulas beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "capacity/capacity.h"
#include "support/npsum.h"
#include "support/rng.h"

namespace cap = tessaro::capacity;
using cap::Table;

namespace {

// Builds a table row by row. The width comes from the first row, so there must be at least one row
// and all rows need the same length. By the convention of these tests the last column is the
// label.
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

// The attribute sums, called energies here, are 3, 4, 8, 8, 8 and 19. The three rows at 8 belong
// to classes 0, 0 and 2, which makes that group the table's one collision.
Table six_rows() {
  return table({{1, 2, 1}, {1, 3, 1}, {2, 6, 0}, {5, 3, 0}, {4, 4, 2}, {9, 10, 2}});
}

}  // namespace

TEST(Measurement, SixRowThreeClassExample) {
  Table t = six_rows();
  cap::CapacityResult r = cap::multiclasscapreq_np_fast(t, 3);
  EXPECT_EQ(r.numfeats, 2);
  EXPECT_EQ(r.numpoints, 6);
  // From the highest energy down, the majorities are 2 (19), 0 (8), 1 (4) and 1 (3), so the class
  // switches twice.
  EXPECT_EQ(r.changes, 2);
  // All three rows of the mixed group at energy 8 count as collisions. The one row of class 2 in
  // it is the non-majority part and the single row that is not correct, hence 5 of 6.
  EXPECT_EQ(r.collisions, 3.0);
  EXPECT_EQ(r.non_majority_collisions, 1.0);
  EXPECT_EQ(r.ncorrect, 5.0);
  EXPECT_EQ(r.accuracy, 0.8333333333333334);
  EXPECT_EQ(r.TPR_per_class, (std::vector<double>{1.0, 1.0, 0.5}));
  EXPECT_EQ(r.num_corrects_per_class, (std::vector<double>{2, 2, 1}));
  // A switch is credited to the class being entered: once to 0 and once to 1. Class 2 comes first
  // in the walk, so nothing is entered there.
  EXPECT_EQ(r.param_count_per_class, (std::vector<double>{1, 1, 0}));
  // maxclusters is 4.000000000000001, whose quotient log2 rounds the
  // random-label cuts up to 3 while the expected cuts stay at 2.
  EXPECT_EQ(r.expcuts, 2);
  EXPECT_EQ(r.capacity, 15);
  EXPECT_NEAR(r.risk_NN, 100.0 * 15 / 21, 1e-9);
  EXPECT_NEAR(r.chancetoguess, 100.0 / std::pow(4.0 / 3.0, 15), 1e-12);
  // 5 correct rows over 2 changes, times log2 of the 3 classes.
  EXPECT_NEAR(r.G_clustering, 2.5 * std::log2(3.0), 1e-12);
  EXPECT_NEAR(r.risk_clustering, 60.0, 1e-9);
  EXPECT_NEAR(r.bestguess, 100.0 / 3, 1e-12);
  EXPECT_EQ(r.num_of_each_class, (std::vector<int64_t>{2, 2, 2}));
}

// One table with the figures worked out for it. The vectors hold one value per class, and nmc is
// compared with non_majority_collisions.
struct FormulaCase {
  const char* name;
  Table t;
  int64_t changes, expcuts, capacity;
  std::vector<double> param_count, tpr;
  double collisions, nmc, risk_NN, G_clustering, risk_clustering, chancetoguess;
};

TEST(Measurement, WorkedTwoClassTables) {
  // Walking down the energies, "separable" switches once, into class 0. "alternating" reads 0, 1,
  // 0, 1 and switches three times, twice into class 1. In "one energy" every row sums to 2, so a
  // single group holds all three rows, its majority is class 0 and class 1 gets nothing right.
  const FormulaCase cases[] = {
      {"separable", table({{1, 0}, {2, 0}, {3, 1}, {4, 1}}), 1, 1, 2, {1, 0}, {1, 1},
       0, 0, 50.0, 4.0, 50.0, 25.0},
      {"alternating", table({{1, 1}, {2, 0}, {3, 1}, {4, 0}}), 3, 2, 7, {1, 2}, {1, 1},
       0, 0, 100.0, 4.0 / 3.0, 150.0, 0.006103515625},
      {"one energy", table({{1, 1, 0}, {2, 0, 0}, {0, 2, 1}}), 0, 1, 3, {0, 0}, {1, 0},
       3, 1, 60.0, 0.0, 112.5, 12.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and the measurement may rewrite labels in its argument, so it gets a
    // copy.
    Table t = c.t;
    cap::CapacityResult r = cap::multiclasscapreq_np_fast(t, 2);
    EXPECT_EQ(r.changes, c.changes);
    EXPECT_EQ(r.expcuts, c.expcuts);
    EXPECT_EQ(r.capacity, c.capacity);
    EXPECT_EQ(r.param_count_per_class, c.param_count);
    EXPECT_EQ(r.TPR_per_class, c.tpr);
    EXPECT_EQ(r.collisions, c.collisions);
    EXPECT_EQ(r.non_majority_collisions, c.nmc);
    EXPECT_NEAR(r.risk_NN, c.risk_NN, 0.01);
    // The one-energy table has no changes to divide by, so its zero in the list means that the
    // figure is not compared.
    if (c.G_clustering > 0) {
      EXPECT_NEAR(r.G_clustering, c.G_clustering, 1e-12);
    }
    EXPECT_DOUBLE_EQ(r.risk_clustering, c.risk_clustering);
    EXPECT_EQ(r.chancetoguess, c.chancetoguess);
  }
}

TEST(Measurement, RecordSlotsWithOptionsOff) {
  Table t = six_rows();
  cap::Json rec = cap::multiclasscapreq_np_fast(t, 3).to_json();
  // The record is a list addressed by position, so its length has to be right before any slot is
  // read.
  ASSERT_EQ(rec.size(), 38u);
  // The figures of options that were not requested hold the integer -1. Slot 25 is absent from
  // this list because it carries a real 100.0 even then.
  for (int i : {23, 24, 26, 27, 28, 29, 30, 31, 33, 34, 35, 36, 37}) {
    // The kind is tested first, so a real -1.0 or a null is reported as a failure of that slot and
    // never converted to int.
    EXPECT_TRUE(rec[i].is_number_integer() && rec[i].get<int>() == -1) << "slot " << i;
  }
  EXPECT_TRUE(rec[25].is_number_float());
  EXPECT_EQ(rec[25].get<double>(), 100.0);
  EXPECT_EQ(rec[14], false);
  EXPECT_TRUE(rec[18].is_null());
  EXPECT_TRUE(rec[13].is_number_float());  // counts stay reals
  EXPECT_TRUE(rec[6].is_number_integer());
  // A stored record comes back with its kinds.
  EXPECT_EQ(cap::CapacityResult::from_json(rec).to_json(), rec);
}

TEST(Measurement, RemapsLabelsInPlaceOnlyWhenNeeded) {
  Table odd = table({{1, 5}, {2, 5}, {3, 7}, {4, 7}});
  cap::multiclasscapreq_np_fast(odd, 2);
  // The distinct labels 5 and 7 become 0 and 1 in the caller's own table.
  EXPECT_EQ(odd.col(1), (Eigen::VectorXd(4) << 0, 0, 1, 1).finished());

  Table plain = table({{1, 0}, {2, 0}, {3, 1}, {4, 1}});
  Table before = plain;
  cap::multiclasscapreq_np_fast(plain, 2);
  // Labels that already run from 0 to k-1 leave the entire table as it was, attributes included.
  EXPECT_EQ(plain, before);
}

TEST(Measurement, ColumnListChangesEnergiesButNotFeatureCount) {
  // Column 0 separates the classes; column 1 alone does not.
  Table t = table({{1, 4, 0}, {2, 3, 0}, {3, 2, 1}, {4, 1, 1}});
  // Either column alone puts the two classes on opposite sides, which gives one change. Added
  // together, every row sums to 5, so all rows fall into one group and no change is left.
  cap::MeasureOptions only0, only1, none;
  only0.collist = std::vector<int>{0};
  only1.collist = std::vector<int>{1};
  // An empty list is not the same as no list: it selects no column at all, while leaving the
  // option unset takes them all.
  none.collist = std::vector<int>{};
  EXPECT_EQ(cap::multiclasscapreq_np_fast(t, 2, only0).changes, 1);
  EXPECT_EQ(cap::multiclasscapreq_np_fast(t, 2, only1).changes, 1);
  cap::CapacityResult all = cap::multiclasscapreq_np_fast(t, 2);  // sums are all 5
  EXPECT_EQ(all.changes, 0);
  cap::CapacityResult empty = cap::multiclasscapreq_np_fast(t, 2, none);
  EXPECT_EQ(empty.changes, 0);
  // With no column every row has the same energy. The two classes tie at two rows each, so half
  // the rows are correct, while numfeats still counts the table's own two attributes.
  EXPECT_EQ(empty.accuracy, 0.5);
  EXPECT_EQ(empty.numfeats, 2);
}

TEST(Measurement, TwoRowsGiveNoChanceFigure) {
  Table t = table({{1, 0}, {2, 1}});  // maxclusters 1: no random-label cuts
  EXPECT_EQ(cap::multiclasscapreq_np_fast(t, 2).chancetoguess, 0.0);
}

TEST(Measurement, RefusesTablesItCannotMeasure) {
  Table one = table({{1, 0}, {2, 0}});
  // A table with a single class cannot be measured, even when the caller passes the matching class
  // count.
  EXPECT_THROW(cap::multiclasscapreq_np_fast(one, 1), std::invalid_argument);
  Table t = six_rows();
  // The table holds three labels but the caller announces two, and the mismatch is refused.
  EXPECT_THROW(cap::multiclasscapreq_np_fast(t, 2), std::invalid_argument);
  // Two valid classes are present besides the NaN, so the stated count would fit if that row were
  // skipped. The table is refused all the same.
  Table nan_label = table({{1, 0}, {2, NAN}, {3, 1}});
  EXPECT_THROW(cap::multiclasscapreq_np_fast(nan_label, 2), std::invalid_argument);
  // A NaN attribute makes the row's sum NaN, which has no place in an order of energies.
  Table nan_value = table({{1, 0}, {NAN, 1}, {3, 1}});
  EXPECT_THROW(cap::multiclasscapreq_np_fast(nan_value, 2), std::invalid_argument);
  cap::MeasureOptions bad;
  // The table has attribute columns 0 and 1, so index 7 lies outside it.
  bad.collist = std::vector<int>{7};
  EXPECT_THROW(cap::multiclasscapreq_np_fast(t, 3, bad), std::invalid_argument);
}

TEST(Measurement, ReseedsTheGenerator) {
  Table t = six_rows();
  // The seed set here is lost: the first draw after a measurement is the first draw of seed 0. A
  // caller that relies on its own random sequence must seed again after measuring.
  tessaro::support::rng::global().seed_(123);
  cap::multiclasscapreq_np_fast(t, 3);
  double after = tessaro::support::rng::global().random_sample();
  tessaro::support::rng::RandomState fresh(0);
  EXPECT_EQ(after, fresh.random_sample());
}

namespace {

// The plain figures counted the straightforward way: rows grouped by energy
// in an ordered map (from the highest energy down), every group's classes
// counted, the majority (lowest class on a tie) compared with the group before.
struct Reference {
  int64_t changes = 0;
  std::vector<double> param_count, tpr, corrects;
  std::vector<int64_t> class_sizes;
  double collisions = 0.0, nmc = 0.0;
  // The class index of each row, in row order, which is what the label column should hold after
  // the measurement.
  std::vector<double> classes_of_rows;
};

Reference reference_figures(const Table& t) {
  const Eigen::Index n = t.rows(), label = t.cols() - 1;
  // The map sorts the distinct label values, and the loop below numbers them in that order: 2, 7
  // and 9 become 0, 1 and 2. Labels must not be NaN, which would break the ordering of the keys.
  std::map<double, int> class_of;
  for (Eigen::Index r = 0; r < n; ++r) class_of[t(r, label)] = 0;
  int next = 0;
  for (auto& [value, c] : class_of) c = next++;
  const auto k = static_cast<std::size_t>(next);
  std::vector<const double*> cols;
  for (Eigen::Index c = 0; c < label; ++c) cols.push_back(t.col(c).data());
  // Rows share a group when their sums are equal to the last bit, so the order of adding matters:
  // 0.1 + 0.2 + 0.3 gives 0.6000000000000001 from the left and 0.6 from the right.
  const std::vector<double> energy = tessaro::support::npsum::row_sums(cols, static_cast<std::size_t>(n));

  Reference ref;
  ref.class_sizes.assign(k, 0);
  std::map<double, std::vector<double>, std::greater<>> groups;  // -0.0 and 0.0 are one key
  for (Eigen::Index r = 0; r < n; ++r) {
    const int c = class_of[t(r, label)];
    ref.classes_of_rows.push_back(c);
    ++ref.class_sizes[static_cast<std::size_t>(c)];
    auto& counts = groups[energy[static_cast<std::size_t>(r)]];
    // Sets the counts to zero when the group is first met and does nothing on later rows.
    counts.resize(k, 0.0);
    counts[static_cast<std::size_t>(c)] += 1.0;
  }
  ref.param_count.assign(k, 0.0);
  std::vector<double> off_majority(k, 0.0);
  // Empty until the first group has been seen, so the start of the walk does not count as a
  // change.
  std::optional<std::size_t> previous;
  for (const auto& [e, counts] : groups) {
    // max_element returns the first of equal maxima, which is how a tie goes to the lowest class.
    const auto majority = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    if (previous && *previous != majority) {
      ++ref.changes;
      ref.param_count[majority] += 1.0;
    }
    previous = majority;
    double total = 0.0;
    std::size_t present = 0;
    for (std::size_t c = 0; c < k; ++c) {
      total += counts[c];
      present += counts[c] > 0;
      if (c != majority) off_majority[c] += counts[c];
    }
    // A group with more than one class counts with all its rows: counts of 2, 0 and 1 add 3
    // collisions, 1 of them outside the majority.
    if (present > 1) {
      ref.collisions += total;
      ref.nmc += total - counts[majority];
    }
  }
  for (std::size_t c = 0; c < k; ++c) {
    ref.corrects.push_back(static_cast<double>(ref.class_sizes[c]) - off_majority[c]);
    // No division by zero: the classes were collected from the rows, so each has at least one.
    ref.tpr.push_back(ref.corrects.back() / static_cast<double>(ref.class_sizes[c]));
  }
  return ref;
}

// Measures t and compares the figures with the reference's; labels other
// than 0..k-1 must come back renumbered in place.
void expect_reference_figures(Table& t, int64_t classes) {
  // Has to run before the measurement, which may overwrite the labels the reference reads.
  const Reference ref = reference_figures(t);
  cap::CapacityResult r = cap::multiclasscapreq_np_fast(t, classes);
  EXPECT_EQ(r.changes, ref.changes);
  EXPECT_EQ(r.param_count_per_class, ref.param_count);
  EXPECT_EQ(r.collisions, ref.collisions);
  EXPECT_EQ(r.non_majority_collisions, ref.nmc);
  EXPECT_EQ(r.TPR_per_class, ref.tpr);
  EXPECT_EQ(r.num_corrects_per_class, ref.corrects);
  EXPECT_EQ(r.num_of_each_class, ref.class_sizes);
  // A view into t, not a copy, so it shows the labels as the measurement left them. An original
  // label of -0.0 passes as class 0 because the two zeros compare equal.
  const auto labels = t.col(t.cols() - 1);
  EXPECT_EQ(std::vector<double>(labels.begin(), labels.end()), ref.classes_of_rows);
}

}  // namespace

TEST(Measurement, GroupWalkMatchesAStraightforwardCount) {
  // A generator of its own with a fixed seed: the measurement reseeds the global one, which would
  // make each table repeat the same draws.
  tessaro::support::rng::RandomState draw(11);
  // random_sample stays below 1, so both ends are included: -3 to 3 gives seven equally likely
  // values.
  auto uniform_int = [&](int lo, int hi) { return lo + static_cast<int>(draw.random_sample() * (hi - lo + 1)); };
  // Attribute values: their sums make few or many energy groups, of any sign
  // and size.
  const std::vector<std::pair<const char*, std::function<double()>>> values = {
      {"small whole, many ties", [&] { return static_cast<double>(uniform_int(-3, 3)); }},
      {"signed zeros", [&] { return draw.random_sample() < 0.5 ? -0.0 : 0.0; }},
      {"zeros and ones", [&] { return draw.random_sample() < 0.1 ? (draw.random_sample() < 0.5 ? -1.0 : 1.0) : -0.0; }},
      {"one-row groups", [&] { return draw.random_sample() - 0.5; }},
      {"every magnitude", [&] {
         // Magnitudes run from 1e-300 to 1e300 with either sign. Three of them added up stay below
         // the largest double, about 1.8e308, so no energy overflows.
         return std::pow(10.0, 600 * draw.random_sample() - 300) * (draw.random_sample() < 0.5 ? -1 : 1);
       }},
      {"a 0.01 grid", [&] { return std::floor(draw.random_sample() * 10000.0) / 100.0; }},
  };
  // Class labels: the usual 0..k-1, and labels that are renumbered.
  const std::vector<std::pair<const char*, std::vector<double>>> labels = {
      {"0 and 1", {0, 1}},
      {"0 to 4", {0, 1, 2, 3, 4}},
      {"gaps", {2, 7, 9}},
      {"fractions", {0.5, 1.5, 2.5}},
      {"negative", {-1, 0, 1}},
      {"large", {3, 1000, 5000}},
      {"-0.0 and 1", {-0.0, 1}},
  };
  for (const auto& [value_name, value] : values) {
    for (const auto& [label_name, label_values] : labels) {
      // With one column the energy is the value itself; with three it depends on how the values
      // are summed.
      for (const Eigen::Index cols : {1, 3}) {
        SCOPED_TRACE(std::string(value_name) + ", labels " + label_name + ", " + std::to_string(cols) + " columns");
        // At least as many rows as labels, which the loop that plants one row per label needs.
        const Eigen::Index n = uniform_int(static_cast<int>(label_values.size()), 600);
        Table t(n, cols + 1);
        for (Eigen::Index r = 0; r < n; ++r) {
          for (Eigen::Index c = 0; c < cols; ++c) t(r, c) = value();
          t(r, cols) = label_values[static_cast<std::size_t>(uniform_int(0, static_cast<int>(label_values.size()) - 1))];
        }
        // Overwrites the first rows so that each label occurs at least once. A random draw could
        // miss one, and the class count passed on would then not match the table.
        for (std::size_t c = 0; c < label_values.size(); ++c) t(static_cast<Eigen::Index>(c), cols) = label_values[c];
        expect_reference_figures(t, static_cast<int64_t>(label_values.size()));
      }
    }
  }
}

TEST(Measurement, ManyDistinctLabels) {
  // More labels than fit in a table of small whole labels, every one used.
  const Eigen::Index n = 3000;
  Table t(n, 2);
  for (Eigen::Index r = 0; r < n; ++r) {
    // Seven distinct energies for 3000 rows, so each group mixes some 428 rows of many classes.
    t(r, 0) = static_cast<double>(r % 7);
    // 7919 shares no factor with 1500, so each run of 1500 rows goes through every label once, and
    // each label ends up with two rows.
    t(r, 1) = static_cast<double>((r * 7919) % 1500);
  }
  expect_reference_figures(t, 1500);
}

TEST(Collisions, CountTableCases) {
  // In the matrix each row is an energy group and each column a class; counts holds the class
  // sizes.
  struct Case {
    Eigen::MatrixXd m;
    std::vector<double> counts;
    double collisions, nmc;
    std::vector<double> tpr, corrects;
  };
  auto M = [](std::initializer_list<std::initializer_list<double>> rows) { return table(rows); };
  // The first case is the six-row example as a count table, lowest energy first. In the last one
  // the groups have majorities 1 and 0, so class 0 keeps 3 of its 4 rows, class 1 both of its 2,
  // and class 2 none.
  const Case cases[] = {
      {M({{0, 1, 0}, {0, 1, 0}, {2, 0, 1}, {0, 0, 1}}), {2, 2, 2}, 3, 1, {1, 1, 0.5}, {2, 2, 1}},
      {M({{2, 2}}), {2, 2}, 4, 2, {1, 0}, {2, 0}},
      {M({{1, 1, 1}}), {1, 1, 1}, 3, 2, {1, 0, 0}, {1, 0, 0}},
      {M({{3, 0}, {0, 2}}), {3, 2}, 0, 0, {1, 1}, {3, 2}},
      {M({{1, 2, 0}, {3, 0, 1}}), {4, 2, 1}, 7, 2, {0.75, 1, 0}, {3, 2, 0}},
  };
  for (const auto& c : cases) {
    Eigen::MatrixXd copy = c.m;
    cap::Collisions r = cap::count_collisions(c.m, c.counts);
    EXPECT_EQ(r.num_collisions, c.collisions);
    EXPECT_EQ(r.non_majority_collisions, c.nmc);
    EXPECT_EQ(r.TPR_per_class, c.tpr);
    EXPECT_EQ(r.num_corrects_per_class, c.corrects);
    // The caller's matrix must come back unchanged.
    EXPECT_EQ(c.m, copy);
    // Flips the order of the groups. Collisions are counted within a group, so the figures must
    // not depend on that order.
    cap::Collisions reversed = cap::count_collisions(c.m.colwise().reverse(), c.counts);
    EXPECT_EQ(reversed.TPR_per_class, c.tpr);
    EXPECT_EQ(reversed.non_majority_collisions, c.nmc);
  }
  // Three class columns against two class sizes are refused.
  EXPECT_THROW(cap::count_collisions(M({{1, 1, 1}}), {1, 1}), std::invalid_argument);
}

namespace {

Table classes_of_sizes(const std::vector<int>& sizes) {
  int rows = 0;
  for (int s : sizes) rows += s;
  Table t(rows, 2);
  int r = 0;
  for (std::size_t c = 0; c < sizes.size(); ++c)
    for (int i = 0; i < sizes[c]; ++i, ++r) {
      // The running row number serves as a unique identity, by which a test can follow a row
      // through a split.
      t(r, 0) = r;
      t(r, 1) = static_cast<double>(c);
    }
  return t;
}

int rows_of_class(const Table& t, double c) {
  return static_cast<int>((t.col(t.cols() - 1).array() == c).count());
}

}  // namespace

TEST(SafeClassSplit, TrainingRowsPerClass) {
  const std::vector<int> sizes = {1, 2, 3, 5, 10, 11};
  // j is the training share in tenths. The expected count is size times j over 10, rounded down,
  // with at least 1 and at most the whole class: for 7.5, 5 rows give 3.75 and so 3, while 11 rows
  // give 8.25 and so 8. At 0 each class still keeps one training row, and 12 acts like 10.
  const struct {
    double j;
    std::vector<int> train;
  } cases[] = {
      {5, {1, 1, 1, 2, 5, 5}},  {7, {1, 1, 2, 3, 7, 7}},   {7.5, {1, 1, 2, 3, 7, 8}},
      {9, {1, 1, 2, 4, 9, 9}},  {10, {1, 2, 3, 5, 10, 11}}, {0, {1, 1, 1, 1, 1, 1}},
      {12, {1, 2, 3, 5, 10, 11}},
  };
  Table t = classes_of_sizes(sizes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.j);
    auto [train, val] = cap::safe_class_split(t, c.j);
    // Holds for an empty validation part too, as with a j of 10 or 12.
    EXPECT_EQ(val.cols(), t.cols());
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      EXPECT_EQ(rows_of_class(train, k), c.train[k]);
      EXPECT_EQ(rows_of_class(val, k), sizes[k] - c.train[k]);
    }
    std::set<double> seen;
    for (Eigen::Index r = 0; r < train.rows(); ++r) seen.insert(train(r, 0));
    for (Eigen::Index r = 0; r < val.rows(); ++r) seen.insert(val(r, 0));
    // The counts above already add up to the 32 rows of the table, so finding 32 distinct
    // identities means that no row is lost and none sits in both parts.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(t.rows()));
  }
}

TEST(SafeClassSplit, ReproducibleAndGroupedByAscendingClass) {
  Table t = classes_of_sizes({4, 6});
  t.col(1) = t.col(1).array() * 4 + 3;  // class values 3 and 7
  auto first = cap::safe_class_split(t, 5);
  // Moves the global generator on between the two splits. They must still agree, so the split may
  // not depend on the state it finds.
  tessaro::support::rng::global().rand(17);
  auto second = cap::safe_class_split(t, 5);
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(first.second, second.second);
  // The parts keep the original class values and list the lower class first.
  EXPECT_EQ(first.first(0, 1), 3.0);
  EXPECT_EQ(first.first(first.first.rows() - 1, 1), 7.0);

  Table with_nan = table({{1, 0}, {2, NAN}, {3, 1}});
  auto [train, val] = cap::safe_class_split(with_nan, 10);
  // The row whose label is NaN belongs to no class and lands in neither part.
  EXPECT_EQ(train.rows() + val.rows(), 2);
  EXPECT_THROW(cap::safe_class_split(t, NAN), std::invalid_argument);
}

TEST(RWDT, WorkedCases) {
  struct Case {
    Table t;
    int64_t mec;
    double risk, gen, acc;
  };
  // The tables are the separable and alternating ones from above, with 1 and 3 changes. Four
  // correct rows over them give 4 and 4/3, and the risks equal the clustering risks listed there.
  const Case cases[] = {
      {table({{1, 0}, {2, 0}, {3, 1}, {4, 1}}), 1, 50.0, 4.0, 1.0},
      {table({{1, 1}, {2, 0}, {3, 1}, {4, 0}}), 3, 150.0, 1.3333333333333333, 1.0},
  };
  for (const auto& c : cases) {
    cap::RWDTResult r = cap::RWDT_measure(c.t, 2);
    EXPECT_EQ(r.RWDT_MEC, c.mec);
    EXPECT_EQ(r.RWDT_Risk, c.risk);
    EXPECT_EQ(r.RWDT_Gen, c.gen);
    EXPECT_EQ(r.RWDT_acc, c.acc);
  }
  // No attribute column: one energy group of 0.0.
  cap::RWDTResult labels_only = cap::RWDT_measure(table({{0}, {0}, {1}}), 2);
  // A single group leaves nothing to switch between, so the capacity is zero.
  EXPECT_EQ(labels_only.RWDT_MEC, 0);
  // The caller's labels stay as they were.
  Table odd = table({{1, 5}, {2, 5}, {3, 7}, {4, 7}});
  Table before = odd;
  cap::RWDT_measure(odd, 2);
  // Labels 5 and 7 would need renumbering, which multiclasscapreq_np_fast does in place;
  // RWDT_measure leaves its argument alone.
  EXPECT_EQ(odd, before);
  // Through the measurement's option.
  cap::MeasureOptions rwdt;
  rwdt.RWDT = true;
  Table sep = table({{1, 0}, {2, 0}, {3, 1}, {4, 1}});
  cap::CapacityResult r = cap::multiclasscapreq_np_fast(sep, 2, rwdt);
  EXPECT_EQ(r.RWDT_MEC, 1);
  EXPECT_EQ(r.RWDT_Gen, 4.0);
}

TEST(Formulas, TrueMecRoundsTheProductUp) {
  // The figures fit correct * (train - val) / train, rounded up, and gen is correct over bits. For
  // 48 and 90 the exact products are 13 and 30, but the doubles land just above, which makes 14
  // and 31. When validation is no worse than training, the result is floored at 1.0, so 40 correct
  // rows give a gen of 40.
  const struct {
    int64_t correct;
    double train, val;
    double bits;
    bool floored;
    double gen;
  } cases[] = {
      {50, 1.0, 0.8, 10, false, 5.0},
      {100, 1.0, 0.93, 7, false, 14.285714285714286},
      {48, 0.96, 0.7, 14, false, 3.4285714285714284},
      {90, 0.9, 0.6, 31, false, 2.903225806451613},
      {100, 1.0, 0.8, 20, false, 5.0},
      {40, 1.0, 1.0, 1.0, true, 40.0},
      {40, 0.8, 0.9, 1.0, true, 40.0},
      {0, 0.0, 0.5, 1.0, true, 0.0},  // nothing learnt: a defined floor, no NaN
  };
  for (const auto& c : cases) {
    auto [mec, gen] = cap::true_mec(c.correct, c.train, c.val);
    EXPECT_EQ(mec.bits, c.bits) << c.correct << " " << c.val;
    EXPECT_EQ(mec.floored, c.floored);
    EXPECT_EQ(gen, c.gen);
  }
  // A floored capacity is written as a real and a computed one as an integer, so the kind of
  // number keeps the two apart in a stored record.
  EXPECT_TRUE((cap::MeasuredMEC{1.0, true}.to_json().is_number_float()));
  EXPECT_TRUE((cap::MeasuredMEC{7.0, false}.to_json().is_number_integer()));
}

TEST(Formulas, ForestCapacityFromThresholds) {
  // Each result is the input times the harmonic sum up to its whole part plus one: 2 gives 2 * (1
  // + 1/2 + 1/3) = 3.67, and 2.5 uses the same three terms for 4.58. For -1 the sum is empty, and
  // -1 times 0.0 is -0.0.
  const std::pair<double, double> cases[] = {
      {0, 0.0}, {1, 1.5}, {2, 3.6666666666666665}, {3, 6.249999999999999},
      {2.5, 4.583333333333333}, {6, 15.557142857142855}, {-1, -0.0},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cap::RF_MEC_given_sk_DT_MEC(in), out) << in;
  // The comparison above treats -0.0 and 0.0 as equal, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(cap::RF_MEC_given_sk_DT_MEC(-1)));
}

TEST(Formulas, RandomBaselineKeepsShapeAndShares) {
  Table shape = Table::Zero(100, 4);
  tessaro::support::rng::global().seed_(5);
  Table a = cap::generate_random_data_of_same_classbalance(shape, {0.25, 0.75});
  // The draws come from the global generator, so seeding it again with the same value is what
  // makes the two tables equal.
  tessaro::support::rng::global().seed_(5);
  Table b = cap::generate_random_data_of_same_classbalance(shape, {0.25, 0.75});
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.rows(), 100);
  // All four columns of the shape count as attributes, and the label is added as a fifth.
  ASSERT_EQ(a.cols(), 5);
  EXPECT_GE(a.leftCols(4).minCoeff(), 0.0);
  EXPECT_LT(a.leftCols(4).maxCoeff(), 1.0);
  auto zeros = (a.col(4).array() == 0.0).count();
  EXPECT_EQ(zeros + (a.col(4).array() == 1.0).count(), 100);
  // Labels are drawn at random, so a share of 0.25 means about 25 zeros in 100 rows, not exactly
  // 25. The seed is fixed, so the outcome is the same on each run.
  EXPECT_GT(zeros, 10);
  EXPECT_LT(zeros, 40);
  EXPECT_TRUE((cap::generate_random_data_of_same_classbalance(shape, {1.0}).col(4).array() == 0).all());
  // A class with a share of zero is not drawn at all.
  EXPECT_TRUE((cap::generate_random_data_of_same_classbalance(shape, {0.0, 1.0}).col(4).array() == 1).all());
}
