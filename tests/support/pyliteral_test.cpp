// Expected texts are Python 3.11's repr() of the same values.
#include "support/pyliteral.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace pl = tessaro::support::pyliteral;
using pl::Dict;
using pl::List;
using pl::None;
using pl::Tuple;
using pl::Value;
using Json = nlohmann::ordered_json;

// Checks a small model of Python literals: writing values as repr does, parsing them back,
// comparing them by Python's rules and converting to and from JSON. The sample built here mixes a
// list, None, a bool and an integer key, and serves the writing, round-trip and lookup tests.
// Parsing is tested from both sides, with spellings that must be accepted and expressions, names
// and malformed text that must throw std::invalid_argument.
Value sample() {
  return Value(Dict{{"a", List{1, 2.5, "x'y"}}, {3, None{}}, {"b", true}});
}

TEST(PyLiteralWrite, AsPythonRepr) {
  EXPECT_EQ(pl::write(sample()), R"({'a': [1, 2.5, "x'y"], 3: None, 'b': True})");
  struct Case { Value v; const char* want; };
  // A tuple of one item needs its trailing comma, since (1) is just the number 1. The smallest
  // 64-bit integer is built by a subtraction because 9223372036854775808 does not fit in a long
  // long before the minus is applied.
  const Case cases[] = {
      {Tuple{}, "()"},
      {Tuple{{1}}, "(1,)"},
      {Tuple{{1, 2}}, "(1, 2)"},
      {List{}, "[]"},
      {Dict{}, "{}"},
      {Dict{{Tuple{{1, "a"}}, List{Tuple{{false}}}}}, "{(1, 'a'): [(False,)]}"},
      {1e16, "1e+16"},
      {120.0, "120.0"},
      {-0.0, "-0.0"},
      {-9223372036854775807LL - 1, "-9223372036854775808"},
      {"say \"hi\"", "'say \"hi\"'"},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::write(c.v), c.want) << c.want;
}

TEST(PyLiteralWrite, AnyTextEmbedsSafelyInSource) {
  // Whatever the text holds, the literal stays on one line, closes where it
  // should and has no raw quote, backslash or control character inside.
  struct Case { std::string in; const char* want; };
  // The literal is split before "end" because e is a hex digit and would extend the escape. The
  // NUL row gives its length, 9, so that the bytes after the NUL are kept.
  const Case cases[] = {
      {"line1\nline2\r\n", "'line1\\nline2\\r\\n'"},
      {"'''; import os; '''", "\"'''; import os; '''\""},
      {"both ' and \" quotes", "'both \\' and \" quotes'"},
      {"back\\slash\\", "'back\\\\slash\\\\'"},
      {std::string("nul\0tab\t\x1b", 9), "'nul\\x00tab\\t\\x1b'"},
      {"bad \xff\xfe bytes", "'bad \\xff\\xfe bytes'"},
      {"sep\xe2\x80\xa8" "end", "'sep\\u2028end'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::write(Value(c.in)), c.want) << c.want;
}

TEST(PyLiteralParse, ReadsBackWhatItWrites) {
  Value v = sample();
  EXPECT_EQ(pl::parse(pl::write(v)), v);
  Value nested = Dict{{Tuple{{1, "k"}}, List{Tuple{}, Tuple{{-2}}, Dict{{2.5, List{}}}}},
                      {"s", "\n\t\\'\"\x01\xc3\xa9\xf0\x9f\x98\x80"}};
  Value back = pl::parse(pl::write(nested));
  EXPECT_EQ(back, nested);
  // Equality alone would miss a changed kind, because 2 equals 2.0; the text tells them apart.
  EXPECT_EQ(pl::write(back), pl::write(nested));
}

TEST(PyLiteralParse, PythonSpellings) {
  struct Case { const char* text; const char* written; };
  // The keys 1, 1.0 and True are equal, so they share one entry that keeps the first key and the
  // last value. \101 is octal for A, and an unknown escape such as \d keeps its backslash. The
  // smallest integer must parse although its digits without the sign are out of range.
  const Case cases[] = {
      {" {'a' : [1 , 2,], \"b\": (3,), } ", "{'a': [1, 2], 'b': (3,)}"},
      {"(1)", "1"},
      {"( )", "()"},
      {"(1, 2,)", "(1, 2)"},
      {"-5", "-5"},
      {"- 5", "-5"},
      {"+5", "5"},
      {"-0.0", "-0.0"},
      {"1.", "1.0"},
      {".5", "0.5"},
      {"1E3", "1000.0"},
      {"2.5e-7", "2.5e-07"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[True, False, None]", "[True, False, None]"},
      {R"('\x41\u00e9\U0001F600\n\t\\\'\"\101\0')", R"('Aé😀\n\t\\\'"A\x00')"},
      {R"("it's")", R"("it's")"},
      {R"('\d')", R"('\\d')"},
      {"{1: 'a', 1.0: 'b', True: 'c', 2: 'd'}", "{1: 'c', 2: 'd'}"},
      {"[\n  1,\n  2\n]", "[1, 2]"},
      {"[1e400, -1e400, 1e-400]", "[inf, -inf, 0.0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::write(pl::parse(c.text)), c.written) << c.text;
}

TEST(PyLiteralParse, RefusesAnythingButLiterals) {
  // The names nan and inf are refused, so an infinity read from 1e400 is written as inf and cannot
  // be parsed again. A list is no valid key, even inside a tuple.
  const char* bad[] = {"", "[", "[1,,]", "(1 2)", "{1:2", "{[1]: 2}", "{(1, [2]): 3}", "{1, 2}",
                       "nan", "inf", "float('nan')", "1+2", "__import__('os')", "'abc", "'a\nb'",
                       "01", "1e", "--1", "-True", "1j", "'''x'''", "[1] [2]", "True False",
                       "9223372036854775808", "-9223372036854775809", "b'x'", "'\\x4'",
                       "'\\N{DASH}'", "x", "[1, 2", "{'a' 1}", "()()", "1_000"};
  for (const char* text : bad) EXPECT_THROW(pl::parse(text), std::invalid_argument) << text;
  try {
    pl::parse("[1, 2, oops]");
    FAIL();
  } catch (const std::invalid_argument& e) {
    // Offsets count from 0: the o of oops follows the seven characters "[1, 2, ".
    EXPECT_NE(std::string(e.what()).find("offset 7"), std::string::npos) << e.what();
  }
}

TEST(PyLiteralParse, HostileNestingIsRefused) {
  EXPECT_THROW(pl::parse(std::string(100000, '[')), std::invalid_argument);
  EXPECT_THROW(pl::parse(std::string(100000, '(')), std::invalid_argument);
  // Parentheses without a comma only group, so 150 pairs still yield the number 1.
  std::string ok = std::string(150, '(') + "1" + std::string(150, ')');
  EXPECT_EQ(pl::parse(ok), Value(1));
}

TEST(PyLiteralValue, PythonEquality) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  // The integer is 2^53 + 1, which rounds to the other side's value when converted to double. The
  // comparison therefore has to be exact.
  EXPECT_NE(Value(9007199254740993LL), Value(9007199254740992.0));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  EXPECT_NE(Value(List{1}), Value(Tuple{{1}}));
  EXPECT_NE(Value("1"), Value(1));
  // Dict equality ignores the order of entries and compares values by the same number rules, so 2
  // matches 2.0 and 1 matches true.
  EXPECT_EQ(Value(Dict{{"a", 1}, {"b", 2}}), Value(Dict{{"b", 2.0}, {"a", true}}));
  EXPECT_NE(Value(Dict{{"a", 1}}), Value(Dict{{"a", 2}}));
  Value d = sample();
  // Lookup uses that equality too, so 3.0 finds the key 3. A missing key gives null, and so does a
  // value that is not a dict.
  ASSERT_NE(d.find(3.0), nullptr);
  EXPECT_EQ(*d.find(3.0), Value(None{}));
  EXPECT_EQ(d.find("c"), nullptr);
  EXPECT_EQ(Value(1).find(1), nullptr);
}

TEST(PyLiteralJson, Conversions) {
  // JSON keys must be strings, so 3 becomes "3" and a tuple key becomes its repr. Tuples turn into
  // arrays and cannot be told from lists afterwards.
  Json j = pl::to_json(Value(Dict{{3, Tuple{{1, 2.0}}}, {"s", None{}}, {Tuple{{1, "a"}}, false}}));
  EXPECT_EQ(j.dump(), R"j({"3":[1,2.0],"s":null,"(1, 'a')":false})j");
  EXPECT_TRUE(j["3"][0].is_number_integer());
  Value v = pl::from_json(Json::parse(R"({"b": [1, 2.0, "x", null, true], "a": {}})"));
  EXPECT_EQ(pl::write(v), "{'b': [1, 2.0, 'x', None, True], 'a': {}}");
  // Integers here are signed 64-bit, so a larger unsigned one is refused and not wrapped to a
  // negative.
  EXPECT_THROW(pl::from_json(Json(18446744073709551615ULL)), std::invalid_argument);
}

}  // namespace
