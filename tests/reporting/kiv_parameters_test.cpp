// The option glossary and the word-by-word reading of a command line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "reporting/kiv_parameters.h"

namespace kp = tessaro::reporting::kiv_parameters;
using Value = kp::Value;

namespace {

// An entry may lack one of its two names, which then shows as an empty side, as in "yes/" or
// "/important_columns". A null entry means the word is no known option and becomes "-".
std::string entry_name(const Value& e) {
  if (e.is_null()) return "-";
  return e["longname"].get<std::string>() + "/" + e["shortname"].get<std::string>();
}

// Reads command words as the HTML report does and names what each one is.
std::string explain(const std::vector<std::string>& words) {
  std::ostringstream out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The last word has no successor, so it is paired with an empty string, which makes "-rank" at
    // the end of a line stand alone.
    Value next = i + 1 < words.size() ? Value(words[i + 1]) : Value("");
    Value e = kp::get_parameter(words[i]);
    // A word takes its successor as value when is_simple is "no", or when it is "maybe" and
    // decode_maybe_param returns false. So "-rank" before "3" becomes "-rank=3", but before "-v"
    // it stays "-rank".
    bool takes = !e.is_null() && (e["is_simple"] == "no" ||
                                  (e["is_simple"] == "maybe" &&
                                   !kp::decode_maybe_param(words[i], next)));
    if (!e.is_null()) {
      out << words[i] << (takes ? "=" + next.get<std::string>() : "") << ";";
      // The value is used up here; without the skip, "a.py" after "--output" would be read again
      // and listed as "?a.py".
      if (takes) ++i;
    } else if (words[i].size() > 4 && words[i].substr(words[i].size() - 4) == ".csv") {
      // A bare ".csv" has only four characters and falls through to the unknown words.
      out << "data:" << words[i] << ";";
    } else {
      out << "?" << words[i] << ";";
    }
  }
  return out.str();
}

}  // namespace

TEST(KivParameters, TableShape) {
  const Value& t = kp::parameters();
  EXPECT_EQ(t.size(), 45u);
  // "help" comes first although "cm" sorts before it, so the table has to keep its insertion
  // order.
  EXPECT_EQ(t.begin().key(), "help");
  // The description itself holds a backslash before each inner quote; the doubled escapes here are
  // deliberate.
  EXPECT_EQ(t["cm"]["desc"],
            "Manually map class labels to contiguous numeric range. Json format. Example: "
            "{\\\"F\\\":0,\\\"T\\\":1}");
  for (const auto& [key, e] : t.items()) EXPECT_EQ(e["link"], kp::kLink) << key;
}

TEST(KivParameters, Lookups) {
  // Long and short names both match and the number of dashes does not matter, but at least one is
  // needed: "---yes" is found, "yes" is not. Case counts, since "-o" and "-O" are different
  // options.
  const std::pair<const char*, const char*> cases[] = {
      {"-v", "vv/v"},          {"-vv", "vv/v"},          {"--output", "output/o"},
      {"-o", "output/o"},      {"---yes", "yes/"},       {"-O", "optimize/O"},
      {"a.py", "-"},           {"yes", "-"},             {"", "-"},
      {"-attributerank", "attributerank/rank"},          {"-rank", "attributerank/rank"},
      {"-important_columns", "/important_columns"},      {"-q", "-"},
      {"-y", "-"},             {"-importantcolumns", "-"}, {"--verbosity", "-"},
  };
  for (auto [word, want] : cases) EXPECT_EQ(entry_name(kp::get_parameter(word)), want) << word;
}

TEST(KivParameters, MaybeParameters) {
  // False means that the next word is the value. A leading digit is enough ("12abc"), while a word
  // starting with a dash, even "-1", is left alone. Only the spelling "-rank" can take a value
  // this way.
  EXPECT_FALSE(kp::decode_maybe_param("-rank", "5"));
  EXPECT_FALSE(kp::decode_maybe_param("-rank", "12abc"));
  EXPECT_TRUE(kp::decode_maybe_param("-rank", "-v"));
  EXPECT_TRUE(kp::decode_maybe_param("-rank", "-1"));
  EXPECT_TRUE(kp::decode_maybe_param("--rank", "5"));
  EXPECT_TRUE(kp::decode_maybe_param("-o", "5"));
  EXPECT_TRUE(kp::decode_maybe_param("-rank", ""));
}

TEST(KivParameters, WholeCommandLinesAreExplained) {
  EXPECT_EQ(explain({"spectrometer.csv", "--output", "a.py", "--forcemodel", "NN", "-target",
                     "ID-type", "-ignorecolumns", "LRS-name,binaryClass", "-rank", "-v", "-json",
                     "report.json", "--yes"}),
            "data:spectrometer.csv;--output=a.py;--forcemodel=NN;-target=ID-type;"
            "-ignorecolumns=LRS-name,binaryClass;-rank;-v;-json=report.json;--yes;");
  EXPECT_EQ(explain({"bank.csv", "--output", "a.py", "-headerless", "-ignorecolumns", "2",
                     "--effort", "4", "-rank", "3"}),
            "data:bank.csv;--output=a.py;-headerless;-ignorecolumns=2;--effort=4;-rank=3;");
}
