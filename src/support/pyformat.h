// Python text forms of values: str()/repr() of numbers and containers,
// the format() mini-language, %-formatting and round().
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::support::pyformat {

using Value = nlohmann::ordered_json;

// repr()/str() of a float as Python 3 prints it: 1.0, 120.0, 1e+16,
// 1000000000000000.0, 1e-05, nan, inf, -0.0.
std::string float_repr(double x);

// Python str() of a value: strings as they are, numbers as above (an integer
// kind prints without a point), true/false/null as True/False/None, lists and
// dicts as their repr with '…' quoted strings.
std::string str(const Value& v);
// The name of the value's Python type: 'NoneType', 'bool', 'int', 'float',
// 'str', 'list', 'dict'.
std::string type_name(const Value& v);
// Python truth: None, False, zero and empty texts, lists and dicts are false.
bool truthy(const Value& v);
// Python repr() of a value (strings quoted as Python quotes them).
std::string repr(const Value& v);
// Python repr() of a string: picks ' or " as Python does and escapes.
std::string repr_string(std::string_view s);

// format(value, spec) with the mini-language [[fill]align][sign][#][0][width][,|_][.precision][type].
// Throws std::invalid_argument on a spec that does not fit the value (as Python raises ValueError).
std::string format_value(const Value& v, std::string_view spec);

// "…{}…{0:>8.2%}…{name}…".format(*args, **kwargs); attribute/index lookups
// ({0[key]}, {0.attr} on dicts) and !r/!s conversions are supported.
std::string format(std::string_view fmt, const std::vector<Value>& args,
                   const Value& kwargs = Value::object());

// fmt % args: args is a single value, or a list standing for a tuple, or a
// dict for %(name)s forms.
std::string percent(std::string_view fmt, const Value& args);

// round(x, ndigits) exactly as Python: correctly rounded, half to even on the
// decimal value of the double (round(2.675, 2) == 2.67).
double round(double x, int ndigits);
// round(x) with no digits: nearest integer, halves to even.
long long round0(double x);

}  // namespace tessaro::support::pyformat
