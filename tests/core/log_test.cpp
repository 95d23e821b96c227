/*
 * Checks the record a run keeps of itself and how it is delivered at the end. Channel calls such
 * as note() and critical() add to one process-wide report, which the tests read back through
 * report_output() and the session. set_json_out() picks and checks a destination early;
 * reporter_main() then runs the entry, prints the messages section and writes the report there.
 * Refusals arrive as a thrown RunExit, which exit_code_of() turns into a number. Since the state
 * is shared, the fixtures reset log and logging around each test.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/logging.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/pyjson.h"

namespace {

namespace log = tessaro::core::log;
namespace logging = tessaro::core::logging;
using tessaro::support::RunExit;
using Value = log::Value;

// A missing file reads as empty text, so its absence fails a comparison instead of throwing.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RunLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset();
    logging::reset();
    logging::disable_all();  // tests that read the log set it up themselves
    unsetenv("KIVDEBUG");
  }
  void TearDown() override {
    // A printer may hold references to a test's locals, as the one in WrapperClosesEveryEnding
    // does, so it must be gone before another test can trigger it.
    log::set_messages_printer(nullptr);
    log::reset();
    logging::reset();
    unsetenv("KIVDEBUG");
  }
  // Set up logging at a threshold and return what a block writes on stderr.
  template <class F> std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    // f has to return normally: the capture is ended only by the next line.
    f();
    return ::testing::internal::GetCapturedStderr();
  }
  int exit_code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const RunExit& e) {
      return e.code;
    }
    // Stands for "no exit was requested" and lies outside the codes the tests expect. Exceptions
    // other than RunExit pass through and fail the test.
    return -1000;
  }
};

TEST_F(RunLog, FreshReportIsTheExactRecord) {
  // Compared as text and not as a JSON value, which pins key order and indentation as well.
  EXPECT_EQ(tessaro::support::pyjson::dumps(log::report_output(), 2),
            "{\n  \"command\": [],\n  \"session\": {\n    \"warnings\": 0,\n    \"errors\": 0,\n"
            "    \"notes\": 0,\n    \"messages\": []\n  },\n  \"messages\": []\n}");
}

TEST_F(RunLog, ChannelsRecordCountAndKeepTheirTexts) {
  log::note("a note");
  // Without a level or a cause the entry holds level 0 and the text "None", not a JSON null.
  EXPECT_EQ(log::report_output()["messages"][0].dump(),
            R"({"mtype":"NOTE","blurb":"a note","level":0,"err":"None"})");
  log::warning("careful", 1);
  log::error("broken", std::runtime_error("disk"));
  const Value& s = log::get_session();
  EXPECT_EQ(s["notes"], 1);
  EXPECT_EQ(s["warnings"], 1);
  EXPECT_EQ(s["errors"], 1);
  EXPECT_EQ(s["messages"], Value({"a note", "careful", "broken"}));
  // The cause is stored as text whatever was given: the number 1 becomes "1", an exception its
  // what().
  EXPECT_EQ(log::report_output()["messages"][1]["err"], "1");
  EXPECT_EQ(log::report_output()["messages"][2]["err"], "disk");
  // error() raises the error count but sets no exit code; that takes critical() or
  // set_exit_code().
  EXPECT_FALSE(log::get_critical_exit_code());
}

TEST_F(RunLog, CriticalRecordsTheCodeCountsAnErrorAndReturns) {
  log::critical(38, "Error: Could not authorize.", std::runtime_error("refused"));
  const Value& m = log::report_output()["messages"].back();
  EXPECT_EQ(m["mtype"], "CRITICAL");
  // The exit code doubles as the level of the message.
  EXPECT_EQ(m["level"], 38);
  EXPECT_EQ(m["err"], "refused");
  EXPECT_EQ(log::get_critical_exit_code(), 38);
  EXPECT_EQ(log::get_session()["errors"], 1);
  log::critical(20, "first");
  log::critical(21, "second");
  // The latest critical decides the code, while each one counts: 38, 20 and 21 make three errors
  // and leave 21.
  EXPECT_EQ(log::get_critical_exit_code(), 21);
  EXPECT_EQ(log::get_session()["errors"], 3);
  EXPECT_EQ(log::get_session()["messages"].size(), 3u);
}

TEST_F(RunLog, SetExitCodeAndReportRecordNoMessage) {
  log::report("spinner", -1);
  // Sets the code alone: unlike critical(), it adds neither a message nor an error.
  log::set_exit_code(75);
  EXPECT_EQ(log::get_critical_exit_code(), 75);
  EXPECT_TRUE(log::report_output()["messages"].empty());
  EXPECT_EQ(log::get_session()["errors"], 0);
  EXPECT_TRUE(log::get_session_value("never").is_null());
}

TEST_F(RunLog, CommandAppendsAcrossCalls) {
  log::command({"a", "b"});
  log::command({"c"});
  EXPECT_EQ(log::get_command(), Value({"a", "b", "c"}));
}

TEST_F(RunLog, SessionRecordsFacts) {
  struct Case {
    const char* name;
    Value first, second, expected;
  };
  // Each row records two values under one name. Most telling is the merge: notes a and b are
  // joined, and warnings and instances, which the second value lacks, survive. A list, an empty
  // record or a text in the second place simply replaces.
  const Case cases[] = {
      {"lists are replaced", {1}, {2}, {2}},
      {"an empty record is replaced", Value::object(), {{"a", 1}}, {{"a", 1}}},
      {"recommendation notes are merged",
       {{"recommendations", {{"notes", {"a"}}, {"warnings", {"w"}}}}, {"instances", 10}},
       {{"recommendations", {{"notes", {"b"}}}}},
       {{"recommendations", {{"notes", {"a", "b"}}, {"warnings", {"w"}}}}, {"instances", 10}}},
      {"a text replaces a record", {{"a", 1}}, "x", "x"},
  };
  for (const auto& c : cases) {
    // The case name is also the session key, so rows do not meet each other's values without a
    // reset between them.
    log::session(c.name, c.first);
    log::session(c.name, c.second);
    EXPECT_EQ(log::get_session_value(c.name), c.expected) << c.name;
  }
  // Only the white space at the end is cut; the two leading spaces stay.
  log::session("t", "  padded \n");
  EXPECT_EQ(log::get_session_value("t"), "  padded");
}

TEST_F(RunLog, DeepMergeOrdersKeysAndReportsWhatCannotMerge) {
  logging::reset();
  // The fixture silenced logging, so it is set up again to let the merge's complaint reach stderr.
  logging::basic_config({logging::ERROR, logging::Layout::Plain, ""});
  Value x = {{"only_x", 1}, {"both", {{"l", {1}}}}, {"a", 1}};
  Value y = {{"a", 2}, {"both", {{"l", {2}}}}, {"only_y", 3}};
  std::string err = stderr_of([&] {
    Value merged = log::deep_merge(x, y);
    // Keys found in both inputs come first, then those of x, then those of y. The lists join to
    // [1,2]; the two numbers under "a" cannot be merged, so y's 2 is taken and the clash is logged
    // with both types.
    EXPECT_EQ(merged.dump(), R"({"both":{"l":[1,2]},"a":2,"only_x":1,"only_y":3})");
  });
  EXPECT_EQ(err, "ERROR:log:merging two things.. int int\n");
  EXPECT_EQ(x["both"]["l"], Value({1})) << "inputs stay as they were";
}

TEST_F(RunLog, DriverLoggingFromKivdebug) {
  // Unset: nothing is written, the channels still record.
  logging::reset();
  std::string quiet = stderr_of([&] {
    log::configure_from_env();
    log::critical(5, "loud");
  });
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(log::get_critical_exit_code(), 5);

  logging::reset();
  setenv("KIVDEBUG", "INFO", 1);
  std::string lines = stderr_of([&] {
    log::configure_from_env();
    log::warning("watch out");
    log::report("debug only");
  });
  // regex_match() must cover the whole text, so the debug line from report() would fail it if the
  // INFO threshold let it through.
  std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d log\.cpp \d+ WARNING watch out\n)");
  EXPECT_TRUE(std::regex_match(lines, form)) << lines;

  // Level names are matched by case, and a variable set to empty text is an error, unlike an unset
  // one.
  for (const char* bad : {"debug", "", "LOUD"}) {
    logging::reset();
    setenv("KIVDEBUG", bad, 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(exit_code_of([] { log::configure_from_env(); }), 69) << bad;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error configuring logging logger. Likely KIVDEBUG not "
              "'DEBUG, INFO, WARNING, ERROR, CRITICAL, NONE'. Exiting.\n");
  }
}

// Adds a scratch folder for report files to the clean log state of RunLog.
class JsonOut : public RunLog {
 protected:
  void SetUp() override {
    RunLog::SetUp();
    char tmpl[] = "/tmp/tessaro-logtest-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::string cmd_dir = dir_;
    for (const char* f : {"out.json", "dir/x", "sub/out.json"}) ::unlink((cmd_dir + "/" + f).c_str());
    ::rmdir((cmd_dir + "/dir").c_str());
    ::rmdir((cmd_dir + "/sub").c_str());
    ::rmdir(cmd_dir.c_str());
    // This override replaces the base's clean-up, so it is called here; otherwise the printer and
    // the report would carry over to the next test.
    RunLog::TearDown();
  }
  std::string dir_;
};

TEST_F(JsonOut, RefusedDestinationsEndWithTheirCodes) {
  std::ofstream(dir_ + "/out.json") << "keep";
  ::mkdir((dir_ + "/dir").c_str(), 0755);
  struct Case {
    std::optional<std::string> dest;
    int code;
    std::string blurb;
  };
  // One row for each way a destination is refused, with overwriting off. The code is both the exit
  // code and the level of the last message.
  const Case cases[] = {
      {"", 59, "json parameter missing required filename. Exiting."},
      {dir_ + "/out.json", 60,
       "json file " + dir_ + "/out.json exists and cannot be overwritten. Specify -y to overwrite file."},
      {dir_ + "/dir", 62, "json file cannot be written, " + dir_ + "/dir is directory."},
      {dir_ + "/missing/out.json", 63, "json file <" + dir_ + "/missing/out.json> cannot be written."},
  };
  for (const auto& c : cases) {
    log::reset();
    EXPECT_EQ(exit_code_of([&] { log::set_json_out(c.dest, false); }), c.code);
    const Value& m = log::report_output()["messages"].back();
    EXPECT_EQ(m["level"], c.code);
    EXPECT_EQ(m["blurb"], c.blurb);
    // A refused destination must not stay in force, or the closing report would still be sent to
    // it.
    EXPECT_TRUE(!log::json_output() || log::json_output()->empty()) << "no JSON after " << c.code;
  }
  EXPECT_EQ(slurp(dir_ + "/out.json"), "keep");
}

TEST_F(JsonOut, NoPermissionIs61) {
  // Root passes the permission bits, so mode 0444 would not stop the write.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::string path = dir_ + "/out.json";
  std::ofstream(path) << "keep";
  ::chmod(path.c_str(), 0444);
  // Overwriting is allowed here so that the existing file is not refused with 60 before its
  // permissions matter.
  EXPECT_EQ(exit_code_of([&] { log::set_json_out(path, true); }), 61);
}

TEST_F(JsonOut, AcceptedDestinations) {
  // No destination at all is accepted and means no JSON, whereas an empty name is refused with 59.
  log::set_json_out(std::nullopt);
  EXPECT_FALSE(log::json_output());
  log::set_json_out("STDOUT");
  EXPECT_EQ(log::json_output(), "STDOUT");
  EXPECT_NE(::access((dir_ + "/STDOUT").c_str(), F_OK), 0);
  // An earlier report stays until the new one replaces it whole; a new
  // name holds "pending" from the start.
  std::string path = dir_ + "/out.json";
  std::ofstream(path) << "old";
  log::set_json_out(path, true);
  EXPECT_EQ(slurp(path), "old");
  log::set_json_out(dir_ + "/new.json", true);
  EXPECT_EQ(slurp(dir_ + "/new.json"), "pending\n");
}

// How each ending of the entry is closed.
TEST_F(JsonOut, WrapperClosesEveryEnding) {
  std::string path = dir_ + "/out.json";
  struct Case {
    const char* name;
    std::function<int()> entry;
    // Value and not int, because some endings leave the level or the exit code null.
    Value level;
    const char* blurb;  // nullptr: no closing message
    const char* err;
    Value exit_code;
  };
  const Case cases[] = {
      {"normal return", [] { return 0; }, nullptr, nullptr, nullptr, nullptr},
      {"exit request with a code",
       [] { log::critical(47, "Error: User abort (overwriting output file)."); throw RunExit(47); return 0; },
       47, "tessaro exiting", "47", 47},
      {"exit request without a code", [] { throw RunExit::without_code(); return 0; }, nullptr,
       "tessaro exiting", "", nullptr},
      {"interrupt", [] { throw tessaro::support::Interrupted(); return 0; }, 0, "tessaro exiting", "",
       nullptr},
      {"failure", [] { throw std::runtime_error("boom"); return 0; }, 99, "abnormal exit", "boom", 99},
  };
  for (const auto& c : cases) {
    // Every row starts from an empty report; the file of the row before is still there, hence the
    // overwrite flag below.
    log::reset();
    int printed = 0;
    log::set_messages_printer([&] {
      ++printed;
      // The printer has to run after the end time is recorded, so that the messages section can
      // use it.
      EXPECT_TRUE(log::get_session().contains("end_time")) << c.name;
    });
    log::set_json_out(path, true);
    std::exception_ptr passed_on;
    try {
      EXPECT_EQ(log::reporter_main(c.entry), 0) << c.name;
    } catch (...) {
      // Any exception is kept whatever its type; the check further down asks only whether the
      // wrapper passed the ending on.
      passed_on = std::current_exception();
    }
    EXPECT_EQ(printed, 1) << c.name;
    Value written = tessaro::support::pyjson::loads(slurp(path));
    EXPECT_TRUE(written["session"]["start_time"].is_number_float()) << c.name;
    EXPECT_TRUE(written["session"]["end_time"].is_number_float()) << c.name;
    // The default makes a missing exit_code and a stored null look alike, so a null in the table
    // accepts either.
    EXPECT_EQ(written["session"].value("exit_code", Value()), c.exit_code) << c.name;
    const Value& messages = written["messages"];
    // A normal return adds no closing message and throws nothing, so there is no last message to
    // look at.
    if (!c.blurb) {
      EXPECT_FALSE(passed_on) << c.name;
      EXPECT_TRUE(messages.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(passed_on) << c.name << ": the ending is passed on";
    // The closing message comes after what the entry logged: in the 47 row the critical is first
    // and this INFO entry last.
    const Value& last = messages.back();
    EXPECT_EQ(last["mtype"], "INFO") << c.name;
    EXPECT_EQ(last["blurb"], c.blurb) << c.name;
    EXPECT_EQ(last["level"], c.level) << c.name;
    EXPECT_EQ(last["err"], c.err) << c.name;
  }
}

TEST_F(JsonOut, MessagesSectionComesBeforeJsonOnStdout) {
  log::set_messages_printer([] { std::cout << "MESSAGES\n"; });
  log::set_json_out("stdout");
  ::testing::internal::CaptureStdout();
  log::reporter_main([] { return 0; });
  std::string out = ::testing::internal::GetCapturedStdout();
  // Matching from the start shows that nothing comes before the section and that the JSON follows
  // it directly.
  ASSERT_EQ(out.rfind("MESSAGES\n{", 0), 0u) << out;
  EXPECT_EQ(out.back(), '}') << "no line end after the report";
}

TEST_F(JsonOut, FailedFinalWriteIsReportedWithItsCode) {
  ::mkdir((dir_ + "/sub").c_str(), 0755);
  std::string path = dir_ + "/sub/out.json";
  // The folder must still exist at this point: a missing one is refused at once with 63, and the
  // final write would never be tried.
  log::set_json_out(path, true);
  ::unlink(path.c_str());
  ::rmdir((dir_ + "/sub").c_str());  // the folder is gone by the end of the run
  ::testing::internal::CaptureStdout();
  // The entry returned 0, but the failed write turns the result into 63.
  EXPECT_EQ(log::reporter_main([] { return 0; }), 63);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Error writing json output ", 0), 0u);
  // An exit that already carries a code keeps it.
  EXPECT_EQ(exit_code_of([] { log::reporter_main([]() -> int { throw RunExit(47); }); }), 47);
  // An exit without a code takes the 63 of the failed write, as nothing else claims the code.
  EXPECT_EQ(exit_code_of([] { log::reporter_main([]() -> int { throw RunExit::without_code(); }); }), 63);
}

}  // namespace
