/*
 * Drives the command line in-process, first through the parser and then through the checker of
 * option combinations, turning their exits into values a table can compare. parse() captures the
 * console and returns the record, the exit code and both texts. check() feeds such a record to the
 * checker and reads the CRITICAL levels back from the shared message log. That log outlives a
 * call, so it is reset before each check, and some tests read it again afterwards. Words given to
 * check() must parse, since it does not look at the parser's exit code.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "core/log.h"
#include "kiv/args.h"
#include "support/exits.h"

namespace tessaro::kiv {
namespace {

// Runs the parser with its console output captured; answers the exit code
// it ended with, or -1 when it returned a record.
struct ParseRun {
  int code = -1;
  // Stays default-constructed when the parser exits, so read it only when code is -1.
  Args args;
  std::string out, err;
};

ParseRun parse(const std::vector<std::string>& words) {
  ParseRun r;
  std::ostringstream out, err;
  auto* o = std::cout.rdbuf(out.rdbuf());
  auto* e = std::cerr.rdbuf(err.rdbuf());
  try {
    r.args = quantor_argparse(words);
  } catch (const support::RunExit& x) {
    r.code = x.code;
  }
  // Put back before out and err are destroyed, or the global streams would point at dead buffers.
  std::cout.rdbuf(o);
  std::cerr.rdbuf(e);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// An option with an optional value takes the next word if there is one: -rank table.csv fails on
// the number, table.csv -rank succeeds. -1 passes as a value, while -x is read as an option. Input
// words must stand together, so b.csv after -target y is refused.
TEST(OptionParser, EndsWithTheRightCode) {
  struct Case {
    std::vector<std::string> words;
    int code;
  } cases[] = {
      {{}, 2},
      {{"-h"}, 0},
      {{"-hh"}, 0},
      {{"--help"}, 0},
      {{"-version"}, 0},
      {{"-rank", "table.csv"}, 2},      // the rank value must be a number
      {{"a.csv", "-target", "y", "b.csv"}, 2},
      {{"a.csv", "-target", "-x"}, 2},  // -x reads as an option word
      {{"a.csv", "-n", "5"}, 2},        // ambiguous among -nosplit, -nsamples, ...
      {{"a.csv", "-head"}, 2},          // ambiguous between -h and -headerless
      {{"a.csv", "-port", "abc"}, 2},
      {{"a.csv", "-v5"}, 2},
      {{"a.csv", "-bogus"}, 2},
      {{"table.csv", "-rank"}, -1},
      {{"a.csv", "-split", "-1"}, -1},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words);
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    EXPECT_EQ(r.code, c.code) << joined << r.err;
    if (c.code == 2) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.err.rfind("usage: tessaro", 0), 0u) << joined;
      EXPECT_NE(r.err.find("tessaro: error: "), std::string::npos) << joined;
    }
  }
}

TEST(OptionParser, ValuesAndDefaults) {
  auto d = parse({"a.csv"}).args;
  // -1 means the option is absent, 0 that it came without a value, and other numbers are the value
  // given.
  EXPECT_EQ(d.attributerank, -1);
  EXPECT_EQ(d.verbosity, 1);
  EXPECT_EQ(d.port, 8080);
  EXPECT_EQ(d.stopat, 100);
  EXPECT_EQ(d.output, "a.py");
  EXPECT_EQ(d.optimize, "all");
  EXPECT_EQ(d.classmapping, "{}");
  EXPECT_FALSE(d.forcemodel.has_value());
  EXPECT_FALSE(d.json.has_value());
  EXPECT_TRUE(d.runlocalonly);

  EXPECT_EQ(parse({"a.csv", "-rank"}).args.attributerank, 0);
  EXPECT_EQ(parse({"a.csv", "-rank", "5"}).args.attributerank, 5);
  EXPECT_EQ(parse({"a.csv", "-rank=7"}).args.attributerank, 7);
  // Verbosity starts at 1 and each -v or --verbosity adds one, so -vv gives 3.
  EXPECT_EQ(parse({"a.csv", "-v"}).args.verbosity, 2);
  EXPECT_EQ(parse({"a.csv", "-vv"}).args.verbosity, 3);
  EXPECT_EQ(parse({"a.csv", "-v", "--verbosity"}).args.verbosity, 3);
  auto vq = parse({"a.csv", "-vq"}).args;
  EXPECT_EQ(vq.verbosity, 2);
  EXPECT_TRUE(vq.quiet);
  EXPECT_TRUE(parse({"a.csv", "-riskoverfit"}).args.riskoverfit);
  EXPECT_EQ(parse({"a.csv", "-usecolumns", "A", "-importantcolumns", "B"}).args.importantcolumns, "B");
  EXPECT_EQ(parse({"a.csv", "-o", "x.py", "--output", "y.py"}).args.output, "y.py");
  // --out is an unambiguous beginning of --output, so it is accepted for it.
  EXPECT_EQ(parse({"a.csv", "--out=z.py"}).args.output, "z.py");
  EXPECT_EQ(parse({"a.csv", "-nsamples", "100"}).args.nsamples, 100.0);
  EXPECT_EQ(parse({"a.csv", "-stopat", "95"}).args.stopat, 95.0);
  EXPECT_EQ(parse({"a.csv", "-l", "anything"}).args.language, "anything");
  EXPECT_EQ(parse({"a.csv", "-fNN"}).args.forcemodel.value_or(""), "NN");
  EXPECT_EQ(parse({"a.csv", "-e5"}).args.effort, 5);
  EXPECT_EQ(parse({"a.csv", "-t", "Survived"}).args.target, "Survived");
  EXPECT_EQ(parse({"a.csv", "-split", "-1"}).args.forcesplit, -1);
  EXPECT_EQ(parse({"a.csv", "-json", "r.json"}).args.json.value_or(""), "r.json");
  EXPECT_EQ(parse({"a.csv", "-cm", "{\"a\":0}"}).args.classmapping, "{\"a\":0}");
  EXPECT_EQ(parse({"a.csv", "b.csv", "-target", "y"}).args.input, (std::vector<std::string>{"a.csv", "b.csv"}));
  EXPECT_EQ(parse({"-target", "y", "a.csv"}).args.input, (std::vector<std::string>{"a.csv"}));
  // After -- a word is an input even when it begins with a dash.
  EXPECT_EQ(parse({"a.csv", "--", "-x.csv"}).args.input, (std::vector<std::string>{"a.csv", "-x.csv"}));
}

TEST(OptionParser, ErrorsNameTheCause) {
  EXPECT_NE(parse({}).err.find("the following arguments are required: input"), std::string::npos);
  EXPECT_NE(parse({"a.csv", "-n", "5"}).err.find("ambiguous option: -n could match -nosplit, -nsamples"),
            std::string::npos);
  EXPECT_NE(parse({"a.csv", "-target", "y", "b.csv", "-zz"}).err.find("unrecognized arguments: b.csv -zz"),
            std::string::npos);
  EXPECT_NE(parse({"a.csv", "-e", "x"}).err.find("argument -e: invalid int value: 'x'"), std::string::npos);
}

// The password of a LOGIN command never shows, not even in the words the
// parser refuses; other words are quoted as typed.
TEST(OptionParser, TheLoginPasswordIsHiddenInItsMessages) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"LOGIN", "ann@example.org", "-Tr0ub4dor"}, "unrecognized arguments: ********"},
      {{"login", "ann@example.org", "-v", "-Tr0ub4dor", "-bogus"}, "unrecognized arguments: ******** ********"},
      {{"LOGIN", "ann@example.org", "-n"}, "ambiguous option: ******** could match"},
      {{"LOGIN", "ann@example.org", "-eTr0ub4dor"}, "argument -e: invalid int value: '********'"},
      {{"LOGIN", "ann@example.org", "-vTr0ub4dor"}, "argument -v: ignored explicit argument '********'"},
      {{"LOGIN", "ann@example.org", "-port", "Tr0ub4dor"}, "argument -port: invalid int value: '********'"},
      {{"data.csv", "-Tr0ub4dor"}, "unrecognized arguments: -Tr0ub4dor"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The last row has no LOGIN, so its word must show and this check is left out for it.
    if (c.words[0] != "data.csv") {
      EXPECT_EQ(r.err.find("Tr0ub4dor"), std::string::npos) << r.err;
    }
  }
  // Positions count from zero over all the words: -v, LOGIN and the address are 0 to 2, and r.json
  // belongs to -json.
  EXPECT_EQ(password_positions({"-v", "LOGIN", "ann@example.org", "Tr0ub4dor", "-json", "r.json"}),
            std::vector<std::size_t>{3});
  EXPECT_TRUE(password_positions({"LOGIN", "ann@example.org", "-json", "r.json"}).empty());
}

TEST(OptionParser, HelpShowsTitledGroupsAndHidesHiddenOptions) {
  auto r = parse({"-h"});
  const std::string& h = r.out;
  // Titles are wrapped in terminal escape codes, and the colon comes after the reset.
  for (const char* title :
       {"Required arguments", "Optional arguments", "Basic options", "Intermediate options", "Advanced options"})
    EXPECT_NE(h.find(std::string("\x1b[01;1m") + title + "\x1b[0m:"), std::string::npos) << title;
  EXPECT_NE(h.find("-rank [ATTRIBUTERANK]"), std::string::npos);
  EXPECT_NE(h.find("-ignoreclasses IGNORELABELS"), std::string::npos);
  EXPECT_NE(h.find("Examples:"), std::string::npos);
  // The trailing blank keeps a longer option with the same beginning from matching.
  for (const char* hidden : {"-json", "-cleanonly", "-cm", "--runlocalonly", "-magic"})
    EXPECT_EQ(h.find(std::string(hidden) + " "), std::string::npos) << hidden;
  // -e sits under the advanced group, after -y of the intermediate one.
  EXPECT_LT(h.find("Advanced options"), h.find("  -e EFFORT"));
  // Offsets in the text stand for order. The title was found above, so npos can't pass as its
  // place.
  EXPECT_LT(h.find("  -y"), h.find("Advanced options"));
  EXPECT_EQ(parse({"-version"}).out.rfind("tessaro ", 0), 0u);
}

// ---- checker ---------------------------------------------------------------

struct CheckRun {
  int code = 0;  // 0: returned
  std::vector<int> levels;
  // Read after the check, because the checker may rewrite it.
  std::string forcemodel;
};

CheckRun check(std::vector<std::string> words) {
  // Keeps earlier messages out of the levels. The log isn't cleared at the end, so a test can read
  // the messages of its latest check().
  core::log::reset();
  // At the front, since behind a trailing -rank it would be taken as that option's value.
  words.insert(words.begin(), "d.csv");
  Args a = parse(words).args;
  CheckRun r;
  try {
    quantor_argparse_checker(a);
  } catch (const support::RunExit& e) {
    r.code = e.code;
  }
  for (const auto& m : core::log::report_output()["messages"])
    if (m["mtype"] == "CRITICAL") r.levels.push_back(m["level"].get<int>());
  r.forcemodel = a.forcemodel.value_or("");
  return r;
}

// Checks go on after a failure: -e 0 -split 5 logs 22 and 102 and exits with 102. Limits are
// tested from both sides, so -split takes 10 and 100 but not 5 or 101. In a,2,,b the names a and b
// and the empty piece each log 104.
TEST(OptionChecker, RecordsEveryFailureAndEndsWithTheLast) {
  struct Case {
    std::vector<std::string> words;
    std::vector<int> levels;
  } cases[] = {
      {{}, {}},
      {{"-e", "0", "-split", "5"}, {22, 102}},
      {{"-f", "NN", "-e", "101"}, {25, 26}},
      {{"-e", "30"}, {}},
      {{"-e", "101"}, {26}},
      {{"-f", "QC", "-balance"}, {25}},
      {{"-f", "QC", "-O", "1", "-rank"}, {}},
      {{"-f", "xyz"}, {29}},
      {{"-f", "NN", "-balance"}, {}},
      {{"-O", "1"}, {27}},
      {{"-O", "1", "-balance", "-f", "NN"}, {27}},
      {{"-headerless", "-rank", "-ignorecolumns", "3"}, {21}},
      {{"-headerless", "-ignorecolumns", "a,2,,b"}, {104, 104, 104}},
      {{"-headerless", "-target", "name"}, {105}},
      {{"-headerless", "-target", " 4 "}, {}},
      {{"-stopat", "0"}, {23}},
      {{"-stopat", "100"}, {}},
      {{"-stopat", "100.5"}, {24}},
      {{"-split", "10"}, {}},
      {{"-split", "100"}, {}},
      {{"-split", "101"}, {102}},
      {{"-nosplit", "-split", "100"}, {57}},
      {{"-nosplit", "-e", "2"}, {31}},
      {{"-cm", "{}"}, {}},
      {{"-cm", "[1,2]"}, {}},
      {{"-cm", "{'T':1}"}, {34}},
      {{"-target", "y", "-ignorecolumns", "x,y"}, {54}},
      {{"-target", "y", "-ignorecolumns", "x,Y"}, {}},
      {{"-target", "y", "-usecolumns", "x,y"}, {54}},
      {{"-usecolumns", "a", "-ignorecolumns", "b"}, {33}},
      {{"-o", ""}, {20}},
      {{"-magic", "x"}, {30}},
      {{"-nopriming", "-e", "3"}, {}},
  };
  for (const auto& c : cases) {
    auto r = check(c.words);
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    EXPECT_EQ(r.levels, c.levels) << joined;
    // 0 stands for a checker that returned, which is right only when nothing was logged as
    // CRITICAL.
    EXPECT_EQ(r.code, c.levels.empty() ? 0 : c.levels.back()) << joined;
  }
}

TEST(OptionChecker, MessagesAndRewrites) {
  // The checker replaces QC by DT in the record itself.
  auto r = check({"-f", "QC"});
  EXPECT_EQ(r.forcemodel, "DT");
  check({"-target", "y", "-usecolumns", "x,y"});
  const auto& msgs = core::log::report_output()["messages"];
  EXPECT_EQ(msgs.back()["blurb"], "The target y cannot be in the set of columns to use as features ['x', 'y'].");
  check({"-e", "101"});
  EXPECT_EQ(core::log::report_output()["messages"].back()["blurb"],
            "Error: Max value for effort is 100. Recommendation is 10.");
  // JSON needs double quotes, so 'T' is refused. The expected text is a raw string, so the message
  // holds the backslashes themselves.
  check({"-cm", "{'T':1}"});
  EXPECT_EQ(core::log::report_output()["messages"].back()["blurb"],
            R"(Error: Class mapping needs to be in JSON syntax. For example: -cm {\"T\":1, \"F\":0})");
}

TEST(OptionChecker, AnEarlierCodeEndsAnOtherwiseCleanCheck) {
  core::log::reset();
  // The test calls the checker directly, since check() would reset the log and lose this planted
  // code; the plain input adds no failure of its own.
  core::log::critical(-42, "Internal error.");
  Args a = parse({"d.csv"}).args;
  try {
    quantor_argparse_checker(a);
    FAIL() << "no exit";
  } catch (const support::RunExit& e) {
    EXPECT_EQ(e.code, -42);
  }
}

TEST(OptionChecker, VersionWordOnlyFirst) {
  core::log::reset();
  Args a = parse({"VERSION"}).args;
  EXPECT_THROW(quantor_argparse_checker(a), support::RunExit);
  // Cleared so that nothing logged by the first check can end the second. As a later input,
  // VERSION is an ordinary name.
  core::log::reset();
  Args b = parse({"d.csv", "VERSION"}).args;
  EXPECT_TRUE(quantor_argparse_checker(b));
}

}  // namespace
}  // namespace tessaro::kiv
