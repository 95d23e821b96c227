/*
 * Converts the library's evaluation text into named values and writes chosen iterations to the
 * log. parse_evaluation builds the entries that an EvaluationRecord can carry, and the callback
 * made by log_evaluation formats them with _fmt_metric and joins them into one line.
 */
#include "tools/xgb_log.h"

#include <charconv>
#include <stdexcept>

#include "core/logging.h"
#include "support/pyformat.h"

namespace tessaro::tools::measured_xgboost {

std::string _fmt_metric(const MetricEntry& value, bool show_stdv) {
  using support::pyformat::percent;
  using support::pyformat::Value;
  if (value.values.size() == 1) return percent("%s:%g", Value::array({value.name, value.values[0]}));
  if (value.values.size() == 2) {
    if (show_stdv) return percent("%s:%g+%g", Value::array({value.name, value.values[0], value.values[1]}));
    return percent("%s:%g", Value::array({value.name, value.values[0]}));
  }
  throw std::invalid_argument("wrong metric value");
}

EvaluationCallback log_evaluation(std::optional<int> period, bool show_stdv) {
  // The settings are captured by value, so the callback may outlive this call.
  return [period, show_stdv](const EvaluationRecord& env) {
    // A period below 1 has no multiples to log at; it logs nothing.
    if (env.rank != 0 || env.evaluation_result_list.empty() || !period || *period < 1) return;
    const int i = env.iteration;
    // With begin 0, end 10 and period 4, iterations 0, 4, 8 and 9 are logged.
    if (i % *period == 0 || i + 1 == env.begin_iteration || i + 1 == env.end_iteration) {
      std::string joined;
      for (std::size_t k = 0; k < env.evaluation_result_list.size(); ++k) {
        if (k) joined += '\t';
        joined += _fmt_metric(env.evaluation_result_list[k], show_stdv);
      }
      TESSARO_LOG("root", core::logging::INFO, "[" + std::to_string(i) + "]\t" + joined + "\n");
    }
  };
}

std::vector<MetricEntry> parse_evaluation(const std::string& text) {
  std::vector<MetricEntry> entries;
  // Whatever precedes the first tab, such as "[3]", is skipped.
  std::size_t start = text.find('\t');
  while (start != std::string::npos) {
    const std::size_t end = text.find('\t', start + 1);
    const std::string word = text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    // The last colon splits name from value, so a metric name may itself contain colons.
    const std::size_t colon = word.rfind(':');
    double v = 0.0;
    const char* last = word.data() + word.size();
    // A word without a colon is turned into a conversion error, so that the check below covers it
    // along with bad numbers and trailing text.
    auto [ptr, ec] = colon == std::string::npos ? std::from_chars_result{nullptr, std::errc::invalid_argument}
                                                : std::from_chars(word.data() + colon + 1, last, v);
    if (ec != std::errc() || ptr != last) throw std::invalid_argument("unreadable evaluation result: '" + text + "'");
    entries.push_back({word.substr(0, colon), {v}});
    start = end;
  }
  if (entries.empty()) throw std::invalid_argument("evaluation text without results: '" + text + "'");
  return entries;
}

}  // namespace tessaro::tools::measured_xgboost
