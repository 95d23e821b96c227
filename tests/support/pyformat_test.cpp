// Expected texts are what Python 3.11 prints for the same expressions.
#include "support/pyformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace pf = tessaro::support::pyformat;
using Json = nlohmann::ordered_json;

// Compares the results of the pyformat functions with Python's own: float and value repr, format
// specs, str.format templates, percent templates and rounding. Most tests walk a local Case table,
// where a row holds an input and its expected text or number and a failing row prints its input.
// Refused input is expected as std::invalid_argument, and a rounded result that does not fit as
// std::overflow_error. The tests share the two constants below and the ordered Json alias, whose
// objects keep insertion order and so print their keys as a Python dict does.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(PyFormatRepr, FloatsAsPythonPrintsThem) {
  struct Case { double x; const char* want; };
  // The rows sit on both sides of the points where the notation changes: 1e15 is written out but
  // 1e16 gets an exponent, and 0.0001 stays plain while 1e-5 becomes 1e-05. 9999999999999998.0 is
  // the last double below 1e16, so it is the largest that prints without an exponent.
  const Case cases[] = {
      {1.0, "1.0"}, {120.0, "120.0"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
      {1e-5, "1e-05"}, {0.1 + 0.2, "0.30000000000000004"}, {-0.0, "-0.0"},
      {2.5e-7, "2.5e-07"}, {kNan, "nan"}, {kInf, "inf"}, {-kInf, "-inf"},
      {0.0001, "0.0001"}, {123456789012345678.0, "1.2345678901234568e+17"},
      {9999999999999998.0, "9999999999999998.0"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {-1.5, "-1.5"}, {0.5, "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::float_repr(c.x), c.want) << c.want;
}

TEST(PyFormatRepr, ValuesAsStrAndRepr) {
  // The parser keeps 1 an integer and 2.0 a float, which is why the two print differently.
  Json v = Json::parse(R"({"a": [1, 2.0, "x'y", null, true], "b": {"c": -3}})");
  EXPECT_EQ(pf::repr(v), R"({'a': [1, 2.0, "x'y", None, True], 'b': {'c': -3}})");
  // A container prints the same either way, because its items are shown by repr in both. A bare
  // string differs: str gives the text itself and repr adds quotes.
  EXPECT_EQ(pf::str(v), pf::repr(v));
  EXPECT_EQ(pf::str(Json("text")), "text");
  EXPECT_EQ(pf::repr(Json("text")), "'text'");
  EXPECT_EQ(pf::str(Json(false)), "False");
  EXPECT_EQ(pf::str(Json(nullptr)), "None");
  // This is the largest unsigned 64-bit value; read as signed it would print as -1.
  EXPECT_EQ(pf::str(Json(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(pf::str(Json::array()), "[]");
  EXPECT_EQ(pf::str(Json::object()), "{}");
}

TEST(PyFormatRepr, StringQuotesAndEscapes) {
  struct Case { const char* in; const char* want; };
  // Single quotes are the default. Text with a single quote and no double quote switches to double
  // quotes, and text with both keeps single quotes and escapes the inner ones. Printable non-ASCII
  // characters pass through, unprintable ones such as U+00A0 and U+2028 are escaped by code point,
  // and each byte that is not valid UTF-8 becomes its own \xNN.
  const Case cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\\b\tc\nd\re", "'a\\\\b\\tc\\nd\\re'"},
      {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80'"},
      {"\xc2\xa0\xc2\xad\xe2\x80\xa8", "'\\xa0\\xad\\u2028'"},
      {"bad \xff\xc3", "'bad \\xff\\xc3'"},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::repr_string(c.in), c.want) << c.in;
  // The length is given because construction from a plain C string would stop at the NUL, after 3
  // of the 7 bytes.
  EXPECT_EQ(pf::repr_string(std::string("nul\0end", 7)), "'nul\\x00end'");
}

TEST(PyFormatValue, SpecsOnNumbersAndText) {
  struct Case { Json v; const char* spec; const char* want; };
  // Zero fill takes part in grouping: 1234 with "08," would need a comma in front to be 8 wide, so
  // one more zero makes it 0,001,234, 9 wide. Hex digits group in fours instead of threes. 2.675
  // is stored slightly below its decimal spelling, so two digits give 2.67. A bool prints as True
  // under an empty spec but as the number 1 once a width is given. Width and precision on text
  // count characters, not bytes, so .4s keeps the whole of a 5-byte word.
  const Case cases[] = {
      {0.9512, ">8.2%", "  95.12%"},
      {1234567, ",", "1,234,567"},
      {0.0, "+.2f", "+0.00"},
      {-0.0, ".1f", "-0.0"},
      {-0.0, "z.1f", "0.0"},
      {2.675, ".2f", "2.67"},
      {1234.5, "", "1234.5"},
      {1e16, "", "1e+16"},
      {1234.5, ".3", "1.23e+03"},
      {100.0, ".3", "1e+02"},
      {1000.0, ".3", "1e+03"},
      {0.0001, "g", "0.0001"},
      {0.00001, "g", "1e-05"},
      {123456789.0, "G", "1.23457E+08"},
      {1.5, "#.0f", "2."},
      {2.0, "#g", "2.00000"},
      {1234567.891, ",.2f", "1,234,567.89"},
      {1234567.891, "_.1f", "1_234_567.9"},
      {-1234.5, "012,.1f", "-0,001,234.5"},
      {1234, "08,", "0,001,234"},
      {-42, "=+8d", "-     42"},
      {42, "*^9", "***42****"},
      {42, " d", " 42"},
      {255, "#x", "0xff"},
      {255, "#010b", "0b11111111"},
      {-255, "#X", "-0XFF"},
      {255, "o", "377"},
      {-1234567, "021_x", "-0_0000_0000_0012_d687"},
      {65, "c", "A"},
      {233, "^3c", " \xc3\xa9 "},
      {3, ".2f", "3.00"},
      {3, "%", "300.000000%"},
      {3, "e", "3.000000e+00"},
      {kNan, "06", "000nan"},
      {-kInf, "F", "-INF"},
      {kNan, "+.2e", "+nan"},
      {1e300, ".3e", "1.000e+300"},
      {true, "", "True"},
      {true, ">5", "    1"},
      {true, ".1f", "1.0"},
      {nullptr, "", "None"},
      {"ab", "", "ab"},
      {"ab", ">5", "   ab"},
      {"ab", "^6", "  ab  "},
      {"ab", "05", "ab000"},
      {"abcdef", ".3", "abc"},
      {"caf\xc3\xa9", "\xc3\xa9>6", "\xc3\xa9\xc3\xa9" "caf\xc3\xa9"},
      {"caf\xc3\xa9", ".4s", "caf\xc3\xa9"},
      {Json::array({1, "a"}), "", "[1, 'a']"},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::format_value(c.v, c.spec), c.want) << c.v << " " << c.spec;
}

TEST(PyFormatValue, SpecsPythonRefuses) {
  struct Case { Json v; const char* spec; };
  // An integer takes no precision, a comma does not go with hex, text takes neither sign nor "="
  // alignment, and None and lists accept nothing but an empty spec. The last row has a width too
  // large for a 64-bit integer, which must be refused and not wrap round.
  const Case cases[] = {
      {1, ".2d"}, {1, "s"}, {1, ",x"}, {1, "_c"}, {1, "zd"}, {"a", "d"}, {"a", "+"},
      {"a", "=5"}, {"a", ","}, {"a", "#"}, {1.0, "d"}, {1.0, "x"}, {1.0, ",n"},
      {1, "5.f"}, {1, "5xx"}, {1, ",_"}, {nullptr, "5"}, {Json::array(), "5"}, {-1, "c"},
      {1, "99999999999999999999"},
  };
  for (const auto& c : cases)
    EXPECT_THROW(pf::format_value(c.v, c.spec), std::invalid_argument) << c.v << " " << c.spec;
}

TEST(PyFormatTemplate, StrFormat) {
  // The JSON library reads a braced list as an object when each element is a pair that starts with
  // a string, so row is an object while {5, 6} stays an array.
  Json kw = {{"name", "x'y"}, {"w", 10}, {"p", 2}, {"row", {{"a", 1}, {"b", {5, 6}}}}};
  struct Case { const char* fmt; std::vector<Json> args; const char* want; };
  // Nested fields are filled in before the spec is used: w = 10 and p = 2 turn the spec into
  // 10.2f. With automatic numbering the outer field takes its argument first, so {:{}} formats 7
  // with "03". A dot reads a key just as brackets do, hence row.a gives 1.
  const Case cases[] = {
      {"{:>8.2%}", {12.3456}, "1234.56%"},
      {"{:,}", {1234567}, "1,234,567"},
      {"{:+.2f}", {0.0}, "+0.00"},
      {"{} and {}", {1, 2.5}, "1 and 2.5"},
      {"{1}{0}{1}", {"a", "b"}, "bab"},
      {"{name!r:>7}|{name!s}|{name}", {}, "  \"x'y\"|x'y|x'y"},
      {"{0:{w}.{p}f}", {3.14159}, "      3.14"},
      {"{:{}}", {7, "03"}, "007"},
      {"{row[a]} {row[b][1]} {row.a}", {}, "1 6 1"},
      {"{0[1]}", {Json::array({"x", "y"})}, "y"},
      {"{{}} {{{0}}}", {7}, "{} {7}"},
      {"{!s:^9}|{!r}", {"ab", Json::array({1, nullptr})}, "   ab    |[1, None]"},
      {"{0!a}", {"\xc3\xa9"}, "'\\xe9'"},
      {"{}", {Json::object({{"a", 2.0}})}, "{'a': 2.0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::format(c.fmt, c.args, kw), c.want) << c.fmt;
}

TEST(PyFormatTemplate, StrFormatErrors) {
  struct Case { const char* fmt; std::vector<Json> args; };
  // Automatic and explicit numbering may not be mixed, in either order. Fields nest one level
  // deep, so a field inside a nested spec is refused, as is text straight after a closing bracket.
  const Case cases[] = {
      {"{} {0}", {1}}, {"{0} {}", {1}}, {"{2}", {1}}, {"}", {}}, {"{", {}}, {"{0", {1}},
      {"{missing}", {}}, {"{0[z]}", {Json::object()}}, {"{0[3]}", {Json::array({1})}},
      {"{0!x}", {1}}, {"{0:d}", {"s"}}, {"{0[a]b}", {Json::object({{"a", 1}})}},
      {"{:{:{}}}", {1, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_THROW(pf::format(c.fmt, c.args), std::invalid_argument) << c.fmt;
}

TEST(PyFormatTemplate, PercentOperator) {
  struct Case { const char* fmt; Json args; const char* want; };
  // An array supplies the arguments one by one, an object serves the named fields, and another
  // value counts as a single argument. A star takes its number from the arguments before the
  // value, so 5, 42 fills %*d. %d cuts 3.99 to 3 and writes 1e20 in full, although it exceeds 64
  // bits.
  const Case cases[] = {
      {"%s %r %d %i %f %.2f %5.1f %e %g %x %%",
       {"it's", "it's", 3, -4, 1.5, 2.675, 3.14159, 12345.678, 0.0001, 255},
       "it's \"it's\" 3 -4 1.500000 2.67   3.1 1.234568e+04 0.0001 ff %"},
      {"%(name)s is %(age)03d", {{"name", "Bo"}, {"age", 7}}, "Bo is 007"},
      {"%*d|%-*d|%.*f", {5, 42, 4, 7, 2, 3.14159}, "   42|7   |3.14"},
      {"%+05.1f|% d|%-6.2e|", {-0.0, 5, 1234.5}, "-00.0| 5|1.23e+03|"},
      {"%#o %#X %#06x %.3d", {8, 255, 255, -5}, "0o10 0XFF 0x00ff -005"},
      {"%d %s %s", {3.99, 1.0, true}, "3 1.0 True"},
      {"%5s|%-5s|%.1s|%05s", {"ab", "cd", "ef", "gh"}, "   ab|cd   |e|   gh"},
      {"%c%c", {65, "\xc3\xa9"}, "A\xc3\xa9"},
      {"%s", "solo", "solo"},
      {"%s", {{"a", 1}}, "{'a': 1}"},
      {"%d", 1e20, "100000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::percent(c.fmt, c.args), c.want) << c.fmt;
}

TEST(PyFormatTemplate, PercentErrors) {
  struct Case { const char* fmt; Json args; };
  // Arguments left over are an error just as missing ones are.
  const Case cases[] = {
      {"%s %s", {"one"}}, {"%s", {"a", "b"}}, {"%d", "x"}, {"%x", 1.5}, {"%(a)s", {1}},
      {"%(b)s", {{"a", 1}}}, {"%", 1}, {"%5", 1}, {"%y", 1}, {"%f", "x"}, {"%d", kNan},
      {"%c", "ab"},
  };
  for (const auto& c : cases) EXPECT_THROW(pf::percent(c.fmt, c.args), std::invalid_argument) << c.fmt;
}

TEST(PyFormatRound, CorrectlyRoundedOnTheExactDecimal) {
  struct Case { double x; int n; double want; };
  // The stored binary value decides, not its short decimal spelling: 2.675 lies below the midpoint
  // and goes to 2.67, while 0.125 is an exact tie and goes to the even 0.12. Negative digits round
  // to tens and hundreds by the same rule, so 250 gives 200 but 251 gives 300.
  const Case cases[] = {
      {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.5, 0, 2.0}, {3.5, 0, 4.0},
      {-2.5, 0, -2.0}, {1.0005, 3, 1.0}, {0.285, 2, 0.28}, {1234.5678, -2, 1200.0},
      {250.0, -2, 200.0}, {350.0, -2, 400.0}, {251.0, -2, 300.0}, {-1250.0, -2, -1200.0},
      {49.9, -2, 0.0}, {50.0, -2, 0.0}, {150.0, -2, 200.0}, {5.0, -1, 0.0}, {123.456, -5, 0.0},
      {1e-320, 400, 1e-320}, {1.23456789e300, -299, 1.2e300},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::round(c.x, c.n), c.want) << c.x << " " << c.n;
  // The table cannot show these two results, since -0.0 compares equal to 0.0 and NaN is unequal
  // to itself.
  EXPECT_TRUE(std::signbit(pf::round(-0.001, 2)));
  EXPECT_TRUE(std::isnan(pf::round(kNan, 2)));
  EXPECT_EQ(pf::round(kInf, -3), kInf);
  // The nearest multiple of 1e308 is 2e308, which is beyond the range of a double.
  EXPECT_THROW(pf::round(1.7976931348623157e308, -308), std::overflow_error);
}

TEST(PyFormatRound, NoDigitsHalvesToEven) {
  struct Case { double x; long long want; };
  // 4503599627370497 is 2^52 + 1, where doubles are 1 apart. Adding 0.5 and taking the floor would
  // give ...498, so that shortcut fails here.
  const Case cases[] = {{2.5, 2}, {0.5, 0}, {1.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.4999999999999996, 2},
                        {7.6, 8}, {-7.6, -8}, {4503599627370497.0, 4503599627370497LL}};
  for (const auto& c : cases) EXPECT_EQ(pf::round0(c.x), c.want) << c.x;
  // An integer result has no form for NaN or infinity, so these throw here although rounding to
  // digits passes them through. 1e19 is finite but above the signed 64-bit limit of about 9.22e18.
  EXPECT_THROW(pf::round0(kNan), std::invalid_argument);
  EXPECT_THROW(pf::round0(kInf), std::overflow_error);
  EXPECT_THROW(pf::round0(1e19), std::overflow_error);
}

}  // namespace
