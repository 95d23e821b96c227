// Expected texts are what Python 3.11's json module writes and reads.
#include "support/pyjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

namespace pj = tessaro::support::pyjson;
using Json = nlohmann::ordered_json;

// Checks that dumps writes the text of Python's json module and that loads accepts and refuses the
// same input. The writing tests compare exact strings on one line and with indents. The reading
// tests look at the kind and value of what was parsed, at error text and at nesting depth, and the
// last one sends a large value through both directions. Several of them start from the same small
// sample value.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds a new value on each call, so a test can add keys to its copy without affecting the
// others. It holds a NaN, so two samples never compare equal as values and tests compare their
// dumped text.
Json sample() {
  Json v = Json::object();
  v["a"] = Json::array({1, 2.0, kNan});
  v["b"] = "\xc3\xa9";
  v["c"] = Json::object({{"d", 1e16}});
  return v;
}

TEST(PyJsonDumps, OneLineAsJsonDumps) {
  EXPECT_EQ(pj::dumps(sample()), R"({"a": [1, 2.0, NaN], "b": "\u00e9", "c": {"d": 1e+16}})");
  struct Case { Json v; const char* want; };
  const Case cases[] = {
      {Json(nullptr), "null"}, {Json(true), "true"}, {Json(-7), "-7"},
      {Json(18446744073709551615ULL), "18446744073709551615"}, {Json(1e15), "1000000000000000.0"},
      {Json(-0.0), "-0.0"}, {Json(1e-5), "1e-05"}, {Json(kInf), "Infinity"}, {Json(-kInf), "-Infinity"},
      {Json::array(), "[]"}, {Json::object(), "{}"},
      {Json::array({Json::array(), Json::object(), "x"}), R"([[], {}, "x"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::dumps(c.v), c.want) << c.want;
}

TEST(PyJsonDumps, StringEscapesWithEnsureAscii) {
  struct Case { std::string in; const char* want; };
  const Case cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", R"("\u20ac \ud83d\ude00")"},
      // Bytes that are not UTF-8 have no Python str form; they become U+FFFD.
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::dumps(Json(c.in)), c.want) << c.want;
}

TEST(PyJsonDumps, IndentedAsJsonDumps) {
  Json v = sample();
  // Empty containers stay on one line even when indented.
  v["e"] = Json::array({Json::array({1, 2}), Json::array(), Json::object()});
  EXPECT_EQ(pj::dumps(v, 2),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    NaN\n"
            "  ],\n"
            "  \"b\": \"\\u00e9\",\n"
            "  \"c\": {\n"
            "    \"d\": 1e+16\n"
            "  },\n"
            "  \"e\": [\n"
            "    [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    [],\n"
            "    {}\n"
            "  ]\n"
            "}");
  // Indent 0 still puts each item on its own line, only without leading spaces.
  EXPECT_EQ(pj::dumps(Json::array({1, 2}), 0), "[\n1,\n2\n]");
  EXPECT_EQ(pj::dumps(Json(3), 4), "3");
}

TEST(PyJsonLoads, KeepsKindsOrderAndSpecialFloats) {
  // The raw string passes the backslashes on, so the loader itself has to decode the escapes and
  // join the surrogate pair.
  Json v = pj::loads(R"( {"z": 2.0, "a": [1, -0, 1e2, -1.5e-3, NaN, Infinity, -Infinity],
                           "s": "\u00e9\ud83d\ude00\/\n", "n": null, "t": true, "a2": {}} )");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.begin().key(), "z");
  EXPECT_TRUE(v["z"].is_number_float());
  const Json& a = v["a"];
  EXPECT_TRUE(a[0].is_number_integer());
  // -0 has no fraction or exponent, so it is an integer and loses its sign; 1e2 is a float because
  // of its exponent and is written back as 100.0.
  EXPECT_TRUE(a[1].is_number_integer());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_EQ(a[3].get<double>(), -0.0015);
  EXPECT_TRUE(std::isnan(a[4].get<double>()));
  EXPECT_EQ(a[5].get<double>(), kInf);
  EXPECT_EQ(a[6].get<double>(), -kInf);
  EXPECT_EQ(v["s"], "\xc3\xa9\xf0\x9f\x98\x80/\n");
  EXPECT_EQ(pj::dumps(v), R"({"z": 2.0, "a": [1, 0, 100.0, -0.0015, NaN, Infinity, -Infinity], )"
                          R"("s": "\u00e9\ud83d\ude00/\n", "n": null, "t": true, "a2": {}})");
}

TEST(PyJsonLoads, EdgeNumbersAndDuplicateKeys) {
  // Integers above the signed 64-bit range are kept as unsigned.
  EXPECT_TRUE(pj::loads("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(pj::loads("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(pj::loads("1e400").get<double>(), kInf);
  EXPECT_EQ(pj::loads("-1e400").get<double>(), -kInf);
  EXPECT_EQ(pj::loads("1e-400").get<double>(), 0.0);
  // Just above the largest double, 1.7976931348623157e308, and far enough to round to infinity.
  EXPECT_EQ(pj::loads("1.7976931348623159e308").get<double>(), kInf);
  // A zero stays zero however large its exponent is.
  EXPECT_EQ(pj::loads("-0.0000e99999999999").get<double>(), 0.0);
  EXPECT_EQ(pj::loads("4.9e-324").get<double>(), 5e-324);
  // A repeated key keeps its first place and its last value, as a dict does.
  EXPECT_EQ(pj::dumps(pj::loads(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
  // Half a surrogate pair is no character, so it becomes U+FFFD.
  EXPECT_EQ(pj::dumps(pj::loads(R"("\ud83d")")), R"("\ufffd")");
}

TEST(PyJsonLoads, RefusesWhatPythonRefuses) {
  const char* bad[] = {"", " ", "-", "01", "1.", ".5", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}",
                       "{a:1}", "'x'", "\"\\x41\"", "\"a\tb\"", "\"a", "nul", "-NaN", "infinity",
                       "true false", "[", "{\"a\":", "\"\\u12\""};
  for (const char* text : bad) EXPECT_THROW(pj::loads(text), std::invalid_argument) << text;
  try {
    pj::loads("[1,\n 2 x]");
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The char count starts at 0 and the column at 1. The x is at index 7 and the line break at 3,
    // which gives column 7 - 3 = 4.
    EXPECT_STREQ(e.what(), "Expecting ',' delimiter: line 2 column 4 (char 7)");
  }
}

TEST(PyJsonLoads, DeepNestingIsRefusedNotACrash) {
  // Recursion without a limit could exhaust the stack on such input. The limit must lie at 500
  // levels or above, as the second half of the test shows.
  std::string deep(100000, '[');
  EXPECT_THROW(pj::loads(deep), std::invalid_argument);
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(pj::dumps(pj::loads(ok)), ok);
}

TEST(PyJsonLoads, RoundTripsDumps) {
  Json v = sample();
  v["big"] = Json::array();
  // Multiples of 0.25 are exact in binary, and i = 0 gives 0.0, which must come back as a float.
  for (int i = 0; i < 2000; ++i) v["big"].push_back(Json::object({{"k" + std::to_string(i), i * 0.25}}));
  for (int indent : {-1, 0, 2}) EXPECT_EQ(pj::dumps(pj::loads(pj::dumps(v, indent))), pj::dumps(v));
}

}  // namespace
