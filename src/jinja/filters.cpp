// The engine's built-in filters, with the template language's semantics.
#include <algorithm>
#include <cmath>

#include "jinja/environment.h"
#include "jinja/errors.h"
#include "jinja/ops.h"
#include "jinja/text.h"
#include "support/pyformat.h"
#include "support/pyjson.h"
#include "support/pyliteral.h"

namespace tessaro::jinja {

namespace {

// Shared fallbacks for argument lookups. kNone means "not given", so passing none explicitly acts
// like leaving the argument out.
const Value kNone = Value::none();
const Value kFalse = Value(false);

// Reads an integer argument. None gives dflt, true counts as 1, and a float loses its fraction
// towards zero (2.9 gives 2, -2.9 gives -2). Strings are refused, even "3".
long long int_arg(const CallArgs& a, std::size_t pos, const char* name, long long dflt) {
  const Value& v = a.get(pos, name, kNone);
  if (v.is_none()) return dflt;
  if (v.is_undefined()) ops::fail_undefined(v);
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool();
  if (v.is_float()) {
    const double d = v.as_double();
    // Integers of the template language are 64-bit here; a float beyond
    // them has no integer to stand for.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
    // NaN and the infinities end up here as well, because they fail the isfinite check; casting
    // them to an integer would be undefined.
    throw RenderError(std::string("argument '") + name + "' is out of the integer range");
  }
  throw RenderError(std::string("argument '") + name + "' must be an integer, not " + v.type_name());
}

// More lenient than int_arg: a value of another type is turned into text instead of being refused.
std::string str_arg(const CallArgs& a, std::size_t pos, const char* name, const std::string& dflt) {
  const Value& v = a.get(pos, name, kNone);
  if (v.is_none()) return dflt;
  return v.str();
}

bool bool_arg(const CallArgs& a, std::size_t pos, const char* name) { return a.get(pos, name, kFalse).truthy(); }

// "a.b.0": attribute path for sort/map/sum/... (numbers index lists).
Value attribute_path(const Value& item, const Value& path) {
  // An integer path is a single index, as in map(attribute=0), and skips the splitting below.
  if (path.is_int()) return ops::getitem(item, path);
  Value cur = item;
  const std::string p = path.str();
  std::size_t start = 0;
  // Each step looks into the result of the one before: "user.tags.0" takes "user", then "tags",
  // then index 0. The segment with no dot after it is the last.
  for (;;) {
    std::size_t dot = p.find('.', start);
    std::string part = p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // The empty check matters for paths such as "a..b": all_of is true for an empty range, and
    // stoll would throw on the empty text.
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); });
    cur = digits ? ops::getitem(cur, Value(std::stoll(part))) : ops::getitem(cur, Value(part));
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

// Sort key: lower-cased text unless case matters.
Value sort_key(const Value& v, bool case_sensitive) {
  if (!case_sensitive && v.is_string()) return Value(text::lower(v.as_string()));
  return v;
}

// Pairs each item with its key before sorting, so the attribute path is followed once per item and
// not at every comparison. The key only decides the order; the result holds the original items,
// with their letter case intact.
std::vector<Value> sorted(std::vector<Value> items, bool reverse, bool case_sensitive, const Value& attribute) {
  std::vector<std::pair<Value, Value>> keyed;
  keyed.reserve(items.size());
  for (auto& it : items) {
    Value key = attribute.is_none() || attribute.is_undefined() ? it : attribute_path(it, attribute);
    keyed.emplace_back(sort_key(key, case_sensitive), std::move(it));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    // Reverse swaps the operands instead of turning the finished list round, so items with equal
    // keys keep their input order in both directions. Keys 1, 2, 1 on items a, b, c give b, a, c
    // in reverse.
    return reverse ? ops::compare(b.first, a.first, "<") == -1 : ops::compare(a.first, b.first, "<") == -1;
  });
  std::vector<Value> out;
  out.reserve(keyed.size());
  for (auto& kv : keyed) out.push_back(std::move(kv.second));
  return out;
}

// Shared body of min and max. Returns the whole original item, not its key: with attribute="age"
// the result is the item with the extreme age, not the age itself. An empty input gives an
// undefined value, so a following default filter can still replace it.
Value extreme(const Value& input, const CallArgs& a, bool want_max) {
  bool cs = bool_arg(a, 0, "case_sensitive");
  const Value& attr = a.get(1, "attribute", kNone);
  auto items = ops::iterate(input);
  if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  std::size_t best = 0;
  auto key = [&](const Value& v) { return sort_key(attr.is_none() ? v : attribute_path(v, attr), cs); };
  Value best_key = key(items[0]);
  for (std::size_t i = 1; i < items.size(); ++i) {
    Value k = key(items[i]);
    int c = ops::compare(k, best_key, want_max ? ">" : "<");
    // The comparison is strict, so the first of several equal items wins: with letter case
    // ignored, min of "a" and "A" is "a".
    if (want_max ? c == 1 : c == -1) {
      best = i;
      best_key = k;
    }
  }
  return items[best];
}

Value round_filter(const Value& v, const CallArgs& a) {
  // Beyond a few hundred digits no double changes; the clamp keeps the
  // count inside an int.
  const long long precision = std::clamp(int_arg(a, 0, "precision", 0), -1000LL, 1000LL);
  // Checked before the input's type, so a misspelt method is reported whatever the value is.
  std::string method = str_arg(a, 1, "method", "common");
  if (method != "common" && method != "ceil" && method != "floor")
    throw RenderError("method must be common, ceil or floor");
  if (v.is_undefined()) ops::fail_undefined(v);
  if (!v.is_number()) throw RenderError("type " + v.type_name() + " doesn't define __round__ method");
  if (method == "common") {
    if (v.is_int() || v.is_bool()) {
      long long x = v.is_bool() ? v.as_bool() : v.as_int();
      // Integers and booleans stay integers here: 7 gives 7 and true gives 1. Negative precision
      // rounds to tens, hundreds and so on, so 1234 with -2 gives 1200.
      if (precision >= 0) return Value(x);
      return Value(static_cast<long long>(support::pyformat::round(static_cast<double>(x), static_cast<int>(precision))));
    }
    return Value(support::pyformat::round(v.as_double(), static_cast<int>(precision)));
  }
  // Shifts the wanted digit to the units place, rounds, and shifts back: 2.341 with precision 2
  // and "ceil" becomes 234.1, then 235, then 2.35. Unlike the common method, this path gives a
  // float for integer input too.
  double scale = std::pow(10.0, static_cast<double>(precision));
  double x = v.as_double() * scale;
  return Value((method == "ceil" ? std::ceil(x) : std::floor(x)) / scale);
}

// Converts to an integer or gives the default, which is 0 when none is passed; unreadable text is
// not an error. The base counts only for strings, and base 10 takes the general path further down.
Value int_filter(const Value& v, const CallArgs& a) {
  const Value& dflt = a.get(0, "default", Value(0));
  long long base = int_arg(a, 1, "base", 10);
  long long out = 0;
  if (v.is_string() && base != 10) {
    std::string s = text::strip(v.as_string(), " \t\n\r\f\v", true, true);
    // Drops a prefix of zero and a letter: "0x1F" in base 16 is read as "1F" and gives 31.
    if (s.size() > 2 && s[0] == '0' && std::isalpha(static_cast<unsigned char>(s[1]))) s = s.substr(2);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long long r = std::strtoll(s.c_str(), &end, static_cast<int>(base));
    // The whole text must be used up: "1Fz" in base 16 stops at the "z" and gives the default.
    if (!s.empty() && end == s.c_str() + s.size() && errno == 0) return Value(r);
    return dflt;
  }
  if (ops::to_int(v, out)) return Value(out);
  double d = 0;
  // Text that to_int refuses is tried as a float, so "42.9" can still give 42. The range test
  // comes before the cast, which would be undefined for NaN, infinities and values beyond 64 bits.
  if (v.is_string() && ops::to_float(v, d) && std::isfinite(d) && std::fabs(d) < 9.2e18) return Value(static_cast<long long>(d));
  return dflt;
}

// Like int_filter, falls back to a default (0.0 unless given) when the value cannot be converted.
Value float_filter(const Value& v, const CallArgs& a) {
  double d = 0;
  if (ops::to_float(v, d)) return Value(d);
  return a.get(0, "default", Value(0.0));
}

Value first_or_last(const Value& v, bool first) {
  // Lists are read in place. Any other input is first iterated in full, even when just its first
  // item is wanted.
  if (v.is_list()) {
    const auto& l = v.as_list();
    if (l.empty()) return Value::undefined(first ? "No first item, sequence was empty." : "No last item, sequence was empty.");
    return first ? l.front() : l.back();
  }
  auto items = ops::iterate(v);
  if (items.empty()) return Value::undefined(first ? "No first item, sequence was empty." : "No last item, sequence was empty.");
  return first ? items.front() : items.back();
}

Value join_filter(const Value& v, const CallArgs& a) {
  std::string sep = str_arg(a, 0, "d", "");
  const Value& attr = a.get(1, "attribute", kNone);
  std::string out;
  bool first = true;
  for (const auto& item : ops::iterate(v)) {
    Value x = attr.is_none() ? item : attribute_path(item, attr);
    // The separator goes before each item except the first, so none trails. Empty items still
    // count: "a", "" and "b" joined with "," give "a,,b".
    if (!first) out += sep;
    first = false;
    out += x.str();
  }
  return Value(std::move(out));
}

// Gives a list of (key, value) tuples, since the order is to be seen by a loop over the result.
// The mapping itself is left unchanged.
Value dictsort_filter(const Value& v, const CallArgs& a) {
  if (!v.is_dict()) throw RenderError("You can only sort by either \"key\" or \"value\" of a mapping");
  bool cs = bool_arg(a, 0, "case_sensitive");
  std::string by = str_arg(a, 1, "by", "key");
  bool reverse = bool_arg(a, 2, "reverse");
  if (by != "key" && by != "value") throw RenderError("You can only sort by either \"key\" or \"value\"");
  std::vector<std::pair<Value, Value>> keyed;
  // The sort key is kept apart from the tuple, so lower-casing affects the order but not the
  // output: keys "b" and "A" come out as "A", "b".
  for (const auto& [k, x] : v.as_dict().items())
    keyed.emplace_back(sort_key(by == "key" ? Value(k) : x, cs), Value::tuple({Value(k), x}));
  // Swaps operands for reverse as sorted does, so entries with equal keys keep the mapping's
  // order.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& p, const auto& q) {
    return reverse ? ops::compare(q.first, p.first, "<") == -1 : ops::compare(p.first, q.first, "<") == -1;
  });
  std::vector<Value> out;
  for (auto& kv : keyed) out.push_back(std::move(kv.second));
  return Value(std::move(out));
}

// Cuts the input into rows of linecount items. Five items 1 to 5 with linecount 2 and fill_with 0
// give [1, 2], [3, 4], [5, 0]; without a fill the last row is just [5].
Value batch_filter(const Value& v, const CallArgs& a) {
  long long n = int_arg(a, 0, "linecount", 1);
  if (n <= 0) throw RenderError("batch size must be positive");
  const Value& fill = a.get(1, "fill_with", kNone);
  std::vector<Value> out, cur;
  for (const auto& item : ops::iterate(v)) {
    cur.push_back(item);
    if (static_cast<long long>(cur.size()) == n) {
      out.emplace_back(std::move(cur));
      // A moved-from vector has an unspecified state; clear makes it surely empty for the next
      // row.
      cur.clear();
    }
  }
  // Skipped when the count divides evenly, so no empty row is added; empty input gives an empty
  // list.
  if (!cur.empty()) {
    if (!fill.is_none())
      while (static_cast<long long>(cur.size()) < n) cur.push_back(fill);
    out.emplace_back(std::move(cur));
  }
  return Value(std::move(out));
}

// Adds item by item onto start, using the template language's own addition. With start 10 and
// attribute values 2 and 3 the total goes 10, 12, 15. An empty input returns start unchanged.
Value sum_filter(const Value& v, const CallArgs& a) {
  const Value& attr = a.get(0, "attribute", kNone);
  Value total = a.get(1, "start", Value(0));
  for (const auto& item : ops::iterate(v))
    total = ops::arith(ops::Arith::Add, total, attr.is_none() ? item : attribute_path(item, attr));
  return total;
}

// Writes the value by way of its JSON form. Undefined values and objects are turned away first,
// with messages that name the problem.
Value pyliteral_filter(const Value& v) {
  if (v.is_undefined()) ops::fail_undefined(v);
  if (v.is_object()) throw RenderError("a " + v.type_name() + " cannot be written as a Python literal");
  return Value(support::pyliteral::write(support::pyliteral::from_json(v.to_json())));
}


// select/reject/selectattr/rejectattr: keeps the items whose test (by name,
// default: truth) gives `keep`.
Value select_filter(const Value& v, const CallArgs& a, const Environment::TestTable& tests, bool by_attr, bool keep) {
  // Position in the positional arguments, moved on as each is used. In selectattr("age", "ge", 18)
  // the attribute takes "age", the test takes "ge", and 18 is left for the test itself.
  std::size_t next = 0;
  Value attr;
  if (by_attr) {
    if (a.args.empty()) throw RenderError("Missing parameter for attribute name");
    attr = a.args[next++];
  }
  // Stays null when no test is named; each item is then judged by its truth value.
  const Environment::TestTable::mapped_type* test = nullptr;
  if (next < a.args.size()) {
    const Value& name = a.args[next++];
    // Looked up before the items are visited, so an unknown test name fails even on an empty
    // input.
    auto it = tests.find(name.str());
    if (it == tests.end()) throw RenderError("No test named '" + name.str() + "' found.");
    test = &it->second;
  }
  CallArgs rest;
  rest.args.assign(a.args.begin() + static_cast<std::ptrdiff_t>(next), a.args.end());
  // Keyword arguments are not read by this filter; they all go to the test.
  rest.kwargs = a.kwargs;
  std::vector<Value> out;
  for (const auto& item : ops::iterate(v)) {
    Value x = by_attr ? attribute_path(item, attr) : item;
    bool ok = test ? (*test)(x, rest) : x.truthy();
    // Keeps the item itself, although with by_attr the test saw just its attribute.
    if (ok == keep) out.push_back(item);
  }
  return Value(std::move(out));
}

// Keeps the first item for each key in its original spelling: "a", "A", "b" gives "a", "b" unless
// case_sensitive is set.
Value unique_filter(const Value& v, const CallArgs& a) {
  bool cs = bool_arg(a, 0, "case_sensitive");
  const Value& attr = a.get(1, "attribute", kNone);
  std::vector<Value> out, seen;
  for (const auto& item : ops::iterate(v)) {
    Value key = sort_key(attr.is_none() ? item : attribute_path(item, attr), cs);
    bool dup = false;
    // Compares with every key seen so far, which needs only equality and no hash or order, but the
    // cost grows with the square of the number of distinct keys.
    for (const auto& s : seen) dup = dup || s.equals(key);
    if (dup) continue;
    seen.push_back(std::move(key));
    out.push_back(item);
  }
  return Value(std::move(out));
}

// Rebuilds the value with the keys of each object in byte order, at every depth. Arrays keep their
// order, as it carries meaning; their elements are still processed.
nlohmann::ordered_json sorted_keys(const nlohmann::ordered_json& j) {
  if (j.is_array()) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : j) out.push_back(sorted_keys(e));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // ordered_json keeps insertion order, so adding the keys in sorted order is what fixes the
  // output order.
  auto out = nlohmann::ordered_json::object();
  for (const auto& k : keys) out[k] = sorted_keys(j.at(k));
  return out;
}

// JSON with sorted keys, safe to embed in HTML (<, >, &, ' escaped).
Value tojson_filter(const Value& v, const CallArgs& a) {
  if (v.is_undefined()) ops::fail_undefined(v);
  const Value& indent = a.get(0, "indent", kNone);
  // An indent that is not an integer counts as not given: both pass -1.
  std::string text = support::pyjson::dumps(sorted_keys(v.to_json()), indent.is_int() ? static_cast<int>(indent.as_int()) : -1);
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default: out += c;
    }
  }
  // Marked as a safe string so that the escape filter returns it unchanged and its double quotes
  // survive.
  return Value::safe_string(std::move(out));
}

}  // namespace

// Fills the table with the filters above and with short ones written in place. The lambdas for map
// and the select family store the addresses of t and tests, so both tables must outlive the
// filters and stay where they are.
void add_builtin_filters(Environment::FilterTable& t, const Environment::TestTable& tests) {
  t["default"] = [](const Value& v, const CallArgs& a) -> Value {
    bool boolean = bool_arg(a, 1, "boolean");
    // Without boolean only an undefined value is replaced, so an empty string stays; with boolean
    // true, empty strings, zero and other false values are replaced too.
    if (v.is_undefined() || (boolean && !v.truthy())) return a.get(0, "default_value", Value(""));
    return v;
  };
  // The alias is a copy: replacing "default" later leaves "d" with the old filter. The same holds
  // for "count" and "e".
  t["d"] = t["default"];
  t["length"] = [](const Value& v, const CallArgs&) -> Value { return Value(ops::length(v)); };
  t["count"] = t["length"];
  t["upper"] = [](const Value& v, const CallArgs&) -> Value { return Value(text::upper(v.str())); };
  t["lower"] = [](const Value& v, const CallArgs&) -> Value { return Value(text::lower(v.str())); };
  t["title"] = [](const Value& v, const CallArgs&) -> Value { return Value(text::title(v.str())); };
  t["capitalize"] = [](const Value& v, const CallArgs&) -> Value { return Value(text::capitalize(v.str())); };
  t["trim"] = [](const Value& v, const CallArgs& a) -> Value {
    return Value(text::strip(v.str(), str_arg(a, 0, "chars", " \t\n\r\f\v"), true, true));
  };
  t["replace"] = [](const Value& v, const CallArgs& a) -> Value {
    return Value(text::replace(v.str(), str_arg(a, 0, "old", ""), str_arg(a, 1, "new", ""), int_arg(a, 2, "count", -1)));
  };
  t["join"] = join_filter;
  t["round"] = round_filter;
  t["int"] = int_filter;
  t["float"] = float_filter;
  // A string is returned as it is, which keeps its safe mark; other values become plain text.
  t["string"] = [](const Value& v, const CallArgs&) -> Value { return v.is_string() ? v : Value(v.str()); };
  t["abs"] = [](const Value& v, const CallArgs&) -> Value {
    if (v.is_undefined()) ops::fail_undefined(v);
    if (v.is_float()) return Value(std::fabs(v.as_double()));
    if (v.is_int() || v.is_bool()) {
      long long x = v.is_bool() ? v.as_bool() : v.as_int();
      // Plain -x would overflow for the smallest 64-bit integer, so negation is left to
      // ops::negate.
      return x < 0 ? ops::negate(Value(x)) : Value(x);
    }
    throw RenderError("bad operand type for abs(): '" + v.type_name() + "'");
  };
  t["first"] = [](const Value& v, const CallArgs&) -> Value { return first_or_last(v, true); };
  t["last"] = [](const Value& v, const CallArgs&) -> Value { return first_or_last(v, false); };
  t["list"] = [](const Value& v, const CallArgs&) -> Value { return Value(ops::iterate(v)); };
  t["sort"] = [](const Value& v, const CallArgs& a) -> Value {
    // The positional order is reverse, case_sensitive, attribute, so sort(true) reverses.
    return Value(sorted(ops::iterate(v), bool_arg(a, 0, "reverse"), bool_arg(a, 1, "case_sensitive"), a.get(2, "attribute", kNone)));
  };
  t["reverse"] = [](const Value& v, const CallArgs&) -> Value {
    if (v.is_string()) {
      // Works on whole code points; reversing bytes would break every multi-byte UTF-8 character.
      auto cps = ops::code_points(v.as_string());
      std::string out;
      for (auto it = cps.rbegin(); it != cps.rend(); ++it) out += *it;
      return Value(std::move(out));
    }
    auto items = ops::iterate(v);
    std::reverse(items.begin(), items.end());
    return Value(std::move(items));
  };
  t["center"] = [](const Value& v, const CallArgs& a) -> Value { return Value(text::pad(v.str(), int_arg(a, 0, "width", 80), 'c')); };
  t["indent"] = [](const Value& v, const CallArgs& a) -> Value {
    const Value& w = a.get(0, "width", Value(4));
    // A string width is used as the indent itself, for example "> ". A negative number is raised
    // to 0 first, since the cast to size_t would turn it into a huge length.
    std::string ind = w.is_string() ? w.as_string() : std::string(static_cast<std::size_t>(std::max(0LL, int_arg(a, 0, "width", 4))), ' ');
    return Value(text::indent(v.str(), ind, bool_arg(a, 1, "first"), bool_arg(a, 2, "blank")));
  };
  t["truncate"] = [](const Value& v, const CallArgs& a) -> Value {
    return Value(text::truncate(v.str(), int_arg(a, 0, "length", 255), bool_arg(a, 1, "killwords"), str_arg(a, 2, "end", "..."),
                                int_arg(a, 3, "leeway", 5)));
  };
  t["wordwrap"] = [](const Value& v, const CallArgs& a) -> Value {
    // Defaults to true, so bool_arg, which falls back to false, does not fit here.
    const Value& blw = a.get(1, "break_long_words", Value(true));
    return Value(text::wordwrap(v.str(), int_arg(a, 0, "width", 79), blw.truthy(), str_arg(a, 2, "wrapstring", "\n")));
  };
  t["format"] = [](const Value& v, const CallArgs& a) -> Value {
    // Keyword arguments become a mapping for placeholders such as %(name)s, positional ones a
    // tuple for %s. The right side of the formatting can be only one of them.
    if (!a.args.empty() && !a.kwargs.empty()) throw RenderError("can't handle positional and keyword arguments at the same time");
    Value args;
    if (!a.kwargs.empty()) {
      Dict d;
      for (const auto& [k, x] : a.kwargs) d.set(k, x);
      args = Value(std::move(d));
    } else {
      // A tuple even for a single argument, so that a list passed alone fills one placeholder.
      args = Value::tuple(a.args);
    }
    return ops::arith(ops::Arith::Mod, Value(v.str()), args);
  };
  t["safe"] = [](const Value& v, const CallArgs&) -> Value { return Value::safe_string(v.str()); };
  t["escape"] = [](const Value& v, const CallArgs&) -> Value {
    // Text already marked safe is not escaped again; otherwise "&amp;" would turn into
    // "&amp;amp;".
    if (v.is_safe()) return v;
    return Value::safe_string(ops::html_escape(v.str()));
  };
  t["e"] = t["escape"];
  t["pyliteral"] = [](const Value& v, const CallArgs&) -> Value { return pyliteral_filter(v); };
  t["sum"] = sum_filter;
  t["max"] = [](const Value& v, const CallArgs& a) -> Value { return extreme(v, a, true); };
  t["min"] = [](const Value& v, const CallArgs& a) -> Value { return extreme(v, a, false); };
  t["dictsort"] = dictsort_filter;
  t["batch"] = batch_filter;
  t["items"] = [](const Value& v, const CallArgs&) -> Value {
    // An undefined value gives no pairs, so a loop over a missing mapping simply does not run; any
    // other non-mapping is an error.
    if (v.is_undefined()) return Value(std::vector<Value>{});
    if (!v.is_dict()) throw RenderError("Can only get item pairs from a mapping.");
    std::vector<Value> out;
    for (const auto& [k, x] : v.as_dict().items()) out.push_back(Value::tuple({Value(k), x}));
    return Value(std::move(out));
  };
  // Goes through getattr, while attribute paths in sort, map and the like use getitem. The name is
  // taken whole, with no splitting at dots.
  t["attr"] = [](const Value& v, const CallArgs& a) -> Value { return ops::getattr(v, str_arg(a, 0, "name", "")); };
  const Environment::TestTable* test_table = &tests;
  // The two flags are by_attr and keep; the four filters differ in nothing else.
  t["select"] = [test_table](const Value& v, const CallArgs& a) { return select_filter(v, a, *test_table, false, true); };
  t["reject"] = [test_table](const Value& v, const CallArgs& a) { return select_filter(v, a, *test_table, false, false); };
  t["selectattr"] = [test_table](const Value& v, const CallArgs& a) { return select_filter(v, a, *test_table, true, true); };
  t["rejectattr"] = [test_table](const Value& v, const CallArgs& a) { return select_filter(v, a, *test_table, true, false); };
  t["unique"] = unique_filter;
  t["tojson"] = tojson_filter;
  // map(attribute=...) or map('filter', args...): the filter is looked up in
  // this same table when the map runs.
  Environment::FilterTable* table = &t;
  t["map"] = [table](const Value& v, const CallArgs& a) -> Value {
    std::vector<Value> out;
    // The attribute form comes first, so a filter name passed together with attribute= is ignored.
    if (const Value* attr = a.kwarg("attribute")) {
      const Value* dflt = a.kwarg("default");
      for (const auto& item : ops::iterate(v)) {
        Value x = attribute_path(item, *attr);
        // The default replaces undefined results only; a none found under the attribute is kept.
        out.push_back(x.is_undefined() && dflt ? *dflt : x);
      }
      return Value(std::move(out));
    }
    if (a.args.empty() || !a.args[0].is_string()) throw RenderError("map requires a filter name or attribute=");
    auto it = table->find(a.args[0].as_string());
    if (it == table->end()) throw RenderError("No filter named '" + a.args[0].as_string() + "' found.");
    CallArgs rest;
    // Drops the filter's name and passes on the rest: map("replace", "a", "b") calls replace with
    // "a" and "b" for each item, turning "cat" into "cbt".
    rest.args.assign(a.args.begin() + 1, a.args.end());
    rest.kwargs = a.kwargs;
    for (const auto& item : ops::iterate(v)) out.push_back(it->second(item, rest));
    return Value(std::move(out));
  };
}

}  // namespace tessaro::jinja
