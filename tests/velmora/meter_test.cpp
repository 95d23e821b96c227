// The facade against a recording stand-in backend and session: what each
// operation uploads, the exact argument list it sends, how long jobs are
// waited for, and the ranking texts.
#include "velmora/cloudconnect.h"
#include "velmora/meter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "support/exits.h"
#include "support/fs.h"

namespace v = tessaro::velmora;
using v::Meter;
using Value = v::Value;

namespace {

// Runs the static Meter operations against hand-written doubles and compares what those recorded
// with exact lists. Meter finds its backend and session in the process-wide v::meter::state(), so
// Facade puts a RecordingBackend and a RecordingSession there and a test reads their records after
// the call. Ranking adds a small table file for the column ranking. CloudSeam leaves the state
// empty and replaces factories in cloud_hooks(), so that sign-in and connecting obtain a scripted
// session by themselves. State and hooks outlive a test, so the fixtures clear what they set in
// TearDown, and loops over cases call SetUp() again for empty records.
struct Call {
  std::string op;
  Value args;
};

// Answers are looked up in a fixed order: the isBusy queue, then the `answers` map, then the
// built-in defaults. An entry for "isBusy" in the map therefore has no effect.
class RecordingBackend : public v::RpcBackend {
 public:
  Value call(const std::string& op, const Value& args) override {
    // Recorded before the answer is worked out, so a call whose scripted answer throws is still in
    // the list.
    calls.push_back({op, args});
    if (op == "isBusy") {
      // An empty queue means idle: a test that scripts nothing sees its job finished at the first
      // question.
      if (busy_answers.empty()) return false;
      bool b = busy_answers.front();
      busy_answers.erase(busy_answers.begin());
      return b;
    }
    // A scripted answer wins over the defaults below, lastJobStatus and version included, and may
    // throw to play a failing backend.
    auto it = answers.find(op);
    if (it != answers.end()) return it->second(args);
    // The reason is given only with a nonzero status, so a test may set `reason` and still see an
    // empty one after a job that ended well. The list of name and value pairs becomes an object,
    // where the flat argument lists become arrays.
    if (op == "lastJobStatus") return Value{{"status", status}, {"reason", status ? reason : ""}};
    if (op == "version") return 0.991;
    // Not an empty text: datameter takes that as a sign to ask how the job ended, which would add
    // a second call to the record.
    if (op == "capacity") return "{}";
    return "answer of " + op;
  }
  // Returns at once, so a wait of several five-second pauses costs the test no time and is checked
  // by its list.
  void pause(double seconds) override { pauses.push_back(seconds); }
  // Logged among the calls under a name of its own, so that ops() shows where in the sequence the
  // job was given up.
  void abandon() override { calls.push_back({"abandon", Value()}); }

  std::vector<Call> calls;
  std::vector<bool> busy_answers;
  std::vector<double> pauses;
  std::map<std::string, std::function<Value(const Value&)>> answers;
  int status = 0;
  std::string reason;

  std::vector<std::string> ops() const {
    std::vector<std::string> o;
    for (const auto& c : calls) o.push_back(c.op);
    return o;
  }
  // Searches from the newest call back, for tests that run one operation several times. The
  // reference points into `calls`, so a further call on the backend can leave it dangling; use it
  // at once.
  const Call& last(const std::string& op) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->op == op) return *it;
    // An absent call fails the test through the exception, with the operation named.
    throw std::runtime_error("no call of " + op);
  }
};

// The session side of an operation: file transfers are noted but nothing is moved, and the other
// answers are fixed. The "tok" of getToken() is what the expected argument lists begin with.
class RecordingSession : public v::MeterSession {
 public:
  bool login(const std::optional<std::string>&, const std::optional<std::string>&, bool) override { return true; }
  bool change_passwd() override { return false; }
  // Throws so that a test can see Meter::terminate() turn a session's refusal into false.
  bool terminate() override { throw v::ConnectionError("cannot"); }
  void download(const std::string& r, const std::string& l) override { downloads.emplace_back(r, l); }
  std::string remote_crc32(const std::string&) override { return "00000000"; }
  bool exists(const std::string&, const std::string&) override { return false; }
  bool upload(const std::string& f, const std::string&) override {
    // Keeps the local path as the caller gave it. The plain name that the backend is told is
    // checked in the argument list instead, so the two together show where the folder part is
    // dropped.
    uploads.push_back(f);
    return true;
  }
  void prepareTemplates() override {}
  void finishTemplates() override {}
  int getRPCport() override { return -1; }
  int getPort() override { return -1; }
  std::string getActualServer() override { return "localhost"; }
  std::string getToken() override { return "tok"; }
  bool wipe() override { return true; }

  std::vector<std::string> uploads;
  // Pairs of remote name and local path, in the order asked.
  std::vector<std::pair<std::string, std::string>> downloads;
};

class Facade : public ::testing::Test {
 protected:
  // Also called from within tests, between cases. New doubles are made each time, so records,
  // scripted answers and the busy queue of the case before are gone; anything a test scripts must
  // be set after this call.
  void SetUp() override {
    backend = std::make_shared<RecordingBackend>();
    sess = std::make_shared<RecordingSession>();
    auto& st = v::meter::state();
    // Ownership is shared with the fixture: the test can still read the doubles after an
    // operation, or after the state itself was emptied.
    st.rpcserver = backend;
    st.quantor = sess;
    st.server_quantor = nullptr;
    v::meter::set_interrupt_check(nullptr);
  }
  void TearDown() override {
    v::meter::state() = {};
    // The check may hold references to a test's locals, as the one in the interrupt test does, and
    // must not be called once they are gone.
    v::meter::set_interrupt_check(nullptr);
  }
  using Uploads = std::vector<std::string>;
  std::shared_ptr<RecordingBackend> backend;
  std::shared_ptr<RecordingSession> sess;
};

// Full paths are uploaded but plain names are sent: datameter("/x/c.csv", true) uploads "/x/c.csv"
// and tells the backend "c.csv". A model or table left at its default is not uploaded unless a
// flag asks for it, while the default script a.py is, in systemmeter() and biasmeter() alike.
TEST_F(Facade, SingleCallOperationsSendExactArguments) {
  struct Case {
    // Needs no capture, since Meter reaches the doubles through the shared state; the same
    // function works on whichever pair SetUp() installed last.
    std::function<void()> run;
    std::string op;
    Value args;
    std::vector<std::string> uploads;
  };
  const std::vector<Case> cases = {
      {[] { Meter::datameter(); }, "capacity", {"tok", "clean.csv", false}, {}},
      {[] { Meter::datameter(std::string("/x/y/c.csv"), false, true); }, "capacity", {"tok", "c.csv", true}, {}},
      {[] { Meter::datameter(std::string("/x/c.csv"), true); }, "capacity", {"tok", "c.csv", false}, {"/x/c.csv"}},
      {[] { Meter::modelmeter(std::string("d/m.pt")); }, "modelmeter", {"tok", "m.pt", false}, {"d/m.pt"}},
      {[] { Meter::modelmeter(); }, "modelmeter", {"tok", "model.pt", false}, {}},
      {[] { Meter::systemmeter(); }, "systemmeter", {"tok", "a.py", "model.pt", "clean.csv", false, -1}, {"a.py"}},
      {[] { Meter::systemmeter("s/stub.py", {}, {}, true, 0, true); }, "systemmeter",
       {"tok", "stub.py", "model.pt", "clean.csv", true, 0}, {"s/stub.py", "clean.csv"}},
      {[] { Meter::systemmeter("a.py", {}, std::string("/t/c1.csv"), false, -1, false); }, "systemmeter",
       {"tok", "a.py", "model.pt", "c1.csv", false, -1}, {"a.py"}},
      {[] { Meter::biasmeter(); }, "biasmeter", {"tok", "a.py", "model.pt", "train.csv", false}, {"a.py"}},
      {[] { Meter::estimateBuildTime(); }, "estimateBuildTime", {"tok", "train.csv", "val.csv", 1, false}, {}},
      {[] { Meter::estimateRigorTime(); }, "estimateRigorTime", {"tok", "train.csv", "val.csv", 10, false}, {}},
      {[] { Meter::estimatePrimingTime({}, std::string("p/t.csv")); }, "estimatePrimingTime",
       {"tok", "model.pt", "t.csv", "val.csv", false}, {"p/t.csv"}},
      {[] { Meter::measuredBalance(); }, "measuredBalance",
       {"tok", "trainprob.csv", "valprob.csv", "train.csv", "val.csv"}, {}},
      {[] { Meter::printModel(); }, "printModel", {"tok", "model.pt"}, {}},
      {[] { Meter::toPythonPredictor({}, true); }, "toPythonPredictor", {"tok", "model.vlm", true}, {}},
      {[] { Meter::get_model_info(); }, "get_model_info", {"tok", "model.vlm"}, {}},
  };
  for (const auto& c : cases) {
    // Without new doubles the second case would find two calls on record and the uploads of the
    // first.
    SetUp();
    // printModel writes its answer to the console. The capture has to be ended before the next
    // round, as the test library allows one at a time.
    testing::internal::CaptureStdout();
    c.run();
    testing::internal::GetCapturedStdout();
    // Stops here on a wrong count, because the next lines index the first call.
    ASSERT_EQ(backend->calls.size(), 1u) << c.op;
    EXPECT_EQ(backend->calls[0].op, c.op);
    EXPECT_EQ(backend->calls[0].args, c.args) << c.op;
    EXPECT_EQ(sess->uploads, c.uploads) << c.op;
  }
}

TEST_F(Facade, AboutAndVersionTakeNoToken) {
  EXPECT_EQ(Meter::version(), 0.991);
  EXPECT_EQ(Meter::about(), "answer of about");
  // The first call on record is version's; an empty list means that not even the token was sent.
  EXPECT_EQ(backend->calls[0].args, Value::array());
  EXPECT_TRUE(sess->uploads.empty());
}

TEST_F(Facade, ModelFileOperations) {
  testing::internal::CaptureStdout();
  Meter::printModel();
  // The folder stays on the caller's side: the backend is asked for "net.onnx", and the download
  // puts it at "out/dir/net.onnx". The last argument, false, keeps the answer off the console, so
  // the captured text is printModel's alone.
  Meter::getONNXModel("out/dir/net.onnx", {}, false);
  std::string quiet = testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "answer of printModel\n");
  EXPECT_EQ(backend->last("getONNXModel").args, (Value{"tok", "model.pt", "net.onnx"}));
  // Checked before the second export below can add a download of its own.
  ASSERT_EQ(sess->downloads.size(), 1u);
  EXPECT_EQ(sess->downloads[0], std::make_pair(std::string("net.onnx"), std::string("out/dir/net.onnx")));
  testing::internal::CaptureStdout();
  Meter::getONNXModel("n.onnx", std::string("m/x.pt"), true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "answer of getONNXModel\n");
  // The single entry also shows that the two earlier operations, run on the default model.pt,
  // uploaded nothing.
  EXPECT_EQ(sess->uploads, std::vector<std::string>{"m/x.pt"});
}

// A long job is one start call followed by questions: isBusy until it says no, a pause after each
// yes, then lastJobStatus once. Files are fetched after that, and only when the caller named a
// place for them.
TEST_F(Facade, LongJobsSendArgumentsPollAndDownload) {
  struct Case {
    std::function<void()> run;
    std::string op;
    Value args;
    std::vector<std::string> uploads;
    std::vector<std::pair<std::string, std::string>> downloads;
  };
  // Uploads are listed in the order made: buildXGBModel takes the model first but sends both
  // tables before it. In the second case the backend builds "model.pt" and the download renames it
  // to "out/m.pt". rigorRun sends its count as text ("3"), buildModel as a number (1).
  const std::vector<Case> cases = {
      {[] { Meter::buildModel(); }, "buildModel", {"tok", "train.csv", "val.csv", "model.pt", 1, false}, {}, {}},
      {[] { Meter::buildModel({}, std::string("d/tr.csv"), {}, std::string("out/m.pt"), 1, true); }, "buildModel",
       {"tok", "tr.csv", "val.csv", "model.pt", 1, true}, {"d/tr.csv"}, {{"model.pt", "out/m.pt"}}},
      {[] { Meter::buildMEModel({}, {}, {}, {}, 0.9); }, "buildMEModel",
       {"tok", "train.csv", "val.csv", "model.pt", 0.9}, {}, {}},
      {[] { Meter::buildXGBModel(std::string("a/m.pt"), std::string("b/t.csv"), std::string("c/v.csv")); },
       "buildXGBModel", {"tok", "t.csv", "v.csv", "m.pt"}, {"b/t.csv", "c/v.csv", "a/m.pt"}, {}},
      {[] { Meter::rigorRun({}, std::string("/s/clean1.csv"), {}, 3); }, "rigorRun",
       {"tok", "model.pt", "clean1.csv", "3", -1, false, -1}, {}, {}},
      {[] { Meter::rigorRun(std::string("m.pt"), {}, {}, 10, 2, true, true, 60); }, "rigorRun",
       {"tok", "m.pt", "clean.csv", "10", 2, true, 60}, {"m.pt", "clean.csv"}, {}},
      {[] { Meter::primeModel(std::string("x/m.pt"), {}, {}, {}, 0.95, 1, true); }, "primeModel",
       {"tok", "train.csv", "val.csv", "m.pt", 0.95, 1, true}, {"x/m.pt"}, {}},
  };
  for (const auto& c : cases) {
    SetUp();
    // Two busy answers and one idle one give three questions and, as a pause follows a busy answer
    // only, two pauses.
    backend->busy_answers = {true, true, false};
    c.run();
    // With at() an empty record fails the case by an exception instead of reading past the end.
    EXPECT_EQ(backend->calls.at(0).op, c.op);
    EXPECT_EQ(backend->calls.at(0).args, c.args) << c.op;
    // The exact sequence matters: the status is asked after the job is idle, since before that it
    // could not be this job's.
    EXPECT_EQ(backend->ops(),
              (std::vector<std::string>{c.op, "isBusy", "isBusy", "isBusy", "lastJobStatus"}));
    EXPECT_EQ(backend->pauses, (std::vector<double>{5, 5}));
    EXPECT_EQ(sess->uploads, c.uploads) << c.op;
    EXPECT_EQ(sess->downloads, c.downloads) << c.op;
  }
}

TEST_F(Facade, FinishedJobCostsOneQuestionAndFalseSkipsTheWait) {
  // The double answers the start call with a text. That counts as started; it takes the answer
  // false to skip the wait.
  Meter::buildXGBModel();
  EXPECT_EQ(backend->ops(), (std::vector<std::string>{"buildXGBModel", "isBusy", "lastJobStatus"}));
  EXPECT_TRUE(backend->pauses.empty());
  SetUp();
  // After false nothing more is asked and nothing is fetched, although a target "t.pt" was named.
  backend->answers["buildModel"] = [](const Value&) { return false; };
  Meter::buildModel({}, {}, {}, std::string("t.pt"));
  EXPECT_EQ(backend->ops(), std::vector<std::string>{"buildModel"});
  EXPECT_TRUE(sess->downloads.empty());
}

// A failed tool is a failure that carries the tool's own reason, for the
// builds, the split and a measurement that printed nothing.
TEST_F(Facade, FailedJobsAreFailuresWithTheToolsReason) {
  // Three routes to the same exception: a build that fails after its wait, a split that answers
  // false, and a measurement that returns an empty text. The message names the tool, so the
  // operation buildMEModel is reported as buildMEClassifier.
  struct Case {
    std::function<void()> run;
    std::string says;
  } cases[] = {
      {[] { Meter::buildMEModel({}, {}, {}, std::string("t.pt")); }, "buildMEClassifier failed (exit status -1): "},
      {[] { Meter::splitTrainVal(std::string("c.csv"), "train.csv", "val.csv", true); },
       "split_trainval failed (exit status -1): "},
      {[] { Meter::datameter(std::string("c.csv")); }, "capacity failed (exit status -1): "},
  };
  for (const auto& c : cases) {
    SetUp();
    backend->status = -1;
    backend->reason = "the table needs at least two classes";
    // Scripted in each round whichever case runs. The build uses neither answer and learns of its
    // failure from the status alone.
    backend->answers["splittrainval"] = [](const Value&) { return false; };
    backend->answers["capacity"] = [](const Value&) { return ""; };
    try {
      c.run();
      // Reached if nothing was thrown. It does not leave the test, so the remaining checks and
      // cases still run.
      ADD_FAILURE() << c.says;
    } catch (const v::JobFailed& e) {
      EXPECT_EQ(e.what(), c.says + backend->reason);
      EXPECT_EQ(e.status, -1);
    }
    // Outputs of a failed job are not fetched, even where the caller gave a target or asked for
    // the files.
    EXPECT_TRUE(sess->downloads.empty());
    EXPECT_EQ(Meter::lastJobFailure(), backend->reason);
  }
  // A measurement that printed nothing and ended well is no failure.
  SetUp();
  // The same empty answer as in the failing case, but with status 0: it is the status that
  // decides, not the emptiness.
  backend->answers["capacity"] = [](const Value&) { return ""; };
  EXPECT_EQ(Meter::datameter(), "");
  EXPECT_EQ(Meter::lastJobFailure(), "");
}

TEST_F(Facade, SplitTrainVal) {
  Meter::splitTrainVal();
  EXPECT_EQ(backend->last("splittrainval").args, (Value{"tok", "clean.csv", "train.csv", "val.csv", false, false, -1}));
  EXPECT_TRUE(sess->uploads.empty());
  EXPECT_TRUE(sess->downloads.empty());
  SetUp();
  backend->answers["splittrainval"] = [](const Value&) { return true; };
  // Eight arguments go in and six follow the token: two of the four flags are not sent. The
  // folders of the three files are dropped from the sent names and come back in the upload path
  // and the download targets.
  Meter::splitTrainVal(std::string("/s/c9.csv"), "parts/tr.csv", "parts/va.csv", true, true, false, true, 55);
  EXPECT_EQ(backend->last("splittrainval").args, (Value{"tok", "c9.csv", "tr.csv", "va.csv", true, false, 55}));
  EXPECT_EQ(sess->uploads, std::vector<std::string>{"/s/c9.csv"});
  EXPECT_EQ(sess->downloads, (std::vector<std::pair<std::string, std::string>>{{"tr.csv", "parts/tr.csv"},
                                                                              {"va.csv", "parts/va.csv"}}));
}

// Both jobs are interrupted after their first busy answer. rigorRun returns normally, with no
// status question, no abandon and no download; buildModel abandons the job and throws.
TEST_F(Facade, InterruptEndsOnlyARigorRunsWaitQuietly) {
  bool pending = false;
  // Reads the flag and clears it in one step, so one interrupt is reported once.
  v::meter::set_interrupt_check([&] { return std::exchange(pending, false); });
  backend->busy_answers = {true, true, true};
  pending = true;
  Meter::rigorRun({}, {}, std::string("out.pt"));
  EXPECT_EQ(backend->ops(), (std::vector<std::string>{"rigorRun", "isBusy"}));
  EXPECT_TRUE(sess->downloads.empty());
  SetUp();
  // SetUp() removed the check, so it is installed again for the second job.
  v::meter::set_interrupt_check([&] { return std::exchange(pending, false); });
  backend->busy_answers = {true, true};
  pending = true;
  EXPECT_THROW(Meter::buildModel({}, {}, {}, std::string("out.pt")), tessaro::support::Interrupted);
  // A wait that ends the run gives the job up, so the run's last words are
  // not captured with the job's output.
  EXPECT_EQ(backend->ops(), (std::vector<std::string>{"buildModel", "isBusy", "abandon"}));
  EXPECT_TRUE(sess->downloads.empty());
}

TEST_F(Facade, PassThroughsAndTheirFailures) {
  EXPECT_FALSE(Meter::terminate());  // the session refuses: false, nothing thrown
  EXPECT_TRUE(Meter::wipe());
  // Empties the shared state while the fixture keeps its doubles, so the operations below find
  // neither session nor backend.
  v::meter::state() = {};
  // Without a session wipe and terminate answer false, whereas version and upload, which have no
  // such answer to give, throw.
  EXPECT_FALSE(Meter::wipe());
  EXPECT_FALSE(Meter::terminate());
  EXPECT_THROW(Meter::version(), v::ConnectionError);
  v::meter::state() = {};  // terminate made a cloud session; drop it
  EXPECT_THROW(Meter::upload("x"), v::ConnectionError);
  Meter::server_ping("", 8080);  // no host, no session: returns quietly
}

// ---- attribute ranking ------------------------------------------------------

class Ranking : public Facade {
 protected:
  void SetUp() override {
    Facade::SetUp();
    // The stream is a temporary and closes at the end of the statement, so both rows are on disk
    // before a test ranks them. Five columns match the five names in `header`.
    std::ofstream(table.path()) << "1,2,3,4,0\n5,6,7,8,1\n";
  }
  void answer(const std::string& json) {
    // The text is copied into the function, which lives on in the backend after this method
    // returns.
    backend->answers["attributeRank"] = [json](const Value&) { return json; };
  }
  tessaro::support::fs::ScratchFile table{"rank", ".csv"};
  // The blanks around "a" are there to show a difference: the ranking text prints names as given,
  // the list of ignored columns has them trimmed.
  std::vector<std::string> header{" a ", "b", "c", "d", "class"};
};

// The risk is a fraction shown as a percentage: 2.5 is capped at 100.0, 0.1234567 is rounded to
// 12.3457, and 0.000004 (0.0004%) as well as a negative value show as "<0.001". The warning begins
// at 0.5 itself; 0.4999 has none.
TEST_F(Ranking, RiskTexts) {
  struct Case {
    // Kept as text so that the number enters the JSON exactly as written here.
    const char* risk;
    std::string riskstr;
    bool warning;
  };
  for (const auto& c : std::vector<Case>{{"0.4999", "49.99", false},
                                         {"2.5", "100.0", true},
                                         {"0.000004", "<0.001", false},
                                         {"0.5", "50.0", true},
                                         {"0.1234567", "12.3457", false},
                                         {"-0.2", "<0.001", false}}) {
    answer(std::string(R"({"to_select_idxs": [2, 1], "to_ignore_idxs": [0, 3], "overfit_risk": )") + c.risk + "}");
    auto [text, ignored] = Meter::attributerank(header, table.path());
    // Indexes 2 and 1 pick "c" and "b", in the order of the answer and not of the table; a blank
    // follows each name, the last one too.
    std::string expected = "Using only the important columns: c b \nRisk of coincidental column correlation: " +
                           c.riskstr + "%\n" +
                           (c.warning ? "Warning: Please add more rows to ensure results are not anecdotal." : "");
    EXPECT_EQ(text, expected) << c.risk;
    EXPECT_EQ(ignored, "a,d");
  }
  // The first flag sent is true although a text was returned: the facade has the backend answer in
  // JSON and words the result itself. The scratch file's name is not known beforehand, so the
  // expected one is cut from its path.
  EXPECT_EQ(backend->last("attributeRank").args,
            (Value{"tok", table.path().substr(table.path().rfind('/') + 1), true, false, 0, -1, Value::array()}));
  EXPECT_EQ(sess->uploads.back(), table.path());
}

TEST_F(Ranking, JustRankAndTopN) {
  const std::string json =
      R"({"to_select_idxs": [2, 3, 0], "to_ignore_idxs": [1], "noncontributing_idxs": [1], "overfit_risk": 0.1})";
  answer(json);
  auto [t1, i1] = Meter::attributerank(header, table.path(), false, true);
  EXPECT_EQ(t1,
            "Importance ranking of columns (in order of most important to least): c d  a  \n"
            "Number of noncontributing columns: 1\n");
  EXPECT_EQ(i1, "b");
  // Five are asked for but three were selected, so the heading says "Top 3". The second value now
  // holds the selected indexes in rising order, where the call before gave the ignored names.
  auto [t2, i2] = Meter::attributerank(header, table.path(), false, true, 5);
  EXPECT_EQ(t2,
            "Top 3 important columns (in order of most important to least): c d  a  \n"
            "Number of noncontributing columns: 2\n");
  EXPECT_EQ(i2, "0,2,3");
  // With the first flag set the backend's JSON comes back untouched, while the second value still
  // names the ignored column.
  auto [t3, i3] = Meter::attributerank(header, table.path(), true, false, 2, 1, {3, 0});
  EXPECT_EQ(t3, json);
  EXPECT_EQ(i3, "b");
  EXPECT_EQ(backend->last("attributeRank").args,
            (Value{"tok", table.path().substr(table.path().rfind('/') + 1), true, false, 2, 1, {3, 0}}));
  auto [t4, i4] = Meter::attributerank(header, table.path(), false, false, 2);
  EXPECT_EQ(t4, "Using the top 2 most important column(s): c d  a  b \nRisk of coincidental column correlation: 10.0%\n");
}

// Two names for a table of five columns: the run ends through RunExit, an exception here, before
// anything is uploaded or asked. The two last checks hold that order.
TEST_F(Ranking, WidthMismatchEndsWithStatusOne) {
  testing::internal::CaptureStdout();
  try {
    Meter::attributerank({"a", "b"}, table.path());
    FAIL() << "no exit";
  } catch (const tessaro::support::RunExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The 5 columns present in the data passed to attribute rank does not match the 2 columns that were "
            "expected.\n");
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_TRUE(sess->uploads.empty());
}

TEST_F(Ranking, NonJsonAnswerIsAnError) {
  answer("Traceback: failed");
  // Any exception type will do; what matters is that a text that is not JSON does not pass for a
  // ranking.
  EXPECT_ANY_THROW(Meter::attributerank(header, table.path()));
}

}  // namespace

// ---- the cloud seam: sign-in and readiness loops -----------------------------

namespace {

// Scripted sign-in outcomes: T signed in, F refused, E some failure,
// A refused stored token, C connection error, I interrupt, U no service to
// reach, S a request to end the process (TERM).
class ScriptedCloud : public RecordingSession {
 public:
  explicit ScriptedCloud(std::string script) : script_(std::move(script)) {}
  bool login(const std::optional<std::string>& email, const std::optional<std::string>&, bool demo_off) override {
    last_email = email;
    disable_demo = demo_off;
    // The count rises before the outcome is played, so attempts that throw are counted too. Asking
    // beyond the script's end throws and leaves `attempts` larger than the script, which the tests
    // compare.
    char c = script_.at(attempts++);
    switch (c) {
      case 'T': return true;
      case 'F': return false;
      case 'A': throw v::AuthenticationError("stored token refused");
      case 'C': throw v::ConnectionError("service full");
      case 'I': throw tessaro::support::Interrupted("CTRL-C");
      // Answers false just as 'F' does; the text left in `problem`, read through
      // service_problem(), is what tells an unreachable service from refused credentials.
      case 'U': problem = "Could not reach the account service at acct.example:8080: refused"; return false;
      case 'S': throw tessaro::support::RunExit(143);
      default: throw std::runtime_error("odd answer");
    }
  }
  std::string service_problem() const override { return problem; }
  std::string problem;
  // Differs from the port that the tests pass to connect, to show which of the two ends up in the
  // backend's address.
  int getRPCport() override { return 9443; }
  std::string getActualServer() override { return "backend.example"; }
  std::size_t attempts = 0;
  std::optional<std::string> last_email;
  bool disable_demo = false;

 private:
  std::string script_;
};

class CloudSeam : public ::testing::Test {
 protected:
  void SetUp() override { v::meter::state() = {}; }
  void TearDown() override {
    v::meter::state() = {};
    // The hooks may refer to locals of the test, as make_backend does in the connect test, so they
    // are dropped with it.
    v::meter::cloud_hooks() = {};
  }
  std::shared_ptr<ScriptedCloud> use(const std::string& script) {
    auto s = std::make_shared<ScriptedCloud>(script);
    // Hands out the same session whatever server and port are asked for, so the test can count
    // attempts on the object it holds.
    v::meter::cloud_hooks().make_session = [s](const std::string&, int) { return s; };
    return s;
  }
  // Turns an outcome into a comparable text: the exception's message, or an empty text if nothing
  // was thrown.
  static std::string message(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// Two separate counts: the third refusal ends the sign-in, and so does the eleventh other failure.
// "FEEEEEFEEEEET" has two refusals and ten failures and still succeeds, which a common count would
// not allow.
TEST_F(CloudSeam, SignInCountsRefusalsAndFailuresApart) {
  const std::string too_many = "Login failed too many times. Contact Tessaro's support for help.";
  const std::string no_server = "Failed to connect to server. Contact Tessaro's support for help.";
  struct Case {
    std::string script, error;
  };
  for (const auto& c : std::vector<Case>{{"FFT", ""},
                                         {"FFF", too_many},
                                         {"EEEEEEEEEET", ""},
                                         {"EEEEEEEEEEE", no_server},
                                         {"FEEEEEFEEEEET", ""},
                                         {"C", "service full"},
                                         {"A", "stored token refused"},
                                         // ended at once, by its cause, without asking again
                                         {"U", "Could not reach the account service at acct.example:8080: refused"},
                                         {"EEEEEU", "Could not reach the account service at acct.example:8080: refused"}}) {
    auto s = use(c.script);
    EXPECT_EQ(message([] { Meter::lightconnect("acct.example", 8080, std::string("me@x"), std::string("pw")); }),
              c.error)
        << c.script;
    // Equal to the script's length: the loop neither stopped early nor asked once more.
    EXPECT_EQ(s->attempts, c.script.size()) << c.script;
    EXPECT_TRUE(s->disable_demo);
    EXPECT_EQ(s->last_email, std::optional<std::string>("me@x"));
    EXPECT_EQ(v::meter::state().quantor, s);
    EXPECT_EQ(v::meter::state().server_quantor, s);
    EXPECT_EQ(v::meter::state().rpcserver, nullptr);  // sign-in alone opens no backend
  }
  // A console interrupt says CTRL-C and ends with -3; a request to end the
  // process (TERM) is no console interrupt: its code stays.
  for (const auto& [script, code, shown] : {std::tuple<const char*, int, const char*>{"I", -3, "CTRL-C\n"},
                                            {"S", 143, ""}}) {
    use(script);
    testing::internal::CaptureStdout();
    try {
      // Only RunExit is caught, so an interrupt that came through unconverted would fail the test.
      Meter::lightconnect("acct.example");
      ADD_FAILURE() << script;
    } catch (const tessaro::support::RunExit& e) {
      EXPECT_EQ(e.code, code) << script;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), shown) << script;
  }
}

TEST_F(CloudSeam, ConnectRetriesStoredTokenRefusalsAndWaitsForTheBackend) {
  auto s = use("AAT");
  int failures = 30;
  std::vector<std::string> urls;
  // A new backend is made for each try instead of asking the old one again, so the number of
  // addresses is the number of tries.
  v::meter::cloud_hooks().make_backend = [&](const std::string& url) -> std::shared_ptr<v::RpcBackend> {
    urls.push_back(url);
    auto b = std::make_shared<RecordingBackend>();
    // Counts down as backends are made: with 30 the first thirty refuse `about` and the
    // thirty-first answers.
    if (failures-- > 0) b->answers["about"] = [](const Value&) -> Value { throw v::ConnectionError("not yet"); };
    return b;
  };
  testing::internal::CaptureStdout();
  // A refused stored token ends lightconnect at once, but connect asks again, so "AAT" takes three
  // attempts. The line printed shows the port passed in, 8080, while the backend is opened on the
  // session's 9443.
  Meter::connect("acct.example", 8080, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "answer of about\nConnected to: https://backend.example:8080\n\n");
  EXPECT_EQ(s->attempts, 3u);
  ASSERT_EQ(urls.size(), 31u);
  EXPECT_EQ(urls.back(), "https://backend.example:9443");

  use("T");
  // More refusals than tries: after 31 the last connection error reaches the caller as it is.
  failures = 1000;
  EXPECT_EQ(message([] { Meter::connect("acct.example", 8080, true); }), "not yet");
  EXPECT_EQ(urls.size(), 31u + 31u);
}

TEST_F(CloudSeam, AccountCommandsWithoutASessionMakeOneThatIsNotSignedIn) {
  testing::internal::CaptureStdout();
  Meter::chpasswd("127.0.0.1", 1);  // not signed in: nothing asked, nothing sent
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // No factory was replaced here, so the session made is of the real class.
  ASSERT_NE(std::dynamic_pointer_cast<v::Quantor>(v::meter::state().quantor), nullptr);
  EXPECT_FALSE(Meter::terminate("127.0.0.1", 1));  // unreachable: false, no error
}

}  // namespace
