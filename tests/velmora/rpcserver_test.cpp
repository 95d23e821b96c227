// The backend's operation table: tool words per operation, the token and
// argument checks, the one-job slot and the version record.
#include "velmora/rpcserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "support/capture.h"
#include "support/exits.h"
#include "support/fs.h"
#include "tools/tool_table.h"
#include "velmora/backendversion.h"
#include "velmora/virtualos.h"
#include "velmora/xmlrpc.h"

namespace rs = tessaro::velmora::rpcserver;
namespace vos = tessaro::velmora::virtualos;
namespace bv = tessaro::velmora::backendversion;
using Value = rs::Value;
using Words = std::vector<std::string>;

namespace {

Words W(const std::string& op, Value args) { return rs::command_words(op, args, "/u"); }

// The first argument is the token, which does not appear among the words. File names get the
// user's folder in front, and flags appear only when set.
TEST(CommandWords, MeasurementOperations) {
  struct Case {
    const char* op;
    Value args;
    Words words;
  };
  // A name with a blank stays one word. For systemmeter a last argument of 0 is written as "-O 0"
  // but -1 leaves the option out, and a k of 0 or an empty keep list is left out likewise. Omitted
  // counts differ by operation: 10 for estimateRigorTime, 1 for estimateBuildTime.
  const std::vector<Case> cases = {
      {"capacity", {"t", "clean.csv"}, {"capacity", "-inputfile", "/u/clean.csv"}},
      {"capacity", {"t", "my data.csv", true}, {"capacity", "-inputfile", "/u/my data.csv", "-json"}},
      {"modelmeter", {"t", "model.pt", true}, {"model_meter_pt", "/u/model.pt", "-json"}},
      {"printModel", {"t", "model.pt"}, {"printmodel_pt", "/u/model.pt"}},
      {"systemmeter", {"t", "a.py", "model.pt", "clean.csv", true, 0},
       {"system_meter", "/u/a.py", "/u/model.pt", "/u/clean.csv", "-json", "-O", "0"}},
      {"systemmeter", {"t", "a.py", "model.pt", "clean.csv", false, -1},
       {"system_meter", "/u/a.py", "/u/model.pt", "/u/clean.csv"}},
      {"biasmeter", {"t", "a.py", "m.pt", "train.csv", true},
       {"bias_meter", "/u/a.py", "/u/m.pt", "/u/train.csv", "-json"}},
      {"attributeRank", {"t", "c.csv"}, {"attribute_select", "/u/c.csv", "/u/c.csv"}},
      {"attributeRank", {"t", "c.csv", true, true},
       {"attribute_select", "/u/c.csv", "/u/c.csv", "-json", "-just_rank"}},
      {"attributeRank", {"t", "c.csv", false, false, 5, 2, {4, 0, 11}},
       {"attribute_select", "/u/c.csv", "/u/c.csv", "-k", "5", "-O", "2", "-keep", "4,0,11"}},
      {"attributeRank", {"t", "c.csv", false, false, 0, -1, Value::array()},
       {"attribute_select", "/u/c.csv", "/u/c.csv"}},
      {"estimateRigorTime", {"t", "train.csv", "val.csv"},
       {"predict_rigor_time", "/u/train.csv", "/u/val.csv", "-num_seeds", "10"}},
      {"estimateBuildTime", {"t", "train.csv", "val.csv"},
       {"predict_build_time", "/u/train.csv", "/u/val.csv", "-num_seeds", "1"}},
      {"estimateBuildTime", {"t", "train.csv", "val.csv", 3, true},
       {"predict_build_time", "/u/train.csv", "/u/val.csv", "-num_seeds", "3", "-json"}},
  };
  for (const auto& c : cases) EXPECT_EQ(W(c.op, c.args), c.words) << c.op << " " << c.args.dump();
}

// The operations take the tables before the model, but the build tools want the model first:
// train, val, model becomes model, train, val. Changing either order silently swaps files, which
// these lists would show.
TEST(CommandWords, BuildSplitAndExportOperations) {
  struct Case {
    const char* op;
    Value args;
    Words words;
  };
  // Flags go by truth of the value: "yes" sets -balance and an empty text does not. A number keeps
  // its kind when written, so an omitted target gives "1.0" and an integer 1 gives "1". Missing
  // names of rigorRun become "None" under the folder, and its -forcesplit is written even at -1,
  // whereas a class of -1 is left out.
  const std::vector<Case> cases = {
      {"buildModel", {"t", "train.csv", "val.csv", "model.pt"},
       {"autosizing_thermal_NN", "/u/model.pt", "/u/train.csv", "/u/val.csv", "-num_seeds", "1"}},
      {"buildModel", {"t", "train.csv", "val.csv", "model.pt", 1, "yes"},
       {"autosizing_thermal_NN", "/u/model.pt", "/u/train.csv", "/u/val.csv", "-num_seeds", "1", "-balance"}},
      {"buildModel", {"t", "train.csv", "val.csv", "model.pt", 1, ""},
       {"autosizing_thermal_NN", "/u/model.pt", "/u/train.csv", "/u/val.csv", "-num_seeds", "1"}},
      {"buildMEModel", {"t", "tr.csv", "va.csv", "m.pt"},
       {"buildMEClassifier", "/u/m.pt", "/u/tr.csv", "/u/va.csv", "-stopat", "1.0"}},
      {"buildMEModel", {"t", "tr.csv", "va.csv", "m.pt", 1, true, true},
       {"buildMEClassifier", "/u/m.pt", "/u/tr.csv", "/u/va.csv", "-stopat", "1"}},
      {"buildXGBModel", {"t", "tr.csv", "va.csv", "m.pt"}, {"measured_xgboost", "/u/m.pt", "/u/tr.csv", "/u/va.csv"}},
      {"rigorRun", {"t"},
       {"train_rigor", "/u/None", "/u/None", "-num_seeds", "10", "-backend_dir", "./", "-forcesplit", "-1"}},
      {"rigorRun", {"t", "m.pt", "c.csv", "3", 0},
       {"train_rigor", "/u/m.pt", "/u/c.csv", "-num_seeds", "3", "-backend_dir", "./", "-forcesplit", "-1",
        "-optimize_for_class", "0"}},
      {"rigorRun", {"t", "m.pt", "c.csv", 10, 2, true, 7},
       {"train_rigor", "/u/m.pt", "/u/c.csv", "-num_seeds", "10", "-backend_dir", "./", "-forcesplit", "7",
        "-optimize_for_class", "2", "-balance"}},
      {"primeModel", {"t", "tr.csv", "va.csv", "m.pt", 0.95, 1, true},
       {"train_pytorch_sigmoid", "/u/m.pt", "/u/tr.csv", "/u/va.csv", "-stopat", "0.95", "-balance_batches", "-O",
        "1"}},
      {"primeModel", {"t", "tr.csv", "va.csv", "m.pt", 1.0},
       {"train_pytorch_sigmoid", "/u/m.pt", "/u/tr.csv", "/u/va.csv", "-stopat", "1.0"}},
      {"estimatePrimingTime", {"t", "m.pt", "tr.csv", "va.csv", true},
       {"predict_sgd_time", "/u/m.pt", "/u/tr.csv", "/u/va.csv", "-json"}},
      {"splittrainval", {"t", "clean.csv", "train.csv", "val.csv", true, true, 60},
       {"split_trainval", "/u/val.csv", "-inputfile", "/u/clean.csv", "-trainfile", "/u/train.csv", "-riskoverfit",
        "-forcesplit", "60", "--cleanfile"}},
      {"splittrainval", {"t", "clean.csv", "train.csv", "val.csv"},
       {"split_trainval", "/u/val.csv", "-inputfile", "/u/clean.csv", "-trainfile", "/u/train.csv", "-forcesplit",
        "-1"}},
      {"getONNXModel", {"t", "model.pt", "a.onnx"}, {"export", "/u/model.pt", "/u/a.onnx", "--verbose"}},
      {"toPythonPredictor", {"t", "model.vlm", true}, {"toPythonPredictor", "/u/model.vlm", "-turbo"}},
      {"get_model_info", {"t", "model.vlm"}, {"get_model_info", "/u/model.vlm"}},
  };
  for (const auto& c : cases) EXPECT_EQ(W(c.op, c.args), c.words) << c.op << " " << c.args.dump();
}

// Refusals by kind: a name that is not a plain file name, too few or too many arguments, and
// values of the wrong type. A count sent as text is accepted elsewhere if it is an integer, so "3;
// rm" is refused for its content and not for being text.
TEST(CommandWords, BadArgumentsAreRefused) {
  const std::vector<std::pair<const char*, Value>> bad = {
      {"capacity", {"t", "../clean.csv"}},
      {"capacity", {"t", "sub/clean.csv"}},
      {"capacity", {"t", "a\"b.csv"}},
      {"capacity", {"t", ".."}},
      {"capacity", {"t", ""}},
      {"capacity", {"t"}},                                        // missing file name
      {"capacity", {"t", "c.csv", false, 1}},                     // too many
      {"attributeRank", {"t", "c.csv", false, false, "5"}},       // k not an integer
      {"attributeRank", {"t", "c.csv", false, false, 0, -1, {"1"}}},
      {"rigorRun", {"t", "m.pt", "c.csv", "3; rm"}},              // rigor text must be an integer
      {"buildModel", {"t", "a/..", "v.csv", "m.pt"}},             // last component is ".."
      // A folder part is refused by every operation, not cut away.
      {"splittrainval", {"t", "/etc/../tmp/c2.csv", "train.csv", "val.csv"}},
      {"buildModel", {"t", "train.csv", "val.csv", "out/model.pt"}},
      {"getONNXModel", {"t", "model.pt", "out/a.onnx"}},
      {"get_model_info", {"t", "/u/model.vlm"}},
      {"toPythonPredictor", {"t", "x/model.vlm"}},
      {"rigorRun", {"t", "m.pt", "./c.csv"}},
      {"primeModel", {"t", "tr.csv", "va.csv", "m.pt", "0.9"}},   // target must be a number
      {"capacity", {7, "c.csv"}},                                  // token must be text
  };
  for (const auto& [op, args] : bad) EXPECT_THROW(W(op, args), rs::InvalidArgument) << op << " " << args.dump();
  // A name outside the table is an error of its own kind, even though the facade has an operation
  // of that name.
  EXPECT_THROW(W("measuredBalance", {"t"}), rs::NoSuchOperation);
}

TEST(VersionRecord, TriplesAndFloats) {
  EXPECT_EQ(bv::VERSION, 0.991);
  EXPECT_EQ(bv::version_text(), "0.991");
  struct Case {
    double v;
    bv::Triple t;
  };
  // The triple is read from the decimal text: whole part, first digit after the point, then the
  // remaining digits as a number. So 0.991 gives 0, 9, 91, and 1.105 gives 1, 1 and "05", which is
  // 5. With nothing left, as in 0.99's case after a further 9 or in 1.0, the last part is the
  // digit read or 0.
  for (const auto& c : std::vector<Case>{{0.991, {0, 9, 91}}, {1.0, {1, 0, 0}}, {0.99, {0, 9, 9}},
                                         {2.15, {2, 1, 5}}, {10.25, {10, 2, 5}}, {0.0001, {0, 0, 1}},
                                         {1.105, {1, 1, 5}}})
    EXPECT_EQ(bv::totriple(c.v), c.t) << c.v;
  // Of a text with two points the part behind the second is dropped: "2" fills the middle place
  // and nothing remains for the last.
  EXPECT_EQ(bv::totriple("1.2.3"), (bv::Triple{1, 2, 0}));
  EXPECT_THROW(bv::totriple(std::string("3")), std::out_of_range);
  // This value is written as "1e-05", which has no point to split at, so it fails the same way as
  // the text "3".
  EXPECT_THROW(bv::totriple(1e-05), std::out_of_range);
  EXPECT_THROW(bv::totriple("1."), std::out_of_range);
  // A part that is not a number is told apart from a part that is absent, which gives
  // out_of_range.
  EXPECT_THROW(bv::totriple("a.1"), std::invalid_argument);
  EXPECT_EQ(bv::tofloat({1, 2, 3}), 1.23);
  EXPECT_EQ(bv::tofloat({0, 9, 9}), 0.99);
  // Entries beyond the third are ignored; fewer than three are an error.
  EXPECT_EQ(bv::tofloat({1, 0, 0, 7}), 1.0);
  EXPECT_THROW(bv::tofloat({1, 2}), std::out_of_range);
}

// ---- the frame, with stand-in tools under the real tool names -------------

std::atomic<bool> release{false};

// The bar after each argument shows where it ends, so a name with a blank can be told from two
// arguments.
void echo_tool(const std::vector<std::string>& args) {
  for (const auto& a : args) std::cout << a << "|";
  std::cout << "\n";
}
// Heeds no request to stop: an abandoned job's tool runs on until it is
// released. The tests wait until none runs: one left over would write on
// the console while a later test captures it.
std::atomic<int> slow_tools_running{0};
void slow_tool(const std::vector<std::string>&) {
  ++slow_tools_running;
  // Its destructor lowers the count on whichever way the tool is left, after the last output was
  // written. TearDown relies on that: at zero no tool has anything more to print.
  struct Ended {
    ~Ended() { --slow_tools_running; }
  } ended;
  // Ends by itself after about five seconds (500 steps of 10 ms) if a test forgets to release it.
  for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::cout << "built\n";
}
// Names its input by the path it was given, as the real tools do.
void failing_tool(const std::vector<std::string>& args) {
  // Output left unfinished before the failure, as from a tool that stops in the middle of its
  // work.
  std::cout << "half";
  // Argument 2 is the path after "-inputfile", since split_trainval gets the val file first. The
  // reason is expected to be the text between "due to: " and the end of that line, without the
  // "Ending" that follows.
  std::cerr << "2026-12-16 ERROR root: Processing ended due to: " << args.at(2)
            << ": a row's energy is not a number\nEnding\n";
  throw tessaro::support::ToolExit(-1);
}

// Quotes every path it was given, as a tool that cannot read them does, and
// one it made from the first (a model state beside a network file).
void quoting_tool(const std::vector<std::string>& args) {
  const std::string& first = args.at(0);
  // Drops the last three characters of the first path, the ".py" of a script, and adds ".vlm". The
  // result is a path that the caller never sent, but that still has to be shown without the
  // folder.
  throw std::runtime_error("cannot read " + first + ", " + args.at(1) + " or " + args.at(2) + " [" +
                           first.substr(0, first.size() - 3) + ".vlm]");
}

// Accepts two tokens and refuses the rest through the `valid` flag, not by throwing. Both users
// share one folder, so what the tests tell apart is the user id alone.
class RefusingStore : public rs::UserStore {
 public:
  // "good" is user u1's token, "other" user u2's.
  rs::UserRecord authenticate_token(const std::string& token) override {
    rs::UserRecord r;
    r.valid = token == "good" || token == "other";
    // A refused token also gets the id u1; a caller has to look at `valid` first.
    r.userid = token == "other" ? "u2" : "u1";
    r.userdir = dir;
    return r;
  }
  std::string dir;
};

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test before left the flag raised in its TearDown; a slow tool would then end at once and
    // hold no slot.
    release = false;
    // The names are those that command_words produces, so the calls below reach these functions
    // and need no real tools.
    vos::register_tool("model_meter_pt", &echo_tool);
    vos::register_tool("predict_build_time", &echo_tool);
    vos::register_tool("measured_xgboost", &slow_tool);
    vos::register_tool("split_trainval", &failing_tool);
    vos::register_tool("bias_meter", &quoting_tool);
    store = std::make_shared<RefusingStore>();
    store->dir = dir.path() + "/users";
    ::mkdir(store->dir.c_str(), 0700);
    // The second argument is the folder in which log_exists() looks for the users' logs.
    rs::configure(store, dir.path());
  }
  void TearDown() override {
    // Lets a running tool finish before the slot is waited for; the other order would wait out the
    // tool's own limit.
    release = true;
    for (int i = 0; i < 100 && !rs::wait_idle(0.1); ++i) {
    }
    // An abandoned job's tool is no longer in the slot: waited for here, so
    // that nothing of this test runs on into the next.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Bounded, so that a stuck tool shows up as the failed check below and not as a test run that
    // hangs.
    while (slow_tools_running > 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(slow_tools_running, 0) << "a tool of the test still runs";
  }
  // The log is named after the user id, here u1, the owner of the token "good".
  bool log_exists() {
    struct stat st;
    return ::stat((dir.path() + "/u1.log").c_str(), &st) == 0;
  }
  tessaro::support::fs::ScratchDir dir{"rpcframe"};
  std::shared_ptr<RefusingStore> store;
};

TEST_F(Frame, TokenCheckComesFirstAndLeavesNoLog) {
  EXPECT_EQ(rs::call("version", Value::array()), 0.991);
  EXPECT_EQ(rs::call("about", Value::array()).get<std::string>(), rs::about());
  // The second of these two calls also has a bad file name. It still ends as unauthorized, so
  // someone without a token learns nothing about the arguments.
  EXPECT_THROW(rs::call("modelmeter", {"bad", "model.pt"}), rs::UnAuthorizedUserException);
  EXPECT_THROW(rs::call("modelmeter", {"bad", "../x"}), rs::UnAuthorizedUserException);
  EXPECT_FALSE(log_exists());
  EXPECT_THROW(rs::call("modelmeter", {"good", "../x"}), rs::InvalidArgument);
  // A valid token with refused arguments leaves no log either: it begins once a job is actually
  // run.
  EXPECT_FALSE(log_exists());
  EXPECT_THROW(rs::call("terminate", Value::array()), rs::NoSuchOperation);
}

TEST_F(Frame, SynchronousOperationReturnsToolOutputAndEmptiesSlot) {
  Value out = rs::call("modelmeter", {"good", "my model.pt", true});
  // The tool's printed text is the return value. It holds the full path, since output is not
  // rewritten as a failure reason is.
  EXPECT_EQ(out.get<std::string>(), store->dir + "/my model.pt|-json|\n");
  EXPECT_TRUE(log_exists());
  EXPECT_FALSE(rs::isBusy());
}

TEST_F(Frame, LongJobHoldsTheSlotAndLaterCallsWaitForIt) {
  // The answer true means started, not finished: the tool is still waiting for `release` when this
  // returns.
  EXPECT_EQ(rs::call("buildXGBModel", {"good", "tr.csv", "va.csv", "m.pt"}), true);
  EXPECT_TRUE(rs::isBusy());
  EXPECT_EQ(rs::call("version", Value::array()), 0.991);  // answered while the build runs
  // The release comes from another thread because the next call blocks this one until the slot is
  // free.
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  Value out = rs::call("estimateBuildTime", {"good", "tr.csv", "va.csv"});
  releaser.join();
  // Below the 300 ms of the releaser, because the clock is started a little after that thread.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  // Holds just this tool's words: the "built" printed by the job before went to that job's own
  // output.
  EXPECT_EQ(out.get<std::string>(), store->dir + "/tr.csv|" + store->dir + "/va.csv|-num_seeds|1|\n");
  EXPECT_EQ(rs::last_job_status(), 0);
  EXPECT_FALSE(rs::isBusy());
}

TEST_F(Frame, AnAbandonedJobGivesTheStreamsBackAndEmptiesTheSlot) {
  std::ostringstream seen;
  // The stream owns its buffer, so the shared pointer gets a deleter that does nothing.
  auto mine = std::shared_ptr<std::streambuf>(seen.rdbuf(), [](std::streambuf*) {});
  auto before = tessaro::support::capture::exchange_out(mine);
  EXPECT_EQ(rs::call("buildXGBModel", {"good", "tr.csv", "va.csv", "m.pt"}), true);
  // While the job runs the console stream is redirected to the job, so this text does not reach
  // `seen`. The flush makes sure it is not merely waiting in a buffer.
  std::cout << "while the job runs" << std::flush;
  EXPECT_EQ(seen.str(), "");
  // The tool itself runs on; giving up the job only takes the streams and the slot back. TearDown
  // waits for the tool.
  rs::abandon_job();
  std::cout << "after" << std::flush;
  EXPECT_EQ(seen.str(), "after");
  EXPECT_FALSE(rs::isBusy());
  // Set by abandoning the job and different from the -1 of a failed tool.
  EXPECT_EQ(rs::last_job_status(), -15);
  rs::abandon_job();  // no job: nothing to do
  // The buffer belongs to a local, so it must be taken out of the console stream before the test
  // ends.
  tessaro::support::capture::exchange_out(before);
}

// The reason names the files as the caller knows them, without the place of
// the user's folder.
TEST_F(Frame, FailedSplitIsReportedAsFailure) {
  // A tool's failure is an answer of false, not an exception; the reason has to be asked for
  // afterwards.
  EXPECT_EQ(rs::call("splittrainval", {"good", "clean.csv", "train.csv", "val.csv"}), false);
  // Inside the server the reason keeps the full path. The folder is removed only in the answer to
  // lastJobStatus below.
  EXPECT_EQ(rs::last_job_reason(), store->dir + "/clean.csv: a row's energy is not a number");
  EXPECT_EQ(rs::call("lastJobStatus", {"good"}),
            (Value{{"status", -1}, {"reason", "clean.csv: a row's energy is not a number"}}));
  EXPECT_THROW(rs::call("lastJobStatus", {"bad"}), rs::UnAuthorizedUserException);
}

// Each user is told of their own last job only, whoever ran one since.
TEST_F(Frame, JobStatusIsEachUsersOwn) {
  const Value fine{{"status", 0}, {"reason", ""}};
  // A user without a job gets the same answer as after one that ended well.
  EXPECT_EQ(rs::call("lastJobStatus", {"other"}), fine);  // none yet
  EXPECT_EQ(rs::call("modelmeter", {"good", "model.pt"}), store->dir + "/model.pt|\n");
  EXPECT_EQ(rs::call("splittrainval", {"other", "theirs.csv", "train.csv", "val.csv"}), false);
  EXPECT_EQ(rs::call("lastJobStatus", {"good"}), fine);
  const Value failed{{"status", -1}, {"reason", "theirs.csv: a row's energy is not a number"}};
  EXPECT_EQ(rs::call("lastJobStatus", {"other"}), failed);
  // A later success of the first user must leave the second user's failure in place, which the
  // last check confirms.
  EXPECT_EQ(rs::call("modelmeter", {"good", "model.pt"}), store->dir + "/model.pt|\n");
  EXPECT_EQ(rs::call("lastJobStatus", {"other"}), failed);
}

// Each name is shown as the caller gave it, cut short like any outside text.
TEST_F(Frame, JobStatusCutsEveryName) {
  // 200 KiB of text per name, expected as 64 characters and three dots.
  const std::string big(200 << 10, 'z'), cut = std::string(64, 'z') + "...";
  // In the first case "a" is the beginning of both other names, so a replacement that took the
  // shortest first would spoil the longer ones. In the second the made-up ".vlm" name is cut as
  // well, though it was not among the arguments.
  const struct {
    std::vector<std::string> names;
    std::string reason;
  } cases[] = {
      {{"a.py", "a.py.pt", "a"}, "cannot read a.py, a.py.pt or a [a.vlm]"},
      {{big, "m.pt", big + ".csv"}, "cannot read " + cut + ", m.pt or " + cut + " [" + cut + "]"},
  };
  for (const auto& c : cases) {
    // The tool threw before printing, so its output is empty; an exception that is no ToolExit
    // also gives status -1.
    EXPECT_EQ(rs::call("biasmeter", {"good", c.names[0], c.names[1], c.names[2]}), "");
    EXPECT_EQ(rs::call("lastJobStatus", {"good"}), (Value{{"status", -1}, {"reason", c.reason}}));
  }
}

TEST_F(Frame, MissingToolIsTheRunnersError) {
  // An operation whose tool is not built yet, while there is one.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> candidates = {
      {"estimatePrimingTime", {"good", "model.pt", "train.csv", "val.csv"}, "predict_sgd_time"},
      {"estimateBuildTime", {"good", "train.csv", "val.csv"}, "predict_build_time"},
      {"estimateRigorTime", {"good", "train.csv", "val.csv"}, "predict_rigor_time"},
  };
  for (const auto& [op, args, tool] : candidates) {
    // Operations whose tool is in the build cannot show the error, so the search goes on to the
    // next.
    if (tessaro::tools::tool_table().count(tool)) continue;
    Value values = Value::array();
    for (const std::string& a : args) values.push_back(a);
    EXPECT_THROW(rs::call(op, values), vos::NoSuchTool);
    // The slot must be free again after a start that failed, or later jobs would wait for nothing.
    EXPECT_FALSE(rs::isBusy());
    return;
  }
  // Reported as skipped, not as passed, because nothing was checked.
  GTEST_SKIP() << "every tool of these operations is built";
}

TEST(LocalStore, AcceptsEveryTokenForOneUser) {
  rs::localdb db("/tmp/local4711-abc");
  for (const char* t : {"x", "", "other"}) {
    auto r = db.authenticate_token(t);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.token, t);
    // The user id is the last component of the folder the store was made with; the token has no
    // influence on it.
    EXPECT_EQ(r.userid, "local4711-abc");
    EXPECT_EQ(r.userdir, "/tmp/local4711-abc");
    EXPECT_EQ(r.userdir, db.usersdir());
  }
}

}  // namespace

namespace {

// The termination flag stays raised for the rest of the process, so the
// signals are sent in a child process of their own. The terminate signal
// without a job only prints; every other ending signal ends the process
// with 128 + its number.
TEST(JobControl, TerminateWithoutAJobOnlyPrintsAndOtherSignalsEnd) {
  // This style starts the test program anew for the child instead of only forking, which matters
  // when threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's error stream only. The handler prints to standard
  // output, so its text is captured and passed on to std::cerr along with the two values.
  EXPECT_EXIT(
      {
        const bool busy = rs::isBusy();
        testing::internal::CaptureStdout();
        rs::signalhandler(15);
        const std::string out = testing::internal::GetCapturedStdout();
        // The process goes on with the flag raised.
        std::cerr << "busy " << busy << ", flag " << rs::server_terminating() << "\n" << out;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^busy 0, flag 1\nRPCServer got signal: 15\nShutting down RPC server\n$");
  // 2, 1 and 10 end with 130, 129 and 138. Signal 15 is missing here because it has just been
  // shown to return.
  for (const int signum : {2, 1, 10})
    EXPECT_EXIT(rs::signalhandler(signum), ::testing::ExitedWithCode(128 + signum), "") << signum;
}

}  // namespace

namespace {

// Over XML-RPC only the operation table answers: the library's own system
// methods, the one that runs several calls in one request among them, and
// unknown names are faults.
TEST(PublishedOperations, OnlyTheOperationTableAnswers) {
  auto request = [](const std::string& method, const std::string& params) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" + params +
           "</params></methodCall>";
  };
  // A well-formed call of an operation that does exist, so system.multicall is refused for its own
  // name and not for what it carries.
  const std::string version_call =
      "<value><struct><member><name>methodName</name><value><string>version</string></value></member>"
      "<member><name>params</name><value><array><data></data></array></value></member></struct></value>";
  // The counterpart to the refusals: the same request form with a published name gives no fault.
  EXPECT_EQ(tessaro::velmora::xmlrpc::handle_request(request("version", "")).find("<fault>"), std::string::npos);
  const std::pair<const char*, std::string> refused[] = {
      {"system.listMethods", ""},
      {"system.methodHelp", "<param><value><string>version</string></value></param>"},
      {"system.methodSignature", "<param><value><string>version</string></value></param>"},
      {"system.multicall", "<param><value><array><data>" + version_call + version_call + "</data></array></value></param>"},
      {"system.capabilities", ""},
      {"system.shutdown", "<param><value><string>x</string></value></param>"},
      {"no.such.operation", ""},
  };
  for (const auto& [method, params] : refused) {
    const std::string answer = tessaro::velmora::xmlrpc::handle_request(request(method, params));
    EXPECT_NE(answer.find("<fault>"), std::string::npos) << method << answer;
    // The message has to name the outer method, which shows that the refusal came from the
    // operation table and not from a failed parse.
    EXPECT_NE(answer.find(std::string("no such operation: ") + method), std::string::npos) << method << answer;
  }
}

}  // namespace

namespace {

// A fault or refusal quotes what a caller sent, token or none, cut short:
// a name or value of megabytes makes a line of a few dozen bytes.
TEST(Faults, QuoteOutsideInputCutShort) {
  const std::string big(400 << 10, 'z');
  const auto call = [](const std::string& method, const std::string& value) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params><param><value>" +
           value + "</value></param></params></methodCall>";
  };
  // Each expected text ends after eight characters of the long input: enough to show that it was
  // quoted. The "&lt;" appears because the fault text is itself written as XML.
  const struct {
    const char* what;
    std::string request, says;
  } requests[] = {
      {"unknown value element", call("version", "<" + big + "/>"),
       "XML element is named &lt;zzzzzzzz"},
      {"int of 400,000 digits", call("version", "<int>" + std::string(400000, '9') + "</int>"),
       "value '99999999"},
      {"double of a long text", call("version", "<double>" + big + "</double>"), "value 'zzzzzzzz"},
      {"root element", "<?xml version=\"1.0\"?><" + big + "/>", "we have a &lt;zzzzzzzz"},
      {"unknown operation", call(big, "<int>1</int>"), "no such operation: zzzzzzzz"},
  };
  for (const auto& r : requests) {
    const std::string answer = tessaro::velmora::xmlrpc::handle_request(r.request);
    // Failure messages are cut too, since an answer that was not shortened would fill the console.
    EXPECT_NE(answer.find("<fault>"), std::string::npos) << r.what << ": " << answer.substr(0, 300);
    EXPECT_NE(answer.find(r.says), std::string::npos) << r.what << ": " << answer.substr(0, 1000);
    // The limit covers the whole answer with its XML frame, against inputs of about 400,000
    // characters.
    EXPECT_LT(answer.size(), 1000u) << r.what;
  }
  try {
    W("capacity", {"t", "sub/" + big});
    ADD_FAILURE() << "a file name with a folder part was taken";
  } catch (const rs::InvalidArgument& e) {
    // The cut counts the whole name: "sub/" and 60 letters make 64, then the dots.
    EXPECT_EQ(std::string(e.what()), "argument filename is not a plain file name: sub/" + std::string(60, 'z') + "...");
  }
}

// Deep nesting is refused before the XML library builds its tree. What
// hides a '<' from the scan (character data, comments, quoted values) and
// empty elements do not count, and a call nested within the bound is read.
TEST(Faults, DeepNestingIsRefusedBeforeParsing) {
  const auto call = [](const std::string& params) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>version</methodName><params>" + params +
           "</params></methodCall>";
  };
  // Repeats a piece of markup; opening tags repeated without their ends are enough to make depth.
  const auto times = [](int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string deep = "nests deeper than 200 elements";
  // methodCall and params are two levels already, so 199 further openings make 201, one too many.
  // Fifty lists of three elements each, with the three around them, make 153 and are read; that
  // call then fails for having an argument at all.
  const struct {
    const char* what;
    std::string request;
    std::string says;
  } requests[] = {
      {"170,000 openings", call("<param><value>" + times(170000, "<a>") + "</value></param>"), deep},
      {"201 levels", call(times(199, "<a>")), deep},
      {"50 nested lists", call("<param>" + times(50, "<value><array><data>") + times(50, "</data></array></value>") +
                               "</param>"),
       "version takes no arguments"},
      {"hidden and empty elements",
       call("<param><value><string><![CDATA[" + times(300, "<a>") + "]]>" + times(300, "<!--<a>-->") +
            "</string></value></param>" + times(300, "<?a <a>?><a b='>'/>")),
       "<fault>"},
  };
  for (const auto& r : requests) {
    const std::string answer = tessaro::velmora::xmlrpc::handle_request(r.request);
    EXPECT_NE(answer.find("<fault>"), std::string::npos) << r.what << ": " << answer.substr(0, 300);
    EXPECT_NE(answer.find(r.says), std::string::npos) << r.what << ": " << answer.substr(0, 1000);
    // These are faults as well, but they must come from behind the depth check, so its message may
    // not appear.
    if (r.says != deep) {
      EXPECT_EQ(answer.find(deep), std::string::npos) << r.what;
    }
  }
  // 200 levels are left to the parser, which finds them unclosed.
  EXPECT_EQ(tessaro::velmora::xmlrpc::handle_request(call(times(198, "<a>"))).find(deep), std::string::npos);
}

// The checks before the parse read markup only where the parser does:
// inside a comment, a character data section or a processing instruction a
// document type or a 64-bit integer is text. A UTF-8 text may begin with a
// byte-order mark.
TEST(Faults, ChecksBeforeTheParseReadMarkupAsTheParserDoes) {
  // `prolog` goes between the XML declaration and the root element, the place where a document
  // type would stand.
  const auto call = [](const std::string& method, const std::string& params, const std::string& prolog = "") {
    return "<?xml version=\"1.0\"?>" + prolog + "<methodCall><methodName>" + method + "</methodName><params>" +
           params + "</params></methodCall>";
  };
  const auto text = [](const std::string& inside) {
    return "<param><value><string>" + inside + "</string></value></param>";
  };
  const std::string version = "<double>0.991</double>";
  const std::string no_arguments = "version takes no arguments", declaration = "document type or entity declaration",
                    malformed = "malformed 64-bit integer";
  // The expected text tells how far a request came. The version number means it was read and
  // answered; "takes no arguments" means the parse succeeded and the operation refused the value;
  // the other two come from the checks before the parse.
  const struct {
    const char* what;
    std::string request, says;
  } requests[] = {
      {"document type in a comment", call("version", "", "<!-- <!DOCTYPE x [<!ENTITY e 'e'>]> -->"), version},
      {"document type in an instruction", call("version", "<?note <!DOCTYPE x>?>"), version},
      {"document type in character data", call("version", text("<![CDATA[<!DOCTYPE x>]]>")), no_arguments},
      {"64-bit integer in character data", call("version", text("<![CDATA[<i8>x</i8>]]>")), no_arguments},
      {"64-bit integer in a comment", call("version", "<!-- <i8>x</i8> -->"), version},
      {"64-bit integer in an instruction", call("version", "<?note <ex:i8>x</ex:i8>?>"), version},
      {"byte-order mark", "\xEF\xBB\xBF" + call("version", ""), version},
      {"byte-order mark and a 64-bit integer", "\xEF\xBB\xBF" + call("version", "<param><value><i8>-5</i8></value></param>"),
       no_arguments},
      // Outside them the markup still counts.
      {"document type after a comment", call("version", "", "<!-- x --><!DOCTYPE x>"), declaration},
      {"malformed 64-bit integer after character data",
       call("version", text("<![CDATA[x]]>") + "<param><value><i8>4L</i8></value></param>"), malformed},
      {"byte-order mark and a document type", "\xEF\xBB\xBF<!DOCTYPE x>" + call("version", ""), declaration},
  };
  for (const auto& r : requests) {
    const std::string answer = tessaro::velmora::xmlrpc::handle_request(r.request);
    EXPECT_NE(answer.find(r.says), std::string::npos) << r.what << ": " << answer.substr(0, 1000);
  }
}

// A 64-bit integer is read over its whole range, its lowest value included,
// whether it comes as an XML-RPC value or as the text of an integer
// argument; one past either end is refused.
TEST(Faults, SixtyFourBitIntegersReadOverTheirWholeRange) {
  namespace xr = tessaro::velmora::xmlrpc;
  const auto call = [](const std::string& i8) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>version</methodName><params><param><value><i8>" + i8 +
           "</i8></value></param></params></methodCall>";
  };
  // -1 stands for the ordinary negative case between the two ends of the range.
  for (const long long n : {std::numeric_limits<long long>::min(), -1LL, std::numeric_limits<long long>::max()}) {
    const xr::Call read = xr::read_call(call(std::to_string(n)));
    // read_call reports a refusal in a field and does not throw, so an empty text means that the
    // call was read.
    EXPECT_EQ(read.refusal, "") << n;
    EXPECT_EQ(read.args, Value::array({n})) << n;
  }
  // One below the lowest, one above the highest, and minus two to the power of 64, which would
  // become 0 if it were merely cut to 64 bits.
  for (const char* beyond : {"-9223372036854775809", "9223372036854775808", "-18446744073709551616"}) {
    EXPECT_NE(xr::read_call(call(beyond)).refusal.find("malformed 64-bit integer"), std::string::npos) << beyond;
  }
  // A count given as text goes through its own integer reading and must reach the tool digit for
  // digit.
  EXPECT_EQ(W("buildModel", {"t", "a", "b", "c", "-9223372036854775808"}),
            (Words{"autosizing_thermal_NN", "/u/c", "/u/a", "/u/b", "-num_seeds", "-9223372036854775808"}));
  // Word 4 is the value after "-num_seeds", behind the tool name, the two files and the option
  // itself.
  EXPECT_EQ(W("rigorRun", {"t", "m", "c", "9223372036854775807"}).at(4), "9223372036854775807");
  EXPECT_THROW(W("rigorRun", {"t", "m", "c", "9223372036854775808"}), rs::InvalidArgument);
}

// The token a large body carries is found without parsing it, in every
// form the parser reads as the same text; where it finds one, the parser
// reads that very text, and markup it does not follow gives none.
TEST(Faults, TokenOfALargeBodyIsFoundWithoutParsingIt) {
  const auto call = [](const std::string& first) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>capacity</methodName><params>" + first +
           "<param><value>clean.csv</value></param></params></methodCall>";
  };
  // Blanks around a <string> element are dropped, but in a bare value they belong to the text, as
  // " t0k " shows. Both "\r\n" and a lone "\r" become "\n". No token is given for comments or
  // instructions inside the text, for bad references, for unclosed markup or for a text of 5,000
  // characters. With no parameter before it "clean.csv" is returned: the first text counts,
  // whatever it means.
  const struct {
    std::string body;
    std::optional<std::string> token;
  } cases[] = {
      {call("<param><value><string>t0k</string></value></param>"), "t0k"},
      {call("\n <param>\n  <value>t0k</value></param>"), "t0k"},
      {call("<param><value> <string>t0k</string> </value></param>"), "t0k"},
      {call("<param><value>\r\n\t<string>t0k</string>\n</value></param>"), "t0k"},
      {call("<param><value> t0k </value></param>"), " t0k "},
      {call("<param><value><string><![CDATA[t0k]]></string></value></param>"), "t0k"},
      {call("<param><value><![CDATA[t0k]]></value></param>"), "t0k"},
      {call("<param><value><string>t<![CDATA[<0&]]>k</string></value></param>"), "t<0&k"},
      {call("<param><value><string>&#116;0&#x6B;</string></value></param>"), "t0k"},
      {call("<param><value>t&amp;k&lt;&gt;&quot;&apos;</value></param>"), "t&k<>\"'"},
      {call("<param><value>&#xE9;&#8364;</value></param>"), "\xC3\xA9\xE2\x82\xAC"},
      {call("<param><value>&#x1F600;</value></param>"), std::nullopt},
      {call("<param><value>a\r\nb\rc</value></param>"), "a\nb\nc"},
      {call("<param><value><i4>5</i4></value></param>"), std::nullopt},
      {call("<param><value><string>t<!-- c -->0k</string></value></param>"), std::nullopt},
      {call("<param><value><string>t<?pi x?>0k</string></value></param>"), std::nullopt},
      {call("<param><value>&#0;</value></param>"), std::nullopt},
      {call("<param><value>&#xD800;</value></param>"), std::nullopt},
      {call("<param><value>&#x110000;</value></param>"), std::nullopt},
      {call("<param><value>&#99999999999999999999;</value></param>"), std::nullopt},
      {call("<param><value>&nbsp;</value></param>"), std::nullopt},
      {call("<param><value>&amp</value></param>"), std::nullopt},
      {call("<param><value><![CDATA[t0k</value></param>"), std::nullopt},
      {call("<param><value><string>t0k</string>x</value></param>"), std::nullopt},
      {call("<param><value>" + std::string(5000, 'a') + "</value></param>"), std::nullopt},
      {call(""), "clean.csv"},
      {"<methodCall><methodName>version</methodName></methodCall>", std::nullopt},
      {"<methodCall><methodName>capacity</methodName><params><param><value><string>t0k", std::nullopt},
  };
  namespace xr = tessaro::velmora::xmlrpc;
  for (const auto& c : cases) {
    EXPECT_EQ(xr::first_text_param(c.body), c.token) << c.body;
    // No result is not a refusal of the call, so there is nothing to compare with the parser.
    if (!c.token) continue;
    const xr::Call parsed = xr::read_call(c.body);
    ASSERT_EQ(parsed.refusal, "") << c.body;
    // Both readings must agree: if they differed, a body could be judged by one token and run
    // under another.
    EXPECT_EQ(parsed.args.at(0), *c.token) << c.body;
  }
}

}  // namespace
