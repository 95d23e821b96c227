// The data-meter record, the learnability text reports and the label
// routines, on hand-made measurement records.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "capacity/datameter.h"
#include "capacity/labels.h"
#include "capacity/report.h"
#include "support/pyjson.h"

namespace cap = tessaro::capacity;

namespace {

// A whole-table record with no warning, flag or note unless a test sets one.
cap::CapacityResult record(std::vector<double> shares, int64_t rows = 1000, int64_t attrs = 4) {
  // Every figure gets a fixed, distinct value, so an expected number in a report can be traced to
  // its field: 4 changes, capacity 12, RF_MEC 9 and trained-network capacity 5 each turn up under
  // their own label.
  cap::CapacityResult r;
  r.numpoints = rows;
  r.numfeats = attrs;
  r.numclasses = static_cast<int64_t>(shares.size());
  r.classbalance = shares;
  // Each count is rounded by itself, so the counts need not add up to rows: three shares of 1/3
  // over 1000 rows give 333 each, 999 in all.
  for (double p : shares) r.num_of_each_class.push_back(std::llround(p * static_cast<double>(rows)));
  r.changes = 4;
  r.ncorrect = static_cast<double>(rows);
  r.accuracy = 1.0;
  r.capacity = 12;
  r.G_clustering = 100.0;
  r.G_best_NN = 50.0;
  r.bestguess = 50.0;
  r.expcuts = 6;
  r.RF_MEC = 9;
  r.RF_gen = 111.1;
  r.RF_risk = 12.5;
  // Not floored, so the capacity is reported as the whole number 5, not as a real 5.0.
  r.post_training_capacity = cap::MeasuredMEC{5.0, false};
  r.post_training_G_best_NN = 40.0;
  cap::RFRunDict rf;
  rf.train_accuracy = 1.0;
  rf.val_accuracy = 0.9;
  // Every attribute gets the uniform share, 0.25 for four of them, so none stands above the others
  // unless a test overwrites the list.
  rf.features_importance.assign(static_cast<std::size_t>(attrs), 1.0 / static_cast<double>(attrs));
  r.sk_run_dict = rf;
  cap::MLPRunDict nn;
  nn.train_accuracy = 0.95;
  nn.val_accuracy = 0.85;
  r.sk_run_dict_nn = nn;
  return r;
}

// Builds the six steps of a progression: five partial measurements and, last, the whole table.
// They are copies of one record that differ in expcuts alone, so a change in the verdict can come
// from nothing else. `cuts` must hold at least six values, since it is indexed without a check.
cap::Progression with_cuts(const cap::CapacityResult& whole, std::vector<int64_t> cuts) {
  cap::Progression p;
  for (std::size_t i = 0; i < 5; ++i) {
    cap::CapacityResult part = whole;
    part.expcuts = cuts[i];
    p.emplace_back(part);
  }
  cap::CapacityResult last = whole;
  last.expcuts = cuts[5];
  p.emplace_back(last);
  return p;
}

// The five partial measurements are absent and the whole-table record alone is present, in the
// last place as in with_cuts. Tests that don't look at the progression use this too.
cap::Progression too_small(const cap::CapacityResult& whole) {
  cap::Progression p(5, std::nullopt);
  p.emplace_back(whole);
  return p;
}

// Empty lines are kept, so positions in the result match the report's layout. A final newline adds
// no extra entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Compares whole lines, so a missing unit, a stray blank or a different number of decimals fails
// where a substring search would pass.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

}  // namespace

TEST(DataMeter, KeysKindsAndLayout) {
  cap::Json rec = cap::datameter_record(with_cuts(record({0.5, 0.5}), {3, 4, 5, 6, 6, 6}));
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // The keys are compared in iteration order. The record must keep the order of insertion: sorted
  // keys would put "attributes" ahead of "instances".
  EXPECT_EQ(keys, (std::vector<std::string>{"instances", "attributes", "class_balance", "learnability",
                                            "classes", "best_guess", "overfit_risk", "capacity_progression",
                                            "recommended", "data_sufficiency", "recommendations"}));
  const cap::Json& l = rec["learnability"];
  EXPECT_EQ(l["capacity_utilized_by_nn"], 5);
  // The equality above holds for 5 and 5.0 alike, so the kind of number needs its own check.
  EXPECT_TRUE(l["capacity_utilized_by_nn"].is_number_integer());
  EXPECT_EQ(l["parameters_count"].dump(), R"({"decision_tree":4,"neural_network":12,"random_forest":9})");
  EXPECT_FALSE(l["expected_train_accuracy"].contains("neural_network"));
  // The training accuracy is discounted by the 4 changes over 1000 rows, which gives 0.996. The
  // comparison is exact, so the expression is spelled out here instead of the rounded decimal.
  EXPECT_EQ(l["expected_val_accuracy"]["decision_tree"], 1.0 * (1.0 - 4.0 / 1000.0));
  EXPECT_EQ(rec["capacity_progression"]["value"], cap::Json({3, 4, 5, 6, 6, 6}));
  EXPECT_EQ(rec["recommended"]["model"], "RF");
  // "notes" has to come before "warnings" in the object.
  EXPECT_EQ(rec["recommendations"].begin().key(), "notes");

  std::string text = tessaro::support::pyjson::dumps(rec);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Searching backwards from position 0 can match at the very start alone, which makes this a test
  // for a prefix. The prefix also pins the blank after each comma and colon.
  EXPECT_EQ(text.rfind("{\"instances\": 1000, \"attributes\": 4, \"class_balance\": [0.5, 0.5], ", 0), 0u);

  // A floored trained-network capacity stays the real 1.0.
  cap::CapacityResult floored = record({0.5, 0.5});
  floored.post_training_capacity = cap::MeasuredMEC{1.0, true};
  cap::Json f = cap::datameter_record(too_small(floored));
  EXPECT_TRUE(f["learnability"]["capacity_utilized_by_nn"].is_number_float());
}

TEST(DataMeter, SufficiencyVerdicts) {
  // The three rows share their first four cuts and differ in the last two. Level over the last
  // three (6, 6, 6) is green, level over the last two (6, 7, 7) is yellow, and still rising at the
  // end (6, 7, 8) is red.
  const std::pair<std::vector<int64_t>, const char*> cases[] = {
      {{3, 4, 5, 6, 6, 6}, "Enough data to generalize. [green]"},
      {{3, 4, 5, 6, 7, 7}, "Maybe enough data to generalize. [yellow]"},
      {{3, 4, 5, 6, 7, 8}, "Not enough data to generalize. [red]"},
  };
  for (const auto& [cuts, verdict] : cases) {
    EXPECT_EQ(cap::datameter_record(with_cuts(record({0.5, 0.5}), cuts))["data_sufficiency"], verdict);
  }
  // Without partial measurements the value becomes a text in place of the list of numbers, and the
  // verdict says that nothing could be judged.
  cap::Json small = cap::datameter_record(too_small(record({0.5, 0.5})));
  EXPECT_EQ(small["capacity_progression"]["value"], "Dataset too small");
  EXPECT_EQ(small["data_sufficiency"], "Not enough data to measure sufficiency");
}

TEST(DataMeter, WarningsAtTheirThresholds) {
  const char* const kAttrs = "Warning: Attribute count greater than number of instances. Collect more data to get better results.";
  const char* const kRows = "Warning: Measurements restricted due to limited number of instances.";
  const char* const kSparse = "Warning: Sparse classes with too few instances will result in overfitting.";
  const char* const kDense = "Warning: Data has high information density. Using effort 5 and larger ( -e 5 ) can improve results.";
  auto warnings = [](const cap::CapacityResult& r) {
    return cap::datameter_record(too_small(r))["recommendations"]["warnings"];
  };
  // At 100 rows with two classes of 50 the list is present but empty, not left out.
  EXPECT_EQ(warnings(record({0.5, 0.5}, 100)), cap::Json::array());
  // As many attributes as rows does not raise the attribute warning, which needs strictly more. A
  // smallest class of 30 is still large enough to escape the sparse warning.
  EXPECT_EQ(warnings(record({0.5, 0.5}, 60, 60)), cap::Json({kRows}));  // smallest class 30
  // Two rows fewer leave 29 in each class, one below the limit, and the sparse warning joins in.
  EXPECT_EQ(warnings(record({0.5, 0.5}, 58, 4)), cap::Json({kRows, kSparse}));

  // 59 attributes over 58 rows, with classes of 29, trips every threshold at once, so this also
  // fixes the order of the four warnings.
  cap::CapacityResult all = record({0.5, 0.5}, 58, 59);
  all.G_clustering = 2.09;  // below 2.1, the threshold of two even classes
  EXPECT_EQ(warnings(all), cap::Json({kAttrs, kRows, kSparse, kDense}));
  all.G_clustering = 2.1;
  // Exactly at the threshold the density warning drops out and the other three remain.
  EXPECT_EQ(warnings(all).size(), 3u);
}

TEST(DataMeter, RecommendationFlagsAndNote) {
  auto rec = [](std::vector<double> shares) { return cap::datameter_record(too_small(record(shares))); };
  // The flags are the strings "True" and "False", not JSON booleans, so a comparison with true
  // would fail.
  cap::Json skewed = rec({0.2, 0.8});
  EXPECT_EQ(skewed["recommended"]["try_dash_O_to_improve_tpr_minority_class"], "True");
  EXPECT_EQ(skewed["recommended"]["balance_to_improve_tpr_of_all_classes"], "True");
  EXPECT_EQ(skewed["recommendations"]["notes"],
            cap::Json({"Note: Classes are imbalanced. Collect more data to equalize class distribution."}));
  // A minority share of 0.3 already switches both flags off, while 0.2 has them on.
  cap::Json mild = rec({0.3, 0.7});
  EXPECT_EQ(mild["recommended"]["try_dash_O_to_improve_tpr_minority_class"], "False");
  EXPECT_EQ(mild["recommended"]["balance_to_improve_tpr_of_all_classes"], "False");
  EXPECT_EQ(rec({0.55, 0.45})["recommendations"]["notes"], cap::Json::array());

  // Importances exactly at the uniform share do not count as important.
  cap::CapacityResult twelve = record({0.5, 0.5}, 1000, 12);
  EXPECT_EQ(cap::datameter_record(too_small(twelve))["recommended"]["rank_attributes"], "True");
  twelve.sk_run_dict->features_importance.assign(12, 0.0);
  // Eleven of twelve attributes now hold 1/11, about 0.091, which is above the uniform 1/12, about
  // 0.083. With nearly all of them important, ranking is no longer advised.
  for (int i = 0; i < 11; ++i) twelve.sk_run_dict->features_importance[i] = 1.0 / 11;
  EXPECT_EQ(cap::datameter_record(too_small(twelve))["recommended"]["rank_attributes"], "False");
}

TEST(TextReport, LinesAndNumberFormats) {
  std::string two = cap::humanoutput(with_cuts(record({0.5, 0.5}), {3, 4, 5, 6, 6, 6}));
  std::vector<std::string> lines = lines_of(two);
  EXPECT_EQ(lines[0], "Data:");
  EXPECT_EQ(lines[1], "Number of instances: 1000");
  // Class shares are rounded to two decimals but drop a trailing zero, so a half prints as 50.0%,
  // whereas the accuracies, risks and bits/bit figures below keep two decimals, as in 50.00%.
  EXPECT_EQ(lines[4], "Class balance: 50.0% 50.0%");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[7], "Best guess accuracy: 50.00%");
  EXPECT_EQ(lines[8], "Capacity progression for an Ideal Machine Learner: [3, 4, 5, 6, 6, 6] bits");
  EXPECT_EQ(lines[10], "Estimate Memory Equivalent Capacity for Random Forests: 9 bits");
  EXPECT_EQ(lines[12], "Estimated Capacity Utilized By a Trained Neural Network: 5 bits");
  EXPECT_EQ(lines[16], "using Random Forests: 12.50%");
  EXPECT_EQ(lines[21], "using Random Forests: 111.10 bits/bit");
  EXPECT_EQ(lines[27], "using a Neural Network: 95.00%");
  EXPECT_EQ(lines[28], "Estimated Accuracy on heldout data:");
  EXPECT_EQ(lines[34], "Recommended Model: RF");
  // Nothing to warn about: the verdict is the last line.
  EXPECT_EQ(lines.back(), "Enough data to generalize. [green]");
  // With neither notes nor warnings the report has exactly this many lines. The fixed positions
  // used above depend on that layout.
  EXPECT_EQ(lines.size(), 37u);

  // The text that replaces the progression keeps the " bits" ending of the numeric form. A third
  // shows as 33.33%, where the half above shows one decimal.
  std::string three = cap::humanoutput(too_small(record({1.0 / 3, 1.0 / 3, 1.0 / 3})));
  EXPECT_TRUE(has_line(three, "Class balance: 33.33% 33.33% 33.33%"));
  EXPECT_TRUE(has_line(three, "Capacity progression for an Ideal Machine Learner: Dataset too small bits"));
  EXPECT_TRUE(has_line(three, "Not enough data to measure sufficiency"));

  // Ten classes must stay on one line, without wrapping.
  std::string ten = cap::humanoutput(too_small(record(std::vector<double>(10, 0.1))));
  EXPECT_TRUE(has_line(ten, "Class balance: 10.0% 10.0% 10.0% 10.0% 10.0% 10.0% 10.0% 10.0% 10.0% 10.0%"));
  // 1/7 is 14.2857...%, which rounds up to 14.29%.
  std::vector<double> sevenths(7, 1.0 / 7);
  EXPECT_TRUE(has_line(cap::humanoutput(too_small(record(sevenths))),
                       "Class balance: 14.29% 14.29% 14.29% 14.29% 14.29% 14.29% 14.29%"));
}

TEST(TextReport, UseRankRule) {
  // Ranking is advised while a good part of the attributes is unimportant: 7 of 12 and 4 of 8 give
  // Yes, 11 of 12 and 6 of 8 give No.
  const struct {
    int attrs, important;
    const char* answer;
  } cases[] = {{12, 7, "Yes"}, {12, 11, "No"}, {8, 6, "No"}, {8, 4, "Yes"}};
  for (const auto& c : cases) {
    cap::CapacityResult r = record({0.5, 0.5}, 1000, c.attrs);
    auto& imp = r.sk_run_dict->features_importance;
    imp.assign(static_cast<std::size_t>(c.attrs), 0.0);
    // The important attributes share the whole weight equally. As they are fewer than all, each
    // lies above the uniform share: with 7 of 12 it is 1/7 against 1/12. The rest stay at zero.
    for (int i = 0; i < c.important; ++i) imp[static_cast<std::size_t>(i)] = 1.0 / c.important;
    EXPECT_TRUE(has_line(cap::humanoutput(too_small(r)), std::string("Use Rank: ") + c.answer))
        << c.attrs << " " << c.important;
  }
}

TEST(TextReport, OneClassTable) {
  cap::Table t = cap::Table::Ones(200, 5);
  // The last column is the label, so zeroing it puts all 200 rows in class 0 and leaves four
  // attributes.
  t.col(4).setZero();
  std::vector<std::string> lines = lines_of(cap::class1humanoutput(t));
  // An assertion, not an expectation: the test must stop here if the report is shorter, because
  // the fixed indexes below would read past the end.
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[1], "Number of instances: 200");
  EXPECT_EQ(lines[2], "Number of attributes:  4");
  EXPECT_EQ(lines[8], "Capacity progression (# of decision points): [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
  EXPECT_EQ(lines[10], "Estimated Memory Equivalent Capacity for Neural Networks: 5 parameters");
  EXPECT_EQ(lines[13], "using Decision Tree: 0.00%");
  // Both 40.00 figures agree with 200 rows over the 5 parameters reported above.
  EXPECT_EQ(lines[17], "using Decision Tree: 40.00 bits/bit");
  EXPECT_EQ(lines[18], "using a Neural Network: 40.00 bits/bit");
  EXPECT_EQ(lines[21], "Warning: Machine Learning not recommended.");
}

TEST(Labels, UniqueContiguousAndClean) {
  // The values come back in order of first appearance, not sorted.
  EXPECT_EQ(cap::unique({2, 1, 2, 3, 1}), (std::vector<double>{2, 1, 3}));
  // Values are judged after truncation: 0 and 1.7 count as 0 and 1, and 0.5 and 1 do as well.
  // Order does not matter and an empty list passes, but a set that starts elsewhere than 0, has a
  // gap or holds a NaN fails.
  const std::pair<std::vector<double>, bool> cases[] = {
      {{}, true}, {{2, 0, 1}, true}, {{0, 1.7}, true}, {{0.5, 1}, true},
      {{-1, 0}, false}, {{1, 2}, false}, {{0, 2}, false}, {{0, NAN}, false},
  };
  for (const auto& [values, want] : cases) EXPECT_EQ(cap::iscontiguous(values), want);

  cap::Table t(4, 2);
  t << 1, 3, 2, 7, 3, 5, 4, 3;
  cap::clean_labels(t);
  // New labels follow the ascending order of the old ones, 3, 5, 7 to 0, 1, 2. Numbering by first
  // appearance would give 0, 1, 2, 0 instead.
  EXPECT_EQ(t.col(1), (Eigen::VectorXd(4) << 0, 2, 1, 0).finished());
  EXPECT_EQ(t.col(0), (Eigen::VectorXd(4) << 1, 2, 3, 4).finished());
  cap::Table signs(2, 1);
  signs << -1, 1;
  cap::clean_labels(signs);
  EXPECT_EQ(signs.col(0), (Eigen::VectorXd(2) << 0, 1).finished());
  cap::Table clean(2, 1);
  clean << 0, 1.5;
  cap::clean_labels(clean);
  EXPECT_EQ(clean(1, 0), 1.5);  // contiguous by truncation: left alone
}
