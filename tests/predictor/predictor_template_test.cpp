// The written program's text: section layout by model kind and switches,
// every variant loads in Python, and hostile names stay data.
#include <gtest/gtest.h>

#include <algorithm>

#include "predictor_fixture.h"

namespace tessaro::predictor_test {
namespace {

// Renders sets of predictor values and checks the Python source that comes out, first as lines of
// text and then by letting python3 compile, import and call it. The tests start from the fixture's
// values for a model kind, change single keys and render again, so a difference in the text can be
// traced to a key. Whole-line matches include trailing blanks, and the layout tests also fix line
// numbers at the top of the program.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with start 0 can match at the beginning of a line alone, so indentation has to be part of
// the prefix.
bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(PredictorTemplate, ValidationCopyHeaderAndSettings) {
  Json v = base_vars();
  v["add_cleanfile_flag"] = true;
  v["mapping"] = Json::parse(R"({"no": 0, "yes": 1})");
  v["target"] = "class";
  // A braced string becomes a Json array, hence the Python list expected for TRAINFILE.
  v["trainfile"] = {"t.csv"};
  const auto lines = lines_of(render(v));
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], "#!/usr/bin/env python3");
  EXPECT_EQ(lines[1], "#");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "# This source code requires Python 3.");
  EXPECT_EQ(lines[4], "#");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "import sys");
  EXPECT_TRUE(has_line(lines, "TRAINFILE = ['t.csv']"));
  EXPECT_TRUE(has_line(lines, "mapping = {'no': 0, 'yes': 1}"));
  // The blank before the closing quote is part of the generated line and must match.
  EXPECT_TRUE(has_line(lines, "target = 'class' "));
  EXPECT_TRUE(has_line(lines, "classifier_type = 'DT'"));
  EXPECT_TRUE(has_line(lines, "ignorelabels = []"));
  // A two-class threshold model carries its start label and no label table.
  EXPECT_TRUE(has_line(lines, "energy_thresholds = [2.5]"));
  EXPECT_TRUE(has_line(lines, "start_label = 1"));
  EXPECT_FALSE(has_prefix(lines, "leaf_labels"));
  EXPECT_FALSE(has_prefix(lines, "    import multiprocessing"));
  EXPECT_TRUE(has_prefix(lines, "    parser.add_argument('-cleanfile'"));
  // No normalisation: the ignored-columns line runs straight into the target.
  auto it = std::find(lines.begin(), lines.end(), "ignorecolumns = []");
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(*(it + 1), "target = 'class' ");
}

TEST(PredictorTemplate, FinalPredictorCarriesHeaderAndReport) {
  Json v = base_vars();
  v["header_str"] = "# Output of Tessaro 1.\n# Invocation: tessaro t.csv\n# Total compiler execution time: 0:00:01.00.";
  v["system_meter_str"] = "\"\"\"\nreport text\n\"\"\"";
  const auto lines = lines_of(render(v));
  EXPECT_EQ(lines[2], "# Output of Tessaro 1.");
  EXPECT_EQ(lines[7], "\"\"\"");
  EXPECT_EQ(lines[8], "report text");
  EXPECT_EQ(lines[9], "\"\"\"");
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "import sys");
  EXPECT_FALSE(has_prefix(lines, "    parser.add_argument('-cleanfile'"));
}

TEST(PredictorTemplate, ModelTablesByKind) {
  auto dt3 = lines_of(render(dt3_vars()));
  // Three classes reverse the two-class layout: a label table is written and the start label is
  // left out.
  EXPECT_TRUE(has_line(dt3, "leaf_labels = np.array([0.0, 2.0])"));
  EXPECT_FALSE(has_prefix(dt3, "start_label"));

  auto rf = lines_of(render(rf2_vars()));
  EXPECT_TRUE(has_line(rf, "right_children_dict = {0: array([1, -1, -1]), 1: array([-1])}"));
  EXPECT_TRUE(has_line(rf, "    import multiprocessing as mp"));
  auto model_cap = std::find(rf.begin(), rf.end(), "model_cap = 1");
  ASSERT_NE(model_cap, rf.end());
  // The forest's tables must follow model_cap directly, with no thresholds of a single tree in
  // between.
  EXPECT_EQ((model_cap + 1)->rfind("logits_dict = ", 0), 0u);

  auto nn1 = lines_of(render(nn1_vars()));
  EXPECT_TRUE(has_line(nn1, "w_h = np.array([[1.0, -1.0]])"));
  // The small network has no output layer, so w_o must be absent altogether, not written empty.
  EXPECT_FALSE(has_prefix(nn1, "w_o"));
  auto nn3 = lines_of(render(nn3_vars()));
  EXPECT_TRUE(has_prefix(nn3, "w_o = np.array("));
  EXPECT_TRUE(has_prefix(nn3, "b_o = np.array("));
}

// Every combination of kind and switch that the driver can produce must be
// a program Python accepts.
TEST(PredictorTemplate, EveryVariantCompiles) {
  std::vector<std::pair<std::string, Json>> cases = {
      {"dt2", base_vars()}, {"dt3", dt3_vars()}, {"rf2", rf2_vars()},
      {"rf3", rf3_vars()}, {"nn1", nn1_vars()},  {"nn3", nn3_vars()},
  };
  // Normalisation, column mapping and PCA with whitening are switched on together, so their
  // sections must also fit one another.
  Json transforms = nn3_vars();
  transforms["list_of_cols_to_normalize"] = {1};
  transforms["column_mappings"] = Json::parse(R"([{"5.0": 0, "7.0": 1}])");
  transforms["pcatrue"] = true;
  transforms["whiten"] = true;
  transforms["pca_mean"] = {0.5, 0.5};
  transforms["pca_components"] = Json::parse("[[1.0, 0.0], [0.0, 1.0]]");
  transforms["explained_variance"] = {1.0, 4.0};
  cases.emplace_back("transforms", transforms);
  Json pre = base_vars();
  pre["preprocess_required"] = true;
  pre["preprocess_in_clean"] = true;
  cases.emplace_back("pre", pre);
  // The count is taken before the loop because the loop appends to the same vector. Eight cases
  // become sixteen.
  const size_t n = cases.size();
  for (size_t i = 0; i < n; ++i) {
    // A copy, not a reference: emplace_back may reallocate the vector and leave a reference
    // dangling.
    Json copy = cases[i].second;
    copy["add_cleanfile_flag"] = true;
    cases.emplace_back(cases[i].first + "+stub", copy);
  }
  for (const auto& [name, vars] : cases) {
    Program p(vars);
    // Compiling finds syntax errors; the import afterwards finds names and tables that fail while
    // the module loads.
    auto r = support::subprocess::run({"/usr/bin/python3", "-m", "py_compile", p.path()});
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    // Importing defines everything and prints nothing.
    auto imported = p.python("import a");
    EXPECT_EQ(imported.status, 0) << name << "\n" << imported.err;
    EXPECT_EQ(imported.out, "") << name;
  }
}

// Names from the user's table and command line reach the program only as
// escaped literals: quotes, backslashes, line breaks and triple quotes
// leave a program that loads and behaves as with plain names.
TEST(PredictorTemplate, HostileNamesStayData) {
  // Pasted between single quotes without escaping, the tail would close the literal and add a
  // statement of its own.
  const std::string evil = "it's \"q\" \\ x\ny ''' \"\"\" ');import os;('";
  Json v = base_vars();
  // Starts from an empty object because adding a key to a Json value that holds text throws.
  v["mapping"] = Json::object();
  v["mapping"][evil + "no"] = 0;
  v["mapping"][evil + "yes"] = 1;
  v["target"] = evil;
  v["trainfile"] = {evil + ".csv"};
  v["ignore_labels"] = {evil};
  v["ignore_cols"] = {evil};
  v["ignore_idxs"] = {2};
  v["important_idxs"] = {0};
  v["preprocess_required"] = true;
  Program p(v);
  auto compiled = support::subprocess::run({"/usr/bin/python3", "-m", "py_compile", p.path()});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  // Target and ignored label come from the same string, so they must be equal after both were
  // written and read back.
  auto names = p.python("import a; print(a.target == a.ignorelabels[0], repr(a.target), sorted(a.mapping.values()))");
  ASSERT_EQ(names.status, 0) << names.err;
  EXPECT_NE(names.out.find("True"), std::string::npos);
  EXPECT_NE(names.out.find("[0, 1]"), std::string::npos);
  // Against the threshold 2.5, 1 gives class 0 and 3 gives class 1. Listing the mapping yields its
  // keys in the order inserted above, "no" then "yes", so the predictions must equal that list.
  auto predicted = p.python("import a; print(list(a.predict([[1], [3]])) == list(a.mapping))");
  ASSERT_EQ(predicted.status, 0) << predicted.err;
  EXPECT_EQ(predicted.out, "True\n");
}

TEST(PredictorTemplate, MissingClassCountStopsTheRendering) {
  Json v = dt3_vars();
  // A missing value must stop the rendering, not leave a gap in the program. The exception type is
  // left open.
  v.erase("n_classes");
  EXPECT_ANY_THROW(render(v));
}

}  // namespace
}  // namespace tessaro::predictor_test
