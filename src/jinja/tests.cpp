// The engine's built-in tests ({% if x is defined %}).
#include <cmath>

#include "jinja/environment.h"
#include "jinja/errors.h"
#include "jinja/ops.h"

namespace tessaro::jinja {

namespace {

// Looks at positional arguments only and ignores any after the first. The reference points into
// a.args, so it must not outlive the CallArgs.
const Value& arg0(const CallArgs& a, const char* test) {
  if (a.args.empty()) throw RenderError(std::string("test '") + test + "' needs an argument");
  return a.args[0];
}

// Bools count as integers, so true gives 1 and is odd. Floats and other kinds return false with
// out untouched, which makes 3.0 an error in 'odd' and 'even' rather than a rounded number.
// Undefined goes to ops::fail_undefined before the kind checks.
bool int_value(const Value& v, long long& out) {
  if (v.is_undefined()) ops::fail_undefined(v);
  if (v.is_int()) return out = v.as_int(), true;
  if (v.is_bool()) return out = v.as_bool(), true;
  return false;
}

// Gives up at the first letter of the unwanted case, and otherwise needs at least one letter: when
// lower case is wanted, "ab1" passes, while "123" and "" fail because cased stays false.
bool has_case(const std::string& s, bool want_upper) {
  bool cased = false;
  // The unsigned type matters: std::isupper and std::islower are undefined for the negative values
  // a plain char can hold.
  for (unsigned char c : s) {
    if (std::isupper(c)) {
      if (!want_upper) return false;
      cased = true;
    } else if (std::islower(c)) {
      if (want_upper) return false;
      cased = true;
    }
  }
  return cased;
}

}  // namespace

void add_builtin_tests(Environment::TestTable& t) {
  t["defined"] = [](const Value& v, const CallArgs&) { return !v.is_undefined(); };
  t["undefined"] = [](const Value& v, const CallArgs&) { return v.is_undefined(); };
  t["none"] = [](const Value& v, const CallArgs&) { return v.is_none(); };
  t["string"] = [](const Value& v, const CallArgs&) { return v.is_string(); };
  t["number"] = [](const Value& v, const CallArgs&) { return v.is_number(); };
  t["integer"] = [](const Value& v, const CallArgs&) { return v.is_int(); };
  t["float"] = [](const Value& v, const CallArgs&) { return v.is_float(); };
  t["boolean"] = [](const Value& v, const CallArgs&) { return v.is_bool(); };
  t["true"] = [](const Value& v, const CallArgs&) { return v.is_bool() && v.as_bool(); };
  t["false"] = [](const Value& v, const CallArgs&) { return v.is_bool() && !v.as_bool(); };
  t["mapping"] = [](const Value& v, const CallArgs&) { return v.is_dict(); };
  t["sequence"] = [](const Value& v, const CallArgs&) { return v.is_list() || v.is_string() || v.is_dict(); };
  t["iterable"] = [](const Value& v, const CallArgs&) { return v.is_list() || v.is_string() || v.is_dict() || v.is_undefined(); };
  t["callable"] = [](const Value& v, const CallArgs&) { return v.is_callable(); };
  t["odd"] = [](const Value& v, const CallArgs&) {
    long long n = 0;
    if (!int_value(v, n)) throw RenderError("test 'odd' needs an integer, not " + v.type_name());
    // The remainder takes the sign of n, so -3 % 2 is -1. Comparing with 0 rather than 1 keeps
    // negative odd numbers odd.
    return n % 2 != 0;
  };
  t["even"] = [](const Value& v, const CallArgs&) {
    long long n = 0;
    if (!int_value(v, n)) throw RenderError("test 'even' needs an integer, not " + v.type_name());
    return n % 2 == 0;
  };
  t["divisibleby"] = [](const Value& v, const CallArgs& a) {
    // equals() compares numbers across int and float, so a remainder of 0.0 passes as well as 0.
    return ops::arith(ops::Arith::Mod, v, arg0(a, "divisibleby")).equals(Value(0));
  };
  t["eq"] = [](const Value& v, const CallArgs& a) { return v.equals(arg0(a, "eq")); };
  t["ne"] = [](const Value& v, const CallArgs& a) { return !v.equals(arg0(a, "ne")); };
  t["lt"] = [](const Value& v, const CallArgs& a) { return ops::compare(v, arg0(a, "lt"), "<") == -1; };
  t["gt"] = [](const Value& v, const CallArgs& a) { return ops::compare(v, arg0(a, "gt"), ">") == 1; };
  t["le"] = [](const Value& v, const CallArgs& a) {
    int c = ops::compare(v, arg0(a, "le"), "<=");
    // Naming the two accepted results makes any other value from ops::compare count as false.
    return c == -1 || c == 0;
  };
  t["ge"] = [](const Value& v, const CallArgs& a) {
    int c = ops::compare(v, arg0(a, "ge"), ">=");
    return c == 1 || c == 0;
  };
  // The aliases copy entries filled in above, so they must stay below them.
  t["equalto"] = t["=="] = t["eq"];
  t["!="] = t["ne"];
  t["lessthan"] = t["<"] = t["lt"];
  t["greaterthan"] = t[">"] = t["gt"];
  t["<="] = t["le"];
  t[">="] = t["ge"];
  // The operands swap: the tested value is the item and the argument is the container.
  t["in"] = [](const Value& v, const CallArgs& a) { return ops::contains(arg0(a, "in"), v); };
  t["sameas"] = [](const Value& v, const CallArgs& a) {
    const Value& o = arg0(a, "sameas");
    // Stricter than 'eq', where 1 equals true and 1.0: differing kinds are never the same. Lists
    // and dicts must also share storage, so two equal lists built separately fail.
    if (v.kind() != o.kind()) return false;
    if (v.is_list()) return v.list_ptr() == o.list_ptr();
    if (v.is_dict()) return v.dict_ptr() == o.dict_ptr();
    if (v.is_object()) return v.as_object() == o.as_object();
    return v.equals(o);  // None, True, False and small values are singletons
  };
  t["lower"] = [](const Value& v, const CallArgs&) { return v.is_string() && has_case(v.as_string(), false); };
  t["upper"] = [](const Value& v, const CallArgs&) { return v.is_string() && has_case(v.as_string(), true); };
  t["escaped"] = [](const Value& v, const CallArgs&) { return v.is_safe(); };
}

}  // namespace tessaro::jinja
