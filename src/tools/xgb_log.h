// The boosted forest's per-iteration evaluation log: one line per iteration
// with the validation error, written to the tool's log instead of the
// library's own console printing.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::tools::measured_xgboost {

// One evaluation result: (name, value), or (name, mean, standard deviation)
// where the library reports a spread. The name joins the evaluation set and
// the metric with "-" (eval-merror).
struct MetricEntry {
  std::string name;
  std::vector<double> values;  // one value, or mean and standard deviation
};

// What the training loop hands the callback after each iteration.
struct EvaluationRecord {
  int rank = 0;
  int iteration = 0;
  int begin_iteration = 0;
  int end_iteration = 0;
  std::vector<MetricEntry> evaluation_result_list;
};

using EvaluationCallback = std::function<void(const EvaluationRecord&)>;

// "name:%g", or "name:%g+%g" for a spread when show_stdv. Throws
// std::invalid_argument("wrong metric value") for any other entry length.
std::string _fmt_metric(const MetricEntry& value, bool show_stdv = true);

// The logging callback: period nullopt logs nothing; otherwise iterations
// whose index is a multiple of period, and the last one asked for, log
// "[i]\t<entries joined by tabs>\n" at info level.
EvaluationCallback log_evaluation(std::optional<int> period = 1, bool show_stdv = true);

// The entries of the library's evaluation text "[3]\teval-merror:0.25\t…".
// Throws std::invalid_argument on text that holds no such entries.
std::vector<MetricEntry> parse_evaluation(const std::string& text);

}  // namespace tessaro::tools::measured_xgboost
