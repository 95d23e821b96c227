/*
 * Gives template values Python's behaviour for arithmetic, comparison, membership, lookup,
 * slicing, iteration, conversion and text escaping. Operators first reject undefined operands,
 * then try integers, floats and sequences in turn, and end in an error worded like Python's.
 * Lookups that find nothing return an undefined value carrying a hint, which becomes an exception
 * when a strict operation meets it. Integers are 64-bit, so arithmetic raises where a result would
 * not fit. Text is stored as UTF-8 but is indexed, sliced and measured by character.
 */
#include "jinja/ops.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "jinja/errors.h"
#include "support/pyformat.h"

namespace tessaro::jinja::ops {

namespace {

// Booleans act as integers, as in Python: true + 1 is 2. int_of relies on this test having passed,
// since it calls as_int for whatever is not a boolean.
bool is_intlike(const Value& v) { return v.is_int() || v.is_bool(); }
long long int_of(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }

// How Jinja names a value's type in "has no attribute" messages.
std::string object_type_repr(const Value& v) {
  if (v.is_none()) return "'None'";
  return "'" + v.type_name() + " object'";
}

// Being [[noreturn]], it lets the cases in arith end with this call and no break, without falling
// into the next case.
[[noreturn]] void type_error(const char* op, const Value& a, const Value& b) {
  throw RenderError(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" +
                    b.type_name() + "'");
}

// Runs one of the *_ovf wrappers below, which return true on overflow. The wrappers exist because
// the compiler builtins are type-generic and cannot be passed as function arguments.
template <typename F>
long long checked(F op, long long a, long long b) {
  long long r = 0;
  if (op(a, b, &r)) throw RenderError("integer result too large");
  return r;
}
bool add_ovf(long long a, long long b, long long* r) { return __builtin_add_overflow(a, b, r); }
bool sub_ovf(long long a, long long b, long long* r) { return __builtin_sub_overflow(a, b, r); }
bool mul_ovf(long long a, long long b, long long* r) { return __builtin_mul_overflow(a, b, r); }

Value repeat(const Value& seq, long long n) {
  // A negative count gives an empty sequence, as in Python.
  if (n < 0) n = 0;
  if (seq.is_string()) {
    const std::string& s = seq.as_string();
    // Dividing the limit by the size avoids a product that could itself overflow: for a 2-byte
    // text up to 536870912 repeats pass. The emptiness test comes first to prevent a division by
    // zero.
    if (!s.empty() && static_cast<unsigned long long>(n) > (std::size_t{1} << 30) / s.size())
      throw RenderError("repeated text too large");
    std::string out;
    out.reserve(s.size() * n);
    for (long long i = 0; i < n; ++i) out += s;
    return Value(std::move(out));
  }
  const auto& items = seq.as_list();
  if (!items.empty() && static_cast<unsigned long long>(n) > (std::size_t{1} << 26) / items.size())
    throw RenderError("repeated list too large");
  std::vector<Value> out;
  out.reserve(items.size() * n);
  for (long long i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
  return seq.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
}

long long floor_div(long long a, long long b) {
  if (b == 0) throw RenderError("integer division or modulo by zero");
  // The one quotient that does not fit: the smallest value has no positive counterpart.
  if (a == std::numeric_limits<long long>::min() && b == -1) throw RenderError("integer result too large");
  long long q = a / b;
  // C++ rounds toward zero, Python downward. For -7 and 2, q is -3 with a remainder and the signs
  // differ, so the result is -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

long long py_mod(long long a, long long b) {
  if (b == 0) throw RenderError("integer division or modulo by zero");
  // The remainder is 0 for every a, and computing the smallest value % -1 in C++ would be
  // undefined.
  if (b == -1) return 0;
  long long r = a % b;
  // The result takes the sign of the divisor: -7 % 3 is -1 in C++ and becomes 2; 7 % -3 is 1 and
  // becomes -2.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

double py_fmod(double a, double b) {
  if (b == 0.0) throw RenderError("float modulo");
  double r = std::fmod(a, b);
  if (r != 0.0 && ((r < 0) != (b < 0))) r += b;
  // A zero result takes the divisor's sign too: fmod(-6.0, 3.0) is -0.0 and comes out as 0.0.
  if (r == 0.0) r = std::copysign(0.0, b);
  return r;
}

// Decides what the right operand of % stands for. A tuple supplies one argument per element. A
// list is a single argument, so it is wrapped in an array of one; passed bare, it would look like
// a tuple's arguments. Anything else goes through as it is, a dict as a JSON object.
Value percent_format(const Value& fmt, const Value& args) {
  nlohmann::ordered_json a;
  if (args.is_tuple()) {
    a = nlohmann::ordered_json::array();
    for (const auto& e : args.as_list()) a.push_back(format_arg(e));
  } else if (args.is_list()) {
    a = nlohmann::ordered_json::array({format_arg(args)});
  } else {
    a = format_arg(args);
  }
  try {
    return Value(support::pyformat::percent(fmt.as_string(), a));
  } catch (const std::exception& e) {
    throw RenderError(e.what());
  }
}

// Parses a whole decimal integer, with surrounding whitespace and a sign allowed. It returns false
// and leaves out alone for empty text, a bare sign or any other character, so "3.7" is refused.
bool str_to_ll(std::string_view s, long long& out) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  if (b == e) return false;
  bool neg = false;
  if (s[b] == '+' || s[b] == '-') neg = s[b++] == '-';
  if (b == e) return false;
  unsigned long long acc = 0;
  bool last_digit = false;
  for (std::size_t i = b; i < e; ++i) {
    char c = s[i];
    // An underscore must stand between two digits: "1_000" passes, while "_1", "1_" and "1__0"
    // reach the digit test below and fail.
    if (c == '_' && last_digit && i + 1 < e) {
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return false;
    acc = acc * 10 + static_cast<unsigned>(c - '0');
    if (acc > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + (neg ? 1 : 0)) return false;
    last_digit = true;
  }
  if (!last_digit) return false;
  // Negated as unsigned, because the magnitude of the smallest value, 9223372036854775808, does
  // not fit a signed long long.
  out = neg ? static_cast<long long>(0ULL - acc) : static_cast<long long>(acc);
  return true;
}

// Negative indexes count from the end: with n = 3, -1 becomes 2, while -4 becomes -1 and clears
// ok. The returned index means something only when ok is true.
std::size_t norm_index(long long i, std::size_t n, bool& ok) {
  if (i < 0) i += static_cast<long long>(n);
  ok = i >= 0 && static_cast<unsigned long long>(i) < n;
  return static_cast<std::size_t>(i);
}

}  // namespace

void fail_undefined(const Value& u) {
  throw UndefinedUse(u.undefined_hint().empty() ? "undefined value" : u.undefined_hint());
}

// The order of the tests carries the rules: integers come before the general number case so that
// they stay exact and are checked for overflow, and sequences come after both.
Value arith(Arith op, const Value& a, const Value& b) {
  if (a.is_undefined()) fail_undefined(a);
  if (b.is_undefined()) fail_undefined(b);
  const bool ints = is_intlike(a) && is_intlike(b);
  const bool nums = a.is_number() && b.is_number();
  switch (op) {
    case Arith::Add:
      if (ints) return Value(checked(add_ovf, int_of(a), int_of(b)));
      if (nums) return Value(a.as_double() + b.as_double());
      if (a.is_string() && b.is_string()) return Value(a.as_string() + b.as_string());
      // A list and a tuple do not add up; both operands must be of the same sort.
      if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
        std::vector<Value> out(a.as_list());
        out.insert(out.end(), b.as_list().begin(), b.as_list().end());
        return a.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
      }
      if (a.is_string())
        throw RenderError("can only concatenate str (not \"" + b.type_name() + "\") to str");
      if (a.is_list())
        throw RenderError("can only concatenate " + a.type_name() + " (not \"" + b.type_name() + "\") to " + a.type_name());
      type_error("+", a, b);
    case Arith::Sub:
      if (ints) return Value(checked(sub_ovf, int_of(a), int_of(b)));
      if (nums) return Value(a.as_double() - b.as_double());
      type_error("-", a, b);
    case Arith::Mul:
      if (ints) return Value(checked(mul_ovf, int_of(a), int_of(b)));
      if (nums) return Value(a.as_double() * b.as_double());
      // The count may stand on either side, so 3 * "ab" works like "ab" * 3.
      if ((a.is_string() || a.is_list()) && is_intlike(b)) return repeat(a, int_of(b));
      if ((b.is_string() || b.is_list()) && is_intlike(a)) return repeat(b, int_of(a));
      if ((a.is_string() || a.is_list()) || (b.is_string() || b.is_list()))
        throw RenderError("can't multiply sequence by non-int of type '" +
                          ((a.is_string() || a.is_list()) ? b : a).type_name() + "'");
      type_error("*", a, b);
    case Arith::Div:
      if (nums) {
        if (b.as_double() == 0.0) throw RenderError("division by zero");
        // Division gives a float even for two integers: 6 / 2 is 3.0.
        return Value(a.as_double() / b.as_double());
      }
      type_error("/", a, b);
    case Arith::FloorDiv:
      if (ints) return Value(floor_div(int_of(a), int_of(b)));
      if (nums) {
        if (b.as_double() == 0.0) throw RenderError("float floor division by zero");
        return Value(std::floor(a.as_double() / b.as_double()));
      }
      type_error("//", a, b);
    case Arith::Mod:
      // Comes before the number cases because text on the left makes % a formatting operator for
      // whatever is on the right. An undefined right operand has already raised above, but one
      // inside a tuple prints as "".
      if (a.is_string()) return percent_format(a, b);
      if (ints) return Value(py_mod(int_of(a), int_of(b)));
      if (nums) return Value(py_fmod(a.as_double(), b.as_double()));
      type_error("%", a, b);
    case Arith::Pow:
      // Squares and multiplies: for 3 ** 5, acc becomes 3, base grows to 9 and then 81, and acc
      // ends at 243. A negative exponent falls through to the float case, so 2 ** -1 is 0.5.
      if (ints && int_of(b) >= 0) {
        long long base = int_of(a), e = int_of(b), acc = 1;
        while (e > 0) {
          if (e & 1) acc = checked(mul_ovf, acc, base);
          e >>= 1;
          // Skipped after the last bit, since that square would go unused and could overflow for
          // nothing: 2 ** 32 fits, but one more squaring would need 2 to the 64th.
          if (e > 0) base = checked(mul_ovf, base, base);
        }
        return Value(acc);
      }
      if (nums) {
        if (a.as_double() == 0.0 && b.as_double() < 0) throw RenderError("0.0 cannot be raised to a negative power");
        return Value(std::pow(a.as_double(), b.as_double()));
      }
      type_error("**", a, b);
  }
  type_error("?", a, b);
}

Value negate(const Value& a) {
  if (a.is_undefined()) fail_undefined(a);
  if (is_intlike(a)) {
    if (int_of(a) == std::numeric_limits<long long>::min()) throw RenderError("integer result too large");
    return Value(-int_of(a));
  }
  if (a.is_float()) return Value(-a.as_double());
  throw RenderError("bad operand type for unary -: '" + a.type_name() + "'");
}

// Returns -1, 0 or 1, and 2 for a NaN, so a caller must not read every positive result as
// "greater". The op argument serves the error message alone.
int compare(const Value& a, const Value& b, const char* op) {
  if (a.is_undefined()) fail_undefined(a);
  if (b.is_undefined()) fail_undefined(b);
  // Kept apart from the float comparison because doubles cannot tell some large integers apart,
  // such as 9007199254740992 and 9007199254740993.
  if (is_intlike(a) && is_intlike(b)) return int_of(a) < int_of(b) ? -1 : int_of(a) > int_of(b) ? 1 : 0;
  if (a.is_number() && b.is_number()) {
    double x = a.as_double(), y = b.as_double();
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered: every ordering test is false
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    // Byte order, which for valid UTF-8 is also code point order.
    int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
    const auto& x = a.as_list();
    const auto& y = b.as_list();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // Equal elements are passed over without being ordered, so [none, 1] and [none, 2] compare
      // by their second elements although none has no order. If one list is the beginning of the
      // other, the shorter is the lesser.
      if (x[i].equals(y[i])) continue;
      return compare(x[i], y[i], op);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  throw RenderError(std::string("'") + op + "' not supported between instances of '" + a.type_name() + "' and '" +
                    b.type_name() + "'");
}

bool contains(const Value& c, const Value& item) {
  switch (c.kind()) {
    case Value::Kind::Undefined:
      // An undefined container holds nothing, whereas an undefined item looked up in a text raises
      // below.
      return false;
    case Value::Kind::List:
      for (const auto& e : c.as_list())
        if (e.equals(item)) return true;
      return false;
    case Value::Kind::Dict:
      // Integer keys are looked up by their decimal text, matching getitem.
      if (item.is_int()) return c.as_dict().contains(std::to_string(item.as_int()));
      return item.is_string() && c.as_dict().contains(item.as_string());
    case Value::Kind::String:
      if (item.is_undefined()) fail_undefined(item);
      if (!item.is_string())
        throw RenderError("'in <string>' requires string as left operand, not " + item.type_name());
      return c.as_string().find(item.as_string()) != std::string::npos;
    default:
      throw RenderError("argument of type '" + c.type_name() + "' is not iterable");
  }
}

Value getattr(const Value& obj, const std::string& name) {
  if (obj.is_undefined()) fail_undefined(obj);
  if (obj.is_dict()) {
    if (const Value* v = obj.as_dict().find(name)) return *v;
  } else if (obj.is_object()) {
    Value v = obj.as_object()->getattr(name);
    // An undefined result with a hint is kept, so that the object's own message survives; one
    // without a hint is replaced by the general message below.
    if (!v.is_undefined() || !v.undefined_hint().empty()) return v;
  }
  return Value::undefined(object_type_repr(obj) + " has no attribute '" + name + "'");
}

Value getitem(const Value& obj, const Value& key) {
  if (obj.is_undefined()) fail_undefined(obj);
  if (key.is_undefined()) fail_undefined(key);
  if (obj.is_dict() && key.is_string()) {
    if (const Value* v = obj.as_dict().find(key.as_string())) return *v;
    return Value::undefined(object_type_repr(obj) + " has no attribute '" + key.as_string() + "'");
  }
  // Mapping keys are texts here (as JSON has them); a mapping that the
  // system keys by class index is therefore found by the index's text.
  if (obj.is_dict() && key.is_int()) {
    if (const Value* v = obj.as_dict().find(std::to_string(key.as_int()))) return *v;
    return Value::undefined(object_type_repr(obj) + " has no element " + key.str());
  }
  // Indexes out of range give an undefined value, not an error. Texts are split into characters
  // first, so an index does not land inside a multi-byte character.
  if ((obj.is_list() || obj.is_string()) && is_intlike(key)) {
    bool ok = false;
    if (obj.is_list()) {
      std::size_t i = norm_index(int_of(key), obj.as_list().size(), ok);
      if (ok) return obj.as_list()[i];
    } else {
      auto cps = code_points(obj.as_string());
      std::size_t i = norm_index(int_of(key), cps.size(), ok);
      if (ok) return Value(cps[i]);
    }
    return Value::undefined(object_type_repr(obj) + " has no element " + key.str());
  }
  // A text key on something other than a dict falls back to attribute access. Dicts have returned
  // above, so this does not look the key up twice.
  if (key.is_string()) return getattr(obj, key.as_string());
  return Value::undefined(object_type_repr(obj) + " has no element " + key.repr());
}

// Omitted parts may arrive as undefined or None. For "abcde"[1:-1] the stop becomes 4 and the
// result is "bcd"; for "abc"[::-1] the loop visits 2, 1, 0.
Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step) {
  if (obj.is_undefined()) fail_undefined(obj);
  auto bound = [](const Value& v, long long dflt) -> long long {
    if (v.is_undefined() || v.is_none()) return dflt;
    if (!is_intlike(v)) throw RenderError("slice indices must be integers or None");
    return int_of(v);
  };
  long long st = bound(step, 1);
  if (st == 0) throw RenderError("slice step cannot be zero");
  std::vector<std::string> cps;
  std::size_t n = 0;
  if (obj.is_string()) {
    cps = code_points(obj.as_string());
    n = cps.size();
  } else if (obj.is_list()) {
    n = obj.as_list().size();
  } else {
    throw RenderError("'" + obj.type_name() + "' object is not subscriptable");
  }
  const long long len = static_cast<long long>(n);
  // Brings a given bound into the range the loop may use: 0 to len going forward, -1 to len - 1
  // going backward, where -1 lies just before the first element. With that, each index visited is
  // valid, even for an empty sequence.
  auto clamp = [&](long long i, bool is_start) {
    if (i < 0) i += len;
    if (st > 0) return std::max(0LL, std::min(i, len));
    (void)is_start;
    return std::max(-1LL, std::min(i, len - 1));
  };
  long long b = start.is_undefined() || start.is_none() ? (st > 0 ? 0 : len - 1) : clamp(bound(start, 0), true);
  // The default stop of -1 for a backward slice bypasses clamp, which would take it as an index
  // from the end and turn it into len - 1.
  long long e = stop.is_undefined() || stop.is_none() ? (st > 0 ? len : -1) : clamp(bound(stop, 0), false);
  if (obj.is_string()) {
    std::string out;
    for (long long i = b; st > 0 ? i < e : i > e; i += st) out += cps[static_cast<std::size_t>(i)];
    return Value(std::move(out));
  }
  std::vector<Value> out;
  for (long long i = b; st > 0 ? i < e : i > e; i += st) out.push_back(obj.as_list()[static_cast<std::size_t>(i)]);
  return obj.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
}

// For a list it hands over the list's own pointer instead of building a new vector, so the
// elements should be treated as read-only. Other kinds are expanded by iterate.
Value::ListPtr iterate_shared(const Value& v) {
  if (v.is_list()) return v.list_ptr();
  return std::make_shared<std::vector<Value>>(iterate(v));
}

// Gives a fresh vector: a list's elements, a dict's keys or a text's characters. An undefined
// value gives none, so a loop over it runs zero times instead of raising.
std::vector<Value> iterate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      return {};
    case Value::Kind::List:
      return v.as_list();
    case Value::Kind::Dict: {
      std::vector<Value> keys;
      keys.reserve(v.as_dict().size());
      for (const auto& it : v.as_dict().items()) keys.emplace_back(it.first);
      return keys;
    }
    case Value::Kind::String: {
      std::vector<Value> out;
      for (auto& c : code_points(v.as_string())) out.emplace_back(std::move(c));
      return out;
    }
    default:
      throw RenderError("'" + v.type_name() + "' object is not iterable");
  }
}

long long length(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      return 0;
    case Value::Kind::String:
      return static_cast<long long>(utf8_length(v.as_string()));
    case Value::Kind::List:
      return static_cast<long long>(v.as_list().size());
    case Value::Kind::Dict:
      return static_cast<long long>(v.as_dict().size());
    default:
      throw RenderError("object of type '" + v.type_name() + "' has no len()");
  }
}

// False means the value is no integer, which leaves the reaction to the caller; an undefined,
// infinite or huge value raises instead.
bool to_int(const Value& v, long long& out) {
  if (v.is_undefined()) fail_undefined(v);
  if (is_intlike(v)) {
    out = int_of(v);
    return true;
  }
  if (v.is_float()) {
    double d = v.as_double();
    if (std::isnan(d)) return false;
    // The limit lies just below 2 to the 63rd, about 9.223e18, because casting a double outside
    // the range of long long is undefined. The cast itself cuts toward zero: -2.7 gives -2.
    if (std::isinf(d) || std::fabs(d) >= 9.2e18) throw RenderError("cannot convert float infinity or huge value to integer");
    out = static_cast<long long>(d);
    return true;
  }
  if (v.is_string()) return str_to_ll(v.as_string(), out);
  return false;
}

bool to_float(const Value& v, double& out) {
  if (v.is_undefined()) fail_undefined(v);
  if (v.is_number()) {
    out = v.as_double();
    return true;
  }
  if (!v.is_string()) return false;
  std::string s;
  for (char c : v.as_string())
    if (c != '_') s += c;
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  if (b == e) return false;
  s = s.substr(b, e - b);
  // strtod also takes hex floats and "infinity"-like prefixes; Python takes
  // no hex, so refuse an x.
  if (s.find_first_of("xX") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  // The whole text has to be used up, so "1.5abc" is refused rather than read as 1.5.
  if (end != s.c_str() + s.size()) return false;
  out = d;
  return true;
}

// Works in a single pass, so the '&' of an entity it has just written is not escaped again. Input
// that is already escaped is: "&lt;" becomes "&amp;lt;".
std::string html_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Splits text into one string per character. Bytes of the form 10xxxxxx continue the current
// character, so "é!" gives a two-byte piece and a one-byte piece. Each round takes at least one
// byte, even from malformed input, and the pieces joined together give back the original text.
std::vector<std::string> code_points(const std::string& s) {
  std::vector<std::string> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.emplace_back(s, i, j - i);
    i = j;
  }
  return out;
}

// Shared by % formatting and the format method, so both show an undefined argument as empty text.
nlohmann::ordered_json format_arg(const Value& v) {
  if (v.is_undefined()) return "";
  return v.to_json();
}

}  // namespace tessaro::jinja::ops
