// The program's own template filters, as plain functions over dynamic values,
// and the registry through which the template environment offers them.
//
// The engine's Undefined reaches a filter as a discarded value (see
// undefined()); a JSON null is a defined value and is kept apart from it.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaro::reporting::filters {

using Value = nlohmann::ordered_json;

// The engine's Undefined as filters see it.
Value undefined();
bool is_undefined(const Value& v);

// Confusion-count rates of one class against all others (TP, FP, FN, TN).
double TPR(const Value& stats);
double PPV(const Value& stats);
double NPV(const Value& stats);
double FPR(const Value& stats);
double FNR(const Value& stats);
double FDR(const Value& stats);
double FOR(const Value& stats);
double TS(const Value& stats);
double F1(const Value& stats);
double ACC(const Value& stats);
double TNR(const Value& stats);
// ceil(ln x / ln 10): the width the predictor section gives its count fields.
long long countDigits(const Value& number);

// Right-aligned fixed-width fields; blanks for Undefined, hyphens (and a
// logged warning) for a value that cannot be written.
std::string percent(const Value& number, const Value& width = 8, const Value& precision = 2);
std::string percentChange(const Value& number, const Value& width = 8,
                          const Value& precision = 2);
std::string percent100(const Value& number, const Value& width = 8, const Value& precision = 2);
std::string rightInt(const Value& number, const Value& width = 8);
std::string rightFloat(const Value& number, const Value& width = 8, const Value& precision = 2);
std::string rightStr(const Value& label, const Value& width = 9);

// Times (epoch seconds) and spans.
std::string secondsToDuration(const Value& secs);
std::string formatTime(const Value& timestamp,
                       const Value& format_string = "%m/%d/%Y, %H:%M %Z");
std::string formatTimeNow(const Value& format_string = "%m/%d/%Y %H:%M");
std::string formatDuration(const Value& now, const Value& then,
                           const Value& format_string = "%H:%M");
bool isDurationSignificant(const Value& now, const Value& then);
std::string formatDurationExact(const Value& now, const Value& then);

// Words and labels.
std::string detectUndefined(const Value& variable);
std::string decodeClassifier(const Value& classifer_type);
std::string formatRecommendations(const Value& blurbs, const Value& prefix_string = "    ");
bool isHeaderless(const Value& command);
Value describeParameter(const Value& parameter);
Value lookupName(const Value& idx_or_string, const Value& names);
Value extractLabelsFromMap(const Value& mapp, const Value& label_count);
std::string stripWord(const Value& blurb, const Value& strip_word);
std::string getTemplateDir(const Value& template_file);
// "tessaro" and the run's command words with the model option set to
// `model`, each word quoted for a POSIX shell where it needs it (control
// characters as $'...' escapes); empty text for a command that is no list.
std::string recommendedCommand(const Value& command, const Value& model);

// The folder getTemplateDir names (no separator at its end).
void set_template_dir(std::string dir);
const std::string& template_dir();

// One registry entry: its name, its parameters with their defaults (an
// Undefined default marks a required parameter) and the function over the
// bound arguments.
struct Filter {
  std::string name;
  std::vector<std::pair<std::string, Value>> params;
  std::function<Value(const std::vector<Value>&)> fn;
};

// The 36 filters, in registration order.
const std::vector<Filter>& registry();
const Filter* find(const std::string& name);

// Binds positional and keyword arguments to the filter's parameters as a
// Python call would, then calls it. Too many, unknown, repeated or missing
// arguments throw std::invalid_argument naming the filter.
Value call(const Filter& f, const std::vector<Value>& args,
           const std::vector<std::pair<std::string, Value>>& kwargs = {});

}  // namespace tessaro::reporting::filters
