// str.format and %-formatting: a format text, then arguments given as JSON
// (a list for positional ones, a dict for keyword ones), cut at NUL bytes.
#include <stdexcept>

#include "fuzz_input.h"
#include "support/pyformat.h"

namespace pf = tessaro::support::pyformat;
using Value = pf::Value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = tessaro::fuzz::split(tessaro::fuzz::text_of(data, size), 3);
  const std::string& fmt = parts[0];
  // These defaults hold until a second part replaces the arguments and a third the keywords.
  Value args = Value::array({1, -2.5, "text", nullptr, true, Value::array({1, 2}), Value::object({{"k", 7}})});
  Value kwargs = Value::object({{"name", "x"}, {"n", 12345678901LL}, {"f", 0.1}});
  if (parts.size() > 1) args = Value::parse(parts[1], nullptr, false);
  if (parts.size() > 2) kwargs = Value::parse(parts[2], nullptr, false);
  if (args.is_discarded() || kwargs.is_discarded()) return 0;
  // A JSON list is spread into one argument per element; a bare value such as 7 becomes the only
  // argument.
  std::vector<Value> positional;
  if (args.is_array())
    for (const auto& a : args) positional.push_back(a);
  else
    positional.push_back(args);
  // Each pass has its own try, so an error in one formatter still lets the others run on the same
  // text.
  for (auto run : {0, 1, 2}) {
    try {
      if (run == 0) pf::format(fmt, positional, kwargs.is_object() ? kwargs : Value::object());
      // Keyed text such as %(name)s takes the mapping; otherwise the arguments go in as parsed.
      if (run == 1) pf::percent(fmt, fmt.find("%(") != std::string::npos ? kwargs : args);
      // The whole text serves as the format spec of the first argument, so an empty list skips
      // this pass.
      if (run == 2 && !positional.empty()) pf::format_value(positional[0], fmt);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    } catch (const std::overflow_error&) {
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
