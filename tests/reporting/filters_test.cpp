// The program's template filters, case by case against the texts they must
// give, including the blank and hyphen fields and the warnings they log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/logging.h"
#include "reporting/filters.h"
#include "support/subprocess.h"

namespace f = tessaro::reporting::filters;
using Value = f::Value;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// U stands for a variable the template does not have, N for one that is present but null. Many
// filters treat them differently: percent100 gives blanks for U, but hyphens and a warning for N.
const Value U = f::undefined();
const Value N = nullptr;

// Runs fn and returns the warning lines it wrote (warnings reach standard
// error as bare text while logging is not set up).
template <class Fn>
std::string warnings_of(Fn fn) {
  // Resetting first keeps a logging set-up from an earlier test from changing what is captured. fn
  // must not throw, because the capture would then stay open and the next one could not start.
  tessaro::core::logging::reset();
  CaptureStderr();
  fn();
  return GetCapturedStderr();
}

// TZ belongs to the whole process, so the destructor sets it back even when a test leaves early.
// It goes back to UTC, not to the zone that was set before.
struct UtcZone {
  UtcZone() { set("UTC"); }
  ~UtcZone() { set("UTC"); }
  static void set(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library takes over a changed TZ for local times only once tzset has run.
    tzset();
  }
};

}  // namespace

TEST(RateFilters, FormulasAndEmptyDenominators) {
  Value s = {{"TP", 8}, {"FN", 2}};
  EXPECT_DOUBLE_EQ(f::TPR(s), 0.8);
  EXPECT_DOUBLE_EQ(f::FNR(s), 0.2);
  // With every count at zero each rate would divide zero by zero; the filters give 0.0 instead of
  // NaN.
  Value z = {{"TP", 0}, {"FN", 0}, {"FP", 0}, {"TN", 0}};
  for (auto fn : {f::TPR, f::FNR, f::F1, f::TS, f::ACC, f::TNR, f::FPR, f::NPV, f::FOR, f::PPV,
                  f::FDR})
    EXPECT_EQ(fn(z), 0.0);
  // F1 is 2*3 / (2*3 + 1 + 1) = 0.75 and TS is 3 / (3 + 1 + 1) = 0.6.
  Value t = {{"TP", 3}, {"FP", 1}, {"FN", 1}};
  EXPECT_DOUBLE_EQ(f::F1(t), 0.75);
  EXPECT_DOUBLE_EQ(f::TS(t), 0.6);
  EXPECT_DOUBLE_EQ(f::ACC(Value{{"TP", 5}, {"TN", 3}, {"FP", 1}, {"FN", 1}}), 0.8);
  EXPECT_EQ(f::percent(f::TPR(z)), "   0.00%");
  EXPECT_THROW(f::TNR(s), std::invalid_argument);  // no TN/FP: a clear error
}

TEST(RateFilters, CountDigitsIsAQuotientOfNaturalLogs) {
  // The results match ln(x) / ln(10) rounded up, so an exact power of ten counts one less than its
  // written digits: 100 gives 2, 101 gives 3.
  const std::pair<int, long long> cases[] = {{1, 0},   {9, 1},   {10, 1},   {11, 2},  {99, 2},
                                             {100, 2}, {101, 3}, {1000, 3}, {1001, 4}, {150, 3}};
  for (auto [x, want] : cases) EXPECT_EQ(f::countDigits(x), want) << x;
  // Zero has no logarithm and an undefined value no number, so both have fixed answers.
  EXPECT_EQ(f::countDigits(U), 10);
  EXPECT_EQ(f::countDigits(0), 1);
}

TEST(NumberFilters, Fields) {
  // The width counts the percent sign and is a minimum: 10000.00% takes nine places instead of
  // being cut to eight. rightInt drops the fraction towards zero, so -2.5 gives -2. 2.005 prints
  // as 2.00 because its binary value lies just below 2.005.
  struct Case {
    std::string got, want;
  } cases[] = {
      {f::percent(0.1234), "  12.34%"},
      {f::percent(1), " 100.00%"},
      {f::percent(100), "10000.00%"},
      {f::percent("0.25"), "  25.00%"},
      {f::percent(0.98765, 6, 1), " 98.8%"},
      {f::percent(0.12345), "  12.35%"},
      {f::percent(N), "        "},
      {f::percent(U), "        "},
      {f::percentChange(0.0123), "  +1.23%"},
      {f::percentChange(-0.05), "  -5.00%"},
      {f::percentChange(0), "  +0.00%"},
      {f::percentChange(N), "        "},
      {f::percent100(42.5), "  42.50%"},
      {f::percent100(50), "  50.00%"},
      {f::percent100(U), "        "},
      {f::rightInt(1234), "    1234"},
      {f::rightInt(3.99), "       3"},
      {f::rightInt(-2.5), "      -2"},
      {f::rightInt(" 12 "), "      12"},
      {f::rightInt(U), "        "},
      {f::rightInt(5.99, 3), "  5"},
      {f::rightFloat(3.14159), "    3.14"},
      {f::rightFloat(2.005), "    2.00"},
      {f::rightStr("cat"), "      cat"},
      {f::rightStr("a_label_longer_than_9"), "a_label_longer_than_9"},
      {f::rightStr(12), "       12"},
      {f::rightStr(0.1), "      0.1"},
      {f::rightStr(U), "         "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(NumberFilters, BadValuesGiveHyphensAndAWarning) {
  struct Case {
    // A plain function pointer carries no default arguments, so each filter is wrapped in a lambda
    // that takes the value alone and leaves width and precision at their defaults.
    std::string (*fn)(const Value&);
    Value in;
    std::string warning;
  } cases[] = {
      {[](const Value& v) { return f::percent(v); }, "abc", "'abc' to float"},
      {[](const Value& v) { return f::percent100(v); }, N, "'None' to float"},
      {[](const Value& v) { return f::rightInt(v); }, "4.0", "'4.0' to int"},
      {[](const Value& v) { return f::rightInt(v); }, N, "'None' to int"},
      {[](const Value& v) { return f::rightFloat(v); }, N, "'None' to float"},
      {[](const Value& v) { return f::rightFloat(v); }, Value::array({1}), "'[1]' to float"},
  };
  // Text has to match the wanted type: rightInt refuses "4.0" although it accepts the number 3.99
  // and the text " 12 ". The hyphens fill the default width of eight, which keeps columns aligned.
  for (const auto& c : cases) {
    std::string out;
    std::string log = warnings_of([&] { out = c.fn(c.in); });
    EXPECT_EQ(out, "--------");
    EXPECT_EQ(log, "formatting conversion error " + c.warning + "\n");
  }
  // percent is the exception among these: null gives a blank field without a warning.
  EXPECT_EQ(warnings_of([] { f::percent(N); }), "");
  // A label without a text form fails the render instead of printing.
  EXPECT_THROW(f::rightStr(N), std::invalid_argument);
}

TEST(TimeFilters, ExactDurations) {
  // A month counts as 30 days and a year as 365. 2685991 seconds are 30 days (2592000) plus 93991,
  // which is 1d 2h 6m 31s. The letter m means months before the days and minutes after the hours.
  // One second short of a year is 364 days, so 12m 4d and the rest.
  const std::pair<long long, std::string> cases[] = {
      {10, "10s"},      {60, "1m"},         {61, "1m 1s"},       {360, "6m"},
      {369, "6m 9s"},   {3600, "1h"},       {86400, "1d"},       {93991, "1d 2h 6m 31s"},
      {2685991, "1m 1d 2h 6m 31s"},         {0, "< 1s"},         {-5, "< 1s"},
      {1, "1s"},        {86401, "1d 1s"},   {31536000, "1y"},    {31535999, "12m 4d 23h 59m 59s"},
  };
  const long long now = 1700000000;
  for (const auto& [span, want] : cases) EXPECT_EQ(f::formatDurationExact(now, now - span), want);
  // Fractions do not round up: 1.8 seconds show as 1s, and 0.8 as less than one.
  EXPECT_EQ(f::formatDurationExact(1000.9, 999.1), "1s");
  EXPECT_EQ(f::formatDurationExact(1000.9, 1000.1), "< 1s");
  EXPECT_EQ(f::formatDurationExact("100", 40), "1m");
}

TEST(TimeFilters, ExactDurationMissingAndBadStamps) {
  std::string out;
  // The end time is checked first, so when both are undefined only that one is reported.
  EXPECT_EQ(warnings_of([&] { out = f::formatDurationExact(U, U); }),
            "undefined now timestamp encountered.\n");
  EXPECT_EQ(out, "          ");
  EXPECT_EQ(warnings_of([&] { out = f::formatDurationExact(5, U); }),
            "undefined then timestamp encountered.\n");
  EXPECT_EQ(out, "          ");
  EXPECT_EQ(warnings_of([&] { out = f::formatDurationExact("abc", 12); }),
            "formatTime timestamp error '12'\n");
  EXPECT_EQ(out, "--------");
  // A null end time is defined, and fails in the subtraction.
  EXPECT_EQ(f::formatDurationExact(N, 12), "--------");
}

TEST(TimeFilters, SecondsToDuration) {
  // Below an hour the span is given in whole minutes, rounded down, so 119 is still 1 minute. From
  // 3600 on it takes the clock form, with days in front once there are any. Negative spans fall
  // under the first text.
  const std::pair<Value, std::string> cases[] = {
      {59, "less than a minute"}, {60, "1 minute"},          {61, "1 minute"},
      {119, "1 minute"},          {120, "2 minutes"},        {3599, "59 minutes"},
      {3600, "1:00:00"},          {3661, "1:01:01"},         {86399, "23:59:59"},
      {86400, "1 day, 0:00:00"},  {90000, "1 day, 1:00:00"}, {172800, "2 days, 0:00:00"},
      {-5, "less than a minute"}, {59.9, "less than a minute"}, {"3600", "1:00:00"},
      {U, "          "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(f::secondsToDuration(in), want);
  std::string out;
  // Text must hold a whole number here: "3600" is read, "90.5" is not, although the number 59.9 is
  // accepted.
  EXPECT_EQ(warnings_of([&] { out = f::secondsToDuration("90.5"); }),
            "secondsToDuration timedelta error '90.5'\n");
  EXPECT_EQ(out, "--------");
  // Past the largest span the clock form holds: the failure text, no crash.
  EXPECT_EQ(f::secondsToDuration(9000000000000000000LL), "--------");
}

TEST(TimeFilters, LocalTimesAndZones) {
  // The guard comes first so that the expected texts do not depend on the zone of the machine.
  UtcZone utc;
  const long long t = 1615713960;  // 2021-03-14 09:26 UTC
  EXPECT_EQ(f::formatTime(t), "03/14/2021, 09:26 UTC");
  EXPECT_EQ(f::formatTime(t + 0.9), f::formatTime(t));
  // On this date New York had already moved to summer time, four hours behind UTC, while Berlin
  // was still on winter time, one hour ahead. One stamp thus covers both kinds of offset.
  UtcZone::set("America/New_York");
  EXPECT_EQ(f::formatTime(t), "03/14/2021, 05:26 EDT");
  UtcZone::set("Europe/Berlin");
  EXPECT_EQ(f::formatTime(t), "03/14/2021, 10:26 CET");
  EXPECT_EQ(f::formatTime(U), "          ");
  std::string out;
  EXPECT_EQ(warnings_of([&] { out = f::formatTime("abc"); }), "formatTime timestamp error 'abc'\n");
  EXPECT_EQ(out, "--------");
  EXPECT_EQ(f::formatTime(N), "--------");
  // An empty format is valid and gives an empty text, not the failure hyphens.
  EXPECT_EQ(f::formatTime(t, ""), "");
}

TEST(TimeFilters, NowHasNoZone) {
  UtcZone utc;
  // The current time is naive: %Z and %z expand to nothing, not the zone.
  EXPECT_EQ(f::formatTimeNow("[%Z|%z]"), "[|]");
  // The escaped percent sign must be read as a pair first. Removing %Z by plain text search would
  // find one inside %%Z and leave a lone percent sign.
  EXPECT_EQ(f::formatTimeNow("%%Z"), "%Z");
  // The current time cannot be known beforehand, so only the length of the default form is
  // compared.
  EXPECT_EQ(f::formatTimeNow().size(), std::string("03/14/2021 09:26").size());
}

TEST(TimeFilters, RoughSpansAndSignificance) {
  // The start comes first and the end second, the reverse of formatDurationExact. With 3700 before
  // 100 the span is negative and falls under the shortest text.
  EXPECT_EQ(f::formatDuration(3700, 100), "less than a minute");
  EXPECT_EQ(f::formatDuration(100, 3700), "1:00:00");
  EXPECT_EQ(f::formatDuration(100, U), "          ");
  // The first argument is the later time. A gap of 3 is not significant and 3.5 is; a negative gap
  // is not, whatever its size.
  EXPECT_FALSE(f::isDurationSignificant(10, 7));
  EXPECT_TRUE(f::isDurationSignificant(10.5, 7));
  EXPECT_FALSE(f::isDurationSignificant(7, 10));
  // There is no blank form for a yes or no answer, so an undefined time throws.
  EXPECT_THROW(f::isDurationSignificant(U, 7), std::invalid_argument);
}

TEST(TextFilters, ClassifiersUndefinedAndHeaderless) {
  EXPECT_EQ(f::decodeClassifier("NN"), "Neural Network");
  EXPECT_EQ(f::decodeClassifier("DT"), "Decision Tree");
  EXPECT_EQ(f::decodeClassifier("RF"), "Random Forest");
  // An undefined classifier passes without a warning, while null and the lower-case dt are
  // reported as unknown types.
  EXPECT_EQ(warnings_of([] { f::decodeClassifier(U); }), "");
  EXPECT_EQ(warnings_of([] { f::decodeClassifier("dt"); }), "Unknown classifier type 'dt'\n");
  EXPECT_EQ(warnings_of([] { f::decodeClassifier(N); }), "Unknown classifier type 'None'\n");

  // Zero and the empty string count as defined; the test is for presence, not for truth.
  EXPECT_EQ(f::detectUndefined(0), "defined");
  EXPECT_EQ(f::detectUndefined(N), "None");
  EXPECT_EQ(f::detectUndefined(U), "undefined");
  EXPECT_EQ(f::detectUndefined(""), "defined");

  // The option must match exactly with a single hyphen and stand in a list. A bare string gives
  // false even when its text is the option.
  EXPECT_TRUE(f::isHeaderless(Value{"data.csv", "-headerless"}));
  EXPECT_FALSE(f::isHeaderless(Value{"data.csv", "--headerless"}));
  EXPECT_FALSE(f::isHeaderless(Value::array()));
  EXPECT_FALSE(f::isHeaderless("-headerless"));
  EXPECT_EQ(warnings_of([] { f::isHeaderless(U); }),
            "data.command is not defined. Is this an quantor report file?\n");
  EXPECT_TRUE(f::describeParameter("o").is_null());
}

TEST(TextFilters, Recommendations) {
  Value two = {"Warning: Sparse classes.", "Note: Classes are imbalanced."};
  EXPECT_EQ(f::formatRecommendations(two),
            "    Warning: Sparse classes.\n    Note: Classes are imbalanced.");
  // The second argument is the indent put before each line, four spaces by default.
  EXPECT_EQ(f::formatRecommendations(two, ""),
            "Warning: Sparse classes.\nNote: Classes are imbalanced.");
  EXPECT_EQ(f::formatRecommendations(Value::array()), "");
  EXPECT_EQ(f::formatRecommendations(U), "");
  std::string out;
  // Null counts as a bad value and warns, whereas undefined and an empty list both give an empty
  // text.
  EXPECT_EQ(warnings_of([&] { out = f::formatRecommendations(N); }),
            "formatRecommendation error 'None'\n");
  EXPECT_EQ(out, "--------");
  // One entry that is not text fails the whole list; the good entries are not printed on their
  // own.
  EXPECT_EQ(f::formatRecommendations(Value{"first", 2}), "--------");
}

TEST(TextFilters, LookupName) {
  Value abc = {"a", "b", "c"};
  EXPECT_EQ(f::lookupName(2, abc), "c");
  // Each odd case has its own marker: stars for a negative index, ten hyphens for an undefined
  // one, and seven hyphens with a warning for one past the end.
  EXPECT_EQ(f::lookupName(-1, abc), "*******");
  EXPECT_EQ(f::lookupName("petal_width", abc), "petal_width");
  EXPECT_EQ(f::lookupName(U, abc), "----------");
  // Without names to look in, be the list empty, null or undefined, the index itself comes back as
  // a number.
  EXPECT_EQ(f::lookupName(1, Value::array()), 1);
  EXPECT_EQ(f::lookupName(1, N), 1);
  EXPECT_EQ(f::lookupName(1, U), 1);
  Value out;
  EXPECT_EQ(warnings_of([&] { out = f::lookupName(3, abc); }),
            "lookup name not found for index 3\n");
  EXPECT_EQ(out, "-------");
  EXPECT_THROW(f::lookupName(N, abc), std::invalid_argument);
}

TEST(TextFilters, LabelsFollowTheClassIndex) {
  Value no_yes = Value::object({{"no", 0}, {"yes", 1}});
  EXPECT_EQ(f::extractLabelsFromMap(no_yes, 2), (Value{"no", "yes"}));
  // Written out of index order, the labels still follow the class index.
  Value yes_no = Value::object({{"yes", 1}, {"no", 0}});
  EXPECT_EQ(f::extractLabelsFromMap(yes_no, 2), (Value{"no", "yes"}));
  // Without a map the labels are the class indices themselves.
  EXPECT_EQ(f::extractLabelsFromMap(U, 3), (Value{0, 1, 2}));
  EXPECT_EQ(f::extractLabelsFromMap(U, 0), Value::array());
  EXPECT_EQ(f::extractLabelsFromMap(U, 1 << 16).size(), 1u << 16);
  // The count is capped at 65536 generated labels; one more throws.
  EXPECT_THROW(f::extractLabelsFromMap(U, (1 << 16) + 1), std::invalid_argument);
  EXPECT_EQ(f::extractLabelsFromMap(U, U), Value::array());
  // A map that is defined but empty gives no labels, whatever the count; the numbers are made only
  // when the map is undefined.
  EXPECT_EQ(f::extractLabelsFromMap(Value::object(), 2), Value::array());
  EXPECT_TRUE(f::extractLabelsFromMap(N, 2).is_null());
  Value out;
  std::string log = warnings_of([&] {
    // A list of name and index pairs is still understood, but it is logged as the wrong format.
    out = f::extractLabelsFromMap(
        Value::array({Value::array({"no", 0}), Value::array({"yes", 1})}), 2);
  });
  EXPECT_EQ(out, (Value{"no", "yes"}));
  EXPECT_EQ(log, "class mapping wrong format [['no', 0], ['yes', 1]]\n");
}

TEST(TextFilters, StripWord) {
  std::string s = "Warning: Sparse classes with too few instances will result in overfitting.";
  EXPECT_EQ(f::stripWord(s, "Warning: "), s.substr(9));
  // Every occurrence goes, not just a leading one.
  EXPECT_EQ(f::stripWord("Note: a Note: b", "Note: "), "a b");
  EXPECT_EQ(f::stripWord(s, ""), s);
  EXPECT_EQ(f::stripWord(s, "Error: "), s);
}

TEST(TextFilters, RecommendedCommandSetsTheModelOption) {
  struct Case {
    Value command;
    const char* want;
  };
  // The value after each -f or --forcemodel is replaced, and if neither is found -f is added. An
  // undefined command, or one given as a string instead of a list, gives an empty text.
  const Case cases[] = {
      {{"a.csv", "-target", "class"}, "tessaro a.csv -target class -f RF"},
      {{"a.csv", "-f", "DT", "--forcemodel", "NN", "-y"}, "tessaro a.csv -f RF --forcemodel RF -y"},
      // Option values are not taken for options: "-f" as a file name stays.
      {{"a.csv", "-o", "-f", "-rank", "3", "-f", "NN"}, "tessaro a.csv -o -f -rank 3 -f RF"},
      // A joined form is outdone by a later option; nothing follows "--".
      {{"-fDT", "-y", "--", "-odd.csv"}, "tessaro -fDT -y -f RF -- -odd.csv"},
      {Value::array(), "tessaro -f RF"},
      {U, ""},
      {"a.csv", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(f::recommendedCommand(c.command, "RF"), c.want) << c.command.dump();
}

// A shell reads every quoted word back as it was, whatever it holds.
TEST(TextFilters, RecommendedCommandReadsBackInAShell) {
  // The words cover blanks, quotes, expansions, globs, control characters and bytes beyond ASCII.
  // One literal is split after \x01 because the hex escape would otherwise take in the b of bell.
  const std::vector<std::string> words = {
      "plain.csv", "a b.csv", "", "it's", "\"q\"", "$HOME", "`id`", "$(id)", "a\\b", "*", "~", "x;y|z&",
      "line\nbreak", "tab\there", "cr\r", "nul\x01" "bell\x07", "\x7f", "caf\xc3\xa9", "!", "-target",
      "#hash", "{a,b}", "back\\'slash\n'"};
  const std::string cli = f::recommendedCommand(Value(words), "NN");
  // tessaro is a function here that prints its words, each ended by a NUL byte.
  auto r = tessaro::support::subprocess::run({"bash", "-c", "tessaro() { printf '%s\\0' \"$@\"; }; " + cli});
  // A quoting error may stop the shell altogether, so its error text and the command are shown and
  // the comparison below is not reached.
  ASSERT_EQ(r.status, 0) << r.err << cli;
  std::vector<std::string> back;
  // NUL is the one byte an argument cannot hold, so it separates words that contain line breaks
  // themselves. An empty word shows up as two NUL bytes in a row and is kept.
  for (std::size_t at = 0, end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1)
    back.push_back(r.out.substr(at, end - at));
  std::vector<std::string> want = words;
  // None of the words is a model option, so -f NN is expected at the end.
  want.insert(want.end(), {"-f", "NN"});
  EXPECT_EQ(back, want) << cli;
}

TEST(FilterRegistry, NamesOrderAndArgumentBinding) {
  const char* names[] = {"get_parameter", "decode_maybe_param", "detectUndefined",
                         "decodeClassifier", "TPR", "PPV", "NPV", "FPR", "FNR", "FDR", "FOR",
                         "TS", "F1", "ACC", "TNR", "countDigits", "percent", "percentChange",
                         "percent100", "rightInt", "rightFloat", "rightStr", "secondsToDuration",
                         "formatTime", "formatTimeNow", "formatDuration",
                         "isDurationSignificant", "formatDurationExact",
                         "formatRecommendations", "isHeaderless", "describeParameter",
                         "lookupName", "extractLabelsFromMap", "getTemplateDir", "stripWord",
                         "recommendedCommand"};
  const auto& reg = f::registry();
  // The loop below indexes names by registry position, so a wrong size has to stop the test before
  // it reads past the array.
  ASSERT_EQ(reg.size(), 36u);
  for (std::size_t i = 0; i < reg.size(); ++i) EXPECT_EQ(reg[i].name, names[i]);

  const f::Filter& pct = *f::find("percent");
  // Named arguments are matched by name, not by order: precision comes before width here although
  // the function takes width first.
  EXPECT_EQ(f::call(pct, {0.98765}, {{"precision", 1}, {"width", 6}}), " 98.8%");
  EXPECT_EQ(f::call(pct, {0.5, 4}), "50.00%");
  EXPECT_THROW(f::call(pct, {}), std::invalid_argument);
  EXPECT_THROW(f::call(pct, {0.5}, {{"digits", 1}}), std::invalid_argument);
  // The 4 already fills width by position, so naming width as well is refused even though the
  // values agree.
  EXPECT_THROW(f::call(pct, {0.5, 4}, {{"width", 4}}), std::invalid_argument);
  EXPECT_EQ(f::call(*f::find("formatTimeNow"), {"%%"}), "%");
  // The folder is kept between calls, so getTemplateDir depends on this call having come first.
  f::set_template_dir("/opt/t/");
  EXPECT_EQ(f::getTemplateDir(""), "/opt/t/");
  EXPECT_EQ(f::getTemplateDir("a.jinja"), "/opt/t/a.jinja");
}
