/*
 * Checks the command-line parser within the test process: a parser is given argument lists, then
 * asked for values or for the exit it wants. Help and usage errors arrive as a thrown ToolExit,
 * which exit_of turns into a status, so the test program itself keeps running. What they print is
 * caught by a Captured, which must be alive during the call.
 */
#include "support/options.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "support/exits.h"

using tessaro::support::ToolExit;
using tessaro::support::options::Parser;

namespace {

// The two booleans say whether an option takes a value and whether it is required: inputfile is
// both, json neither, and O takes a value that defaults to -1. Of the positionals only EXTRA may
// be left out.
Parser make() {
  Parser p("split_trainval", "Splits a dataset.");
  p.add({"inputfile", true, true, "", "Input file"})
      .add({"json", false, false, "", "as json"})
      .add({"O", true, false, "-1", "Favor a class"})
      .add({"stopat", true, false, "100", ""})
      .add_positional("VALIDATIONCSV", "validation file")
      .add_positional("EXTRA", "", false);
  return p;
}

// The streams are declared before the saved buffers because members are initialised in that order.
// The destructor puts the old buffers back before the streams die, or std::cout would be left
// pointing at a destroyed buffer.
struct Captured {
  std::ostringstream out, err;
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  ~Captured() {
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
  }
};

// The exit status that f asked for (-1: none).
template <class F>
int exit_of(F f) {
  try {
    f();
  } catch (const ToolExit& e) {
    return e.status;
  }
  return -1;
}
int exit_of(Parser& p, const std::vector<std::string>& args) {
  return exit_of([&] { p.parse(args); });
}

}  // namespace

TEST(Options, ValuesFlagsPositionalsAndDefaults) {
  auto p = make();
  // -2 is taken as the value of O despite its dash, while a usage case below refuses -json as the
  // value of -inputfile.
  p.parse({"val.csv", "-inputfile", "in put.csv", "--json", "-O", "-2", "-stopat=0.5"});
  EXPECT_EQ(p.get("inputfile"), "in put.csv");
  EXPECT_TRUE(p.has("json"));
  EXPECT_EQ(p.get_int("O"), -2);
  EXPECT_EQ(p.get_double("stopat"), 0.5);
  EXPECT_EQ(p.get("VALIDATIONCSV"), "val.csv");
  EXPECT_FALSE(p.has("EXTRA"));
  EXPECT_EQ(p.positional(), (std::vector<std::string>{"val.csv"}));

  // A second parse starts afresh: json is unset and O is back at -1. After -- the word -json is a
  // positional and fills EXTRA.
  p.parse({"-inputfile", "a", "v", "--", "-json"});
  EXPECT_FALSE(p.has("json"));
  EXPECT_EQ(p.get("EXTRA"), "-json");
  EXPECT_EQ(p.get_int("O"), -1);
  EXPECT_THROW(p.get("nosuch"), std::logic_error);
}

TEST(Options, UsageErrorsExitTwoWithUsageOnStandardError) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-inputfile", "a", "v", "-bogus"}, "unrecognized arguments: -bogus"},
      {{"v", "-inputfile"}, "argument -inputfile: expected one argument"},
      {{"v", "-inputfile", "-json"}, "argument -inputfile: expected one argument"},
      {{"v"}, "the following arguments are required: -inputfile"},
      {{"-inputfile", "a"}, "the following arguments are required: VALIDATIONCSV"},
      {{"-inputfile", "a", "v", "w", "x"}, "unrecognized arguments: x"},
      {{"-inputfile", "a", "v", "-json=1"}, "argument -json: ignored explicit argument '1'"},
  };
  for (const auto& [args, want] : cases) {
    // A new parser for each case, so no values carry over from the one before.
    auto p = make();
    Captured c;
    EXPECT_EQ(exit_of(p, args), 2) << want;
    EXPECT_EQ(c.out.str(), "");
    const std::string err = c.err.str();
    EXPECT_EQ(err.rfind("usage: split_trainval [-h] -inputfile INPUTFILE", 0), 0u) << err;
    EXPECT_NE(err.find("split_trainval: error: " + want), std::string::npos) << err;
  }
}

TEST(Options, WordsOfACommandWithoutPositionalsAreRefused) {
  Parser p("capacity", "System meter");
  p.add({"inputfile", true, false, "", "input"}).add({"json", false, false, "", "json"});
  Captured c;
  EXPECT_EQ(exit_of(p, {"clean.csv"}), 2);
  // json takes no value, so a is left over like c, and one message names both.
  EXPECT_EQ(exit_of(p, {"-json", "a", "-inputfile", "b", "c"}), 2);
  EXPECT_NE(c.err.str().find("capacity: error: unrecognized arguments: a c\n"), std::string::npos) << c.err.str();
  EXPECT_EQ(exit_of(p, {"-inputfile", "b", "-json"}), -1);
}

TEST(Options, BadNumbersAreUsageErrors) {
  auto p = make();
  // This parse succeeds although x1 and 1e are no numbers: the text is converted, and refused,
  // only when a getter asks for it.
  p.parse({"-inputfile", "a", "v", "-O", "x1", "-stopat", "1e"});
  Captured c;
  EXPECT_EQ(exit_of([&] { p.get_int("O"); }), 2);
  EXPECT_EQ(exit_of([&] { p.get_double("stopat"); }), 2);
  EXPECT_NE(c.err.str().find("invalid int value: 'x1'"), std::string::npos);
}

TEST(Options, HelpGoesToStandardOutputAndExitsZero) {
  for (const char* h : {"-h", "-help", "--help"}) {
    auto p = make();
    Captured c;
    // Help comes before the check for required arguments, as neither inputfile nor VALIDATIONCSV
    // is given here.
    EXPECT_EQ(exit_of(p, {h}), 0);
    EXPECT_EQ(c.err.str(), "");
    EXPECT_NE(c.out.str().find("Splits a dataset."), std::string::npos);
    EXPECT_NE(c.out.str().find("-inputfile INPUTFILE  Input file"), std::string::npos);
  }
}
