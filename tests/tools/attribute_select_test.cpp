/*
 * Checks that ranking a table's columns finds the ones that predict the label, at three levels:
 * the coincidence risk formula, the selection loop called directly, and the command run on CSV
 * files. Many tables carry a planted column derived from the label, so the right choice is known
 * beforehand, and fixed seeds keep the scores repeatable. Direct tests go through rank and read
 * the result lists or the captured log. Command tests use a scratch folder holding input, reduced
 * table and the model.vlm state, so the order of runs within one test matters.
 */
#include "tools/attribute_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/logging.h"
#include "core/logme.h"
#include "core/vlmstate.h"
#include "meter_run.h"
#include "support/fs.h"
#include "support/pyjson.h"
#include "support/rng.h"

namespace as = tessaro::tools::attribute_select;
using tessaro::capacity::Table;

namespace {

// Binary mode keeps the bytes as they are, because the command tests compare whole files before
// and after a run. A file that cannot be opened comes back as an empty string, not as an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// rows x attrs uniform draws in [0, scale), labels r % classes, and the
// planted attribute (when >= 0) set to twice the label.
Table planted(Eigen::Index rows, Eigen::Index attrs, int classes, Eigen::Index plant, double scale = 1.0) {
  // The seed is fixed, so equal arguments give equal tables and a test can rebuild the same data
  // for a second ranking.
  tessaro::support::rng::RandomState r(7);
  Table t(rows, attrs + 1);
  for (Eigen::Index i = 0; i < rows; ++i) {
    for (Eigen::Index c = 0; c < attrs; ++c) t(i, c) = r.random_sample() * scale;
    t(i, attrs) = static_cast<double>(i % classes);
    // Planted values lie 2 apart (0, 2, 4, 6, 8 for five classes), while the other columns stay
    // below scale. The drawn value is overwritten rather than skipped, so the random sequence in
    // the other columns does not depend on plant.
    if (plant >= 0) t(i, plant) = 2.0 * t(i, attrs);
  }
  return t;
}

// Numbers the columns 0 to n - 1, so that a number in a result can be read as the column's
// position in the table.
std::vector<int64_t> names(Eigen::Index n) {
  std::vector<int64_t> v;
  for (Eigen::Index i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// The label is the last column, hence names for cols() - 1 columns. With k = 0 the ranker decides
// when to stop; a positive k sets the number of iterations, even beyond the number of columns.
as::RankResult rank(Table& t, int64_t k = 0, as::RankOptions o = {}, int classes = 5) {
  return as::Attribute_rank(t, classes, false, k, names(t.cols() - 1), o);
}

// A favour of -1 means that no class is favoured; another value must be a class of the table or
// the ranking throws. Columns in keep are forced and therefore never compete as candidates.
as::RankOptions test_accuracy(int64_t favour = -1, as::ColumnList keep = {}) {
  as::RankOptions o;
  o.optimize_test_accuracy = true;
  o.optimize_class = favour;
  o.idxs_to_keep = std::move(keep);
  return o;
}

// What a call logs at info level on the root logger.
template <class F>
std::string logged(F f) {
  // The variable must be set before configure_from_env runs, and the 1 replaces a value that the
  // environment may already hold.
  setenv("KIVDEBUG", "INFO", 1);
  tessaro::core::logging::reset();
  std::ostringstream log;
  // cerr borrows the buffer of a local stream, so the old buffer has to go back on both the normal
  // and the throwing path before log is destroyed. Otherwise a later write to cerr would use a
  // dead buffer.
  auto* old = std::cerr.rdbuf(log.rdbuf());
  tessaro::core::logme::configure_from_env();
  try {
    f();
  } catch (...) {
    std::cerr.rdbuf(old);
    tessaro::core::logging::reset();
    throw;
  }
  std::cerr.rdbuf(old);
  tessaro::core::logging::reset();
  unsetenv("KIVDEBUG");
  return log.str();
}

}  // namespace

// ---- risk -------------------------------------------------------------------

TEST(CoincidenceRisk, WorkedValuesAndEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  // The risk is the number of ways to choose the columns times the chance of guessing more than
  // accuracy x rows labels at 1/classes each. For the first row, C(10, 2) = 45, and more than 8 of
  // 10 right has chance (10 + 1)/1024 = 0.0107421875, which gives 0.4833984375. The comparison is
  // strict, so perfect accuracy leaves no tail and the risk is 0.
  struct Case {
    double attrs, rows;
    int64_t selected;
    double classes, accuracy, risk, tolerance;
  } cases[] = {
      {10, 10, 2, 2, 0.8, 0.4833984375, 0},
      {10, 10, 3, 2, 0.8, 1.2890625, 0},  // above 1: not capped
      {4, 8, 1, 2, 0.75, 0.140625, 0},
      {20, 50, 3, 4, 0.5, 0.0433445, 1e-7},
      {100, 100, 1, 5, 1.0, 0.0, 0},                      // perfect accuracy
      {10, 10, 0, 2, 0.8, 0.0107421875, 0},               // no column chosen: the bare tail
      {4, 8, 5, 2, 0.75, 0.0, 0},                         // more chosen than there are: bound 0
      {10, 10, 2, 1, 0.8, 45.0, 0},                       // one class: the bound itself
      {10, 10, 2, 1, 1.0, 0.0, 0},
      {10, 10, 1, 2, 0.0, 10.0 * (1.0 - std::pow(0.5, 10)), 1e-12},  // zero accuracy
      {100000, 100, 200, 2, 0.8, inf, 0},                 // the bound overflows
  };
  for (const auto& c : cases) {
    const double got = as::attrselect_overfitrisk(c.attrs, c.rows, c.selected, c.classes, c.accuracy);
    // A tolerance of 0 asks for exact equality, which also works for the infinite risk; the two
    // rows with a nonzero tolerance cannot be matched bit for bit.
    if (c.tolerance == 0)
      EXPECT_EQ(got, c.risk) << c.attrs << " " << c.rows << " " << c.selected << " " << c.accuracy;
    else
      EXPECT_NEAR(got, c.risk, c.tolerance) << c.attrs << " " << c.rows << " " << c.selected;
  }
  // Perfect accuracy with an overflowing bound: 0 x inf.
  EXPECT_TRUE(std::isnan(as::attrselect_overfitrisk(100000, 100, 200, 2, 1.0)));
  // 1/49 x 49 lands just below 1 in doubles: the distribution is taken at 0.
  const double floored = as::attrselect_overfitrisk(1, 49, 1, 2, 1.0 / 49.0);
  // At 0 correct rows the tail is 1 - 0.5^49. Had the product been rounded up to 1, the tail would
  // also lose the 49 ways of getting one row right, giving 1 - 50 x 0.5^49.
  EXPECT_EQ(floored, 1.0 - std::pow(0.5, 49));
  // Zero classes leave no guessing chance of 1/classes, so the call throws instead of returning a
  // number.
  EXPECT_THROW(as::attrselect_overfitrisk(10, 10, 2, 0, 0.8), std::domain_error);
}

// ---- selection ---------------------------------------------------------------

TEST(AttributeRank, PlantedColumnIsTheOnlyChoice) {
  Table t = planted(100, 100, 5, 32);
  const as::RankResult r = rank(t, 0, test_accuracy());
  EXPECT_EQ(r.min_cap_col_idx_list, (as::ColumnList{32}));
  // With k = 0 the count is one more than the recorded steps: the round that finds nothing better
  // is counted but leaves no progression entry.
  EXPECT_EQ(r.count, 2);
  ASSERT_EQ(r.accuracy_progression.size(), 1u);
  // 0.96 is 96 of 100 rows. The 20-row and 40-row tables below score 0.8 and 0.9, so there too
  // exactly four rows are missed.
  EXPECT_EQ(r.accuracy_progression[0], (std::pair<int64_t, double>{32, 0.96}));
  EXPECT_EQ(r.risk_progression.size(), 1u);
  EXPECT_EQ(r.accuracy_to_beat, 0.96);
  EXPECT_EQ(r.risk_to_beat, 0.0);
  EXPECT_TRUE(r.increase_risk_idxs.empty());
  EXPECT_TRUE(r.already_tried.empty());
  EXPECT_EQ(r.baseline_acc, 0.0);

  // Generalization mode picks it too and records its training accuracy.
  Table g = planted(100, 100, 5, 32);
  const as::RankResult gr = rank(g);
  EXPECT_EQ(gr.min_cap_col_idx_list, (as::ColumnList{32}));
  ASSERT_EQ(gr.accuracy_progression.size(), 1u);
  EXPECT_EQ(gr.accuracy_progression[0], (std::pair<int64_t, double>{32, 1.0}));
}

TEST(AttributeRank, FavouredClassPicksItsColumn) {
  tessaro::support::rng::RandomState r(3);
  Table t(100, 11);
  for (Eigen::Index i = 0; i < 100; ++i) {
    for (Eigen::Index c = 0; c < 10; ++c) t(i, c) = r.random_sample();
    t(i, 10) = static_cast<double>(i % 5);
    // The other values of column 3 are below 1, so 4.0 separates class 2 completely while saying
    // nothing about the remaining four classes. Only a score that favours class 2 has reason to
    // prefer this column.
    if (t(i, 10) == 2.0) t(i, 3) = 4.0;
  }
  EXPECT_EQ(rank(t, 0, test_accuracy(2)).min_cap_col_idx_list, (as::ColumnList{3}));
  // A class the table does not have cannot be favoured.
  EXPECT_THROW(rank(t, 0, test_accuracy(7)), std::out_of_range);
}

TEST(AttributeRank, ColumnCountKeepsRefusedCandidatesAsIncreaseRisk) {
  Table t = planted(100, 100, 5, 32);
  // Three iterations are forced. The first takes column 32; the next two bring no gain, so their
  // columns go to the risk list while their scores still enter the progression.
  const as::RankResult r = rank(t, 3, test_accuracy());
  EXPECT_EQ(r.min_cap_col_idx_list, (as::ColumnList{32}));
  // Every column beside 32 scores 0.96 again; ties go to the lowest index.
  EXPECT_EQ(r.increase_risk_idxs, (as::ColumnList{0, 1}));
  EXPECT_EQ(r.count, 3);
  const std::vector<std::pair<int64_t, double>> progression{{32, 0.96}, {0, 0.96}, {1, 0.96}};
  EXPECT_EQ(r.accuracy_progression, progression);

  // More iterations than columns: the spent ones repeat the last entry.
  Table small = planted(20, 3, 5, 1, 0.5);
  const as::RankResult s = rank(small, 6, test_accuracy());
  EXPECT_EQ(s.min_cap_col_idx_list, (as::ColumnList{1}));
  EXPECT_EQ(s.increase_risk_idxs, (as::ColumnList{0, 2}));
  EXPECT_EQ(s.count, 6);
  ASSERT_EQ(s.accuracy_progression.size(), 6u);
  // Entry 2 is the last real candidate, column 2 at 16 of 20 rows. Entries 3 to 5 belong to
  // iterations with no column left and must equal it.
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(s.accuracy_progression[i], (std::pair<int64_t, double>{2, 0.8}));
}

// 30 rows, labels alternating; every value of every column is shared by one
// row of each class, so the best accuracy is one half at a high
// coincidental risk.
Table coin_table() {
  Table t(30, 4);
  for (Eigen::Index i = 0; i < 30; ++i) {
    // Integer division pairs the rows: rows 4 and 5 both hold 2, 4, 6 but carry labels 0 and 1. A
    // cut can therefore never tell the two rows of a pair apart.
    for (Eigen::Index c = 0; c < 3; ++c) t(i, c) = static_cast<double>((i / 2) * (c + 1));
    t(i, 3) = static_cast<double>(i % 2);
  }
  return t;
}

TEST(AttributeRank, RefusedFirstCandidate) {
  // Without forced columns the refused first candidate is kept all the same.
  Table t = coin_table();
  std::string log;
  as::RankResult r;
  // r lives outside the lambda because logged returns only the log text, while the checks below
  // need the ranking as well.
  log = logged([&] { r = rank(t, 0, test_accuracy(), 2); });
  EXPECT_EQ(r.min_cap_col_idx_list, (as::ColumnList{0}));
  EXPECT_EQ(r.count, 1);
  // The kept column does not count as progress: it is in the selection, but no accuracy was
  // recorded for it.
  EXPECT_TRUE(r.accuracy_progression.empty());
  EXPECT_NE(log.find("Correlations too spurious, not adding most recent attribute... exiting algorithm."),
            std::string::npos);
  EXPECT_NE(log.find("Candidate 0 score: 0.5\n"), std::string::npos);

  // With a forced column it is dropped, and neither the forced nor a
  // constant column is ever a candidate.
  Table f = coin_table();
  f.col(1).setConstant(3.0);
  log = logged([&] { r = rank(f, 0, test_accuracy(-1, {2}), 2); });
  EXPECT_TRUE(r.min_cap_col_idx_list.empty());
  // Column 1 is listed because it is constant and column 2 because it is forced, which leaves
  // column 0 as the only candidate.
  EXPECT_EQ(r.already_tried, (as::ColumnList{1, 2}));
  // The baseline is what the forced column reaches alone, 15 of 30 rows. Without forced columns it
  // is 0.0, as the planted tables show.
  EXPECT_EQ(r.baseline_acc, 0.5);
  EXPECT_NE(log.find("Candidate 0 score:"), std::string::npos);
  EXPECT_EQ(log.find("Candidate 1 score:"), std::string::npos);
  EXPECT_EQ(log.find("Candidate 2 score:"), std::string::npos);
}

TEST(AttributeRank, CandidateRecordsOnlyBelowHundredColumns) {
  // The limit counts the label column too: planted gets cols - 1 attributes and adds the label, so
  // the tables are exactly 99 and 100 columns wide.
  for (Eigen::Index cols : {99, 100}) {
    Table t = planted(20, cols - 1, 5, 0);
    const std::string log = logged([&] { rank(t, 0, test_accuracy()); });
    // Comparing two booleans checks both sides of the limit: the record must be present at 99
    // columns and absent at 100.
    EXPECT_EQ(log.find("Candidate 1 score:") != std::string::npos, cols < 100) << cols;
  }
}

// ---- command ---------------------------------------------------------------

TEST(AttributeRankSummary, PrintsTheDocumentLine) {
  as::RankResult r;
  r.min_cap_col_idx_list = {5, 2};
  r.increase_risk_idxs = {3};
  r.risk_progression = {12.5, 8.0, 8.0};
  r.accuracy_progression = {{5, 0.8}, {2, 0.9}, {3, 0.85}};
  r.baseline_acc = 0.6;
  // The 8 is the number of attributes. The ignored ones are what remains of 0 to 7 after removing
  // the selected (5, 2), the noncontributing (3) and the forced (7).
  const as::Summary s = as::summarize(r, {7}, 8, 0.0123);
  EXPECT_EQ(s.line,
            "{\"to_select_idxs\":[5, 2], \"to_ignore_idxs\":[0, 1, 4, 6], \"noncontributing_idxs\":[3], "
            "\"overfit_risk\":0.0123, \"risk_progression\":[12.5, 8.0, 8.0], \"test_accuracy_progression\":[[5, "
            "0.8], [2, 0.9], [3, 0.85]], \"forced_idxs\":[7], \"baseline_acc\":0.6}\n");
  // The selected, noncontributing and forced columns are merged in ascending order, unlike the
  // selection list, which keeps the order of picking.
  EXPECT_EQ(s.chosen_ones, (as::ColumnList{2, 3, 5, 7}));
  // Each selected column is given by its position in chosen_ones: 5 is at index 2 and 2 is at
  // index 0.
  EXPECT_EQ(s.rank, (as::ColumnList{2, 0}));
  // A risk past the double range still reads as JSON.
  const as::Summary wide = as::summarize(r, {7}, 8, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isinf(tessaro::support::pyjson::loads(wide.line)["overfit_risk"].get<double>()));
}

// Runs the command on tables in a scratch folder of its own and gives access to the three results:
// exit status with output and log, the written CSV, and the rank saved in model.vlm.
class AttributeSelectTool : public ::testing::Test {
 protected:
  tessaro::support::fs::ScratchDir dir{"rank_test"};
  std::string at(const std::string& n) const { return dir.path() + "/" + n; }
  std::string put(const std::string& n, const Table& t) const {
    std::ofstream out(at(n));
    // 17 significant digits bring a double back unchanged, so the tool ranks the same values that
    // planted drew.
    out.precision(17);
    for (Eigen::Index r = 0; r < t.rows(); ++r)
      for (Eigen::Index c = 0; c < t.cols(); ++c) out << t(r, c) << (c + 1 < t.cols() ? "," : "\n");
    return at(n);
  }
  meter_test::Outcome rank_tool(std::vector<std::string> args) {
    return meter_test::run_tool(&as::run, std::move(args));
  }
  std::vector<std::string> lines(const std::string& n) const {
    std::vector<std::string> out;
    std::istringstream in(slurp(at(n)));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Loads the state from disk each time, so a test sees what the tool saved and not an object left
  // in memory.
  tessaro::core::vlmstate::Value stored_rank() {
    tessaro::core::vlmstate::VLMModel vlm(at("model.vlm"));
    vlm.load();
    return vlm.attribute_rank;
  }
};

TEST_F(AttributeSelectTool, ReplacesTheTableAndRecordsTheRank) {
  const std::string in = put("clean.csv", planted(40, 12, 5, 5, 0.1));
  // The same path serves as input and output, so the reduced table replaces the original.
  auto o = rank_tool({in, in});
  ASSERT_EQ(o.status, 0) << o.log;
  // Only the start and the end of the line are compared, which leaves the values in
  // risk_progression open.
  EXPECT_EQ(o.out.rfind("{\"to_select_idxs\":[5], \"to_ignore_idxs\":[0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11], "
                        "\"noncontributing_idxs\":[], \"overfit_risk\":0.0, \"risk_progression\":[",
                        0),
            0u)
      << o.out;
  const std::string tail = "], \"test_accuracy_progression\":[[5, 0.9]], \"forced_idxs\":[], \"baseline_acc\":0.0}\n";
  EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
  EXPECT_NE(o.log.find("IDXS to keep: []"), std::string::npos);
  const auto rows = lines("clean.csv");
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows[0], "0.0,0.0");
  // Row 3 has label 3 and the planted value 2 x 3 = 6, so just the chosen column and the label are
  // left.
  EXPECT_EQ(rows[3], "6.0,3.0");
  // The stored rank refers to the reduced table: old column 5 is now its only attribute, at
  // position 0.
  EXPECT_EQ(stored_rank(), tessaro::core::vlmstate::Value::array({0}));

  // Ranking the reduced table again works on what the first run left.
  o = rank_tool({in, at("again.csv"), "-json", "-json", "-accuracy_aware"});
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.out.rfind("{\"to_select_idxs\":[0], \"to_ignore_idxs\":[], ", 0), 0u) << o.out;
}

TEST_F(AttributeSelectTool, ForcedColumnsComeLastInCommandLineOrder) {
  const Table t = planted(40, 12, 5, 5, 0.1);
  const std::string in = put("clean.csv", t);
  // Blanks around the numbers are accepted, and 11 is the highest valid index for twelve
  // attributes.
  auto o = rank_tool({in, at("out.csv"), "-keep", "4, 0,11"});
  ASSERT_EQ(o.status, 0) << o.log;
  auto doc = tessaro::support::pyjson::loads(o.out);
  EXPECT_EQ(doc["forced_idxs"], tessaro::core::vlmstate::Value::array({4, 0, 11}));
  EXPECT_EQ(doc["to_select_idxs"], tessaro::core::vlmstate::Value::array({5}));
  EXPECT_NE(o.log.find("IDXS to keep: [4, 0, 11]"), std::string::npos);
  const auto rows = lines("out.csv");
  // Four commas make five cells: the selected column, the three forced ones and the label.
  EXPECT_EQ(std::count(rows[0].begin(), rows[0].end(), ','), 4);
  EXPECT_EQ(rows[0].rfind("0.0,", 0), 0u);  // the planted column first: twice label 0

  o = rank_tool({in, at("twice.csv"), "-keep", "3,3"});
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(tessaro::support::pyjson::loads(o.out)["forced_idxs"], tessaro::core::vlmstate::Value::array({3, 3}));
  const auto twice = lines("twice.csv");
  const auto cells = [](const std::string& l) {
    std::vector<std::string> v;
    std::istringstream in(l);
    for (std::string c; std::getline(in, c, ',');) v.push_back(c);
    return v;
  };
  const auto c0 = cells(twice[0]);
  // A column forced twice is written twice: one selected column, two copies of column 3 and the
  // label.
  ASSERT_EQ(c0.size(), 4u);
  EXPECT_EQ(c0[1], c0[2]);
}

TEST_F(AttributeSelectTool, BadInputFailsAndLeavesFilesAlone) {
  const std::string in = put("clean.csv", planted(40, 12, 5, 5, 0.1));
  // This run writes elsewhere, so clean.csv keeps all its columns, and it creates the model.vlm
  // that the failing runs must not change.
  ASSERT_EQ(rank_tool({in, at("first.csv")}).status, 0);
  const std::string table = slurp(in), state = slurp(at("model.vlm"));
  // An empty item, a non-number, the first index past twelve attributes, and a negative index.
  for (const char* keep : {"1,,2", "a", "12", "-1"}) {
    auto o = rank_tool({in, in, "-keep", keep});
    EXPECT_EQ(o.status, -1) << keep;
    EXPECT_EQ(o.out, "") << keep;
    EXPECT_NE(o.log.find("Processing ended due to: "), std::string::npos) << keep;
    EXPECT_EQ(slurp(in), table) << keep;
    EXPECT_EQ(slurp(at("model.vlm")), state) << keep;
  }
  // An output folder that does not exist: nothing printed, no state saved.
  tessaro::support::fs::ScratchDir other{"rank_test"};
  const std::string lone = other.path() + "/clean.csv";
  // The temporary stream closes at the end of the statement, so the tool finds a complete file.
  std::ofstream(lone) << slurp(in);
  auto o = rank_tool({lone, other.path() + "/missing/out.csv"});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(std::filesystem::exists(other.path() + "/model.vlm"));

  std::ofstream(at("one_row.csv")) << "1.0,0.0\n";
  std::ofstream(at("one_col.csv")) << "0.0\n1.0\n";
  EXPECT_EQ(rank_tool({at("one_row.csv"), at("o.csv")}).status, -1);
  EXPECT_EQ(rank_tool({at("one_col.csv"), at("o.csv")}).status, -1);
  // Status 2 marks a wrong command line, while -1 marks a run that started and then failed.
  EXPECT_EQ(rank_tool({in}).status, 2);
  EXPECT_EQ(rank_tool({in, in, "-k", "x"}).status, 2);
}

// A favoured class the table does not have ends the tool with a readable
// reason, and the failure report names the place that refused it.
TEST_F(AttributeSelectTool, FavouredClassOutsideTheTableIsNamed) {
  const std::string in = put("clean.csv", planted(40, 4, 2, 1, 0.1));
  // Two classes are numbered 0 and 1, so 2 is the first value out of range.
  const auto o = rank_tool({in, at("out.csv"), "-O", "2"});
  EXPECT_EQ(o.status, -1);
  EXPECT_NE(o.log.find("Processing ended due to: the favoured class 2 (-O) is not one of the table's classes, 0 to 1"),
            std::string::npos)
      << o.log;
  // The text stops before the line number, so that edits to the source file do not break the test.
  EXPECT_NE(o.log.find("EXCEPTION in (src/tools/attribute_rank.cpp, line "), std::string::npos) << o.log;
}

TEST_F(AttributeSelectTool, RenumbersLabels) {
  Table t = planted(40, 4, 2, 1, 0.1);
  // Column 4 is the label, after attributes 0 to 3. Planted column 1 was filled earlier and keeps
  // its 0 and 2, so it still separates the classes.
  t.col(4).array() += 1.0;  // labels 1 and 2
  const std::string in = put("clean.csv", t);
  ASSERT_EQ(rank_tool({in, at("rank")}).status, 0);
  for (const auto& l : lines("rank")) {
    const std::string label = l.substr(l.rfind(',') + 1);
    EXPECT_TRUE(label == "0.0" || label == "1.0") << l;
  }
}
