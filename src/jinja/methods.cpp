/*
 * Implements a set of Python's str, dict and list methods for template values. The entry point
 * picks a handler by the kind of the receiver, and the handler compares the method name with those
 * it knows. A match writes the result to an output parameter and returns true; an unknown name
 * returns false and leaves that parameter alone. Bad arguments to a known method are reported by
 * exception, so false is not an error signal. Iteration and the conversion of format arguments are
 * left to the ops functions.
 */
#include "jinja/methods.h"

#include <algorithm>
#include <cctype>

#include "jinja/errors.h"
#include "jinja/ops.h"
#include "jinja/text.h"
#include "support/pyformat.h"

namespace tessaro::jinja::methods {

namespace {

// Default for optional arguments. It has static lifetime, so a reference to it can be held beyond
// the expression that passes it.
const Value kNone = Value::none();

// Fetches a required positional argument as text; keyword arguments are not looked at. The
// reference points into the call's arguments and is valid as long as they are. An undefined
// argument is reported through its own hint, before the type check would call it a non-string.
const std::string& text_arg(const CallArgs& a, std::size_t i, const char* method) {
  if (i >= a.args.size()) throw RenderError(std::string(method) + "() missing a required argument");
  const Value& v = a.args[i];
  if (v.is_undefined()) ops::fail_undefined(v);
  if (!v.is_string()) throw RenderError(std::string(method) + "() argument must be str, not " + v.type_name());
  return v.as_string();
}

bool string_method(const std::string& s, const std::string& name, const CallArgs& a, Value& out) {
  if (name == "format") {
    std::vector<nlohmann::ordered_json> args;
    // format_arg turns an undefined value into "", so it prints as nothing here instead of
    // raising.
    for (const auto& v : a.args) args.push_back(ops::format_arg(v));
    auto kw = nlohmann::ordered_json::object();
    for (const auto& [k, v] : a.kwargs) kw[k] = ops::format_arg(v);
    try {
      out = Value(support::pyformat::format(s, args, kw));
    } catch (const std::exception& e) {
      // Rewrapped so that a formatting failure reaches the caller as a RenderError like the other
      // argument errors.
      throw RenderError(e.what());
    }
    return true;
  }
  if (name == "upper") return out = Value(text::upper(s)), true;
  if (name == "lower") return out = Value(text::lower(s)), true;
  if (name == "title") return out = Value(text::title(s)), true;
  if (name == "capitalize") return out = Value(text::capitalize(s)), true;
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    const Value& chars = a.get(0, "chars", kNone);
    std::string set = chars.is_string() ? chars.as_string() : std::string(" \t\n\r\f\v");
    // The two flags choose the ends: strip passes true, true; lstrip true, false; rstrip false,
    // true.
    out = Value(text::strip(s, set, name != "rstrip", name != "lstrip"));
    return true;
  }
  if (name == "split") {
    const Value& sep = a.get(0, "sep", kNone);
    long long maxsplit = -1;
    const Value& ms = a.get(1, "maxsplit", kNone);
    if (ms.is_int()) maxsplit = ms.as_int();
    std::vector<Value> parts;
    for (auto& p : text::split(s, sep.is_string() ? &sep.as_string() : nullptr, maxsplit)) parts.emplace_back(std::move(p));
    out = Value(std::move(parts));
    return true;
  }
  if (name == "startswith" || name == "endswith") {
    const Value& what = a.get(0, "prefix", kNone);
    // A list or tuple offers several candidates, any of which may match; a single value is treated
    // as a list of one. A missing argument arrives as None and fails the string check below.
    std::vector<Value> options = what.is_list() ? what.as_list() : std::vector<Value>{what};
    bool hit = false;
    for (const auto& o : options) {
      if (!o.is_string()) throw RenderError(name + " first arg must be str or a tuple of str");
      const std::string& t = o.as_string();
      // A candidate longer than s cannot match, and skipping it keeps s.size() - t.size() from
      // wrapping round. The loop runs on after a hit, so a non-string later in the list still
      // raises.
      if (t.size() > s.size()) continue;
      hit = hit || (name == "startswith" ? s.compare(0, t.size(), t) == 0 : s.compare(s.size() - t.size(), t.size(), t) == 0);
    }
    out = Value(hit);
    return true;
  }
  if (name == "replace") {
    const Value& count = a.get(2, "count", kNone);
    out = Value(text::replace(s, text_arg(a, 0, "replace"), text_arg(a, 1, "replace"), count.is_int() ? count.as_int() : -1));
    return true;
  }
  if (name == "join") {
    std::string r;
    bool first = true;
    for (const auto& item : ops::iterate(a.get(0, "iterable", kNone))) {
      if (!item.is_string()) throw RenderError("sequence item: expected str instance, " + item.type_name() + " found");
      // The receiver is the separator. The flag, rather than a test for an empty result, keeps the
      // separator after an empty first item: joining "" and "b" with "," gives ",b".
      if (!first) r += s;
      first = false;
      r += item.as_string();
    }
    out = Value(std::move(r));
    return true;
  }
  if (name == "ljust" || name == "rjust" || name == "center") {
    const Value& w = a.get(0, "width", kNone);
    if (!w.is_int()) throw RenderError(name + "() width must be an integer");
    const Value& f = a.get(1, "fillchar", Value(" "));
    std::string fill = f.is_string() ? f.as_string() : " ";
    // Measured in characters, so a fill character of several bytes is accepted.
    if (utf8_length(fill) != 1) throw RenderError("The fill character must be exactly one character long");
    out = Value(text::pad(s, w.as_int(), name == "ljust" ? 'l' : name == "rjust" ? 'r' : 'c', fill));
    return true;
  }
  if (name == "count") {
    const std::string& sub = text_arg(a, 0, "count");
    long long n = 0;
    if (sub.empty()) {
      // An empty text matches before each character and at the end: "abc" gives 4. It needs its
      // own branch because the search below would not advance by an empty match.
      n = static_cast<long long>(utf8_length(s)) + 1;
    } else {
      // Continues behind each match, so matches do not overlap: "aa" occurs twice in "aaaa".
      for (std::size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
    }
    out = Value(n);
    return true;
  }
  if (name == "find") {
    const std::string& sub = text_arg(a, 0, "find");
    std::size_t p = s.find(sub);
    // The byte offset is turned into a character index by counting the characters before it: in
    // "éa" the "a" is at byte 2 but at index 1.
    out = Value(p == std::string::npos ? -1LL : static_cast<long long>(utf8_length(std::string_view(s).substr(0, p))));
    return true;
  }
  if (name == "isdigit") {
    // Works byte by byte; the explicit test is needed because all_of is true for an empty range.
    out = Value(!s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }));
    return true;
  }
  return false;
}

bool dict_method(const Value& d, const std::string& name, const CallArgs& a, Value& out) {
  if (name == "items") {
    std::vector<Value> items;
    items.reserve(d.as_dict().size());
    for (const auto& [k, v] : d.as_dict().items()) items.push_back(Value::tuple({Value(k), v}));
    out = Value(std::move(items));
    return true;
  }
  if (name == "keys") {
    out = Value(ops::iterate(d));
    return true;
  }
  if (name == "values") {
    std::vector<Value> items;
    items.reserve(d.as_dict().size());
    for (const auto& it : d.as_dict().items()) items.push_back(it.second);
    out = Value(std::move(items));
    return true;
  }
  if (name == "get") {
    if (a.args.empty()) throw RenderError("get expected at least 1 argument, got 0");
    const Value& key = a.args[0];
    const Value* v = key.is_string() ? d.as_dict().find(key.as_string()) : nullptr;
    // A missing key gives the second argument or None, not an undefined value as ops::getitem
    // does.
    out = v ? *v : (a.args.size() > 1 ? a.args[1] : Value::none());
    return true;
  }
  return false;
}

bool list_method(const Value& l, const std::string& name, const CallArgs& a, Value& out) {
  if (name == "index" || name == "count") {
    if (a.args.empty()) throw RenderError(name + "() takes exactly one argument (0 given)");
    // One scan serves both methods: for [3, 5, 3] and 3 it leaves n at 2 and first at 0. A first
    // of -1 means no match, which is an error for index and irrelevant to count.
    long long n = 0, first = -1;
    const auto& items = l.as_list();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].equals(a.args[0])) {
        if (first < 0) first = static_cast<long long>(i);
        ++n;
      }
    }
    if (name == "count") {
      out = Value(n);
    } else {
      if (first < 0) throw RenderError(a.args[0].repr() + " is not in list");
      out = Value(first);
    }
    return true;
  }
  return false;
}

}  // namespace

bool call(const Value& obj, const std::string& name, const CallArgs& args, Value& out) {
  switch (obj.kind()) {
    case Value::Kind::String:
      return string_method(obj.as_string(), name, args, out);
    case Value::Kind::Dict:
      return dict_method(obj, name, args, out);
    case Value::Kind::List:
      return list_method(obj, name, args, out);
    default:
      return false;
  }
}

}  // namespace tessaro::jinja::methods
