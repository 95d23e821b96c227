// The full text report: golden texts of whole saved runs (full_report/*.json
// rendered must give the .txt beside it, byte for byte) and the layout rules
// of its sections, each shown on a small run report.
#include <gtest/gtest.h>

#include <filesystem>

#include "jinja/errors.h"
#include "report_fixture.h"

using tessaro::reporting::Json;
using tessaro::reporting::testing_support::slurp;
namespace jinja = tessaro::jinja;

namespace {

// Rooting the path in the source tree lets the golden files be found whatever directory the test
// program starts in.
const std::string kCases = std::string(TESSARO_SOURCE_DIR) + "/tests/reporting/full_report";

class FullReport : public tessaro::reporting::testing_support::TemplateTest {
 protected:
  // Hides the two-argument render of the base class, so the call inside has to name TemplateTest
  // to reach it. Being static, it needs nothing from the fixture object.
  static std::string render(const Json& data) { return TemplateTest::render("full_report.txt.jinja", data); }
};

// A two-class run report with every section, small enough to read.
Json small_run() {
  // Each call parses a new object, so a test may change its copy freely. The figures agree with
  // one another: the matrix diagonal 4 + 4 gives 8 correct of 10, hence 80.0 accuracy and an
  // improvement of 30.0 over the best guess of 50.0. Keys left out, such as input_files,
  // labels_map and bias_meter, matter too: cases patched with an empty object expect the text that
  // their absence gives.
  return Json::parse(R"({
    "command": ["a.csv", "-f", "DT"],
    "session": {
      "warnings": 0, "errors": 0, "messages": [],
      "start_time": 0.25, "end_time": 123.75,
      "datameter": {
        "instances": 10, "attributes": 2, "classes": 2, "class_balance": [0.5, 0.5], "best_guess": 50,
        "capacity_progression": {"value": "Dataset too small"},
        "learnability": {"parameters_count": {"decision_tree": 3, "neural_network": 4},
                         "expected_generalization": {"decision_tree": 1.5, "neural_network": 2.0}},
        "overfit_risk": {"decision_tree": 10, "neural_network": 20.5},
        "recommendations": {"notes": [], "warnings": []}},
      "system_meter": {
        "instance_count": 10, "classifier_type": "DT", "system_type": "Binary classifier", "classes": 2,
        "false_negative_instances": 1, "false_positive_instances": 1, "true_negative_instances": 4,
        "true_positive_instances": 4, "false_negatives": 10.0, "false_positives": 10.0,
        "true_negatives": 40.0, "true_positives": 40.0, "number_correct": 8,
        "accuracy": {"best_guess": 50.0, "model_accuracy": 80.0, "improvement": 30.0},
        "model_capacity": 3, "generalization_ratio": 2.5, "shannon_entropy_of_labels": 1.0,
        "overfitting": false, "below_best_guess": false,
        "confusion_matrix": [[4, 1], [1, 4]], "confusion_matrix_labels": ["no", "yes"]}},
    "messages": []
  })");
}

}  // namespace

TEST_F(FullReport, GoldenTexts) {
  // Counts the cases compared, because a loop over a directory without any would otherwise pass.
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kCases)) {
    // The expected .txt files sit in the same directory and are reached through their .json
    // partner.
    if (entry.path().extension() != ".json") continue;
    std::string base = entry.path().string();
    // Drops the five characters of ".json", which the extension check above has shown to be there,
    // so that one base name leads to both files.
    base.resize(base.size() - 5);
    SCOPED_TRACE(base);
    ++seen;
    // A mismatch is recorded and the loop goes on to the next case. An exception from parsing or
    // rendering is not caught here and ends the whole test.
    EXPECT_EQ(render(Json::parse(slurp(base + ".json"))), slurp(base + ".txt"));
  }
  // A lower bound, so new cases can be added without touching this line, while losing the
  // directory's contents fails the test.
  EXPECT_GE(seen, 4);
}

// Each case changes only the fields it is about and looks for one stretch of the rendered text, so
// an edit to one section does not disturb the cases of the others.
TEST_F(FullReport, SectionLayouts) {
  struct Case {
    const char* name;
    // JSON merge patch rules apply: objects merge key by key, arrays are replaced whole, and a
    // null removes the key. An empty object leaves the run as it is.
    const char* patch;  // merged into small_run()
    // Matched exactly, with the line breaks and padding around it. Blank lines between sections
    // are part of the layout, so several texts run from the end of one section into the next.
    const char* want;   // must appear in the text
  };
  // Durations show minutes and seconds within the hour: 3725.25 - 0.25 is 3725 seconds, or
  // 1:02:05, shown as 02:05. Fractions are cut, so 59.9 gives 00:59, and -5 seconds wraps to
  // 59:55. Matrix labels are right-aligned to 20 characters; one of 25 is still shown whole, while
  // one of 26 is cut to 17 characters plus three dots.
  const Case cases[] = {
      {"warnings counted", R"({"session": {"warnings": 3}})", "\n    Warnings:       3\n"},
      {"errors list every message", R"({"session": {"errors": 1, "messages": ["A", "B"]}})",
       "\n    Errors:         A,B\n"},
      {"no input files key", "{}", "-------\na.csv -f DT \n\nkiv session report: \n    KIV Version:    \n"},
      {"empty input files", R"({"session": {"input_files": []}})",
       "a.csv -f DT \n\n\nInput Files\n-----------\nkiv session report: "},
      {"times in UTC", "{}",
       "    Start Time:     01/01/1970, 00:00:00\n    End Time:       01/01/1970, 00:02:03\n"
       "    Duration:       02:03\n"},
      {"duration within its hour", R"({"session": {"end_time": 3725.25}})", "    Duration:       02:05\n"},
      {"duration under a minute", R"({"session": {"start_time": 0, "end_time": 59.9}})", "    Duration:       00:59\n"},
      {"duration backwards", R"({"session": {"start_time": 5, "end_time": 0}})", "    Duration:       59:55\n"},
      {"class balance by position",
       R"({"session": {"datameter": {"class_balance": [0.5, 0.25, 0.25]}}})",
       "\n    Class Balance:  0:50.00% 1:25.00% 2:25.00% \n"},
      {"class balance by labels map", R"({"session": {"labels_map": [["x", 0], ["y", 1]]}})",
       "\n    Class Balance:  x:50.00% y:50.00% \n"},
      {"best guess rounds", R"({"session": {"datameter": {"best_guess": 61.616}}})", "    Best Guess:     61.62%\n"},
      {"progression as a list", R"({"session": {"datameter": {"capacity_progression": {"value": [4.0, 7.5, 12.25]}}}})",
       "    Capacity Progression: [4.0, 7.5, 12.25]\n\n\n\nNeural Network:\n    Learnability:   4\n"},
      {"decision tree block with its estimate",
       R"({"session": {"estimate_decision_tree": {"prime_time_estimate": "a few seconds"}}})",
       "Dataset too small\n\n\nDecision Tree:\n    Learnability:            3\n"
       "    Expected Generalization: 1.5\n    Overfit Risk:            10\n"
       "    Est. Build Time:         a few seconds\n\n\nNeural Network:\n"},
      {"recommendations", R"({"session": {"datameter": {"recommendations": {"notes": ["N"], "warnings": ["W"]}}}})",
       "\nRecommendations:\n    N\n    W\n    \n    \n\n\n\nSystem Meter \n"},
      {"bias line", R"({"session": {"bias_meter": {"model_bias": 20.0, "towards_class": 1, "away_from_class": 0}}})",
       "    \n\n\nModel bias:20.0 towards class 1 away from class 0\n\n\nSystem Meter \n"},
      {"bias line without values", R"({"session": {"bias_meter": {}}})",
       "\nModel bias: towards class  away from class \n"},
      {"two-class counts",  "{}",
       "    Classes:        2\nFalse Negatives:    1  10.00%\n    False Positives:    1  10.00%\n"
       "    True Negatives:     4   40.00%\n    True Positives:     4   40.00%\n    Number Correct:     8\n"
       "Training/Validation Split:           __%:__%\n"},
      {"accuracy figures", R"({"session": {"system_meter": {"train_accuracy": 0, "validation_accuracy": 90.0,
         "validation_number_correct": 9, "val_instance_count": 10, "architecture_efficiency": 0}}})",
       "Best-guess accuracy:                 50.00%\nValidation accuracy:                 90.00% (9/10 correct)\n"
       "Overall Model accuracy:              80.00% (8/10 correct)\n"
       "Overall Improvement over best guess: 30.00% (of possible ___._%)\n"
       "Architecture capacity (MEC):         3 bits\nGeneralization ratio:                2.50% bits/bit\n\n"
       "Architecture efficiency:             0.00%/parameter\n\n    \nShannon Entropy of Labels:           1.0\n"},
      {"matrix rows", "{}",
       "Below best guess:                    False\n\n\nConfusion Matrix (count):\n"
       "                  no:   4     1  \n                 yes:   1     4  \n\n\n\nMessages\n--------\n"},
      {"label widths and big counts",
       R"({"session": {"system_meter": {"confusion_matrix": [[1000000, 0], [0, 0], [0, 0]],
         "confusion_matrix_labels": ["abcdefghijklmnopqrst", "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxyz"]}}})",
       "abcdefghijklmnopqrst:1,000,000     0  \nabcdefghijklmnopqrstuvwxy:   0     0  \n"
       "abcdefghijklmnopq...:   0     0  \n"},
      // Mended: a result without its label list (a bare predictor result) labels rows by index.
      {"rows without labels", R"({"session": {"system_meter": {"confusion_matrix_labels": null}}})",
       "                   0:   4     1  \n                   1:   1     4  \n"},
      {"training and validation blocks",
       R"({"session": {"system_meter": {"train_confusion_matrix": [[2, 0], [0, 3]], "validation_confusion_matrix": [[1]]}}})",
       "\n\nTrain Confusion Matrix (count):\n                  no:   2     0  \n                 yes:   0     3  \n\n"
       "Validation Confusion Matrix (count):\n                  no:   1  \n\n\n\nMessages\n"},
      {"three classes: no two-class block",
       R"({"session": {"system_meter": {"classes": 3, "system_type": "3-way classifier"}}})",
       "    Classes:        3\nTraining/Validation Split:"},
      {"classes as text: no two-class block", R"({"session": {"system_meter": {"classes": "2"}}})",
       "    Classes:        2\nTraining/Validation Split:"},
      {"no system meter", R"({"session": {"system_meter": null}})", "    \n    \n\n\n\n\nMessages\n--------\n"},
      // Mended: a closing record without a level (an exit without a code) adds no line.
      {"message levels",
       R"({"messages": [{"mtype": "NOTE", "blurb": "n", "level": 0, "err": "None"},
                        {"mtype": "CRITICAL", "blurb": "bad input", "level": 51, "err": "None"},
                        {"mtype": "INFO", "blurb": "tessaro exiting", "level": null, "err": ""},
                        {"mtype": "INFO", "blurb": "tessaro exiting", "level": -3, "err": "-3"}]})",
       "Messages\n--------\n\n    CRITICAL (51): bad input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for every case keeps one patch from leaking into the next.
    Json run = small_run();
    // A null in a patch object makes the key absent, which is how the cases without labels or
    // system meter work. Nulls inside a patched array survive, so the message with a null level
    // does reach the template.
    run.merge_patch(Json::parse(c.patch));
    std::string text;
    // A template error counts against this case alone, and the remaining cases still run.
    try {
      text = render(run);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      // Without this the empty text would also fail the search below and report the same case
      // twice.
      continue;
    }
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

// A quiet run measures nothing before training: its data meter record holds
// the recommendations alone, and the report shows them under the section's
// heading without the figures.
TEST_F(FullReport, QuietRunShowsItsRecommendationsOnly) {
  Json run = small_run();
  run["session"]["algorithm"] = "RF";
  // Assignment replaces the whole record. A merge patch would have kept the figures of small_run,
  // and the run would no longer be a quiet one.
  run["session"]["datameter"] = Json::parse(R"({"recommendations": {"notes": ["Defaulting to RF model."]}})");
  const std::string text = render(run);
  EXPECT_NE(text.find("    Algorithm:      RF\n\nData Meter \n----------\n\nRecommendations:\n"
                      "    Defaulting to RF model.\n"),
            std::string::npos)
      << text;
  // Looks for the label with nothing after it, which is what the figures block would print if it
  // were rendered from a record lacking them.
  EXPECT_EQ(text.find("Instances:      \n"), std::string::npos) << text;
  // The system meter is still in the run, so its matrix must appear even though the data meter has
  // no figures.
  EXPECT_NE(text.find("Confusion Matrix (count):"), std::string::npos) << text;
}

TEST_F(FullReport, EndsWithItsLastMessageOrTheRule) {
  // The size check comes first because the subtraction is unsigned: for a text shorter than the
  // tail it would wrap round, and compare would throw.
  auto ends_with = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  Json run = small_run();
  EXPECT_TRUE(ends_with(render(run), "\nMessages\n--------\n"));
  // The record with a null level comes last on purpose: it must add neither a line nor a trailing
  // line break after the message before it. SectionLayouts cannot show this, since it only
  // searches within the text.
  run["messages"] = Json::parse(R"([{"mtype": "INFO", "blurb": "abnormal exit", "level": 99, "err": "x"},
                                     {"mtype": "INFO", "blurb": "tessaro exiting", "level": null, "err": ""}])");
  EXPECT_TRUE(ends_with(render(run), "--------\n\n    INFO (99): abnormal exit")) << render(run);
}

TEST_F(FullReport, ReportWithoutSessionFails) {
  // The session is required, unlike the system meter inside it, whose absence just leaves its
  // section empty.
  EXPECT_THROW(render(Json{{"command", {"a.csv"}}}), jinja::TemplateError);
}
