/*
 * Reproduces Python's format(), repr(), str(), truth test and round() for JSON-style values.
 * format_value() turns the spec text into a Spec and picks the integer, float or string formatter
 * by the value's type; an integer with a float code moves on to the float path. Floats become a
 * decimal digit string with a point position, float_body() lays those out as text, and
 * layout_parts() adds sign, grouping and padding. repr() walks containers recursively and quotes
 * strings through a strict UTF-8 decoder. The rounding functions settle ties to even, and round()
 * works on decimal text to do so. Refused specs are reported as std::invalid_argument.
 */
#include "support/pyformat.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "support/pyformat_detail.h"

namespace tessaro::support::pyformat {
namespace detail {
namespace {

// Python refuses precisions that cannot be allocated; we stop far earlier so a
// hostile spec cannot make us build gigabytes of zeros.
constexpr int kMaxPrecision = 10000;
// parse_spec() compares against this after each digit, so the running number stops long before it
// could overflow.
constexpr int kMaxWidth = 1000000;

// A decimal digit string d1 d2 ... with value 0.d1d2... * 10^decpt. Trailing
// zeros are dropped; zero is {"0", 1} as CPython's dtoa gives it.
struct Digits {
  std::string d;
  // 123.45 is {"12345", 3} and 0.00123 is {"123", -2}: a negative decpt counts the zeros between
  // the point and the first digit.
  int decpt = 1;
};

// One digit is always kept. If that digit is 0, decpt goes back to 1 so that zero has a single
// representation.
void strip_trailing_zeros(Digits& g) {
  while (g.d.size() > 1 && g.d.back() == '0') g.d.pop_back();
  if (g.d == "0") g.decpt = 1;
}

// Parses the "d.ddde[+-]xx" form of printf/to_chars into digits.
Digits from_scientific(std::string_view s) {
  Digits g;
  std::size_t e = s.find_first_of("eE");
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] >= '0' && s[i] <= '9') g.d.push_back(s[i]);  // whatever the locale's point is
  // Scientific text has one digit before the point while Digits has none, hence the + 1:
  // "1.25e+02" gives "125" with decpt 3. The text must contain an exponent, which both callers
  // ensure by the format they ask for.
  g.decpt = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  if (g.d.find_first_not_of('0') == std::string::npos) g = {"0", 1};
  strip_trailing_zeros(g);
  return g;
}

// The first snprintf only measures, since a large value in %f form with a high precision can run
// to thousands of characters. The extra byte holds the terminating NUL and is cut off again at the
// end.
std::string printf_double(const char* fmt, int precision, double a) {
  int n = std::snprintf(nullptr, 0, fmt, precision, a);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, precision, a);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Shortest digits that read back to the same double (CPython mode 0).
Digits shortest_digits(double a) {
  if (a == 0) return {"0", 1};
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  return from_scientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// Correctly rounded to n significant digits (CPython mode 2). glibc's printf
// rounds the exact binary value half-to-even, as dtoa does.
Digits significant_digits(double a, int n) {
  if (a == 0) return {"0", 1};
  // %e prints one digit ahead of the point, so n significant digits need a precision of n - 1. n
  // must be at least 1, which float_body() arranges.
  return from_scientific(printf_double("%.*e", n - 1, a));
}

// Correctly rounded to n digits after the point (CPython mode 3).
Digits fixed_digits(double a, int n) {
  std::string s = printf_double("%.*f", n, a);
  Digits g;
  // The point is found as the first non-digit because the locale may not use '.'. With n = 0 there
  // is no point, and the whole text is the integer part.
  std::size_t dot = s.find_first_not_of("0123456789");
  g.decpt = static_cast<int>(dot == std::string::npos ? s.size() : dot);
  for (char c : s)
    if (c >= '0' && c <= '9') g.d.push_back(c);
  std::size_t lead = g.d.find_first_not_of('0');
  if (lead == std::string::npos) return {"0", 1};
  // Each leading zero removed moves the point one place. 0.0456 at n = 3 prints "0.046", so the
  // digits "0046" with decpt 1 become "46" with decpt -1. A value that rounds to nothing has
  // already returned as zero.
  g.d.erase(0, lead);
  g.decpt -= static_cast<int>(lead);
  strip_trailing_zeros(g);
  return g;
}

bool is_align(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

// Judges by the lead byte alone. Stray continuation bytes and bytes from 0xF8 up count as length
// 1, so the result is always at least 1.
std::size_t utf8_len(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

// Inserts separators every n digits from the right while zero-padding the
// digits up to min_width, the way CPython's grouping does under '0' fill.
std::string group_digits(std::string_view digits, int min_width, char sep, int n) {
  // Infinity, NaN and the 'c' code arrive with no digits and must not gain zeros here.
  // layout_parts() fills their width instead.
  if (digits.empty()) return "";
  if (!sep) {
    int zeros = std::max(0, min_width - static_cast<int>(digits.size()));
    return std::string(static_cast<std::size_t>(zeros), '0') + std::string(digits);
  }
  std::string out;  // built reversed
  int remaining = static_cast<int>(digits.size());
  std::size_t pos = digits.size();
  bool use_sep = false;
  // Each pass emits one group, least significant digit first. "1234" with min_width 8 and ','
  // emits 234, then 001, and one column is still wanted after that. The columns left for a third
  // group then come to zero, but a separator may not lead the number, so a final 0 is added:
  // "0,001,234", nine characters for a width of eight.
  while (true) {
    int l = std::min(n, std::max(std::max(remaining, min_width), 1));
    int zeros = std::max(0, l - remaining);
    int chars = std::max(0, std::min(remaining, l));
    if (use_sep) out.push_back(sep);
    for (int i = 0; i < chars; ++i) out.push_back(digits[--pos]);
    out.append(static_cast<std::size_t>(zeros), '0');
    use_sep = true;
    remaining -= chars;
    min_width -= l;
    if (remaining <= 0 && min_width <= 0) break;
    // The separator about to be written takes one of the wanted columns.
    min_width -= 1;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The fill is a string because one fill character may take several UTF-8 bytes. A zero or negative
// n gives an empty result.
std::string repeat(const std::string& fill, long n) {
  std::string out;
  for (long i = 0; i < n; ++i) out += fill;
  return out;
}

[[noreturn]] void fail(const std::string& msg) { throw std::invalid_argument(msg); }

std::string type_name(char t) { return std::string(1, t); }

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes, which for valid text is the number of
// code points: a two-byte "é" counts as 1.
std::size_t width_of(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad(std::string text, const Spec& spec, char default_align) {
  long padding = static_cast<long>(spec.width) - static_cast<long>(width_of(text));
  if (padding <= 0) return text;
  char align = spec.align ? spec.align : default_align;
  long left = 0;
  if (align == '>') left = padding;
  else if (align == '^') left = padding / 2;
  return repeat(spec.fill, left) + text + repeat(spec.fill, padding - left);
}

// Expects a finite, non-negative a, since callers deal with sign, infinity and NaN. The text is a
// window of digit positions from vstart to vend. Positions outside the digit string print as '0'
// and the point goes in front of position decpt. For 0.05 under code 'r' the digits are "5" and
// decpt is -1, so the window runs from -2 to 1 and yields "0.05".
std::string float_body(double a, char code, int precision, bool add_dot_0, bool alt) {
  Digits g;
  switch (code) {
    // For 'e' the precision counts digits after the point, so the one before it is added. vend
    // uses the raised value below.
    case 'e': ++precision; g = significant_digits(a, precision); break;
    case 'f': g = fixed_digits(a, precision); break;
    case 'g': if (precision == 0) precision = 1; g = significant_digits(a, precision); break;
    default: g = shortest_digits(a); break;
  }
  int decpt = g.decpt;
  int nd = static_cast<int>(g.d.size());
  int vend = nd;
  bool use_exp = false;
  switch (code) {
    case 'e': use_exp = true; vend = precision; break;
    // Brings back the trailing zeros that were stripped from the digits: 2.5 at precision 3 has
    // digits "25" and decpt 1, so vend is 4 and the text is "2.500".
    case 'f': vend = decpt + precision; break;
    case 'g':
      // With add_dot_0 the exponent form starts one digit earlier, as the appended ".0" would
      // otherwise exceed the precision. 100.0 at precision 3 has decpt 3 and gives "1e+02" without
      // a type code, but "100" with 'g'.
      if (decpt <= -4 || decpt > (add_dot_0 ? precision - 1 : precision)) use_exp = true;
      if (alt) vend = precision;
      break;
    default:
      // Python switches to exponent form at 1e16, not at 1e17.
      if (decpt <= -4 || decpt > 16) use_exp = true;
      break;
  }
  int exp = 0;
  if (use_exp) {
    // Moves the point behind the first digit: 0.d1d2 * 10^decpt equals d1.d2 * 10^(decpt - 1).
    // Zero has decpt 1 and so gets exponent 0.
    exp = decpt - 1;
    decpt = 1;
  }
  int vstart = decpt <= 0 ? decpt - 1 : 0;
  // The window must reach at least to the point, so that 100.0, held as "1" with decpt 3, prints
  // its two zeros. One more position produces the ".0" when add_dot_0 asks for it.
  vend = std::max(vend, (!use_exp && add_dot_0) ? decpt + 1 : decpt);
  std::string out;
  for (int i = vstart; i < vend; ++i) {
    if (i == decpt) out.push_back('.');
    out.push_back(i >= 0 && i < nd ? g.d[static_cast<std::size_t>(i)] : '0');
  }
  // The loop writes the point only in front of another digit. Here it is added at the very end and
  // then removed again unless '#' asked to keep it, as in "5.".
  if (vend == decpt) out.push_back('.');
  if (out.back() == '.' && !alt) out.pop_back();
  if (use_exp) {
    char buf[16];
    // The exponent has a sign and at least two digits: e+05, e-10, e+100.
    std::snprintf(buf, sizeof buf, "e%+.02d", exp);
    out += buf;
  }
  return out;
}

// Splits at the first non-digit so that only the integer part is grouped: "1234.5" becomes "1234"
// and ".5". "inf" has no digits at all and goes entirely into the rest.
std::string layout_number(const Spec& spec, bool negative, std::string_view prefix,
                          std::string_view number) {
  std::size_t pos = 0;
  while (pos < number.size() && number[pos] >= '0' && number[pos] <= '9') ++pos;
  return layout_parts(spec, negative, prefix, number.substr(0, pos), number.substr(pos));
}

std::string layout_parts(const Spec& spec, bool negative, std::string_view prefix,
                         std::string_view digits, std::string_view rest) {
  char sign = negative ? '-' : (spec.sign == '+' || spec.sign == ' ' ? spec.sign : 0);
  char align = spec.align ? spec.align : '>';
  int non_digits = (sign ? 1 : 0) + static_cast<int>(prefix.size() + width_of(rest));
  // Zeros wanted by the width must take part in the grouping, so they are requested from
  // group_digits() rather than added as padding. For -1234.5 under "010," the sign and ".5" use 3
  // columns, min_width is 7, and the result is "-001,234.5".
  int min_width = (spec.fill == "0" && align == '=') ? spec.width - non_digits : 0;
  char sep = spec.grouping;
  int group = (spec.type == 'b' || spec.type == 'o' || spec.type == 'x' || spec.type == 'X') ? 4 : 3;
  std::string grouped = group_digits(digits, min_width, sep, group);
  // The digits and separators are ASCII, so their byte count is their width. When zero filling
  // already reached the width, nothing is left to pad here.
  long padding = static_cast<long>(spec.width) - non_digits - static_cast<long>(grouped.size());
  long left = 0, inner = 0, right = 0;
  if (padding > 0) {
    switch (align) {
      case '<': right = padding; break;
      case '^': left = padding / 2; right = padding - left; break;
      case '=': inner = padding; break;
      default: left = padding; break;
    }
  }
  std::string out = repeat(spec.fill, left);
  if (sign) out.push_back(sign);
  out += prefix;
  // Inner padding stands between the sign or prefix and the digits: 42 under "*=+7" gives
  // "+****42".
  out += repeat(spec.fill, inner);
  out += grouped;
  out += rest;
  out += repeat(spec.fill, right);
  return out;
}

// Sign and magnitude come separately so that the full unsigned 64-bit range and the lowest signed
// value both fit.
std::string format_int(bool negative, unsigned long long magnitude, Spec spec) {
  char t = spec.type ? spec.type : 'd';
  // This must precede the checks below, because precision and the z flag are refused for integer
  // codes but valid for float ones.
  if (std::string_view("eEfFgG%").find(t) != std::string_view::npos) {
    double x = static_cast<double>(magnitude);
    return format_float(negative ? -x : x, spec);
  }
  if (spec.precision >= 0) fail("Precision not allowed in integer format specifier");
  if (spec.no_neg_zero) fail("Negative zero coercion (z) not allowed in integer format specifier");
  if (spec.grouping == ',' && t != 'd') fail("Cannot specify ',' with '" + type_name(t) + "'.");
  if (spec.grouping == '_' && (t == 'n' || t == 'c'))
    fail(std::string("Cannot specify '_' with '") + t + "'.");
  std::string prefix, digits;
  int base = 10;
  switch (t) {
    case 'd': case 'n': break;
    case 'b': base = 2; prefix = "0b"; break;
    case 'o': base = 8; prefix = "0o"; break;
    case 'x': base = 16; prefix = "0x"; break;
    case 'X': base = 16; prefix = "0X"; break;
    case 'c': {
      if (spec.sign) fail("Sign not allowed with integer format specifier 'c'");
      if (spec.alt) fail("Alternate form (#) not allowed with integer format specifier 'c'");
      if (negative || magnitude > 0x10FFFF) fail("%c arg not in range(0x110000)");
      std::string ch;
      append_utf8(ch, static_cast<char32_t>(magnitude));
      // The character is passed as the rest and not as digits, so neither grouping nor zero
      // padding between digits can touch it.
      return layout_parts(spec, false, "", "", ch);
    }
    default:
      fail("Unknown format code '" + type_name(t) + "' for object of type 'int'");
  }
  if (!spec.alt) prefix.clear();
  const char* alphabet = t == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // The loop body runs at least once so that zero yields "0". Digits come out lowest first and are
  // reversed afterwards.
  do {
    digits.push_back(alphabet[magnitude % static_cast<unsigned>(base)]);
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude);
  std::reverse(digits.begin(), digits.end());
  return layout_parts(spec, negative, prefix, digits, "");
}

std::string format_float(double x, Spec spec) {
  char t = spec.type;
  if (t && std::string_view("eEfFgGn%").find(t) == std::string_view::npos)
    fail("Unknown format code '" + type_name(t) + "' for object of type 'float'");
  if (t == 'n' && spec.grouping)
    fail(std::string("Cannot specify '") + spec.grouping + "' with 'n'.");
  bool add_dot_0 = false, pct = false;
  int precision = spec.precision;
  char code = static_cast<char>(t ? std::tolower(static_cast<unsigned char>(t)) : 'r');
  // No type code means the shortest text that reads back to the same double. With a precision it
  // follows 'g' instead, but in both cases a result without an exponent keeps at least one digit
  // after the point.
  if (!t) {
    add_dot_0 = true;
    if (precision >= 0) code = 'g';
  } else if (t == 'n') {
    code = 'g';
  } else if (t == '%') {
    code = 'f';
    pct = true;
    // Scaling happens in binary before the digits are produced, so the result carries the rounding
    // of that multiplication.
    x *= 100;
  }
  if (precision < 0) precision = code == 'r' ? 0 : 6;
  if (precision > kMaxPrecision) fail("precision too big");
  bool upper = t == 'E' || t == 'F' || t == 'G';
  // signbit also catches -0.0, which a comparison with 0 would miss. NaN is shown without a sign.
  bool negative = std::signbit(x) && !std::isnan(x);
  double a = std::fabs(x);
  std::string body;
  if (std::isnan(a)) body = upper ? "NAN" : "nan";
  else if (std::isinf(a)) body = upper ? "INF" : "inf";
  else body = float_body(a, code, precision, add_dot_0, spec.alt);
  if (upper)
    for (char& c : body)
      if (c == 'e') c = 'E';
  // The z flag looks at the rounded text, not at x: -0.001 under "z.1f" has the body "0.0" and
  // loses its minus. The finite test is needed because "inf" has no digits either, yet must stay
  // "-inf".
  if (negative && spec.no_neg_zero && body.find_first_of("123456789") == std::string::npos &&
      std::isfinite(a))
    negative = false;
  // Appended before layout so that the percent sign counts toward the width.
  if (pct) body += '%';
  return layout_number(spec, negative, "", body);
}

std::string format_string(std::string_view s, const Spec& spec) {
  if (spec.type && spec.type != 's')
    fail("Unknown format code '" + type_name(spec.type) + "' for object of type 'str'");
  if (spec.sign) fail("Sign not allowed in string format specifier");
  if (spec.no_neg_zero) fail("Negative zero coercion (z) not allowed in format specifier");
  if (spec.alt) fail("Alternate form (#) not allowed in string format specifier");
  if (spec.align == '=') fail("'=' alignment not allowed in string format specifier");
  if (spec.grouping) fail(std::string("Cannot specify '") + spec.grouping + "' with 's'.");
  std::string text(s);
  // Precision cuts by code point. Each pass takes one byte plus its continuation bytes, so a
  // character is not split: "héllo" at precision 2 keeps the three bytes of "hé".
  if (spec.precision >= 0) {
    std::size_t count = 0, i = 0;
    while (i < text.size() && count < static_cast<std::size_t>(spec.precision)) {
      i += 1;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      ++count;
    }
    text.resize(i);
  }
  return pad(std::move(text), spec, '<');
}

// [[fill]align][sign][z][#][0][width][,|_][.precision][type]
Spec parse_spec(std::string_view s, char default_align) {
  Spec spec;
  std::size_t pos = 0;
  // The fill may be a multi-byte character, so the alignment sign is looked for behind the whole
  // of it. The length is capped for text that ends inside a sequence.
  std::size_t first = s.empty() ? 0 : std::min(utf8_len(static_cast<unsigned char>(s[0])), s.size());
  // The fill form is tried first, so in "=>5" the '=' is the fill and '>' the alignment. Testing
  // the first character alone would read it the other way.
  if (s.size() > first && is_align(s[first])) {
    spec.fill = std::string(s.substr(0, first));
    spec.fill_given = true;
    spec.align = s[first];
    pos = first + 1;
  } else if (!s.empty() && is_align(s[0])) {
    spec.align = s[0];
    pos = 1;
  }
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-' || s[pos] == ' ')) spec.sign = s[pos++];
  if (pos < s.size() && s[pos] == 'z') { spec.no_neg_zero = true; ++pos; }
  if (pos < s.size() && s[pos] == '#') { spec.alt = true; ++pos; }
  // After an explicit fill the 0 is left to be read as part of the width, so "*<010" means width
  // 10. Without one it sets zero fill but keeps a given alignment. For strings, whose default is
  // '<', it does not choose '=', which format_string() would refuse.
  if (pos < s.size() && s[pos] == '0' && !spec.fill_given) {
    spec.fill = "0";
    if (!spec.align && default_align == '>') spec.align = '=';
    ++pos;
  }
  // Returns -1 when no digit is present, which keeps an absent number apart from a written 0. An
  // absent width then simply leads to a negative padding, and so to none.
  auto read_int = [&](int limit, const char* what) {
    long v = 0;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + (s[pos++] - '0');
      if (v > limit) fail(std::string("Too many decimal digits in format string (") + what + ")");
    }
    return pos == start ? -1 : static_cast<int>(v);
  };
  spec.width = read_int(kMaxWidth, "width");
  if (pos < s.size() && (s[pos] == ',' || s[pos] == '_')) {
    spec.grouping = s[pos++];
    if (pos < s.size() && (s[pos] == ',' || s[pos] == '_')) {
      if (s[pos] == spec.grouping) fail(std::string("Cannot specify '") + s[pos] + "' with '" + s[pos] + "'.");
      fail("Cannot specify both ',' and '_'.");
    }
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    spec.precision = read_int(kMaxPrecision, "precision");
    if (spec.precision < 0) fail("Format specifier missing precision");
  }
  // At most the type character may remain. pos does not pass the end, so the subtraction cannot
  // wrap. Whether the type suits the value is decided by the formatters.
  if (s.size() - pos > 1) fail("Invalid format specifier '" + std::string(s) + "'");
  if (pos < s.size()) spec.type = s[pos];
  return spec;
}

namespace {

// digits is a minimum, filled with zeros: prefix 'U' with 8 digits writes 0x1F600 as \U0001f600.
void hex_escape(std::string& out, char prefix, unsigned long v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*lx", prefix, digits, v);
  out += buf;
}

}  // namespace

// i must be inside s. On success it moves past the sequence. On failure it moves one byte and cp
// stays unset, so a caller's loop always advances and can treat the bad byte by itself.
bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // Lead bytes 0x80 to 0xC1 are continuation bytes or could only start an overlong pair, and those
  // from 0xF5 up would exceed U+10FFFF. They all map to length 0.
  std::size_t n = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
  if (n == 0 || i + n > s.size()) { ++i; return false; }
  char32_t v = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) { ++i; return false; }
    v = (v << 6) | (c & 0x3F);
  }
  // Refuses values encoded in more bytes than needed, surrogates, and values beyond Unicode. E0 80
  // AF, for instance, decodes to 0x2F, which is below the 0x800 that three bytes must reach.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    ++i;
    return false;
  }
  cp = v;
  i += n;
  return true;
}

// The value's size picks the length, and each continuation byte carries six bits: 0x20AC becomes
// E2 82 AC. There is no range check here; format_int() bounds its value before calling.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quote(std::string_view s, bool ascii_only) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has a single quote and no double one. With both
  // present, single quotes enclose it and the inner single ones are escaped.
  char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = 0;
    if (!decode_utf8(s, i, c)) {
      // Bytes that are not UTF-8 come out as \xHH, one per byte.
      hex_escape(out, 'x', static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    if (c == static_cast<char32_t>(q) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      hex_escape(out, 'x', c, 2);
    } else if (c < 0x7F || (!ascii_only && printable(c))) {
      // Copies the original bytes of the character, which decode_utf8() has just delimited by
      // moving i from start.
      out.append(s.substr(start, i - start));
    } else if (c <= 0xFF) {
      hex_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      hex_escape(out, 'u', c, 4);
    } else {
      hex_escape(out, 'U', c, 8);
    }
  }
  out.push_back(q);
  return out;
}

// ASCII passes through unchanged, backslashes and control characters included, unlike in quote().
// The result therefore cannot be decoded back unambiguously.
std::string escape_non_ascii(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = 0;
    if (!decode_utf8(text, i, c)) hex_escape(out, 'x', static_cast<unsigned char>(text[start]), 2);
    else if (c < 0x80) out.push_back(static_cast<char>(c));
    else if (c <= 0xFF) hex_escape(out, 'x', c, 2);
    else if (c <= 0xFFFF) hex_escape(out, 'u', c, 4);
    else hex_escape(out, 'U', c, 8);
  }
  return out;
}

// from_chars ignores the locale, so the text must use '.'. On overflow and underflow alike it
// leaves d alone, and the rest of the function works out which of the two occurred.
double parse_decimal(std::string_view text) {
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec != std::errc::result_out_of_range) return d;
  // Out of range: the order of magnitude says whether it overflowed.
  bool negative = !text.empty() && text[0] == '-';
  std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(negative ? 1 : 0, e == std::string_view::npos ? e : e - (negative ? 1 : 0));
  std::size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  long magnitude = 0;
  std::size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) {
    // magnitude plays the part of decpt: the number of integer digits without leading zeros, or
    // minus the zeros after the point. "1e400" gives 1 + 400 and becomes infinity; "1e-400" gives
    // 1 - 400 and becomes 0.
    magnitude = static_cast<long>(whole.size() - first);
  } else if (dot != std::string_view::npos) {
    std::string_view frac = mantissa.substr(dot + 1);
    std::size_t nz = frac.find_first_not_of('0');
    magnitude = -static_cast<long>(nz == std::string_view::npos ? frac.size() : nz);
  }
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool minus = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // An exponent of more than nine digits is replaced by a large constant, which decides the same
    // outcome without overflowing atol.
    exponent = digits.size() > 9 ? 1000000000L : std::atol(std::string(digits).c_str());
    if (minus) exponent = -exponent;
  }
  double big = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -big : big;
}

}  // namespace detail

// The sign is taken from the sign bit, so negative zero prints as "-0.0".
std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string body = detail::float_body(std::fabs(x), 'r', 0, true, false);
  return std::signbit(x) ? "-" + body : body;
}

std::string repr_string(std::string_view s) { return detail::quote(s, false); }

// Nested values go through repr() again, so strings inside lists and objects are quoted. Object
// entries follow the container's own iteration order.
std::string repr(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "None";
    case Value::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Value::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_float: return float_repr(v.get<double>());
    case Value::value_t::string: return repr_string(v.get_ref<const std::string&>());
    case Value::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += repr(v[i]);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += repr_string(it.key()) + ": " + repr(it.value());
      }
      return out + "}";
    }
    default: return "None";
  }
}

// Only a string at the top level stays unquoted; one inside a container is quoted by repr().
std::string str(const Value& v) {
  return v.is_string() ? v.get<std::string>() : repr(v);
}

std::string type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "NoneType";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "int";
    case Value::value_t::number_float: return "float";
    case Value::value_t::string: return "str";
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "dict";
    default: return "object";
  }
}

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<long long>() != 0;
    case Value::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    // NaN differs from 0.0 and so counts as true, as in Python.
    case Value::value_t::number_float: return v.get<double>() != 0.0;
    case Value::value_t::string:
    case Value::value_t::array:
    case Value::value_t::object: return !v.empty();
    default: return false;
  }
}

std::string format_value(const Value& v, std::string_view spec_text) {
  using detail::parse_spec;
  switch (v.type()) {
    case Value::value_t::string:
      return detail::format_string(v.get_ref<const std::string&>(), parse_spec(spec_text, '<'));
    case Value::value_t::boolean:
      // With an empty spec a boolean prints as a word. A non-empty spec makes it the integer 1 or
      // 0, so true under "d" gives "1".
      if (spec_text.empty()) return str(v);
      return detail::format_int(false, v.get<bool>() ? 1 : 0, parse_spec(spec_text, '>'));
    case Value::value_t::number_integer: {
      std::int64_t i = v.get<std::int64_t>();
      // Negating in unsigned arithmetic is defined for the lowest 64-bit value too, whose positive
      // counterpart has no signed form.
      unsigned long long m = i < 0 ? 0ULL - static_cast<unsigned long long>(i)
                                   : static_cast<unsigned long long>(i);
      return detail::format_int(i < 0, m, parse_spec(spec_text, '>'));
    }
    case Value::value_t::number_unsigned:
      return detail::format_int(false, v.get<std::uint64_t>(), parse_spec(spec_text, '>'));
    case Value::value_t::number_float:
      return detail::format_float(v.get<double>(), parse_spec(spec_text, '>'));
    default: {
      // Null, lists and objects accept only the empty spec, which makes them print as str() does.
      if (spec_text.empty()) return str(v);
      const char* name = v.is_null() ? "NoneType" : v.is_array() ? "list" : "dict";
      throw std::invalid_argument(std::string("unsupported format string passed to ") + name +
                                  ".__format__");
    }
  }
}

namespace {

// Rounds the exact decimal expansion of |x| (held as "int.frac" text) at
// `ndigits` places after the point, half to even; returns the rounded text.
std::string round_decimal_text(const std::string& exact, int ndigits) {
  // exact must contain a point, which round() ensures by asking for 1080 places. The point is
  // again taken as the first non-digit, whatever the locale.
  std::size_t dot = exact.find_first_not_of("0123456789");
  std::string digits = exact.substr(0, dot) + exact.substr(dot + 1);
  // For 1250 at ndigits -2 the point is at 4, so 2 digits are kept: "12". The next digit is 5 with
  // only zeros after it and the 2 is even, so it stays "12", meaning 1200. 1350 goes from "13" to
  // "14".
  long keep = static_cast<long>(dot) + ndigits;  // digits kept from the left
  if (keep <= 0) {
    // Everything is dropped: the result is 0 or one unit of 10^-ndigits.
    bool above_half = false;
    // With keep at 0 the first digit is the one that decides: 60 at ndigits -2 gives "1", while
    // exactly 50 is a tie and goes to the even 0. With keep below 0 the value is under a tenth of
    // a unit and gives 0.
    if (keep == 0) {
      std::size_t first = 0;
      char d = digits[first];
      bool rest_nonzero = digits.find_first_not_of('0', 1) != std::string::npos;
      above_half = d > '5' || (d == '5' && rest_nonzero);
    }
    return above_half ? "1" : "0";
  }
  std::string kept = digits.substr(0, static_cast<std::size_t>(keep));
  char next = static_cast<std::size_t>(keep) < digits.size() ? digits[static_cast<std::size_t>(keep)] : '0';
  bool rest_nonzero = static_cast<std::size_t>(keep) + 1 < digits.size() &&
                      digits.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
  bool up = next > '5' || (next == '5' && (rest_nonzero || (kept.back() - '0') % 2 == 1));
  if (up) {
    // The carry turns trailing nines into zeros. If it runs off the front, a new digit is added:
    // "99" becomes "100".
    long i = keep - 1;
    while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') kept[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) kept.insert(kept.begin(), '1');
    else ++kept[static_cast<std::size_t>(i)];
  }
  return kept;
}

}  // namespace

double round(double x, int ndigits) {
  // Zero returns early with its sign, as do NaN and the infinities, which have no decimal
  // expansion to work on.
  if (!std::isfinite(x) || x == 0) return x;
  // Beyond these no digit of a double is affected (CPython's own cut-offs).
  if (ndigits > 323) return x;
  if (ndigits < -308) return std::copysign(0.0, x);
  double result;
  if (ndigits >= 0) {
    // printf rounds the exact binary value, so 2.675, stored slightly below that, gives 2.67 at
    // two places. Multiplying by a power of ten first could produce a false tie.
    std::string text = detail::printf_double("%.*f", ndigits, x);
    // printf writes the locale's decimal point, but parse_decimal() reads only '.'.
    for (char& c : text)
      if (c != '-' && (c < '0' || c > '9')) c = '.';
    result = detail::parse_decimal(text);
  } else {
    // The exact expansion of a double has at most 1074 fractional digits.
    std::string exact = detail::printf_double("%.*f", 1080, std::fabs(x));
    std::string kept = round_decimal_text(exact, ndigits);
    // The kept digits count units of 10^-ndigits, so "12" at ndigits -2 is read back as "12e2".
    // The sign was removed for the text work and is restored below.
    std::string sci = kept + "e" + std::to_string(-ndigits);
    result = std::copysign(detail::parse_decimal(sci), x);
  }
  // Rounding up can leave the range of double: the largest finite value at ndigits -308 becomes
  // 2e308.
  if (std::isinf(result)) throw std::overflow_error("rounded value too large to represent");
  return result;
}

long long round0(double x) {
  if (std::isnan(x)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
  double r = std::round(x);  // halves away from zero
  // std::round moves a half away from zero, so an odd result of a tie is stepped back by one: 2.5
  // gives 3 and then 2, while 1.5 gives 2 and stays.
  if (std::fabs(r - x) == 0.5 && std::fmod(r, 2.0) != 0) r -= std::copysign(1.0, x);
  // The limits are 2^63 and -2^63, both exact as doubles. The upper one is itself refused because
  // the largest long long is one less; the lower one is a valid result.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0)
    throw std::overflow_error("integer too large");
  return static_cast<long long>(r);
}

}  // namespace tessaro::support::pyformat
