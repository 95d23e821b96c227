// The filter registry: names, parameters and defaults of the program's
// filters, in the order the environment registers them.
#include "reporting/filters.h"

#include <stdexcept>

#include "reporting/filter_util.h"
#include "reporting/kiv_parameters.h"

namespace tessaro::reporting::filters {

namespace {

using Args = std::vector<Value>;
using Params = std::vector<std::pair<std::string, Value>>;

// The Undefined default is the mark by which call() recognises a parameter that must be given.
Params required(std::initializer_list<const char*> names) {
  Params p;
  for (const char* n : names) p.emplace_back(n, undefined());
  return p;
}

// Takes the list by value and returns it, so calls can be nested to add several defaults and the
// list passed in stays unchanged.
Params with(Params p, const char* name, Value def) {
  p.emplace_back(name, std::move(def));
  return p;
}

// Wraps a rate function that takes one stats value. The lambda copies the function pointer, so
// nothing it holds can go out of scope.
Filter rate(const char* name, double (*fn)(const Value&)) {
  return {name, required({"stats"}), [fn](const Args& a) { return Value(fn(a[0])); }};
}

// Each lambda reads its arguments by position, so the order of a parameter list must match the
// a[0], a[1], a[2] it uses. The defaults here are what call() fills in; those in filters.h serve
// direct C++ calls, so a change to one needs the same change in the other.
std::vector<Filter> build() {
  namespace kp = kiv_parameters;
  // Shared by percent, percentChange, percent100 and rightFloat; each entry gets its own copy.
  const Params number_wp = with(with(required({"number"}), "width", 8), "precision", 2);
  return {
      {"get_parameter", required({"parameter1"}),
       [](const Args& a) { return kp::get_parameter(a[0]); }},
      {"decode_maybe_param", with(required({"parameter1"}), "parameter2", ""),
       [](const Args& a) { return Value(kp::decode_maybe_param(a[0], a[1])); }},
      {"detectUndefined", required({"variable"}),
       [](const Args& a) { return Value(detectUndefined(a[0])); }},
      {"decodeClassifier", required({"classifer_type"}),
       [](const Args& a) { return Value(decodeClassifier(a[0])); }},
      rate("TPR", TPR),
      rate("PPV", PPV),
      rate("NPV", NPV),
      rate("FPR", FPR),
      rate("FNR", FNR),
      rate("FDR", FDR),
      rate("FOR", FOR),
      rate("TS", TS),
      rate("F1", F1),
      rate("ACC", ACC),
      rate("TNR", TNR),
      {"countDigits", required({"number"}),
       [](const Args& a) { return Value(countDigits(a[0])); }},
      {"percent", number_wp, [](const Args& a) { return Value(percent(a[0], a[1], a[2])); }},
      {"percentChange", number_wp,
       [](const Args& a) { return Value(percentChange(a[0], a[1], a[2])); }},
      {"percent100", number_wp,
       [](const Args& a) { return Value(percent100(a[0], a[1], a[2])); }},
      {"rightInt", with(required({"number"}), "width", 8),
       [](const Args& a) { return Value(rightInt(a[0], a[1])); }},
      {"rightFloat", number_wp,
       [](const Args& a) { return Value(rightFloat(a[0], a[1], a[2])); }},
      {"rightStr", with(required({"label"}), "width", 9),
       [](const Args& a) { return Value(rightStr(a[0], a[1])); }},
      {"secondsToDuration", required({"secs"}),
       [](const Args& a) { return Value(secondsToDuration(a[0])); }},
      {"formatTime", with(required({"timestamp"}), "format_string", "%m/%d/%Y, %H:%M %Z"),
       [](const Args& a) { return Value(formatTime(a[0], a[1])); }},
      {"formatTimeNow", {{"format_string", "%m/%d/%Y %H:%M"}},
       [](const Args& a) { return Value(formatTimeNow(a[0])); }},
      {"formatDuration", with(required({"now", "then"}), "format_string", "%H:%M"),
       [](const Args& a) { return Value(formatDuration(a[0], a[1], a[2])); }},
      {"isDurationSignificant", required({"now", "then"}),
       [](const Args& a) { return Value(isDurationSignificant(a[0], a[1])); }},
      {"formatDurationExact", required({"now", "then"}),
       [](const Args& a) { return Value(formatDurationExact(a[0], a[1])); }},
      {"formatRecommendations", with(required({"blurbs"}), "prefix_string", "    "),
       [](const Args& a) { return Value(formatRecommendations(a[0], a[1])); }},
      {"isHeaderless", required({"command"}),
       [](const Args& a) { return Value(isHeaderless(a[0])); }},
      {"describeParameter", required({"parameter"}),
       [](const Args& a) { return describeParameter(a[0]); }},
      {"lookupName", required({"idx_or_string", "names"}),
       [](const Args& a) { return lookupName(a[0], a[1]); }},
      {"extractLabelsFromMap", required({"mapp", "label_count"}),
       [](const Args& a) { return extractLabelsFromMap(a[0], a[1]); }},
      {"getTemplateDir", required({"template_file"}),
       [](const Args& a) { return Value(getTemplateDir(a[0])); }},
      {"stripWord", required({"blurb", "strip_word"}),
       [](const Args& a) { return Value(stripWord(a[0], a[1])); }},
      {"recommendedCommand", required({"command", "model"}),
       [](const Args& a) { return Value(recommendedCommand(a[0], a[1])); }},
  };
}

}  // namespace

// Built on the first call and constant from then on, so pointers and references to its entries
// stay valid until the program ends.
const std::vector<Filter>& registry() {
  static const std::vector<Filter> table = build();
  return table;
}

// Compares names exactly, case included, and gives a null pointer for an unknown name, so callers
// must test the result before passing it to call().
const Filter* find(const std::string& name) {
  for (const Filter& f : registry())
    if (f.name == name) return &f;
  return nullptr;
}

// Binds in three passes: positional arguments by place, keywords by name, then defaults for what
// is left. For percent with 0.5 and precision=1, bound becomes [0.5, 8, 1], the width coming from
// the table.
Value call(const Filter& f, const std::vector<Value>& args,
           const std::vector<std::pair<std::string, Value>>& kwargs) {
  const std::size_t n = f.params.size();
  // Checked before the copy loop, which would otherwise write past the end of bound.
  if (args.size() > n)
    throw std::invalid_argument(f.name + "() takes " + std::to_string(n) + " arguments but " +
                                std::to_string(args.size()) + " were given");
  std::vector<Value> bound(n, undefined());
  // Kept apart from bound because Undefined is also a legal argument: passing Undefined for a
  // required parameter is accepted and reaches the filter, while leaving it out throws.
  std::vector<bool> given(n, false);
  for (std::size_t i = 0; i < args.size(); ++i) {
    bound[i] = args[i];
    given[i] = true;
  }
  for (const auto& [name, value] : kwargs) {
    std::size_t i = 0;
    while (i < n && f.params[i].first != name) ++i;
    // The search ran through all parameters without a match, so i is no valid index and must not
    // be used below.
    if (i == n)
      throw std::invalid_argument(f.name + "() got an unexpected keyword argument '" + name + "'");
    // Catches both a keyword that repeats a positional argument and the same keyword given twice,
    // since each binding sets the flag.
    if (given[i])
      throw std::invalid_argument(f.name + "() got multiple values for argument '" + name + "'");
    bound[i] = value;
    given[i] = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (given[i]) continue;
    // No argument and no default: the first such parameter in declared order is the one named in
    // the error.
    if (is_undefined(f.params[i].second))
      throw std::invalid_argument(f.name + "() missing required argument '" + f.params[i].first +
                                  "'");
    bound[i] = f.params[i].second;
  }
  // By now bound holds exactly one value for each parameter, which lets the lambdas index it
  // without checks. Whatever the filter throws passes on to the caller.
  return f.fn(bound);
}

}  // namespace tessaro::reporting::filters
