// Pieces shared by format_value(), str.format and %-formatting. Internal to
// support/pyformat; other areas use pyformat.h.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro::support::pyformat::detail {

// A parsed format spec; align 0 means "not given".
struct Spec {
  std::string fill = " ";
  bool fill_given = false;
  char align = 0;
  char sign = 0;
  bool no_neg_zero = false;
  bool alt = false;
  int width = -1;
  char grouping = 0;
  int precision = -1;
  char type = 0;
};

// Parses [[fill]align][sign][z][#][0][width][,|_][.precision][type];
// default_align decides whether a leading '0' means '=' alignment.
Spec parse_spec(std::string_view text, char default_align);

// Number of code points in UTF-8 text (bytes that do not continue a sequence).
std::size_t width_of(std::string_view s);

// Pads text to spec.width with spec.fill on the side spec.align names.
std::string pad(std::string text, const Spec& spec, char default_align);

// The digits of a float (no sign) as CPython's float formatter writes them
// for code 'e', 'f', 'g' or 'r' (shortest round trip).
std::string float_body(double magnitude, char code, int precision, bool add_dot_0,
                       bool alt);

// Sign, prefix, padding and digit grouping around an already written number.
std::string layout_number(const Spec& spec, bool negative, std::string_view prefix,
                          std::string_view number);
// The same with the number already split into its digits (grouped and
// zero-padded) and the rest (".ddd", "e+16", "%", "nan", a 'c' character).
std::string layout_parts(const Spec& spec, bool negative, std::string_view prefix,
                         std::string_view digits, std::string_view rest);

// Formats a whole number / float / string under a parsed spec.
std::string format_int(bool negative, unsigned long long magnitude, Spec spec);
std::string format_float(double x, Spec spec);
std::string format_string(std::string_view s, const Spec& spec);

// Decodes one UTF-8 sequence at s[i] into cp and moves i past it. On a
// malformed or overlong sequence or an encoded surrogate it consumes one
// byte and returns false.
bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp);

// A decimal number as written by Python or JSON ("-1.5e-3", "1.", ".5"),
// read whatever the C locale; out of range it is +-inf or +-0 as in Python.
double parse_decimal(std::string_view text);

// str.isprintable() of one code point.
bool printable(char32_t c);

// Appends code point c (at most U+10FFFF) to out as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The value of one hex digit, or -1.
int hex_value(char c);

// repr() of text; ascii_only escapes every non-ASCII code point (ascii()).
std::string quote(std::string_view s, bool ascii_only);
// ascii(): the repr text with each non-ASCII code point escaped.
std::string escape_non_ascii(std::string_view repr_text);

}  // namespace tessaro::support::pyformat::detail
