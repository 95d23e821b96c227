// The HTML report rendered from saved runs: which pages a run report gives,
// what the tables show, and that nothing of the run report reaches the
// document as markup.
#include <gtest/gtest.h>

#include "jinja/errors.h"
#include "report_fixture.h"

using tessaro::reporting::Json;
using tessaro::reporting::testing_support::slurp;
namespace jinja = tessaro::jinja;

namespace {

// A real three-class run (boosted forest, split data).
Json iris_run() {
  // This file is also one of the golden cases of the text report. Changing it means updating the
  // .txt beside it as well as the figures written out in the tests below. It is read again on each
  // call, so tests may alter the result.
  return Json::parse(slurp(std::string(TESSARO_SOURCE_DIR) + "/tests/reporting/full_report/multiclass.json"));
}

// Counts matches that do not overlap, as the search resumes after the end of each one: "aa" occurs
// twice in "aaaa". The sought text must not be empty, or the position would not advance and the
// loop would not end.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class HtmlReport : public tessaro::reporting::testing_support::TemplateTest {
 protected:
  static std::string render(const Json& data) { return TemplateTest::render("html_report.html.jinja", data); }
};

}  // namespace

TEST_F(HtmlReport, WholeRunGivesEveryPageOnce) {
  std::string html = render(iris_run());
  // Line breaks may come before the doctype, but no other character, not even a space.
  EXPECT_EQ(html.find("<!DOCTYPE html>"), html.find_first_not_of('\n'));
  for (const char* heading : {"<h1>Summary</h1>", "<h2>Model Performance</h2>", "<h1>Detailed Performance</h1>",
                              "<h2>Accuracy by Class</h2>", "<h2>Measurements</h2>", "<h2>Capacity Progression</h2>",
                              "<h2>Overfit Risk</h2>", "<h2>Learnability</h2>", "<h1>Report File Details</h1>"})
    EXPECT_EQ(count(html, heading), 1u) << heading;
  // No ranking in this run: no attribute ranking page.
  EXPECT_EQ(count(html, "<h2>Attribute Ranking</h2>"), 0u);
  // The total catches a page added or lost that none of the headings above would reveal. It
  // belongs to this run, as the number of pages varies with what was recorded.
  EXPECT_EQ(count(html, "<div class=\"page\">"), 9u);
  // Split run: the three matrices in their order, each with its own count.
  auto train = html.find("Training Confusion Matrix"), val = html.find("Validation Confusion Matrix"),
       full = html.find("Full Confusion Matrix");
  // A failed search gives npos, the largest value, so the two comparisons and the last check
  // together also prove that all three titles were found.
  EXPECT_TRUE(train < val && val < full && full != std::string::npos);
  // The share is taken of the matrix's own rows: 70% of 150 is 105, and 35 of 105 is 33.33%.
  // Divided by the whole run it would be 23.33%.
  EXPECT_NE(html.find("<td class=\"highlight-blue3\"><div class=\"showval\">35</div><div class=\"showpercent\">  33.33%</div></td>"),
            std::string::npos);
  EXPECT_NE(html.find("<th class=\"verticallabel\" rowspan=\"5\"><h5>Actual</h5></th><td>Iris-setosa</td>"), std::string::npos);
  // Page 2 and page 4 figures.
  EXPECT_NE(html.find("  96.00% (144/150 correct)"), std::string::npos);
  EXPECT_NE(html.find(" 70% : 30%"), std::string::npos);
  EXPECT_NE(html.find("       4 bit"), std::string::npos);
  // The four counts cover the run: 48 + 2 are the 50 rows of this class, and 4 + 96 the 100 rows
  // of the other two.
  EXPECT_NE(html.find("<tr><th>Iris-versicolor</th><td>48</td><td>4</td><td>96</td><td>2</td><td>  96.00%</td>"),
            std::string::npos);
  // Class names of the run label the class balance.
  EXPECT_NE(html.find("<td>Iris-virginica</td><td>:</td><td>33.33%</td>"), std::string::npos);
}

// The searches cover the whole document, values of the run included, so the saved run must not
// contain any of these strings itself.
TEST_F(HtmlReport, SelfContained) {
  std::string html = render(iris_run());
  EXPECT_EQ(count(html, "<style>"), 1u);
  EXPECT_NE(html.find("<svg"), std::string::npos);  // the logo, inline
  // Nothing is fetched: no external style sheet, script, image or font.
  for (const char* fetch : {"<link", "<script", "src=", "@import", "url("}) EXPECT_EQ(html.find(fetch), std::string::npos) << fetch;
}

TEST_F(HtmlReport, RunReportTextIsEscapedEverywhere) {
  // Holds angle brackets, quotes and an ampersand, each of which has its own escaped form. The
  // final ampersand also shows up text that is escaped twice.
  const std::string bad = "<script>alert('x')</script>&";
  Json run = iris_run();
  // Refers into run, so the writes below change the report that is rendered.
  Json& s = run["session"];
  s["target"] = s["kiv_version"] = s["compiled_as"] = bad;
  s["input_files"] = {bad, "b.csv"};
  // Columns are looked up here by index, so the hostile name at position 0 is also what index 0 in
  // the attribute ranking below will show.
  s["header"] = {bad, "b", "c", "d", "e"};
  s["class_mapping"] = {{bad, 0}, {"b", 1}, {"c", 2}};
  s["system_meter"]["confusion_matrix_labels"] = {bad, "b", "c"};
  s["system_meter"]["system_type"] = bad;
  s["datameter"]["recommendations"]["warnings"] = {"Warning: " + bad};
  s["datameter"]["data_sufficiency"] = bad;
  // The saved run has no ranking. Adding one brings up the ranking page, so that its column names
  // are tested as well.
  s["attributerank"] = {{"to_select_idxs", {0}}, {"overfit_risk", 0.5}, {"test_accuracy_progression", {{0, 0.8}}}};
  s["ignorecolumns"] = {bad};
  run["command"] = {"-target", bad, "-o", bad};
  std::string html = render(run);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // Catches text whose angle brackets were escaped but whose quotes were not, which the check
  // before this one would let through.
  EXPECT_EQ(html.find("alert('x')"), std::string::npos);
  // Shows that the values were escaped rather than dropped: at least 16 places must carry the full
  // escaped text.
  EXPECT_GT(count(html, "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;"), 15u);
}

TEST_F(HtmlReport, PagesFollowWhatTheRunRecorded) {
  // A run that ended before measuring: summary, measurements and the fixed pages.
  Json early = {{"command", {"x.csv"}}, {"session", {{"kiv_version", "1"}, {"start_time", 1.0}, {"end_time", 2.0}}}};
  std::string html = render(early);
  // Fewer than the nine pages of the full run, since this session has neither a data meter nor a
  // system meter.
  EXPECT_EQ(count(html, "<div class=\"page\">"), 6u);
  EXPECT_EQ(html.find("Model Performance"), std::string::npos);
  // The closing tag limits the search to the heading.
  EXPECT_EQ(html.find("Capacity Progression</h2>"), std::string::npos);
  EXPECT_NE(html.find("<h1>Detailed Performance</h1>\n"), std::string::npos);
  // A run report without a session cannot be rendered.
  EXPECT_THROW(render(Json{{"command", {"x.csv"}}}), jinja::TemplateError);
}

TEST_F(HtmlReport, MendedEdgesRender) {
  Json run = iris_run();
  Json& sm = run["session"]["system_meter"];
  // A bare predictor result carries no label list: classes are named by index.
  sm.erase("confusion_matrix_labels");
  // A matrix counted over no rows, and a favoured class without generalization.
  sm["instance_count"] = 0;
  sm["generalization_index"] = 0;
  // One value for each of the six column heads checked below. The fractions show that the table
  // cuts and does not round: 33.75 becomes 33 and 58.99 becomes 58. 1234.0 is wider than the
  // three-character column and must still be printed whole.
  run["session"]["datameter"]["capacity_progression"]["value"] = {12.5, 20.0, 33.75, 41.0, 58.99, 1234.0};
  std::string html = render(run);
  EXPECT_NE(html.find("<th class=\"verticallabel\">2</th>"), std::string::npos);
  // The same row as Iris-versicolor in the full run, now named by its index 1.
  EXPECT_NE(html.find("<tr><th>1</th><td>48</td>"), std::string::npos);
  // With an instance count of 0 there is nothing to divide by, so the count of 50 stays while its
  // share reads n/a and the cell takes shade 0.
  EXPECT_NE(html.find("<td class=\"highlight-blue0\"><div class=\"showval\">50</div><div class=\"showpercent\">     n/a</div></td>"),
            std::string::npos);
  EXPECT_NE(html.find("<h3>Percent of Data Memorized:</h3></td><td>     n/a</td>"), std::string::npos);
  // The capacity heads name the shares the data meter measured on.
  EXPECT_NE(html.find("<th>10%</th><th>20%</th><th>40%</th><th>50%</th><th>80%</th><th>100%</th></tr>\n"
                      "<tr><td> 12</td><td> 20</td><td> 33</td><td> 41</td><td> 58</td><td>1234</td></tr>"),
            std::string::npos);
}

TEST_F(HtmlReport, ParameterRows) {
  // Renders a minimal run with the given command and reads the parameter table back as
  // "word=value;" pairs in page order, so the expected rows fit on one line.
  auto rows = [](const Json& command) {
    Json run = {{"command", command}, {"session", {{"start_time", 1.0}, {"end_time", 2.0}}}};
    std::string html = render(run);
    std::string out;
    // The dash in the search text skips rows whose heading is not an option. The 12 below is the
    // length of the three opening tags before it, so each word keeps its dash.
    for (auto at = html.find("<tr><td><h3>-"); at != std::string::npos; at = html.find("<tr><td><h3>-", at + 1)) {
      auto word_end = html.find("</h3>", at);
      // The three spaces here and the offset of 15 below mirror the padding of the value cell, and
      // must change together with the template.
      auto value_end = html.find("   </td>", word_end);
      out += html.substr(at + 12, word_end - at - 12) + "=" + html.substr(word_end + 15, value_end - word_end - 15) + ";";
    }
    return out;
  };
  // An option takes the next word as its value unless that word starts with a dash, so -headerless
  // stays empty. The data file belongs to no option and gets no row.
  EXPECT_EQ(rows({"data.csv", "-f", "NN", "-e", "5", "-headerless", "-rank", "10", "-v"}),
            "-f=NN;-e=5;-headerless=;-rank=10;-v=;");
  // Here -rank is followed by another option and stays empty. The long form --rank shows no value
  // even with 10 after it, and -vvv gets no row.
  EXPECT_EQ(rows({"-rank", "-v", "--rank", "10", "-vvv"}), "-rank=;-v=;--rank=;");
  // The output option takes the next word even when it starts with a dash, so -v appears as its
  // value and not as a row. At the end of the command the value is empty.
  EXPECT_EQ(rows({"-o", "-v", "--output", "p1", "-o"}), "-o=-v;--output=p1;-o=;");
}

TEST_F(HtmlReport, IgnoredColumnsAndProgression) {
  Json run = iris_run();
  Json ignored = Json::array();
  // Two more than the page lists: c0 to c18 are the 19 names shown, and the rest become "and 2
  // more".
  for (int i = 0; i < 21; ++i) ignored.push_back("c" + std::to_string(i));
  run["session"]["ignorecolumns"] = ignored;
  // Indices point into the header, so 3 and 0 give petalwidth and then sepallength, in the order
  // of the ranking. Each progression step shows its change from the one before: 0.85 after 0.80 is
  // +5.00%, and 0.84 after 0.85 is -1.00%. The index written as 0.0 must work like a whole number.
  run["session"]["attributerank"] = {{"to_select_idxs", {3, 0}},
                                     {"overfit_risk", 2.5},
                                     {"test_accuracy_progression", {{3, 0.80}, {0.0, 0.85}, {1, 0.84}}}};
  std::string html = render(run);
  EXPECT_NE(html.find("<span class=\"highlight-grey\">   petalwidth </span>\n<span class=\"highlight-grey\">   sepallength </span>"),
            std::string::npos);
  // The ranking's overfit risk is a fraction, so 2.5 shows as 250.0%.
  EXPECT_NE(html.find("  250.0%"), std::string::npos);
  EXPECT_NE(html.find("c17 , \nc18 , \n and 2 more...\n\n</td>"), std::string::npos);
  EXPECT_NE(html.find("<tr><td>sepallength</td><td>  85.00%</td><td>  +5.00%</td></tr>\n"
                      "<tr><td>sepalwidth</td><td>  84.00%</td><td>  -1.00%</td></tr>"),
            std::string::npos);
}

TEST_F(HtmlReport, VerdictsShowInTheColourTheyName) {
  // The colour comes from the word in brackets, which stays in the displayed text. The last
  // verdict has no such word and falls back to yellow.
  const std::pair<const char*, const char*> cases[] = {
      {"Enough data to generalize. [green]", "highlight-green"},
      {"Maybe enough data to generalize. [yellow]", "highlight-yellow"},
      {"Not enough data to generalize. [red]", "highlight-red"},
      {"Not enough data to measure sufficiency", "highlight-yellow"},
  };
  for (const auto& [verdict, colour] : cases) {
    SCOPED_TRACE(verdict);
    Json run = iris_run();
    run["session"]["datameter"]["data_sufficiency"] = verdict;
    const std::string html = render(run);
    // The summary and the measurements page alike.
    EXPECT_NE(html.find("<h3 class=\"" + std::string(colour) + "\">" + verdict + "</h3>"), std::string::npos);
    EXPECT_NE(html.find("<span class=\"" + std::string(colour) + "\"> " + verdict + " </span>"), std::string::npos);
  }
  // Every colour a verdict can take has its rule in the style sheet.
  const std::string html = render(iris_run());
  for (const char* rule : {".highlight-green {", ".highlight-yellow {", ".highlight-red {"})
    EXPECT_NE(html.find(rule), std::string::npos) << rule;
}

TEST_F(HtmlReport, OverfitRatingsAndModelSizesInBits) {
  Json run = iris_run();
  // The rating does not rise with the figure: 12.02 reads High in green, while 100 reads Medium in
  // yellow.
  run["session"]["datameter"]["overfit_risk"] = {{"decision_tree", 12.02}, {"neural_network", 100}, {"random_forest", 1}};
  run["session"]["datameter"]["learnability"]["parameters_count"] = {
      {"decision_tree", 278}, {"neural_network", 361}, {"random_forest", 5}};
  const std::string html = render(run);
  EXPECT_NE(html.find("<tr><td><h3>Decision Tree:</h3></td><td>  12.02%</td><td class=\"highlight-green\"> High</td></tr>\n"
                      "<tr><td><br></td></tr>\n"
                      "<tr><td><h3>Neural Networks:  </h3></td><td> 100.00%</td><td class=\"highlight-yellow\"> Medium</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr><td><h3>Decision Tree:  </h3></td><td> 278 bits</td></tr>\n"
                      "<tr><td><h3>Estimated MEC for Neural Networks:  </h3></td><td> 361 bits</td></tr>"),
            std::string::npos);
  // The record calls these figures parameter counts, but the page gives them in bits, so no cell
  // may end in the old unit.
  EXPECT_EQ(html.find("parameters</td>"), std::string::npos);
}

TEST_F(HtmlReport, RecommendedCommandIsTheRunsOwnWithTheRecommendedModel) {
  // Returns the recommended command as it stands in the page, still escaped, or "(none)" when the
  // line is missing. A null command removes the key from the run, and the target is what the
  // session records.
  auto cli = [](const Json& command, const char* target) {
    Json run = iris_run();
    if (command.is_null()) run.erase("command");
    else run["command"] = command;
    run["session"]["target"] = target;
    const std::string html = render(run);
    const std::string head = "<h3>Recommended CLI: </h3><span class=\"highlight-green\"> ";
    auto at = html.find(head);
    if (at == std::string::npos) return std::string("(none)");
    at += head.size();
    // The first closing span ends the command, because a tag inside the words would have been
    // escaped.
    return html.substr(at, html.find("</span>", at) - at);
  };
  // The recommendation here is RF. Words are quoted for the shell, then
  // escaped for the page.
  EXPECT_EQ(cli({"iris.csv", "-target", "cl<ass>", "-y"}, "cl<ass>"),
            "tessaro iris.csv -target &#39;cl&lt;ass&gt;&#39; -y -f RF");
  // A headerless run names its target by number, whatever name the session records.
  EXPECT_EQ(cli({"h.csv", "-headerless", "-target", "4", "-f", "DT"}, "class"), "tessaro h.csv -headerless -target 4 -f RF");
  // Without a recorded command there is nothing to build on, and the line is left out altogether.
  EXPECT_EQ(cli(nullptr, "class"), "(none)");
}
