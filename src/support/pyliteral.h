// Python literals: write values as Python source and read them back
// (parse only; nothing is ever evaluated).
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaro::support::pyliteral {

// A Python value as literals can spell it. Dicts keep insertion order and may
// have number, text, bool, None or tuple keys; tuples are kept apart from lists.
struct Value;
using List = std::vector<Value>;
using Dict = std::vector<std::pair<Value, Value>>;
struct Tuple { List items; };
struct None {};

struct Value {
  std::variant<None, bool, long long, double, std::string, List, Tuple, Dict> v;
  Value() = default;
  Value(None) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(static_cast<long long>(i)) {}
  Value(long long i) : v(i) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Tuple t) : v(std::move(t)) {}
  Value(Dict d) : v(std::move(d)) {}
  bool operator==(const Value& o) const;   // Python equality (1 == 1.0, True == 1)
  bool operator!=(const Value& o) const { return !(*this == o); }
  const Value* find(const Value& key) const;  // dict lookup, nullptr if absent
};

// Python repr() of the value: {'a': [1, 2.5, "x'y"], 3: None, 'b': True}.
// Any text is safe to paste into Python source this way: quotes,
// backslashes, line breaks and controls are escaped, and bytes that are not
// UTF-8 become \xHH (read back by Python as U+00HH).
std::string write(const Value& v);
// Parses one literal (surrounding blanks allowed). Accepts what write()
// produces plus what Python's repr emits for these kinds: tuples, nested
// containers, negative numbers, both quote kinds and their escapes, trailing
// commas. nan/inf (and float('nan') etc.) are not literals and are refused,
// as is anything nested deeper than 200. Throws std::invalid_argument with
// the offset.
Value parse(std::string_view text);

// Conversions to the dynamic value type: dict keys become their Python str()
// (3 -> "3"), tuples become lists.
nlohmann::ordered_json to_json(const Value& v);
// From the dynamic value type: objects become dicts with text keys.
Value from_json(const nlohmann::ordered_json& j);

}  // namespace tessaro::support::pyliteral
