// str.format() and the % operator on format strings.
#include <cmath>
#include <stdexcept>

#include "support/pyformat.h"
#include "support/pyformat_detail.h"

namespace tessaro::support::pyformat {
namespace {

using detail::Spec;

// Each error raised here is std::invalid_argument, including cases that Python reports as
// KeyError, IndexError or AttributeError; the kind survives only in the message text. Because it
// never returns, functions such as convert() and member() may end in a call to it without a return
// value.
[[noreturn]] void fail(const std::string& msg) { throw std::invalid_argument(msg); }

// A sign is not a digit, so "-1" fails this test: {0[-1]} on a list is then taken as a key and
// ends in the KeyError branch of member().
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Callers check all_digits() first, so stoul always finds a number. Nine digits give at most
// 999999999, which fits even a 32-bit unsigned long.
std::size_t to_index(std::string_view s) {
  if (s.size() > 9) fail("Too many decimal digits in format string");
  return static_cast<std::size_t>(std::stoul(std::string(s)));
}

// Shared by !r, !s, !a and by %r, %a. The 'a' form is built from the repr, so quotes and escapes
// are already in place before non-ASCII characters are replaced.
std::string convert(const Value& v, char conversion) {
  switch (conversion) {
    case 'r': return repr(v);
    case 's': return str(v);
    case 'a': return detail::escape_non_ascii(repr(v));
    default: fail(std::string("Unknown conversion specifier ") + conversion);
  }
}

// Both referenced arguments must outlive the object. The numbering state (next_, automatic_,
// manual_) lives here and not in render(), so fields nested in a spec continue the count of the
// outer text.
class Formatter {
 public:
  Formatter(const std::vector<Value>& args, const Value& kwargs) : args_(args), kwargs_(kwargs) {}

  std::string render(std::string_view fmt, int depth) {
    // Python allows one level of fields inside a spec ("{:{width}}").
    if (depth > 2) fail("Max string recursion exceeded");
    std::string out;
    std::size_t i = 0, n = fmt.size();
    while (i < n) {
      char c = fmt[i];
      if (c == '}') {
        // Doubled braces are handled before single ones. In "{{{0}}}" the first two characters
        // give '{', the field ends after the first '}', and the remaining two give '}'.
        if (i + 1 < n && fmt[i + 1] == '}') { out.push_back('}'); i += 2; continue; }
        fail("Single '}' encountered in format string");
      }
      if (c != '{') { out.push_back(c); ++i; continue; }
      if (i + 1 < n && fmt[i + 1] == '{') { out.push_back('{'); i += 2; continue; }
      if (i + 1 >= n) fail("Single '{' encountered in format string");
      i = field(fmt, i + 1, depth, out);
    }
    return out;
  }

 private:
  // Renders the field starting after '{'; returns the index after its '}'.
  std::size_t field(std::string_view fmt, std::size_t start, int depth, std::string& out) {
    std::size_t k = start, n = fmt.size();
    while (k < n && fmt[k] != '}' && fmt[k] != '!' && fmt[k] != ':') {
      if (fmt[k] == '{') fail("unexpected '{' in field name");
      // Jumping to the ']' lets a bracketed key contain '.', ':', '!' or '}', so {0[a:b]} looks up
      // "a:b" and does not start a spec at the colon.
      if (fmt[k] == '[') {
        k = fmt.find(']', k);
        if (k == std::string_view::npos) fail("expected '}' before end of string");
      }
      ++k;
    }
    std::string_view name = fmt.substr(start, k - start);
    char conversion = 0;
    if (k < n && fmt[k] == '!') {
      if (k + 1 >= n) fail("end of string while looking for conversion specifier");
      conversion = fmt[k + 1];
      k += 2;
      // The conversion is exactly one byte, and what follows must open the spec or close the
      // field; {0!rx} fails here.
      if (k >= n || (fmt[k] != ':' && fmt[k] != '}')) fail("expected ':' after conversion specifier");
    }
    std::string_view spec;
    bool nested = false;
    if (k < n && fmt[k] == ':') {
      std::size_t spec_start = ++k;
      // The level starts at 1 for the field's own brace. In "{:{width}}" the inner '{' raises it
      // to 2, the first '}' lowers it to 1 and the second to 0, where the scan stops with the spec
      // "{width}".
      int level = 1;
      for (; k < n; ++k) {
        if (fmt[k] == '{') { ++level; nested = true; }
        if (fmt[k] == '}' && --level == 0) break;
      }
      spec = fmt.substr(spec_start, k - spec_start);
    }
    if (k >= n) fail("expected '}' before end of string");
    // The value is looked up before the nested spec is rendered, which fixes the automatic
    // numbering: in "{:{}}" with arguments 42 and 6, the value takes argument 0 and the width
    // takes argument 1.
    Value value = lookup(name);
    // From here the value is a string, so the spec is applied under string rules even if the
    // argument was a number.
    if (conversion) value = convert(value, conversion);
    std::string spec_text = nested ? render(spec, depth + 1) : std::string(spec);
    out += format_value(value, spec_text);
    return k + 1;
  }

  const Value& positional(std::size_t index) const {
    if (index >= args_.size())
      fail("Replacement index " + std::to_string(index) + " out of range for positional args tuple");
    return args_[index];
  }

  // Splits "0[key].x" into the first part "0" and the steps "key" and "x". The walk follows
  // references into the arguments and copies only the final value on return.
  Value lookup(std::string_view name) {
    std::size_t p = name.find_first_of(".[");
    std::string_view first = name.substr(0, p);
    const Value* v = nullptr;
    // An empty first part also covers {.name} and {[0]}: they take the next automatic argument and
    // then apply their steps. Automatic and manual numbering exclude each other across the whole
    // format, nested specs included.
    if (first.empty()) {
      if (manual_) fail("cannot switch from manual field numbering to automatic field numbering");
      automatic_ = true;
      v = &positional(next_++);
    } else if (all_digits(first)) {
      if (automatic_) fail("cannot switch from automatic field numbering to manual field numbering");
      manual_ = true;
      v = &positional(to_index(first));
    } else {
      // The presence check must come first, because operator[] on a const JSON object requires the
      // key to exist.
      if (!kwargs_.is_object() || !kwargs_.contains(std::string(first)))
        fail("KeyError: '" + std::string(first) + "'");
      v = &kwargs_[std::string(first)];
    }
    while (p != std::string_view::npos && p < name.size()) {
      bool attribute = name[p] == '.';
      // An attribute runs to the next '.' or '[', which stays in place as the start of the next
      // step. A bracketed key runs to its ']', which is skipped below. For "0[key].x", p goes from
      // 1 to 6 and then to 8, the end.
      std::size_t end = attribute ? name.find_first_of(".[", p + 1) : name.find(']', p + 1);
      if (end == std::string_view::npos) end = name.size();
      std::string key(name.substr(p + 1, end - p - 1));
      if (key.empty()) fail("Empty attribute in format string");
      v = &member(*v, key, attribute);
      p = attribute ? end : end + 1;
      if (!attribute && p < name.size() && name[p] != '.' && name[p] != '[')
        fail("Only '.' or '[' may follow ']' in format field specifier");
    }
    return *v;
  }

  // Attributes of a dict are its keys here: the values we format are JSON-like.
  static const Value& member(const Value& v, const std::string& key, bool attribute) {
    // Dicts are tried first and their keys are always text, so [0] on a dict means the key "0".
    // Lists accept only the bracket form with digits; {0.1} on a list fails.
    if (v.is_object() && v.contains(key)) return v[key];
    if (!attribute && v.is_array() && all_digits(key)) {
      std::size_t i = to_index(key);
      if (i >= v.size()) fail("IndexError: list index out of range");
      return v[i];
    }
    fail(attribute ? "AttributeError: no attribute '" + key + "'" : "KeyError: '" + key + "'");
  }

  const std::vector<Value>& args_;
  const Value& kwargs_;
  std::size_t next_ = 0;
  bool automatic_ = false;
  bool manual_ = false;
};

// One %-conversion: flags, width, precision and the value it formats.
struct Conversion {
  // These are the flags as written. Conflicts between them are settled in number_spec(), not while
  // parsing.
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;
  int precision = -1;
  char type = 0;
};

// '+' wins over a space and '-' wins over '0'. With '0' the fill goes between sign and digits, so
// %05d of -42 gives "-0042".
Spec number_spec(const Conversion& c) {
  Spec s;
  s.width = c.width;
  s.sign = c.plus ? '+' : c.space ? ' ' : 0;
  s.alt = c.alt;
  if (c.left) {
    s.align = '<';
  } else if (c.zero) {
    s.fill = "0";
    s.align = '=';
  } else {
    s.align = '>';
  }
  return s;
}

// The whole-number value of v for %d, %x...; floats are truncated only where
// Python allows it (%d, %i, %u).
void integer_of(const Value& v, char type, bool& negative, unsigned long long& magnitude) {
  // Booleans are not numbers to the JSON library, so they need their own case. The unsigned test
  // must precede the integer test, which is true for unsigned values as well.
  if (v.is_boolean()) { negative = false; magnitude = v.get<bool>() ? 1 : 0; return; }
  if (v.is_number_unsigned()) { negative = false; magnitude = v.get<std::uint64_t>(); return; }
  if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    negative = i < 0;
    // Subtracting in unsigned arithmetic gives the right magnitude for the lowest value too: -2^63
    // becomes 2^63, whereas negating it as a signed number would overflow.
    magnitude = negative ? 0ULL - static_cast<unsigned long long>(i) : static_cast<unsigned long long>(i);
    return;
  }
  bool decimal = type == 'd' || type == 'i' || type == 'u';
  if (v.is_number_float() && decimal) {
    double x = std::trunc(v.get<double>());
    if (std::isnan(x)) fail("cannot convert float NaN to integer");
    // The cast below is defined only under 2^64, so infinities and larger values must be stopped
    // first.
    if (std::isinf(x) || std::fabs(x) >= 18446744073709551616.0) fail("cannot convert float infinity to integer");
    negative = x < 0;
    magnitude = static_cast<unsigned long long>(std::fabs(x));
    return;
  }
  std::string kind = v.is_number_float() ? "float" : v.is_string() ? "str" : v.is_null() ? "NoneType" : "list";
  if (decimal) fail(std::string("%") + type + " format: a real number is required, not " + kind);
  fail(std::string("%") + type + " format: an integer is required, not " + kind);
}

std::string format_conversion(const Conversion& c, const Value& v) {
  switch (c.type) {
    case 's': case 'r': case 'a': {
      std::string text = c.type == 's' ? str(v) : convert(v, c.type);
      Spec s;
      s.width = c.width;
      s.precision = c.precision;
      // Text is right-aligned unless '-' is given, unlike str.format(), where strings go left by
      // default; hence the explicit align.
      s.align = c.left ? '<' : '>';
      return detail::format_string(text, s);
    }
    case 'c': {
      if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        // Length is counted in code points, so one accented letter of several bytes is still
        // accepted.
        if (detail::width_of(text) != 1) fail("%c requires int or char");
        Spec s;
        s.width = c.width;
        s.align = c.left ? '<' : '>';
        return detail::pad(text, s, '>');
      }
      bool negative = false;
      unsigned long long m = 0;
      // Passing 'x' rather than a decimal type makes integer_of() refuse floats, as %c needs a
      // true integer.
      integer_of(v, 'x', negative, m);
      if (negative) fail("%c arg not in range(0x110000)");
      Spec s;
      s.width = c.width;
      s.align = c.left ? '<' : '>';
      s.type = 'c';
      return detail::format_int(false, m, s);
    }
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
      bool negative = false;
      unsigned long long m = 0;
      std::string digits;
      // Large floats are written straight to decimal text, as they may not fit 64 bits: 1e20 needs
      // 21 digits. NaN and infinity fail the isfinite test and get their error from integer_of().
      if (v.is_number_float() && std::isfinite(v.get<double>()) &&
          std::fabs(v.get<double>()) >= 1e18 && (c.type == 'd' || c.type == 'i' || c.type == 'u')) {
        // Python turns the float into an exact (big) int first.
        double x = std::trunc(v.get<double>());
        negative = x < 0;
        digits = detail::float_body(std::fabs(x), 'f', 0, false, false);
      } else {
        integer_of(v, c.type, negative, m);
      }
      char base_type = (c.type == 'o' || c.type == 'x' || c.type == 'X') ? c.type : 'd';
      int base = base_type == 'o' ? 8 : base_type == 'd' ? 10 : 16;
      const char* alphabet = c.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      if (digits.empty()) {
        // Runs at least once so that 0 gives "0". For 255 in base 16 it inserts 'f' for the
        // remainder 15, divides to 15, inserts another 'f' and stops at 0.
        do {
          digits.insert(digits.begin(), alphabet[m % static_cast<unsigned>(base)]);
          m /= static_cast<unsigned>(base);
        } while (m);
      }
      // A precision on an integer is a minimum number of digits.
      if (c.precision > static_cast<int>(digits.size()))
        digits.insert(0, static_cast<std::size_t>(c.precision) - digits.size(), '0');
      std::string prefix;
      // The prefix is kept apart from the digits, so neither the precision zeros above nor zero
      // padding can end up before it. %#X gives "0X", following the case of the type.
      if (c.alt && base != 10) prefix = std::string("0") + (base == 8 ? 'o' : c.type);
      return detail::layout_parts(number_spec(c), negative, prefix, digits, "");
    }
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
      double x = 0;
      // is_number() is false for booleans, so they are let in separately and become 1.0 or 0.0.
      if (v.is_number() || v.is_boolean()) x = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
      else fail(std::string("must be real number, not ") + (v.is_string() ? "str" : "NoneType"));
      Spec s = number_spec(c);
      s.type = c.type;
      // Only an absent precision becomes 6; an explicit 0, as in %.0f, stays 0.
      s.precision = c.precision < 0 ? 6 : c.precision;
      return detail::format_float(x, s);
    }
    default:
      fail(std::string("unsupported format character '") + c.type + "'");
  }
}

class PercentFormatter {
 public:
  // A list is spread into separate arguments, as a tuple would be; anything else, a dict included,
  // is one argument. items_ points into args, which must outlive this object.
  PercentFormatter(std::string_view fmt, const Value& args) : fmt_(fmt), args_(args) {
    if (args.is_array()) {
      for (const auto& item : args) items_.push_back(&item);
    } else {
      items_.push_back(&args);
    }
  }

  std::string run() {
    std::string out;
    while (i_ < fmt_.size()) {
      char c = fmt_[i_++];
      if (c != '%') { out.push_back(c); continue; }
      out += one();
    }
    // Leftover arguments are an error except for a dict, which may go partly or wholly unused:
    // "abc" fails with 5 but passes with a dict.
    if (!used_mapping_ && !args_.is_object() && next_ < items_.size())
      fail("not all arguments converted during string formatting");
    return out;
  }

 private:
  char peek() const { return i_ < fmt_.size() ? fmt_[i_] : '\0'; }

  // Stars and values draw from the same sequence in written order: %*d with [5, 42] takes 5 as the
  // width and then 42 as the value.
  const Value& next_item() {
    if (next_ >= items_.size()) fail("not enough arguments for format string");
    return *items_[next_++];
  }

  int star() {
    const Value& v = next_item();
    if (!v.is_number_integer()) fail("* wants int");
    long long w = v.get<long long>();
    if (w > 1000000 || w < -1000000) fail("width too big");
    return static_cast<int>(w);
  }

  // The limit is tested after each digit, so v never passes 10000009 and cannot overflow. Without
  // digits the result is 0, which is what "%.f" relies on for its precision.
  int number() {
    long v = 0;
    while (peek() >= '0' && peek() <= '9') {
      v = v * 10 + (fmt_[i_++] - '0');
      if (v > 1000000) fail("width too big");
    }
    return static_cast<int>(v);
  }

  // Entered with i_ just after the '%'. The parts must be read in this order: key, flags, width,
  // precision, length letters, type.
  std::string one() {
    const Value* keyed = nullptr;
    if (peek() == '(') {
      if (!args_.is_object()) fail("format requires a mapping");
      std::size_t start = ++i_;
      int level = 1;
      // Parentheses may nest inside a key. For "%(name)s" the loop leaves i_ at 7, just past the
      // ')', and start is 2, so the key is the 4 characters "name".
      while (i_ < fmt_.size() && level) {
        if (fmt_[i_] == '(') ++level;
        if (fmt_[i_] == ')') --level;
        ++i_;
      }
      if (level) fail("incomplete format key");
      std::string key(fmt_.substr(start, i_ - start - 1));
      if (!args_.contains(key)) fail("KeyError: '" + key + "'");
      keyed = &args_[key];
      used_mapping_ = true;
    }
    Conversion c;
    for (bool more = true; more;) {
      switch (peek()) {
        case '-': c.left = true; break;
        case '+': c.plus = true; break;
        case ' ': c.space = true; break;
        case '#': c.alt = true; break;
        case '0': c.zero = true; break;
        // The continue skips the ++i_ below, leaving the first character that is not a flag for
        // the width. As '0' is taken here, %05d reads as a zero flag and width 5.
        default: more = false; continue;
      }
      ++i_;
    }
    if (peek() == '*') {
      ++i_;
      c.width = star();
      // A negative width from '*' means left alignment with its absolute value: -5 acts like
      // "%-5d".
      if (c.width < 0) { c.left = true; c.width = -c.width; }
    } else if (peek() >= '0' && peek() <= '9') {
      c.width = number();
    }
    if (peek() == '.') {
      ++i_;
      if (peek() == '*') { ++i_; c.precision = std::max(0, star()); }
      else c.precision = number();
    }
    while (peek() == 'h' || peek() == 'l' || peek() == 'L') ++i_;
    if (i_ >= fmt_.size()) fail("incomplete format");
    c.type = fmt_[i_++];
    // Returns before next_item() is called, so "%%" uses up no argument.
    if (c.type == '%') return "%";
    const Value& v = keyed ? *keyed : next_item();
    return format_conversion(c, v);
  }

  std::string_view fmt_;
  const Value& args_;
  std::vector<const Value*> items_;
  std::size_t i_ = 0;
  std::size_t next_ = 0;
  bool used_mapping_ = false;
};

}  // namespace

// The top level is depth 1, so a field inside a spec renders at 2 and one nested deeper is
// refused. A new Formatter for each call restarts automatic numbering at 0.
std::string format(std::string_view fmt, const std::vector<Value>& args, const Value& kwargs) {
  return Formatter(args, kwargs).render(fmt, 1);
}

std::string percent(std::string_view fmt, const Value& args) {
  return PercentFormatter(fmt, args).run();
}

}  // namespace tessaro::support::pyformat
