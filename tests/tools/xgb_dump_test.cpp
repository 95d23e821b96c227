/*
 * Checks two paths of text through the XGBoost tools. A booster's text dump is parsed line by
 * line, gathered into one set of arrays per tree, and written as dictionary texts into a model
 * file, which the tests load again to compare. Evaluation results are read from the library's
 * text, formatted, and logged by a callback that picks iterations. Exact float comparison is used
 * throughout, since values must survive the trip unchanged.
 */
#include "tools/xgb_dump.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "core/logging.h"
#include "core/vlmstate.h"
#include "support/csv.h"
#include "support/fs.h"
#include "tools/xgb_log.h"

namespace mx = tessaro::tools::measured_xgboost;
using tessaro::core::vlmstate::VLMModel;

namespace {

// Text that ends in a line feed yields one more, empty, element, and empty text yields a single
// empty element. So kTwoTrees splits into seven elements, the last one empty.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The headers sit at line positions 0 and 4, which are the start positions given to make_tree
// below. The trees have two leaves and one leaf.
const char* kTwoTrees =
    "booster[0]:\n"
    "0:[f1<0.5] yes=1,no=2,missing=1\n"
    "\t1:leaf=0.25\n"
    "\t2:leaf=-0.125\n"
    "booster[1]:\n"
    "0:leaf=0.06\n";

}  // namespace

TEST(TreeDump, NodeLinesReadAsTheyAreWritten) {
  // Leading tabs only show depth and are skipped, and the fields after `yes` do not disturb a
  // branch.
  auto b = mx::parse_branch("\t\t3:[f12<-1.5e-05] yes=7,no=8,missing=7,gain=3.5,cover=10");
  EXPECT_EQ(b.node_id, 3);
  EXPECT_EQ(b.split_feat, 12);
  EXPECT_EQ(b.split_val, -1.5e-05f);
  EXPECT_EQ(b.yes_child, 7);
  // The no field is never read: a branch whose no child is not yes + 1
  // still gives yes only.
  EXPECT_EQ(mx::parse_branch("0:[f0<1.000] yes=5,no=9,missing=5").yes_child, 5);
  EXPECT_EQ(mx::parse_branch("0:[f0<1.000] yes=5,no=9,missing=5").split_val, 1.0f);

  auto l = mx::parse_leaf("\t\t\t4:leaf=-9.5e-07");
  EXPECT_EQ(l.node_id, 4);
  EXPECT_EQ(l.logit, -9.5e-07f);
}

// The booster prints its 32-bit values with nine digits; each reads back as
// that very float, and the tables write the shortest number that does.
TEST(TreeDump, ValuesAreTheBoostersThirtyTwoBitFloats) {
  // `printed` goes in through both parsers, `value` is the float both must give, and `written` is
  // how the table prints it. For example, 0.194000006 reads as 0.194f and is written as 0.194.
  struct Case {
    const char* printed;
    float value;
    const char* written;
  } cases[] = {
      {"1.70000026e+09", 1700000256.0f, "1700000256.0"},
      {"0.194000006", 0.194f, "0.194"},
      {"1.51589501", 1.51589501f, "1.515895"},
      {"-9.99999975e-06", -1e-05f, "-1e-05"},
      {"3.40282347e+38", 3.40282347e+38f, "3.4028235e+38"},
      // The split between two values past the 32-bit range.
      {"inf", std::numeric_limits<float>::infinity(), "float('inf')"},
      {"-inf", -std::numeric_limits<float>::infinity(), "-float('inf')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    const std::string line = std::string("0:[f2<") + c.printed + "] yes=1,no=2,missing=1";
    EXPECT_EQ(mx::parse_branch(line).split_val, c.value);
    EXPECT_EQ(mx::parse_leaf(std::string("1:leaf=") + c.printed).logit, c.value);
    EXPECT_EQ(mx::write_dict_on_one_line(std::vector<std::pair<int64_t, std::vector<float>>>{{0, {c.value}}}, 1),
              std::string("{0: array([") + c.written + "])}");
  }
}

TEST(TreeDump, MalformedLinesAreConversionErrors) {
  // For a leaf, everything after the equals sign must be the number, so extra statistics are an
  // error here although a branch line accepts them.
  EXPECT_THROW(mx::parse_leaf("1:leaf=0.25,cover=3"), std::invalid_argument);
  EXPECT_THROW(mx::parse_branch(""), std::invalid_argument);
  EXPECT_THROW(mx::parse_branch("x:[f1<0.5] yes=1,no=2,missing=1"), std::invalid_argument);
  EXPECT_THROW(mx::parse_branch("0:[f1<abc] yes=1,no=2,missing=1"), std::invalid_argument);
}

TEST(TreeDump, MakeTreeStoresNodesAtTheirIds) {
  const auto lines = split(kTwoTrees);
  // The first argument is the position of the tree's header line, not the tree's number. Reading
  // stops at the next header, here at position 4.
  mx::Tree t = mx::make_tree(0, lines);
  EXPECT_EQ(t.split_vals, (std::vector<float>{0.5, 0.0, 0.0}));
  // Arrays are indexed by node id, and fields that do not apply hold fillers. The -1 is what marks
  // a leaf: a feature of 0 or a split value of 0.0 could also belong to a real branch.
  EXPECT_EQ(t.yes_children, (std::vector<int64_t>{1, -1, -1}));
  EXPECT_EQ(t.split_feats, (std::vector<int64_t>{1, 0, 0}));
  EXPECT_EQ(t.logits, (std::vector<float>{0.0, 0.25, -0.125}));
  EXPECT_EQ(t.n_leaves, 2);

  // The last tree runs to the end of the text.
  mx::Tree last = mx::make_tree(4, split(std::string(kTwoTrees) + "booster[2]:\n0:leaf=0.5"));
  // Starting at position 4, this tree ends before the header of booster[2], so 0.5 does not leak
  // into it.
  EXPECT_EQ(last.logits, (std::vector<float>{0.06}));
  mx::Tree only = mx::make_tree(6, split(std::string(kTwoTrees) + "booster[2]:\n0:leaf=0.5"));
  EXPECT_EQ(only.logits, (std::vector<float>{0.5}));
  EXPECT_EQ(only.yes_children, (std::vector<int64_t>{-1}));

  // Out of id order: stored at the ids, not at the line positions.
  mx::Tree shuffled = mx::make_tree(0, split("booster[0]:\n0:[f0<1] yes=1,no=2,missing=1\n"
                                             "1:[f1<2] yes=3,no=4,missing=3\n3:leaf=0.3\n4:leaf=0.4\n"
                                             "2:[f2<3] yes=5,no=6,missing=5\n5:leaf=0.5\n6:leaf=0.6"));
  // Node 2 comes fifth in the text, yet its yes child 5 is at index 2. Storing by position would
  // put the -1 of leaf 3 there.
  EXPECT_EQ(shuffled.yes_children, (std::vector<int64_t>{1, 3, 5, -1, -1, -1, -1}));
  EXPECT_EQ(shuffled.split_feats, (std::vector<int64_t>{0, 1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(shuffled.logits, (std::vector<float>{0, 0, 0, 0.3, 0.4, 0.5, 0.6}));
}

// Three node lines make arrays of size 3, so the valid ids are 0 to 2 and id 3 must throw rather
// than write past the end.
TEST(TreeDump, NodeIdBeyondTheTreeIsAnIndexError) {
  EXPECT_THROW(mx::make_tree(0, split("booster[0]:\n0:[f0<1] yes=1,no=2,missing=1\n1:leaf=1\n3:leaf=2")),
               std::out_of_range);
}

class ForestTables : public ::testing::Test {
 protected:
  // Declared before `vlm`, whose path is built from it; members are initialised in declaration
  // order.
  tessaro::support::fs::ScratchDir dir{"xgb_dump_test"};
  VLMModel vlm{dir.path() + "/model.vlm"};
  // Loads a second model from the same path, so the assertions see what reached the disk and not
  // what `vlm` holds in memory.
  VLMModel saved() {
    VLMModel back(dir.path() + "/model.vlm");
    back.load();
    return back;
  }
};

TEST_F(ForestTables, KeepsTheTreesOfTheBestIterations) {
  vlm.n_classes = 2;
  // The number of trees kept is classes times iterations, 2 * 1 = 2 here, which covers the whole
  // dump.
  mx::update_vlmstate(vlm, 1, kTwoTrees);
  VLMModel s = saved();
  EXPECT_EQ(s.n_boosters, 2);
  // The fraction is dropped, not rounded: 1.5 becomes 1.
  EXPECT_EQ(s.MEC, 1);  // 3 leaves / 2 trees * log2(2) = 1.5
  EXPECT_EQ(s.split_vals_dict, "{0: array([0.5, 0.0, 0.0]), 1: array([0.0])}");
  EXPECT_EQ(s.split_feats_dict, "{0: array([1, 0, 0]), 1: array([0])}");
  EXPECT_EQ(s.yes_children_dict, "{0: array([1, -1, -1]), 1: array([-1])}");
  EXPECT_EQ(s.logits_dict, "{0: array([0.0, 0.25, -0.125]), 1: array([0.06])}");
}

TEST_F(ForestTables, FewerTreesThanAskedKeepTheSeparatorAfterTheLast) {
  vlm.n_classes = 2;
  mx::update_vlmstate(vlm, 2, kTwoTrees);
  // The count comes from 2 classes * 2 iterations, not from the two trees found in the dump. The
  // separator is left out only after the fourth tree, which never comes.
  EXPECT_EQ(vlm.n_boosters, 4);
  EXPECT_EQ(vlm.MEC, 1);  // 3 / 4 * 2 = 1.5
  EXPECT_EQ(vlm.yes_children_dict, "{0: array([1, -1, -1]), 1: array([-1]), }");
}

TEST_F(ForestTables, DropsTreesBeyondTheBestIterationAndCountsLeaves) {
  // 3 classes x 10 iterations of 8 leaves each, then 6 further trees.
  std::string dump;
  for (int t = 0; t < 36; ++t) {
    dump += "booster[" + std::to_string(t) + "]:\n0:[f0<1] yes=1,no=2,missing=1\n";
    dump += "1:[f0<0] yes=3,no=4,missing=3\n2:[f0<2] yes=5,no=6,missing=5\n";
    for (int id = 3; id < 7; ++id) dump += std::to_string(id) + ":[f1<1] yes=" + std::to_string(4 + 2 * id) + ",no=1,missing=1\n";
    // Ids 7 to 14 are the eight leaves; ids 0 to 6 are branches.
    for (int id = 7; id < 15; ++id) dump += std::to_string(id) + ":leaf=1e-05\n";
  }
  vlm.n_classes = 3;
  mx::update_vlmstate(vlm, 10, dump);
  EXPECT_EQ(vlm.n_boosters, 30);
  // Only the 240 leaves of the 30 kept trees count. With all 36 trees it would be 288 / 30 *
  // log2(30), about 47.
  EXPECT_EQ(vlm.MEC, 39);  // 8 * log2(30) = 39.26
  const std::string logits = vlm.logits_dict.get<std::string>();
  EXPECT_NE(logits.find("29: array("), std::string::npos);
  EXPECT_EQ(logits.find("30: array("), std::string::npos);
  EXPECT_NE(logits.find("1e-05, 1e-05]"), std::string::npos);
}

TEST_F(ForestTables, EmptyDumpSavesEmptyTablesAndNoTreesIsAnError) {
  vlm.n_classes = 3;
  // No leaves give a MEC of 0, while the booster count is still 3 * 2 = 6.
  mx::update_vlmstate(vlm, 2, "");
  VLMModel s = saved();
  EXPECT_EQ(s.logits_dict, "{}");
  EXPECT_EQ(s.MEC, 0);
  EXPECT_EQ(s.n_boosters, 6);

  VLMModel other(dir.path() + "/other/model.vlm");
  other.n_classes = 2;
  // Zero iterations mean zero trees, for which leaves per tree has no value, so the call is
  // refused even though the dump holds trees.
  EXPECT_THROW(mx::update_vlmstate(other, 0, kTwoTrees), std::invalid_argument);
}

TEST(EvaluationLog, MetricTexts) {
  // One value is the metric alone; a second is its deviation, joined with a plus sign only when
  // show_stdv is set. Numbers keep six significant digits, so 1/3 becomes 0.333333.
  struct Case {
    mx::MetricEntry entry;
    bool show_stdv;
    std::string text;
  } cases[] = {
      {{"eval-merror", {0.125}}, true, "eval-merror:0.125"},
      {{"eval-merror", {0.0}}, true, "eval-merror:0"},
      {{"eval-merror", {1.0 / 3}}, true, "eval-merror:0.333333"},
      {{"eval-merror", {0.00001}}, true, "eval-merror:1e-05"},
      {{"eval-merror", {0.2, 0.01}}, true, "eval-merror:0.2+0.01"},
      {{"eval-merror", {0.2, 0.01}}, false, "eval-merror:0.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(mx::_fmt_metric(c.entry, c.show_stdv), c.text);
  // Only one or two values have a text form; none or three are refused.
  EXPECT_THROW(mx::_fmt_metric({"x", {}}), std::invalid_argument);
  EXPECT_THROW(mx::_fmt_metric({"x", {1, 2, 3}}), std::invalid_argument);
}

TEST(EvaluationLog, ReadsTheLibrarysEvaluationText) {
  // Fields are separated by tabs and the bracketed iteration is not returned as a metric. The
  // padded 0.07500000000000000 must give the same double as 0.075.
  auto e = mx::parse_evaluation("[12]\teval-merror:0.07500000000000000\ttrain-merror:0.5");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, "eval-merror");
  EXPECT_EQ(e[0].values, (std::vector<double>{0.075}));
  EXPECT_EQ(e[1].name, "train-merror");
  EXPECT_THROW(mx::parse_evaluation("[0]"), std::invalid_argument);
  EXPECT_THROW(mx::parse_evaluation("[0]\teval-merror:x"), std::invalid_argument);
}

TEST(EvaluationLog, CallbackLogsOneLinePerChosenIteration) {
  namespace logging = tessaro::core::logging;
  tessaro::support::fs::ScratchDir dir{"xgb_log_test"};
  const std::string file = dir.path() + "/log.txt";
  // The logger is shared by the process, so settings from earlier tests are cleared before this
  // file is configured.
  logging::reset();
  ASSERT_TRUE(logging::basic_config({logging::INFO, logging::Layout::Plain, file}));
  mx::EvaluationRecord env;
  // Iterations count from 0, so 11 is the last one. It is logged with a period of 5 as well,
  // although it is no multiple of 5.
  env.end_iteration = 12;
  env.evaluation_result_list = {{"eval-merror", {0.125}}};
  auto every = mx::log_evaluation(1, true);
  every(env);
  auto fifth = mx::log_evaluation(5, true);
  // Of 1 to 11, only 5, 10 and 11 produce a line; the record for iteration 0 came from the call
  // above.
  for (int i = 1; i < 12; ++i) {
    env.iteration = i;
    fifth(env);
  }
  env.rank = 1;
  every(env);  // another process's record
  // Back to rank 0, so that the empty result list alone is the reason the next call stays silent.
  env.rank = 0;
  env.evaluation_result_list.clear();
  every(env);
  mx::log_evaluation(std::nullopt)(env);
  logging::reset();
  // The message ends with its own line feed, so an empty line follows each.
  EXPECT_EQ(tessaro::support::csv::read_file(file),
            "INFO:root:[0]\teval-merror:0.125\n\n"
            "INFO:root:[5]\teval-merror:0.125\n\n"
            "INFO:root:[10]\teval-merror:0.125\n\n"
            "INFO:root:[11]\teval-merror:0.125\n\n");
}
