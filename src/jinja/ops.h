// Python semantics of the operators, lookups and conversions that templates
// use. Failures throw RenderError (or UndefinedUse when an Undefined is the
// culprit); the renderer adds the template name and line.
#pragma once
#include <string>
#include <vector>

#include "jinja/value.h"

namespace tessaro::jinja::ops {

enum class Arith { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
Value arith(Arith op, const Value& a, const Value& b);
Value negate(const Value& a);

// Ordering: -1, 0, 1; Python's TypeError for kinds that do not order.
int compare(const Value& a, const Value& b, const char* op_for_message);
bool contains(const Value& container, const Value& item);

// obj.name: attribute first, then key (Jinja's getattr).
Value getattr(const Value& obj, const std::string& name);
// obj[key]: key/index first, then attribute.
Value getitem(const Value& obj, const Value& key);
Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step);

// The items a for loop or a filter walks: list items, mapping keys, the
// characters of a text; Undefined gives none.
std::vector<Value> iterate(const Value& v);
// Shares the list when it is one (no copy of a big list).
Value::ListPtr iterate_shared(const Value& v);
// len(); Undefined has length 0.
long long length(const Value& v);

// Throws UndefinedUse with the Undefined's hint.
[[noreturn]] void fail_undefined(const Value& u);

// Python's int()/float() of a value, as the conversion filters use them.
bool to_int(const Value& v, long long& out);
bool to_float(const Value& v, double& out);

// HTML escaping of & < > " '.
std::string html_escape(const std::string& s);

// UTF-8 helpers: split into code points (each as its own text).
std::vector<std::string> code_points(const std::string& s);

// A plain copy of a Value usable as an argument of the Python formatting
// helpers (Undefined prints as the empty text there).
nlohmann::ordered_json format_arg(const Value& v);

}  // namespace tessaro::jinja::ops
