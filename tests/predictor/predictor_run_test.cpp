// The written program at work: predictions, validation reports, the
// cleaning aborts and the scratch files, for each model kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "predictor_fixture.h"

namespace tessaro::predictor_test {
namespace {

Json json_line(const std::string& out) {
  auto lines = lines_of(out);
  EXPECT_EQ(lines.size(), 1u) << out;
  return lines.empty() ? Json() : Json::parse(lines.back());
}

TEST(PredictorRun, ThresholdModelPredictsWithLabels) {
  Json v = base_vars();
  v["mapping"] = Json::parse(R"({"no": 0, "yes": 1})");
  Program p(v);
  auto r = p.run({p.data("t.csv", "x\n1\n\n\"2,5\"\n3\n\"4,5\"\n")});
  // "2,5" and "4,5" are texts, not numbers: the CRC-32 of 25 and of 45,
  // both far above the cut.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "x,Prediction\n1,no\n\"2,5\",yes\n3,yes\n\"4,5\",yes\n");
  EXPECT_TRUE(std::filesystem::is_empty(p.tmp())) << "scratch files left behind";
}

TEST(PredictorRun, ThreeClassThresholdValidation) {
  Program p(dt3_vars());
  const std::string table = "a,b,c\n1,2,1\n1,3,1\n2,6,0\n5,3,0\n4,4,2\n9,10,2\n";
  auto r = p.run({p.data("t.csv", table), "-validate", "-json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json j = json_line(r.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"instance_count", "classifier_type", "classes", "number_correct",
                                            "accuracy", "model_capacity", "generalization_ratio",
                                            "model_efficiency", "shannon_entropy_of_labels", "classbalance",
                                            "confusion_matrix", "multiclass_stats"}));
  EXPECT_EQ(j["instance_count"], 6);
  EXPECT_EQ(j["classifier_type"], "DT");
  EXPECT_EQ(j["number_correct"], 5);
  EXPECT_DOUBLE_EQ(j["accuracy"]["model_accuracy"].get<double>(), 83.33);
  EXPECT_EQ(j["confusion_matrix"], Json::parse("[[2, 0, 0], [0, 2, 0], [1, 0, 1]]"));
  EXPECT_EQ(j["multiclass_stats"]["2"], Json::parse(R"({"TP": 1, "FP": 0, "FN": 1, "TN": 4})"));

  auto text = p.run({p.data("t.csv", table), "-validate"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("System Type:                        3-way classifier"), std::string::npos);
  EXPECT_NE(text.out.find("Classifier Type:                    Decision Tree"), std::string::npos);

  // Sums past the largest double (an infinity, or no number at all for
  // infinities of both signs) fall in their band without a warning.
  auto huge = p.run({p.data("huge.csv", "a,b\n1e308,1e308\ninf,-inf\n1,2\n-inf,1\n")});
  ASSERT_EQ(huge.status, 0) << huge.err;
  EXPECT_EQ(huge.out, "a,b,Prediction\n1e308,1e308,2\ninf,-inf,2\n1,2,1\n-inf,1,1\n");
  EXPECT_EQ(huge.err, "");
}

// The worked two-class report: 53 "no", 47 "yes", TP 43, FN 4, TN 50, FP 3.
TEST(PredictorRun, TwoClassTextReport) {
  Json v = base_vars();
  v["mapping"] = Json::parse(R"({"no": 0, "yes": 1})");
  v["energy_thresholds"] = {0.5};
  v["model_cap"] = 12;
  Program p(v);
  std::string table = "x,y\n";
  for (int i = 0; i < 50; ++i) table += "0,no\n";
  for (int i = 0; i < 3; ++i) table += "1,no\n";
  for (int i = 0; i < 43; ++i) table += "1,yes\n";
  for (int i = 0; i < 4; ++i) table += "0,yes\n";
  const std::string file = p.data("t.csv", table);
  auto r = p.run({file, "-validate"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> expected = {
      "Classifier Type:                    Decision Tree",
      "System Type:                        2-way classifier",
      "",
      "Accuracy:",
      "    Best-guess accuracy:            53.00%",
      "    Model accuracy:                 93.00% (93/100 correct)",
      "    Improvement over best guess:    40.00% (of possible 47.0%)",
      "",
      "Model capacity (MEC):               12 bits",
      "Generalization ratio:               7.73 bits/bit",
      "",
      "Confusion Matrix:",
      "",
      "      Actual |Predicted",
      "    ------------------",
      "          no | 50   3",
      "         yes |  4  43",
      "",
      "Accuracy by Class:",
      "",
      "      target | TP FP TN FN     TPR     TNR     PPV     NPV      F1      TS",
      "    -------- | -- - -- - ------- ------- ------- ------- ------- -------",
      "          no | 50 4 43 3  94.34%  91.49%  92.59%  93.48%  93.46%  87.72%",
      "         yes | 43 3 50 4  91.49%  94.34%  93.48%  92.59%  92.47%  86.00%",
  };
  EXPECT_EQ(lines_of(r.out), expected);

  Json j = json_line(p.run({file, "-validate", "-json"}).out);
  EXPECT_EQ(j["accuracy"], Json::parse(R"({"best_guess": 53.0, "improvement": 40.0, "model_accuracy": 93.0})"));
  EXPECT_DOUBLE_EQ(j["model_efficiency"].get<double>(), 3.33);
  EXPECT_EQ(j["true_positive_instances"], 43);
  EXPECT_EQ(j["false_negative_instances"], 4);
  EXPECT_DOUBLE_EQ(j["false_positives"].get<double>(), 3.0);
}

TEST(PredictorRun, CleaningAborts) {
  Json v = base_vars();
  v["mapping"] = Json::parse(R"({"no": 0, "yes": 1})");
  Program p(v);
  struct Case {
    std::string table;
    std::vector<std::string> flags;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"x,y\n1,no\n3,no\n", {"-validate"}, "Only 1 classes were found. Aborting.\n"},
      {"x,y\n1,no\n3\n", {"-validate"}, "We found 1 columns but expected 2 columns.\n"},
      {"x,y\n1,no\n", {},
       "We found 2 columns but expected 1 columns at row 0. Please check that the CSV contains no target "
       "column otherwise use -validate. Aborting.\n"},
      {"x,y\n1,maybe\n", {"-validate"}, "The class label maybe does not exist in the class mapping. Aborting.\n"},
      {"x,y\n1,\"may\nbe\"\n", {"-validate"},
       "The class label may\\nbe does not exist in the class mapping. Aborting.\n"},
      {"x,y\nnan,no\n", {"-validate"}, "NaN value found. Aborting.\n"},
      {"x,y\n1,\n", {"-validate"}, "Empty value encountered for a class label. Aborting.\n"},
      {"x\n", {}, "No data rows were found. Aborting.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {p.data("t.csv", c.table)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = p.run(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "") << "an error must not land among the predictions";
    EXPECT_TRUE(std::filesystem::is_empty(p.tmp())) << "scratch left after: " << c.message;
  }
  auto missing = p.run({p.dir() + "/none.csv"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "The file " + p.dir() + "/none.csv was not found. Aborting.\n");
  auto latin1 = p.run({p.data("t.csv", "x\n\xe9\xff\n")});
  EXPECT_EQ(latin1.status, 1);
  EXPECT_EQ(latin1.err, "The input is not UTF-8 text. Aborting.\n");
  EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
  auto usage = p.run({});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("usage:"), std::string::npos);
}

TEST(PredictorRun, ValidationCopyReadsCleanTablesAndPrintsIds) {
  Json v = base_vars();
  v["mapping"] = Json::parse(R"({"no": 0, "yes": 1})");
  v["add_cleanfile_flag"] = true;
  Program p(v);
  const std::string clean = p.data("clean.csv", "1,0\n3,1\n4,1\n");
  Json j = json_line(p.run({clean, "-validate", "-headerless", "-cleanfile", "-json"}).out);
  EXPECT_EQ(j["number_correct"], 3);
  EXPECT_EQ(j["classes"], 2);
  auto r = p.run({p.data("test.csv", "1\n3\n"), "-headerless", "-cleanfile"});
  EXPECT_EQ(r.out, "1,0\n3,1\n");
  // A raw table given as clean ends with one line, not a trace.
  const std::string raw = p.data("raw.csv", "x,class\n1,no\n");
  for (auto args : {std::vector<std::string>{raw, "-cleanfile"}, std::vector<std::string>{raw, "-validate", "-cleanfile"}}) {
    auto bad = p.run(args);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "The input is not a clean table of numbers, which -cleanfile expects. Aborting.\n");
  }
}

// Python that counts the pools started (in `starts`, their sizes), for a
// script that has imported multiprocessing as mp; `pool` is the plain
// mp.Pool.
const std::string kCountPoolStarts =
    "import multiprocessing.pool\n"
    "starts, pool = [], mp.Pool\n"
    "def counted_start(start):\n"
    "    def counted(self, processes=None, *args, **kw):\n"
    "        starts.append(processes)\n"
    "        return start(self, processes, *args, **kw)\n"
    "    return counted\n"
    "multiprocessing.pool.Pool.__init__ = counted_start(multiprocessing.pool.Pool.__init__)\n";

TEST(PredictorRun, ForestSerialAndPoolAgree) {
  Program p(rf3_vars());
  std::string table = "x,y\n";
  for (int i = 0; i < 300; ++i) table += std::to_string(i % 3) + "," + std::to_string(i % 3) + "\n";
  Json j = json_line(p.run({p.data("t.csv", table), "-validate", "-json"}).out);
  EXPECT_EQ(j["number_correct"], 300);
  EXPECT_EQ(j["classifier_type"], "RF");
  auto r = p.python(
      "import a, numpy as np\n"
      "x = [[0], [1], [2], [1.5], [0.5]]\n"
      "s = a.predict(x, force_serial=True)\n"
      "m = a.predict(x)\n"
      "print(list(s), list(m), list(a.predict(x, remap=False)))\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[0, 1, 2, 2, 1] [0, 1, 2, 2, 1] [0, 1, 2, 2, 1]\n");

  // Enough rows and trees for the pool to share the rows out: the same
  // probabilities.
  Program big(rf3_many_vars(400));
  auto many = big.python(
      "import a, numpy as np\n"
      "x = np.random.RandomState(0).uniform(-1, 3, size=(50000, 1))\n"
      "s = a.predict(x, remap=False, return_probabilities=True, force_serial=True)\n"
      "m = a.predict(x, remap=False, return_probabilities=True)\n"
      "print(np.array_equal(s, m), len(set(a.predict(x, remap=False))))\n");
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(many.out, "True 3\n");

  // The pool has a worker for each core the process may run on (at most
  // one per run of rows, here 4), or for each of the machine's where the
  // system does not tell; on one core there is no pool.
  auto sizes = big.python(
      "import os, multiprocessing as mp, numpy as np\n" + kCountPoolStarts +
      "cores = sorted(os.sched_getaffinity(0))\n"
      "import a\n"
      "x = np.random.RandomState(0).uniform(-1, 3, size=(50000, 1))\n"
      "os.sched_setaffinity(0, cores[:1])\n"
      "a.predict(x)\n"
      "os.sched_setaffinity(0, cores[:2])\n"
      "a.predict(x)\n"
      "del os.sched_getaffinity\n"
      "a.predict(x)\n"
      "print(starts == [2] * (len(cores) > 1) + [min(mp.cpu_count(), 4)], starts)\n");
  ASSERT_EQ(sizes.status, 0) << sizes.err;
  EXPECT_EQ(sizes.out.substr(0, 5), "True ") << sizes.out;
}

// Python: whether a module's predict() gives over its pool (asked for, as
// it must be under spawn and forkserver) what it gives serially, for 50,000
// rows of a one-column forest.
const std::string kSameAsSerial =
    "def same_as_serial(m):\n"
    "    import numpy as np\n"
    "    x = np.random.RandomState(0).uniform(-1, 3, size=(50000, 1))\n"
    "    expected = m.predict(x, remap=False, return_probabilities=True, force_serial=True)\n"
    "    return np.array_equal(m.predict(x, remap=False, return_probabilities=True, force_serial=False), expected)\n";

// A one-column table of classes 0, 1, 2 in turn: large enough for the pool.
std::string three_class_table(int rows) {
  std::string table = "x\n";
  for (int i = 0; i < rows; ++i) table += std::to_string(i % 3) + "\n";
  return table;
}

// The pool's workers find the program's functions however the program was
// loaded: from its file without registering it (first, before anything
// named a exists), under another name, as a second copy beside an imported
// one, by runpy, or as exec'd source. Each way gives the serial result
// through the pool, leaves no worker and no module behind, and never
// imports a copy of its own.
TEST(PredictorRun, ForestPoolServesEveryWayOfLoading) {
  Program big(rf3_many_vars(400));
  auto r = big.python(
      "import importlib.util, multiprocessing as mp, numpy as np, runpy, sys\n"
      "x = np.random.RandomState(0).uniform(-1, 3, size=(50000, 1))\n" +
      kCountPoolStarts +
      "with pool(1):\n"
      "    pass\n"
      "def from_file(name, register):\n"
      "    spec = importlib.util.spec_from_file_location(name, 'a.py')\n"
      "    m = importlib.util.module_from_spec(spec)\n"
      "    if register:\n"
      "        sys.modules[name] = m\n"
      "    spec.loader.exec_module(m)\n"
      "    return m.predict\n"
      "def exec_source():\n"
      "    g = {}\n"
      "    exec(compile(open('a.py').read(), 'a.py', 'exec'), g)\n"
      "    return g['predict']\n"
      "def second_copy():\n"
      "    import a\n"
      "    return from_file('a', False)\n"
      "ways = [('file', lambda: from_file('a', False)), ('other name', lambda: from_file('other', True)),\n"
      "        ('second copy', second_copy), ('runpy', lambda: runpy.run_path('a.py')['predict']),\n"
      "        ('exec', exec_source)]\n"
      "expected = None\n"
      "for name, load in ways:\n"
      "    predict = load()\n"
      "    if expected is None:\n"
      "        expected = predict(x, remap=False, return_probabilities=True, force_serial=True)\n"
      "    before, n = set(sys.modules), len(starts)\n"
      "    got = predict(x, remap=False, return_probabilities=True)\n"
      "    print(name, np.array_equal(got, expected), len(starts) > n, mp.active_children(),\n"
      "          sorted(set(sys.modules) - before))\n"
      "mp.set_start_method('spawn', force=True)\n"
      "n = len(starts)\n"
      "got = from_file('a', False)(x, remap=False, return_probabilities=True)\n"
      "print('spawn', np.array_equal(got, expected), len(starts) > n)\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Workers started afresh could not import a program loaded from its file
  // alone: it then works in its own process.
  EXPECT_EQ(r.out,
            "file True True [] []\n"
            "other name True True [] []\n"
            "second copy True True [] []\n"
            "runpy True True [] []\n"
            "exec True True [] []\n"
            "spawn True False\n");

  // The command line, its source exec'd as the main program of another,
  // cleans a large table over the pool as the script does.
  big.data("t.csv", three_class_table(60000));
  auto script = big.run({"t.csv"});
  ASSERT_EQ(script.status, 0) << script.err;
  auto exec = big.python(
      "import multiprocessing as mp, sys\n" +
      kCountPoolStarts +
      "sys.argv = ['a.py', 't.csv']\n"
      "try:\n"
      "    exec(compile(open('a.py').read(), 'a.py', 'exec'), {'__name__': '__main__'})\n"
      "finally:\n"
      "    print(len(starts), mp.active_children(), file=sys.stderr)\n");
  ASSERT_EQ(exec.status, 0) << exec.err;
  EXPECT_EQ(exec.out, script.out);
  EXPECT_EQ(exec.err, "1 []\n");
}

// Python that runs a script in a session of its own, and ends the whole
// session if it has not answered after five minutes: status, output and
// errors ('no answer' for a status then).
const std::string kRunCutOff =
    "import os, signal, subprocess, sys\n"
    "def run_cut_off(args):\n"
    "    c = subprocess.Popen([sys.executable] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,\n"
    "                         start_new_session=True)\n"
    "    try:\n"
    "        out, err = c.communicate(timeout=300)\n"
    "        return c.returncode, out, err\n"
    "    except subprocess.TimeoutExpired:\n"
    "        os.killpg(c.pid, signal.SIGKILL)\n"
    "        c.communicate()\n"
    "        return 'no answer', b'', b''\n";

// Forked workers find the program however it was registered, also under a
// dotted name whose parent package does not exist (as plug-in loaders
// register them), which no worker could import. Under a start method that
// starts workers afresh (spawn, forkserver), the pool serves only where a
// fresh process imports the program's own file under the name it was
// loaded by: imported plainly, or by the recipe for importing a source
// file (spec_from_file_location, registered in sys.modules, exec_module)
// under its own name. Under another name no worker could find it: the
// work stays in the calling process, which gives the same probabilities
// and returns. Each way runs in a process of its own, cut off if it never
// answers.
TEST(PredictorRun, ForestPoolUnderFreshWorkersServesOnlyAnImportableProgram) {
  Program big(rf3_many_vars(400));
  // (A worker started afresh imports this script too, as __mp_main__.)
  const std::string way =
      "import importlib.util, multiprocessing as mp, sys\n" +
      kCountPoolStarts + kSameAsSerial +
      "if __name__ == '__main__':\n"
      "    method, name = sys.argv[1], sys.argv[2]\n"
      "    mp.set_start_method(method)\n"
      "    if name == 'import':\n"
      "        import a as m\n"
      "    else:\n"
      "        spec = importlib.util.spec_from_file_location(name, 'a.py')\n"
      "        m = importlib.util.module_from_spec(spec)\n"
      "        sys.modules[name] = m\n"
      "        spec.loader.exec_module(m)\n"
      "    print(same_as_serial(m), len(starts) > 0, mp.active_children())\n";
  big.data("way.py", way);
  auto r = big.python(kRunCutOff +
                      "for method in ['fork', 'spawn', 'forkserver']:\n"
                      "    for name in ['import', 'a', 'other', 'models.forest']:\n"
                      "        status, out, err = run_cut_off(['way.py', method, name])\n"
                      "        print(method, name, status, out.decode().strip(), err.decode()[-300:].strip())\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "fork import 0 True True [] \n"
            "fork a 0 True True [] \n"
            "fork other 0 True True [] \n"
            "fork models.forest 0 True True [] \n"
            "spawn import 0 True True [] \n"
            "spawn a 0 True True [] \n"
            "spawn other 0 True False [] \n"
            "spawn models.forest 0 True False [] \n"
            "forkserver import 0 True True [] \n"
            "forkserver a 0 True True [] \n"
            "forkserver other 0 True False [] \n"
            "forkserver models.forest 0 True False [] \n");
}

// A pool whose workers keep dying (here every worker dies as it starts) is
// never waited on for ever: predict() and the command line give up on it
// and do the work in the calling process, with the same result and no
// worker left.
TEST(PredictorRun, ForestPoolThatLosesItsWorkersFallsBack) {
  Program big(rf3_many_vars(400));
  big.data("t.csv", three_class_table(60000));
  const std::string dying =
      "import multiprocessing as mp, multiprocessing.pool, os, runpy, sys\n"
      "multiprocessing.pool.worker = lambda *args, **kw: os._exit(3)\n" +
      kCountPoolStarts;
  big.data("cli.py", dying + "sys.argv = ['a.py', 't.csv']\nrunpy.run_path('a.py', run_name='__main__')\n"
                             "print(len(starts), mp.active_children(), file=sys.stderr)\n");
  big.data("api.py", dying + kSameAsSerial +
                         "import a\n"
                         "print(same_as_serial(a), len(starts), mp.active_children())\n");
  auto r = big.python(kRunCutOff +
                      "for script in ['api.py', 'cli.py']:\n"
                      "    status, out, err = run_cut_off([script])\n"
                      "    print(script, status, err.decode())\n"
                      "    if script == 'api.py':\n"
                      "        print(out.decode().strip())\n"
                      "    else:\n"
                      "        a = subprocess.run([sys.executable, 'a.py', 't.csv'], capture_output=True)\n"
                      "        print(out == a.stdout and a.returncode == 0)\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "api.py 0 \nTrue 1 []\ncli.py 0 1 []\n\nTrue\n");
}

// A pool that cannot start (fork refused at the process limit, no working
// semaphores, no room for the rows' shared copy) leaves the work to the
// calling process: predict() and the command line give what they give
// without the pool, and no traceback.
TEST(PredictorRun, ForestPoolThatCannotStartFallsBack) {
  Program big(rf3_many_vars(400));
  big.data("t.csv", three_class_table(60000));
  const std::string refused =
      "import errno, multiprocessing as mp, os, runpy, sys\n"
      "how, path = sys.argv[1], sys.argv[2]\n"
      "def refuse(code):\n"
      "    def refused(*args, **kw):\n"
      "        raise OSError(code, os.strerror(code))\n"
      "    return refused\n"
      "if how == 'fork':\n"
      "    os.fork = refuse(errno.EAGAIN)\n"
      "elif how == 'semaphores':\n"
      "    sys.modules['multiprocessing.synchronize'] = None\n"
      "elif how == 'shared copy':\n"
      "    import multiprocessing.sharedctypes\n"
      "    mp.set_start_method('spawn', force=True)\n"
      "    multiprocessing.sharedctypes.RawArray = refuse(errno.ENOSPC)\n" +
      kCountPoolStarts + kSameAsSerial +
      "if path == 'cli':\n"
      "    sys.argv = ['a.py', 't.csv']\n"
      "    runpy.run_path('a.py', run_name='__main__')\n"
      "    print(len(starts), mp.active_children(), file=sys.stderr)\n"
      "else:\n"
      "    import a\n"
      "    print(same_as_serial(a), len(starts), mp.active_children())\n";
  big.data("refused.py", refused);
  auto r = big.python(kRunCutOff +
                      "plain = subprocess.run([sys.executable, 'a.py', 't.csv'], capture_output=True)\n"
                      "for how, path in [('fork', 'api'), ('fork', 'cli'), ('semaphores', 'api'),\n"
                      "                  ('semaphores', 'cli'), ('shared copy', 'api')]:\n"
                      "    status, out, err = run_cut_off(['refused.py', how, path])\n"
                      "    out = out == plain.stdout and plain.returncode == 0 if path == 'cli' else out.decode()\n"
                      "    print(how, path, status, (str(out).strip() + ' ' + err.decode()).strip())\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "fork api 0 True 1 []\n"
            "fork cli 0 True 1 []\n"
            "semaphores api 0 True 1 []\n"
            "semaphores cli 0 True 1 []\n"
            "shared copy api 0 True 0 []\n");
}

// Python that runs the program's folder as a user id of its own, which no
// other process on the machine counts against a limit on processes:
// `as_own_user(limit)` is the preexec_fn that becomes it under that limit,
// `env` keeps numpy's own threads to one so that the limit falls on the
// pool, and `semaphores()` lists the ones that user left in /dev/shm.
const std::string kOwnUser =
    "import pwd, random, resource\n"
    "def has_processes(uid):\n"
    "    for pid in filter(str.isdigit, os.listdir('/proc')):\n"
    "        try:\n"
    "            if os.stat('/proc/' + pid).st_uid == uid:\n"
    "                return True\n"
    "        except OSError:\n"
    "            pass\n"
    "    return False\n"
    "known = {user.pw_uid for user in pwd.getpwall()}\n"
    "uid = None\n"
    "while uid is None or uid in known or has_processes(uid):\n"
    "    uid = random.SystemRandom().randrange(1 << 20, 1 << 30)\n"
    "def semaphores():\n"
    "    return [name for name in os.listdir('/dev/shm') if os.stat('/dev/shm/' + name).st_uid == uid]\n"
    "os.chmod('.', 0o755)\n"
    "os.chmod('tmp', 0o1777)\n"
    "for name in os.listdir('.'):\n"
    "    if os.path.isfile(name):\n"
    "        os.chmod(name, 0o644)\n"
    "env = dict(os.environ, OPENBLAS_NUM_THREADS='1', OMP_NUM_THREADS='1', MKL_NUM_THREADS='1', HOME='/')\n"
    "def as_own_user(limit):\n"
    "    def start():\n"
    "        resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))\n"
    "        os.setgroups([])\n"
    "        os.setgid(uid)\n"
    "        os.setuid(uid)\n"
    "    return start\n";

// The user's real limit on processes and threads (RLIMIT_NPROC, which the
// system applies to an ordinary user but not to root), low enough to stop
// the pool at its start or while it starts its workers: predict() and the
// command line, under each start method, give the serial result with
// nothing on standard error, and no process and no named semaphore is left
// behind (an importer's fork server, which the host's own pools share,
// reports a fork refused where the host's errors go). The program runs as
// a user id of its own, which no other process
// on the machine counts against the limit, with numpy's own threads kept
// to one so that the limit falls on the pool.
TEST(PredictorRun, ForestPoolUnderAProcessLimitFallsBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  Program big(rf3_many_vars(400));
  big.data("t.csv", three_class_table(60000));
  big.data("limited.py",
           "import multiprocessing as mp, runpy, sys\n" +
           kSameAsSerial +
           "if __name__ == '__main__':\n"
           "    method, path = sys.argv[1], sys.argv[2]\n"
           "    mp.set_start_method(method)\n"
           "    if path == 'cli':\n"
           "        sys.argv = ['a.py', 't.csv']\n"
           "        runpy.run_path('a.py', run_name='__main__')\n"
           "    else:\n"
           "        import a\n"
           "        print(same_as_serial(a))\n");
  auto r = big.python(
      kRunCutOff + kOwnUser +
      "import time\n"
      "plain = subprocess.run([sys.executable, 'a.py', 't.csv'], capture_output=True, env=env)\n"
      "def group_left(pid):\n"
      "    try:\n"
      "        os.killpg(pid, 0)\n"
      "        return True\n"
      "    except ProcessLookupError:\n"
      "        return False\n"
      "for limit in [1, 6, 12]:\n"
      "    for method in ['fork', 'spawn', 'forkserver']:\n"
      "        for path in ['api', 'cli']:\n"
      "            c = subprocess.Popen([sys.executable, 'limited.py', method, path], stdout=subprocess.PIPE,\n"
      "                                 stderr=subprocess.PIPE, start_new_session=True, preexec_fn=as_own_user(limit),\n"
      "                                 env=env)\n"
      "            try:\n"
      "                out, err = c.communicate(timeout=300)\n"
      "                status = c.returncode\n"
      "            except subprocess.TimeoutExpired:\n"
      "                os.killpg(c.pid, signal.SIGKILL)\n"
      "                out, err = c.communicate()\n"
      "                status = 'no answer'\n"
      "            deadline = time.time() + 2\n"
      "            while group_left(c.pid) and time.time() < deadline:\n"
      "                time.sleep(0.05)\n"
      "            left = group_left(c.pid)\n"
      "            if left:\n"
      "                os.killpg(c.pid, signal.SIGKILL)\n"
      "            out = out == plain.stdout and plain.returncode == 0 if path == 'cli' else out.decode().strip()\n"
      "            err = err.decode().strip()\n"
      "            if method == 'forkserver' and path == 'api' and err.endswith('Resource temporarily unavailable'):\n"
      "                err = ''  # the host's own fork server, which tells the host\n"
      "            print(limit, method, path, status, out, left, err[-300:])\n"
      "left = semaphores()\n"
      "for name in left:\n"
      "    os.remove('/dev/shm/' + name)\n"
      "print('semaphores left', left)\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const char* limit : {"1", "6", "12"})
    for (const char* method : {"fork", "spawn", "forkserver"})
      for (const char* path : {"api", "cli"})
        expected += std::string(limit) + " " + method + " " + path + " 0 True False \n";
  expected += "semaphores left []\n";
  EXPECT_EQ(r.out, expected);
}

// A host that catches Ctrl-C and goes on (a notebook, an interactive
// session) keeps nothing of an interrupted call's pool, under each start
// method: interrupted three times while predict() waits for the pool's
// results, or three times as the pool ends its finished work, the host has
// the threads, descriptors, /dev/shm mappings and children that a call
// that ran to its end leaves (a host thread of its own takes the signal
// while the ending holds it off).
TEST(PredictorRun, InterruptedHostKeepsNothingOfThePool) {
  Program big(rf3_many_vars(400));
  big.data("host.py",
           "import gc, multiprocessing as mp, os, signal, sys, threading, time\n"
           "def state():\n"
           "    fds = len(os.listdir('/proc/self/fd'))\n"
           "    shm = sum('/dev/shm/' in line for line in open('/proc/self/maps'))\n"
           "    return threading.active_count(), fds, shm, mp.active_children()\n"
           "def interrupting(f, fired):\n"
           "    def call(*args):\n"
           "        if not fired:\n"
           "            fired.append(True)\n"
           "            os.kill(os.getpid(), signal.SIGINT)\n"
           "        return f(*args)\n"
           "    return call\n"
           "if __name__ == '__main__':\n"
           "    method, phase = sys.argv[1:]\n"
           "    mp.set_start_method(method)\n"
           "    import numpy as np, a\n"
           "    x = np.random.RandomState(0).uniform(-1, 3, size=(150000, 1))\n"
           "    expected = a.predict(x, remap=False, force_serial=True)\n"
           "    idle = threading.Event()\n"
           "    threading.Thread(target=idle.wait, daemon=True).start()\n"
           "    same = np.array_equal(a.predict(x, remap=False, force_serial=False), expected)\n"
           "    gc.collect()\n"
           "    before = state()\n"
           "    fired = []\n"
           "    if phase == 'results':\n"
           "        wait = a.__dict__['__from_pool']\n"
           "        a.__dict__['__from_pool'] = lambda pool, get, *rest: wait(pool, interrupting(get, fired), *rest)\n"
           "    else:\n"
           "        end = a.__dict__['__end_pool']\n"
           "        a.__dict__['__end_pool'] = lambda pool, cut_short, *rest: (\n"
           "            end if cut_short else interrupting(end, fired))(pool, cut_short, *rest)\n"
           "    interrupted = 0\n"
           "    for i in range(3):\n"
           "        fired.clear()\n"
           "        try:\n"
           "            a.predict(x, remap=False, force_serial=False)\n"
           "        except KeyboardInterrupt:\n"
           "            interrupted += 1\n"
           "    # What the ending leaves to end on its own is given time.\n"
           "    deadline = time.monotonic() + 10\n"
           "    while True:\n"
           "        gc.collect()\n"
           "        after = state()\n"
           "        if after == before or time.monotonic() > deadline:\n"
           "            break\n"
           "        time.sleep(0.1)\n"
           "    print(same, interrupted, after == before, before, after)\n");
  auto r = big.python(kRunCutOff +
                      "for method in ['fork', 'spawn', 'forkserver']:\n"
                      "    for phase in ['results', 'ending']:\n"
                      "        status, out, err = run_cut_off(['host.py', method, phase])\n"
                      "        print(method, phase, status, ' '.join(out.decode().split()[:3]), err.decode()[-300:])\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "fork results 0 True 3 True \n"
            "fork ending 0 True 3 True \n"
            "spawn results 0 True 3 True \n"
            "spawn ending 0 True 3 True \n"
            "forkserver results 0 True 3 True \n"
            "forkserver ending 0 True 3 True \n");
}

// A host that catches Ctrl-C and goes on keeps nothing of a pooled call
// interrupted at any step of it, under each start method, alone or beside
// threads of its own (one of which takes a signal the call holds off): the
// signal is sent at the first entry of each of the program's own functions
// in the call, from the pool's start to its ending, and of the steps by
// which multiprocessing starts the pool, hands it the work, waits for it and
// lets it go. Every call ends with the KeyboardInterrupt, none returns; the
// host's own exception, raised by its SIGTERM handler while the call waits
// for the pool, comes out as itself. The host then has the threads,
// descriptors, processes, /dev/shm mappings and pools it had, and the pool
// still gives the serial answer.
TEST(PredictorRun, InterruptAtEveryStepOfAPooledCallLeavesNothing) {
  Program big(rf3_many_vars(400));
  big.data("steps.py",
           "import gc, multiprocessing as mp, multiprocessing.pool, os, signal, sys, threading, time\n"
           "class HostError(Exception):\n"
           "    pass\n"
           "def host_error(signum, frame):\n"
           "    raise HostError()\n"
           "def descendants(pid):\n"
           "    found = []\n"
           "    for task in os.listdir(f'/proc/{pid}/task'):\n"
           "        try:\n"
           "            kids = [int(k) for k in open(f'/proc/{pid}/task/{task}/children').read().split()]\n"
           "        except OSError:\n"
           "            continue\n"
           "        for kid in kids:\n"
           "            found += [kid] + descendants(kid)\n"
           "    return found\n"
           "def state():\n"
           "    gc.collect()\n"
           "    shm = sum('/dev/shm/' in line for line in open('/proc/self/maps'))\n"
           "    pools = sum(isinstance(o, multiprocessing.pool.Pool) for o in gc.get_objects())\n"
           "    children = len(mp.active_children())\n"
           "    return threading.active_count(), len(os.listdir('/proc/self/fd')), len(descendants(os.getpid())), children, shm, pools\n"
           "# The steps of a pooled call: each of the program's own functions, and\n"
           "# those of multiprocessing that start the pool, hand it the work, wait\n"
           "# for it and let it go.\n"
           "POOL_STEPS = {'__init__', '_repopulate_pool_static', 'start', '_launch', 'starmap_async', 'get', 'wait', '__call__'}\n"
           "def step_of(code, program):\n"
           "    if code.co_filename == program:\n"
           "        return code.co_name\n"
           "    if code.co_filename.startswith(mp_dir) and code.co_name in POOL_STEPS:\n"
           "        return os.path.basename(code.co_filename) + ':' + code.co_name\n"
           "    return None\n"
           "if __name__ == '__main__':\n"
           "    method, threads = sys.argv[1], int(sys.argv[2])\n"
           "    mp.set_start_method(method)\n"
           "    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])\n"
           "    mp_dir = os.path.dirname(mp.__file__)\n"
           "    import numpy as np, a\n"
           "    program = a.__file__\n"
           "    x = np.random.RandomState(0).uniform(-1, 3, size=(60000, 1))\n"
           "    expected = a.predict(x, remap=False, force_serial=True)\n"
           "    signal.signal(signal.SIGTERM, host_error)\n"
           "    done = threading.Event()\n"
           "    for i in range(threads):\n"
           "        threading.Thread(target=lambda: [sum(range(1000)) for _ in iter(lambda: done.wait(0.001), True)],\n"
           "                         daemon=True).start()\n"
           "    same = np.array_equal(a.predict(x, remap=False, force_serial=False), expected)\n"
           "    # The steps of one call, in order, each taken once: only the calling\n"
           "    # thread's, where the host's handlers run.\n"
           "    classify, hook = a.__dict__['__classify'], [None]\n"
           "    def traced(*args, **kw):\n"
           "        sys.setprofile(hook[0])\n"
           "        try:\n"
           "            return classify(*args, **kw)\n"
           "        finally:\n"
           "            sys.setprofile(None)\n"
           "    a.__dict__['__classify'] = traced\n"
           "    steps = []\n"
           "    def note(frame, event, arg):\n"
           "        step = step_of(frame.f_code, program) if event == 'call' else None\n"
           "        if step is not None and step not in steps:\n"
           "            steps.append(step)\n"
           "    hook[0] = note\n"
           "    a.predict(x, remap=False, force_serial=False)\n"
           "    before = state()\n"
           "    wrong = []\n"
           "    for step in steps:\n"
           "        for signum, raised in [(signal.SIGINT, KeyboardInterrupt), (signal.SIGTERM, HostError)]:\n"
           "            if signum == signal.SIGTERM and step not in ('__from_pool', 'pool.py:get', 'pool.py:wait'):\n"
           "                continue\n"
           "            def send(frame, event, arg):\n"
           "                if event == 'call' and step_of(frame.f_code, program) == step:\n"
           "                    sys.setprofile(None)\n"
           "                    os.kill(os.getpid(), signum)\n"
           "            hook[0] = send\n"
           "            try:\n"
           "                a.predict(x, remap=False, force_serial=False)\n"
           "                got = 'returned'\n"
           "            except BaseException as e:\n"
           "                got = type(e).__name__\n"
           "            if got != raised.__name__:\n"
           "                wrong.append((step, signum.name, got))\n"
           "    hook[0] = None\n"
           "    # What the ending leaves to end on its own is given time.\n"
           "    deadline = time.monotonic() + 10\n"
           "    while True:\n"
           "        after = state()\n"
           "        if after == before or time.monotonic() > deadline:\n"
           "            break\n"
           "        time.sleep(0.1)\n"
           "    again = np.array_equal(a.predict(x, remap=False, force_serial=False), expected)\n"
           "    done.set()\n"
           "    print(same, again, len(steps) > 20, wrong, after == before)\n"
           "    print('threads, descriptors, processes, children, /dev/shm, pools:', before, after)\n");
  auto r = big.python(
      "import os, signal, subprocess, sys\n"
      "cases = [(method, threads) for method in ['fork', 'spawn', 'forkserver'] for threads in ['0', '3']]\n"
      "runs = [subprocess.Popen([sys.executable, 'steps.py', m, t], stdout=subprocess.PIPE, stderr=subprocess.PIPE,\n"
      "                         start_new_session=True) for m, t in cases]\n"
      "for (method, threads), c in zip(cases, runs):\n"
      "    try:\n"
      "        out, err = c.communicate(timeout=400)\n"
      "        status = c.returncode\n"
      "    except subprocess.TimeoutExpired:\n"
      "        os.killpg(c.pid, signal.SIGKILL)\n"
      "        out, err = c.communicate()\n"
      "        status = 'no answer'\n"
      "    lines = out.decode().splitlines() + ['', '']\n"
      "    print(method, threads, status, lines[0], err.decode()[-300:])\n"
      "    print(method, threads, lines[1], file=sys.stderr)\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const char* method : {"fork", "spawn", "forkserver"})
    for (const char* threads : {"0", "3"})
      expected += std::string(method) + " " + threads + " 0 True True True [] True \n";
  EXPECT_EQ(r.out, expected) << r.err;
}

// A signal that comes while a pooled call runs reaches its host as it would
// with no predictor loaded, each host a program of its own, whose threads
// leave the signal to the call alone (it is sent once the pool runs): an
// asyncio loop's handler added for SIGTERM runs, with the call in the loop's
// thread or in an executor; with a wakeup descriptor, its byte comes and
// the SIGINT handler is called once with a frame; a handler installed in C
// takes its signal and the pool's work is not done again here; a SIGTERM
// at its default ends the host by SIGTERM with nothing of the pool left
// (no semaphore the resource tracker reports), during the first pooled
// call under spawn and forkserver as during a later one. The fork server
// the first pooled call started keeps the host's mask, so a process the
// host starts through it later dies by its own alarm, and the signals the
// host holds stay held after it. A handler that raises as the handlers are
// put back leaves none of them out.
TEST(PredictorRun, ASignalDuringAPooledCallReachesTheHostAsWithoutIt) {
  Program big(rf3_many_vars(400));
  big.data("hosts.py",
           "import asyncio, faulthandler, multiprocessing as mp, os, select, signal, sys, time\n"
           "def during_pooled_call(a, signum):\n"
           "    # Sends signum to the host once the pool runs: no thread of the host\n"
           "    # leaves it open, so the call holds it off.\n"
           "    wait, armed = a.__dict__['__from_pool'], [True]\n"
           "    def sending(*args):\n"
           "        if armed:\n"
           "            armed.clear()\n"
           "            os.kill(os.getpid(), signum)\n"
           "        return wait(*args)\n"
           "    a.__dict__['__from_pool'] = sending\n"
           "def alarmed():\n"
           "    signal.alarm(1)\n"
           "    time.sleep(6)\n"
           "if __name__ == '__main__':\n"
           "    row, method = sys.argv[1:]\n"
           "    mp.set_start_method(method)\n"
           "    import numpy as np, a\n"
           "    x = np.random.RandomState(0).uniform(-1, 3, size=(60000, 1))\n"
           "    expected = a.predict(x, remap=False, force_serial=True)\n"
           "    def pooled():\n"
           "        return np.array_equal(a.predict(x, remap=False, force_serial=False), expected)\n"
           "    if row == 'asyncio-loop' or row == 'asyncio-executor':\n"
           "        async def main():\n"
           "            loop, came = asyncio.get_running_loop(), asyncio.Event()\n"
           "            loop.add_signal_handler(signal.SIGTERM, came.set)\n"
           "            during_pooled_call(a, signal.SIGTERM)\n"
           "            same = await loop.run_in_executor(None, pooled) if row == 'asyncio-executor' else pooled()\n"
           "            try:\n"
           "                await asyncio.wait_for(came.wait(), 10)\n"
           "            except asyncio.TimeoutError:\n"
           "                pass\n"
           "            print(same, came.is_set())\n"
           "        asyncio.run(main())\n"
           "    elif row == 'wakeup-fd':\n"
           "        r, w = os.pipe()\n"
           "        os.set_blocking(w, False)\n"
           "        signal.set_wakeup_fd(w)\n"
           "        calls = []\n"
           "        signal.signal(signal.SIGINT, lambda signum, frame: calls.append(frame is not None))\n"
           "        during_pooled_call(a, signal.SIGINT)\n"
           "        same = pooled()\n"
           "        byte = os.read(r, 16) if select.select([r], [], [], 10)[0] else b''\n"
           "        print(same, calls, list(byte))\n"
           "    elif row == 'c-handler':\n"
           "        dump = open('dump.txt', 'w+')\n"
           "        faulthandler.register(signal.SIGUSR1, file=dump, all_threads=False)\n"
           "        serial, logits = [], a.__dict__['__logits']\n"
           "        host = os.getpid()\n"
           "        def counted(*args):\n"
           "            if os.getpid() == host:\n"
           "                serial.append(True)\n"
           "            return logits(*args)\n"
           "        a.__dict__['__logits'] = counted\n"
           "        during_pooled_call(a, signal.SIGUSR1)\n"
           "        same = pooled()\n"
           "        dump.seek(0)\n"
           "        print(same, len(serial), 'Stack' in dump.read())\n"
           "    elif row == 'alarm-after':\n"
           "        same = pooled()\n"
           "        p = mp.Process(target=alarmed)\n"
           "        p.start()\n"
           "        p.join(20)\n"
           "        if p.exitcode is None:\n"
           "            p.kill()\n"
           "            p.join()\n"
           "        print(same, p.exitcode == -signal.SIGALRM, p.exitcode)\n"
           "    elif row in ('term-first', 'term-later'):\n"
           "        if row == 'term-later':\n"
           "            pooled()\n"
           "        print('calling', flush=True)\n"
           "        during_pooled_call(a, signal.SIGTERM)\n"
           "        pooled()\n"
           "        print('returned')\n"
           "    elif row == 'host-mask':\n"
           "        # The host holds signals of its own; the first pooled call starts\n"
           "        # the helpers and leaves its mask as it was.\n"
           "        mask = {signal.SIGINT, signal.SIGTERM, signal.SIGUSR1}\n"
           "        signal.pthread_sigmask(signal.SIG_BLOCK, mask)\n"
           "        same = pooled()\n"
           "        print(same, signal.pthread_sigmask(signal.SIG_BLOCK, []) == mask)\n"
           "    elif row == 'restore-raises':\n"
           "        # A handler run as signal.signal() returns, on putting the first\n"
           "        # handler back, raises.\n"
           "        for signum in (signal.SIGTERM, signal.SIGUSR1):\n"
           "            signal.signal(signum, lambda signum, frame: None)\n"
           "        held = (signal.SIGINT, signal.SIGTERM, signal.SIGUSR1)\n"
           "        handlers = {signum: signal.getsignal(signum) for signum in held}\n"
           "        put, armed = signal.signal, [True]\n"
           "        def putting(signum, handler):\n"
           "            old = put(signum, handler)\n"
           "            if armed and handler is signal.default_int_handler:\n"
           "                armed.clear()\n"
           "                raise KeyboardInterrupt()\n"
           "            return old\n"
           "        signal.signal = putting\n"
           "        try:\n"
           "            pooled()\n"
           "            got = 'returned'\n"
           "        except KeyboardInterrupt:\n"
           "            got = 'KeyboardInterrupt'\n"
           "        signal.signal = put\n"
           "        print(got, all(signal.getsignal(signum) is handler for signum, handler in handlers.items()))\n");
  auto r = big.python(
      "import os, signal, subprocess, sys\n"
      "rows = [('asyncio-loop', 'fork'), ('asyncio-executor', 'fork'), ('wakeup-fd', 'fork'), ('c-handler', 'fork'),\n"
      "        ('alarm-after', 'forkserver'), ('term-first', 'spawn'), ('term-first', 'forkserver'),\n"
      "        ('term-later', 'spawn'), ('term-later', 'forkserver'), ('restore-raises', 'fork'),\n"
      "        ('host-mask', 'spawn'), ('host-mask', 'forkserver')]\n"
      "env = dict(os.environ, OPENBLAS_NUM_THREADS='1', OMP_NUM_THREADS='1', MKL_NUM_THREADS='1')\n"
      "runs = [subprocess.Popen([sys.executable, 'hosts.py', row, method], stdout=subprocess.PIPE,\n"
      "                         stderr=subprocess.PIPE, env=env, start_new_session=True) for row, method in rows]\n"
      "for (row, method), c in zip(rows, runs):\n"
      "    try:\n"
      "        out, err = c.communicate(timeout=300)\n"
      "        status = c.returncode\n"
      "    except subprocess.TimeoutExpired:\n"
      "        os.killpg(c.pid, signal.SIGKILL)\n"
      "        out, err = c.communicate()\n"
      "        status = 'no answer'\n"
      "    print(row, method, status, ' '.join(out.decode().split()), 'leaked' in err.decode())\n"
      "    print(row, method, err.decode()[-300:], file=sys.stderr)\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "asyncio-loop fork 0 True True False\n"
            "asyncio-executor fork 0 True True False\n"
            "wakeup-fd fork 0 True [True] [2] False\n"
            "c-handler fork 0 True 0 True False\n"
            "alarm-after forkserver 0 True True -14 False\n"
            "term-first spawn -15 calling False\n"
            "term-first forkserver -15 calling False\n"
            "term-later spawn -15 calling False\n"
            "term-later forkserver -15 calling False\n"
            "restore-raises fork 0 KeyboardInterrupt True False\n"
            "host-mask spawn 0 True True False\n"
            "host-mask forkserver 0 True True False\n")
      << r.err;
}

// A pool that could not start for want of processes is not tried again in
// that process: eight calls under a limit of two or three processes lose
// at most what the one refused fork loses inside Python (the four pipe
// ends it made for the worker), not that much a call, and give the serial
// result.
TEST(PredictorRun, ForestPoolRefusedForWantOfProcessesIsNotTriedAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  Program big(rf3_many_vars(400));
  big.data("calls.py",
           "import gc, multiprocessing as mp, os, sys\n"
           "if __name__ == '__main__':\n"
           "    mp.set_start_method(sys.argv[1])\n"
           "    import numpy as np, a\n"
           "    x = np.random.RandomState(0).uniform(-1, 3, size=(150000, 1))\n"
           "    expected = a.predict(x, remap=False, force_serial=True)\n"
           "    fds = len(os.listdir('/proc/self/fd'))\n"
           "    same = all(np.array_equal(a.predict(x, remap=False, force_serial=False), expected) for i in range(8))\n"
           "    gc.collect()\n"
           "    print(same, len(os.listdir('/proc/self/fd')) - fds <= 4, mp.active_children())\n");
  auto r = big.python(
      kRunCutOff + kOwnUser +
      "for limit in [2, 3]:\n"
      "    for method in ['fork', 'spawn']:\n"
      "        c = subprocess.run([sys.executable, 'calls.py', method], capture_output=True,\n"
      "                           preexec_fn=as_own_user(limit), env=env, timeout=300)\n"
      "        print(limit, method, c.returncode, c.stdout.decode().strip(), c.stderr.decode()[-300:])\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "2 fork 0 True True [] \n"
            "2 spawn 0 True True [] \n"
            "3 fork 0 True True [] \n"
            "3 spawn 0 True True [] \n");
}

// An importer is the pool's host, under each start method: four threads
// call predict() at once over the pool (asked for), each gets the serial
// result, the host's standard error descriptor is where it was, a thread
// of the host that writes to it meanwhile loses no line, and a pool the
// host starts afterwards (under forkserver, from the fork server the calls
// started) writes its worker's line where the host's go.
TEST(PredictorRun, ForestPoolLeavesItsHostAlone) {
  Program big(rf3_many_vars(400));
  big.data("host.py",
           "import multiprocessing as mp, os, sys, threading, time\n" + kCountPoolStarts +
           "def shout():\n"
           "    print('worker line', file=sys.stderr, flush=True)\n"
           "if __name__ == '__main__':\n"
           "    mp.set_start_method(sys.argv[1])\n"
           "    import numpy as np, a\n"
           "    x = np.random.RandomState(0).uniform(-1, 3, size=(50000, 1))\n"
           "    expected = a.predict(x, remap=False, force_serial=True)\n"
           "    before = os.fstat(2)\n"
           "    ticks, done = [0], threading.Event()\n"
           "    def tick():\n"
           "        while not done.is_set():\n"
           "            print('tick', ticks[0], file=sys.stderr, flush=True)\n"
           "            ticks[0] += 1\n"
           "            time.sleep(0.005)\n"
           "    results = [None] * 4\n"
           "    def call(i):\n"
           "        results[i] = a.predict(x, remap=False, force_serial=False)\n"
           "    threads = [threading.Thread(target=tick)] + [threading.Thread(target=call, args=(i,)) for i in range(4)]\n"
           "    for t in threads[1:] + threads[:1]:\n"
           "        t.start()\n"
           "    for t in threads[1:]:\n"
           "        t.join()\n"
           "    done.set()\n"
           "    threads[0].join()\n"
           "    after = os.fstat(2)\n"
           "    same = all(np.array_equal(r, expected) for r in results)\n"
           "    print(same, len(starts), (before.st_dev, before.st_ino) == (after.st_dev, after.st_ino), ticks[0])\n"
           "    with pool(1) as p:\n"
           "        p.apply(shout)\n");
  auto r = big.python(kRunCutOff +
                      "for method in ['fork', 'spawn', 'forkserver']:\n"
                      "    status, out, err = run_cut_off(['host.py', method])\n"
                      "    same, starts, fd, ticks = (out.decode().split() + ['?'] * 4)[:4]\n"
                      "    lines = err.decode().splitlines()\n"
                      "    tick_lines = ['tick %d' % i for i in range(int(ticks) if ticks.isdigit() else 0)]\n"
                      "    lost = len(set(tick_lines) - set(lines))\n"
                      "    other = [l for l in lines if l not in tick_lines]\n"
                      "    print(method, status, same, starts, fd, lost, other)\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "fork 0 True 4 True 0 ['worker line']\n"
            "spawn 0 True 4 True 0 ['worker line']\n"
            "forkserver 0 True 4 True 0 ['worker line']\n");
}

// An importer's script without a main guard runs once, whatever the start
// method: predict() uses the pool only where its workers are forked (and
// give the same result), as workers started afresh would run the script
// again. Nor does predict() fix the start method the host has not chosen.
TEST(PredictorRun, ForestPoolNeverRunsItsHostAgain) {
  Program big(rf3_many_vars(400));
  big.data("script.py",
           "import multiprocessing as mp, sys\n" + kCountPoolStarts +
           "if sys.argv[1] != 'default':\n"
           "    mp.set_start_method(sys.argv[1], force=True)\n"
           "print('started', flush=True)\n"
           "import numpy as np, a\n"
           "x = np.random.RandomState(0).uniform(-1, 3, size=(50000, 1))\n"
           "forked = (mp.get_start_method(allow_none=True) or mp.get_all_start_methods()[0]) == 'fork'\n"
           "same = np.array_equal(a.predict(x, remap=False), a.predict(x, remap=False, force_serial=True))\n"
           "print(same, len(starts) == forked, mp.get_start_method(allow_none=True))\n");
  auto r = big.python(kRunCutOff +
                      "for method in ['default', 'fork', 'spawn', 'forkserver']:\n"
                      "    status, out, err = run_cut_off(['script.py', method])\n"
                      "    print(method, status, out.decode().split('\\n'), err.decode()[-300:])\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "default 0 ['started', 'True True None', ''] \n"
            "fork 0 ['started', 'True True fork', ''] \n"
            "spawn 0 ['started', 'True True spawn', ''] \n"
            "forkserver 0 ['started', 'True True forkserver', ''] \n");
}

// A table of plain numbers is read in one go; it must give what the
// cleaning pass gives, which the same table with CR LF line ends takes.
TEST(PredictorRun, PlainTablesPredictAsCleanedOnes) {
  const std::vector<std::string> cells = {"0",   "1",     "2",    "+1",   ".5",     "1.",  "007",
                                          "1e0", "-2e-3", "1E+0", "1.49", "1.5000", "2.5", "99999999999999999999999",
                                          "1e400", "0.30000000000000004"};
  for (Json v : {base_vars(), rf3_vars()}) {
    Program p(v);
    std::string lf = "x\n", crlf = "x\r\n";
    for (const std::string& c : cells) {
      lf += c + "\n";
      crlf += c + "\r\n";
    }
    auto fast = p.run({p.data("lf.csv", lf)});
    auto cleaned = p.run({p.data("crlf.csv", crlf)});
    ASSERT_EQ(fast.status, 0) << fast.err;
    EXPECT_EQ(fast.out, cleaned.out);
    EXPECT_EQ(lines_of(fast.out).size(), cells.size() + 1);
    auto headerless = p.run({p.data("bare.csv", lf.substr(2)), "-headerless"});
    EXPECT_EQ("x,Prediction\n" + headerless.out, fast.out);
    // A leading byte-order mark is neither echoed nor read as part of a cell.
    EXPECT_EQ(p.run({p.data("bom.csv", "\xEF\xBB\xBF" + lf)}).out, fast.out);
    EXPECT_EQ(p.run({p.data("barebom.csv", "\xEF\xBB\xBF" + lf.substr(2)), "-headerless"}).out, headerless.out);
  }
}

// A plain table of several MB is read, classified (the forest over its
// pool) and echoed in blocks: every row gets its own label, whatever block,
// run or blank line it sits in, and a last line without '\n' gets one.
TEST(PredictorRun, LargePlainTablesKeepEveryRowInPlace) {
  const std::vector<std::string> cells = {"0.000000", "1.000000", "2.000000", "3.500000", "0.250000", "2.75"};
  Json rf = rf3_many_vars(40);
  rf["mapping"] = Json::parse(R"({"zero": 0, "one, or so": 1, "two": 2})");
  // The forest's class is the cell rounded down to 0, 1 or 2; the
  // threshold model's is 1 above 2.5.
  const std::vector<std::string> rf_labels = {"zero", "\"one, or so\"", "two", "two", "zero", "two"};
  const std::vector<std::string> dt_labels = {"0", "0", "0", "1", "0", "1"};
  std::string table = "v\n", rf_out = "v,Prediction\n", dt_out = rf_out;
  const int rows = 650011;
  for (int i = 0; i < rows; ++i) {
    const std::size_t k = (i * 7 + i / 5) % cells.size();
    table += cells[k] + (i + 1 < rows ? "\n" : "");
    if (i % 100003 == 0) table += "\n";
    rf_out += cells[k] + "," + rf_labels[k] + "\n";
    dt_out += cells[k] + "," + dt_labels[k] + "\n";
  }
  ASSERT_GT(table.size(), 4u << 20);
  for (const auto& [vars, expected] : {std::pair{rf, rf_out}, std::pair{base_vars(), dt_out}}) {
    Program p(vars);
    auto r = p.run({p.data("t.csv", table)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expected) << "outputs differ; sizes " << r.out.size() << " and " << expected.size();
  }
}

// Large leaf values must not turn probabilities into inf/nan.
TEST(PredictorRun, ForestProbabilitiesStayFinite) {
  Program p(rf3_vars(1000.0));
  auto r = p.python(
      "import a, numpy as np\n"
      "pr = a.predict([[0], [1], [2]], remap=False, return_probabilities=True, force_serial=True)\n"
      "print(bool(np.all(np.isfinite(pr))), np.round(pr.sum(axis=1), 6).tolist(), np.argmax(pr, axis=1).tolist())\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "True [1.0, 1.0, 1.0] [0, 1, 2]\n");
  EXPECT_EQ(r.err, "");  // no overflow warnings

  Json two = rf2_vars();
  two["mapping"] = Json::parse(R"({"a": 0, "b": 1})");
  Program p2(two);
  auto r2 = p2.python(
      "import a\n"
      "out = a.predict([[0, 0], [0, 1]], return_probabilities=True, force_serial=True)\n"
      "print(out.shape, list(out[0]))\n");
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(r2.out, "(3, 2) ['a', 'b']\n");
}

TEST(PredictorRun, NetworkForms) {
  Program one(nn1_vars());
  auto r = one.python(
      "import a, numpy as np\n"
      "print(list(a.predict([[1, 1], [0, 2], [3, 1]])))\n"
      "pr = a.predict([[1000, 0], [0, 1000], [1, 1]], remap=False, return_probabilities=True)\n"
      "print(pr.tolist())\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[1, 0, 1]\n[[0.0, 1.0], [1.0, 0.0], [0.5, 0.5]]\n");
  EXPECT_EQ(r.err, "");

  Program three(nn3_vars());
  auto r3 = three.python("import a\nprint(list(a.predict([[5, 0], [0, 5], [1, 1]])))\n");
  ASSERT_EQ(r3.status, 0) << r3.err;
  EXPECT_EQ(r3.out, "[0, 1, 2]\n");
  // A network predictor accepts return_probabilities and nothing else.
  auto refused = three.python("import a\na.predict([[1, 1]], force_serial=True)\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "force_serial is not a keyword argument for Tessaro's NN predictor. Please see the documentation.\n");
}

TEST(PredictorRun, InMemoryInputErrors) {
  Json v = dt3_vars();
  v["important_idxs"] = {1};
  v["n_attrs"] = 2;
  Program p(v);
  auto wrong_type = p.python("import a\na.predict(5)\n");
  EXPECT_EQ(wrong_type.status, 1);
  EXPECT_EQ(wrong_type.err, "The input to 'predict' must be a list or np.ndarray but an input of type int was found.\n");
  auto flat = p.python("import a\na.predict([1, 2])\n");
  EXPECT_EQ(flat.status, 1);
  EXPECT_EQ(flat.err.rfind("The input has shape (2, 1) but the expected shape is (*, 2).\n\nNote: You may", 0), 0u)
      << flat.err;
  auto kw = p.python("import a\na.predict([[1, 2]], return_probabilities=True)\n");
  EXPECT_EQ(kw.err, "return_probabilities is not a keyword argument for Tessaro's DT predictor. Please see the documentation.\n");
}

// Ignored columns and a named target: the preprocessing pass drops them,
// moves the target last, and -trim decides what is echoed.
TEST(PredictorRun, PreprocessingDropsColumnsAndLabels) {
  Json v = base_vars();
  v["preprocess_required"] = true;
  v["mapping"] = Json::parse(R"({"no": 0, "yes": 1})");
  v["target"] = "y";
  v["target_column"] = 0;
  v["ignore_cols"] = {"junk"};
  v["ignore_idxs"] = {2};
  v["important_idxs"] = {0};
  v["ignore_labels"] = {"skip"};
  Program p(v);
  // Labelled: target first, junk last; the "skip" row is dropped.
  Json j = json_line(p.run({p.data("l.csv", "y,x,junk\nno,1,a\nyes,3,b\nskip,9,c\nyes,4,\n"), "-validate", "-json"}).out);
  EXPECT_EQ(j["instance_count"], 3);
  EXPECT_EQ(j["number_correct"], 3);
  // Test file: no target column; without -trim the junk column is echoed.
  const std::string test = p.data("t.csv", "x,junk\n1,a\n3,\"b,c\"\n");
  EXPECT_EQ(p.run({test}).out, "x,junk,Prediction\n1,a,no\n3,\"b,c\",yes\n");
  EXPECT_EQ(p.run({test, "-trim"}).out, "x,Prediction\n1,no\n3,yes\n");
  EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
}

// A model may take its columns in another order than the table's (a
// ranking puts forced columns last): every path reads them in the model's
// order. The network says 1 when its first attribute is at least its
// second; the model's first is the table's y, so 1 when y >= x.
TEST(PredictorRun, ColumnsAreReadInTheModelsOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> columns;  // of the labelled table, "c" the class
    Json important, ignore_cols, ignore_idxs;
    long long target_column;
    const char* target;
    bool in_clean, required;
  } cases[] = {
      {"no column dropped", {"x", "y", "c"}, {1, 0}, Json::array(), Json::array(), 2, "", false, false},
      {"cut in cleaning", {"x", "z", "y", "c"}, {2, 0}, {"z"}, {1}, 3, "", true, false},
      {"target first", {"c", "x", "z", "y"}, {2, 0}, {"z"}, {2}, 0, "c", false, true},
  };
  const std::vector<std::vector<std::string>> rows = {{"1", "5"}, {"6", "2"}, {"3", "4"}, {"9", "0"}};
  const std::string expected = "[1, 0, 1, 0]";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json v = nn1_vars();
    v["n_attrs"] = c.columns.size() - 1;
    v["important_idxs"] = c.important;
    v["ignore_cols"] = c.ignore_cols;
    v["ignore_idxs"] = c.ignore_idxs;
    v["target_column"] = c.target_column;
    v["target"] = c.target;
    v["preprocess_in_clean"] = c.in_clean;
    v["preprocess_required"] = c.required;
    Program p(v);
    // The labelled table, plain and with a quoted cell (the per-cell path);
    // the test table and predict()'s rows lack the class.
    std::string labelled, quoted, test, listed;
    std::vector<std::string> test_columns;
    for (const auto& name : c.columns)
      if (name != "c") test_columns.push_back(name);
    for (std::size_t r = 0; r <= rows.size(); ++r) {
      std::string line, test_line, item;
      for (std::size_t k = 0; k < c.columns.size(); ++k) {
        const std::string& name = c.columns[k];
        const std::string cell = r == 0                ? name
                                 : name == "x"         ? rows[r - 1][0]
                                 : name == "y"         ? rows[r - 1][1]
                                 : name == "z"         ? "7"
                                 : (r % 2 ? "1" : "0");
        line += (k ? "," : "") + cell;
        if (name != "c") {
          test_line += (test_line.empty() ? "" : ",") + cell;
          item += (item.empty() ? "'" : ", '") + cell + "'";
        }
      }
      labelled += line + "\n";
      quoted += (r == 2 ? "\"" + line.substr(0, line.find(',')) + "\"" + line.substr(line.find(',')) : line) + "\n";
      test += test_line + "\n";
      if (r) listed += (r > 1 ? ", [" : "[") + item + "]";
    }
    for (const auto& table : {labelled, quoted}) {
      auto validated = p.run({p.data("l.csv", table), "-validate", "-json"});
      ASSERT_EQ(validated.status, 0) << validated.err;
      EXPECT_EQ(json_line(validated.out)["number_correct"], 4) << table;
    }
    for (const std::vector<std::string>& trim : {std::vector<std::string>{}, {"-trim"}}) {
      std::vector<std::string> words{p.data("t.csv", test)};
      words.insert(words.end(), trim.begin(), trim.end());
      auto predicted = p.run(words);
      ASSERT_EQ(predicted.status, 0) << predicted.err;
      std::string classes = "[";
      for (const auto& line : lines_of(predicted.out))
        if (line.back() != 'n') classes += (classes.size() > 1 ? ", " : "") + line.substr(line.rfind(',') + 1);
      EXPECT_EQ(classes + "]", expected) << predicted.out;
    }
    auto in_memory = p.python("import a; print([int(x) for x in a.predict([" + listed + "])])");
    ASSERT_EQ(in_memory.status, 0) << in_memory.err;
    EXPECT_EQ(in_memory.out, expected + "\n");
  }
}

TEST(PredictorRun, TransformsRecodeAndProject) {
  Json v = nn1_vars();
  v["list_of_cols_to_normalize"] = {0};
  v["column_mappings"] = Json::parse(R"([{"5": 0, "7": 1, "9": 5}])");
  v["pcatrue"] = true;
  v["whiten"] = true;
  v["pca_mean"] = {0.0, 0.0};
  v["pca_components"] = Json::parse("[[1.0, 0.0], [0.0, 1.0]]");
  v["explained_variance"] = {1.0, 4.0};
  Program p(v);
  auto r = p.python(
      "import a, numpy as np\n"
      "x = np.array([[7.0, 1.0], [11.0, 2.0], [12.0, 2.0], [11.0, 2.0]])\n"
      "print(a.__dict__['__normalize'](x.copy())[:, 0].tolist())\n"
      "print(a.__dict__['__transform'](np.array([[2.0, 4.0]])).tolist())\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[1.0, 6.0, 7.0, 6.0]\n[[2.0, 2.0]]\n");
}

// A console stream that is a file the program reads (the table, appended
// to by ">>"; the file of standard input; the program itself) takes no
// text, whatever the run would have said there: the table it predicts, its
// help, its usage error. The run ends with status 1 and one line on the
// other stream, and the file is as it was.
TEST(PredictorRun, ConsoleThatIsAnInputTakesNothing) {
  Program p(base_vars());
  p.data("new.csv", "x\n1\n3\n");
  p.data("other.csv", "x\n2\n");
  struct Case {
    std::string file, args, stdin_file;
  };
  const std::vector<Case> cases = {
      {"new.csv", "'new.csv'", ""},
      {"new.csv", "'new.csv', '-json', '-validate'", ""},
      {"new.csv", "'new.csv', '-h'", ""},
      {"new.csv", "'new.csv', '-bogus'", ""},
      {"new.csv", "'other.csv'", "new.csv"},
      {"a.py", "'new.csv'", ""},
  };
  for (const auto& c : cases)
    for (const std::string stream : {"stdout", "stderr"}) {
      SCOPED_TRACE(c.args + " < " + c.stdin_file + ", " + stream + " appended to " + c.file);
      auto r = p.python(
          "import subprocess, sys\n"
          "before = open('" + c.file + "', 'rb').read()\n"
          "with open('" + c.file + "', 'ab') as f:\n"
          "    streams = {'stdout': subprocess.PIPE, 'stderr': subprocess.PIPE, '" + stream + "': f}\n"
          "    source = open('" + c.stdin_file + "', 'rb') if '" + c.stdin_file + "' else subprocess.DEVNULL\n"
          "    r = subprocess.run([sys.executable, 'a.py', " + c.args + "], stdin=source, timeout=120, **streams)\n"
          "said = (r.stderr if '" + stream + "' == 'stdout' else r.stdout).decode()\n"
          "print(r.returncode, open('" + c.file + "', 'rb').read() == before)\n"
          "sys.stdout.write(said)\n");
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string name = c.stdin_file.empty() ? "the file " + c.file : "the file of the standard input";
      const std::string what = stream == "stdout" ? "standard output" : "standard error";
      EXPECT_EQ(r.out, "1 True\nThe " + what + " is " + name +
                           ", which this program reads: nothing is written to it. Aborting.\n");
    }
  EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
}

// Python that runs the program on `args` (its standard input t.csv) with
// PYTHONPATH `path`, waits until the file `ready` exists (a stand-in module
// or exit function has been reached), sends `signal` to the program and
// prints its status and standard error, then its output.
std::string signalled_when_ready(const std::string& args, const std::string& path, const std::string& ready,
                                 const std::string& signal) {
  return "import os, signal, subprocess, sys, time\n"
         "c = subprocess.Popen([sys.executable, 'a.py', " + args + "], stdin=open('t.csv', 'rb'),\n"
         "                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,\n"
         "                     env=dict(os.environ, PYTHONPATH='" + path + "'))\n"
         "deadline = time.time() + 60\n"
         "while time.time() < deadline and c.poll() is None and not os.path.exists('" + ready + "'):\n"
         "    time.sleep(0.02)\n"
         "c.send_signal(signal." + signal + ")\n"
         "try:\n"
         "    out, err = c.communicate(timeout=30)\n"
         "except subprocess.TimeoutExpired:\n"
         "    c.kill()\n"
         "    out, err = c.communicate()\n"
         "sys.stdout.write(f'{c.returncode} {err!r}\\n' + out.decode())\n";
}

// Ctrl-C and the driver's SIGTERM that come once the output is complete,
// as the interpreter ends (held there by an exit function that says it has
// been reached and waits), end the program at once with status 130 and no
// trace; the output is whole and no scratch file is left.
TEST(PredictorRun, InterruptAfterTheLastLineEndsQuietly) {
  Program p(rf2_vars());
  p.data("t.csv", "a,b\n1,0\n3,1\n");
  const std::string ready = p.dir() + "/reached";
  std::filesystem::create_directory(p.dir() + "/late");
  p.data("late/sitecustomize.py", "import atexit\n\n\ndef pause():\n    open('" + ready +
                                      "', 'w').close()\n    import time\n    time.sleep(60)\n\n\n"
                                      "atexit.register(pause)\n");
  const std::string expected = p.run({"t.csv"}).out;
  ASSERT_FALSE(expected.empty());
  for (const std::string signal : {"SIGINT", "SIGTERM"}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(ready);
    auto r = p.python(signalled_when_ready("'/dev/stdin'", "late", ready, signal));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "130 b''\n" + expected);
    EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
  }
}

// A reader that stops early (as "| head" does) ends the program quietly,
// and its scratch files still go.
TEST(PredictorRun, ReaderThatStopsEarly) {
  Program p(base_vars());
  std::string table = "x\n";
  for (int i = 0; i < 400000; ++i) table += "1\n";
  p.data("t.csv", table);
  auto r = p.python(
      "import subprocess, sys\n"
      "c = subprocess.Popen([sys.executable, 'a.py', 't.csv'], stdout=subprocess.PIPE, stderr=subprocess.PIPE)\n"
      "c.stdout.read(10)\n"
      "c.stdout.close()\n"
      "err = c.stderr.read()\n"
      "c.wait()\n"
      "print(c.returncode, err)\n");
  EXPECT_EQ(r.out, "1 b''\n");
  EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
}

// Without the sparse-matrix library the JSON carries an empty matrix and
// the text report stops after its first block with status 0. The note goes
// to standard error, so the JSON line and a prediction table stay clean.
TEST(PredictorRun, WithoutScipy) {
  Program p(base_vars());
  const std::string fake = p.dir() + "/fake";
  std::filesystem::create_directories(fake + "/scipy");
  write_file(fake + "/scipy/__init__.py", "raise ImportError('no scipy here')\n");
  const std::vector<std::string> env = {"PYTHONPATH=" + fake};
  const std::string table = p.data("t.csv", "x,y\n1,0\n3,1\n");
  auto r = p.run({table, "-validate", "-json"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["confusion_matrix"], Json::array());
  EXPECT_EQ(r.err.rfind("Note: If you install scipy", 0), 0u) << r.err;
  auto text = p.run({table, "-validate"}, env);
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(lines_of(text.out).back(), "Generalization ratio:               2.00 bits/bit");
  auto predicted = p.run({p.data("test.csv", "x\n1\n3\n")}, env);
  EXPECT_EQ(predicted.status, 0);
  EXPECT_EQ(predicted.out, "x,Prediction\n1,0\n3,1\n");
  EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
}

// Input that can be read only once (a pipe, a process substitution) gives
// the same output as the file itself, for both forms of the program.
TEST(PredictorRun, PipedInput) {
  Json v = base_vars();
  v["mapping"] = Json::parse(R"({"no": 0, "yes": 1})");
  Program p(v);
  p.data("t.csv", "x\n1\n3\n4\n");
  p.data("l.csv", "x,y\n1,no\n3,yes\n4,no\n");
  Json c = base_vars();
  c["add_cleanfile_flag"] = true;
  Program copy(c, "stub.py");
  copy.data("clean.csv", "1,0\n3,1\n4,0\n");
  auto piped = [](const Program& prog, const std::string& file, const std::string& flags) {
    return prog.python(
        "import subprocess, sys\n"
        "data = open('" + file + "', 'rb').read()\n"
        "cmd = sys.executable + ' " + prog.path() + " ' \n"
        "a = subprocess.run(cmd + '/dev/stdin " + flags + "', shell=True, input=data, capture_output=True)\n"
        "b = subprocess.run(['bash', '-c', cmd + '<(cat " + file + ") " + flags + "'], capture_output=True)\n"
        "print(a.returncode, b.returncode)\n"
        "sys.stdout.write(a.stdout.decode() + '|' + b.stdout.decode())\n");
  };
  struct Case {
    const Program* prog;
    std::string file, flags, expected;
  } cases[] = {
      {&p, "t.csv", "", "x,Prediction\n1,no\n3,yes\n4,yes\n"},
      {&p, "l.csv", "-validate -json", lines_of(p.run({"l.csv", "-validate", "-json"}).out).at(0) + "\n"},
      {&copy, "clean.csv", "-validate -headerless -cleanfile -json",
       lines_of(copy.run({"clean.csv", "-validate", "-headerless", "-cleanfile", "-json"}).out).at(0) + "\n"},
  };
  for (const auto& c : cases) {
    auto r = piped(*c.prog, c.file, c.flags);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 0\n" + c.expected + "|" + c.expected) << c.file << " " << c.flags;
  }
  EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
  EXPECT_TRUE(std::filesystem::is_empty(copy.tmp()));
}

// An input without end is not copied without end, in either form of the
// program: a device stops at its first NUL byte, and a text stream (yes)
// at half the space free for the copy, here made to look like 2 MiB. Each
// ends with one line and status 1, or at Ctrl-C with 130 (at any other
// signal that ends the program, a closed terminal's HUP among them, with
// 128 and the signal), and leaves no copy behind. (The file size limit only
// keeps a program that copies without end from filling the disk.)
TEST(PredictorRun, EndlessInputsAreCutOff) {
  Json c = base_vars();
  c["add_cleanfile_flag"] = true;
  const Program final_form(base_vars()), copy(c, "stub.py");
  const std::string harness =
      "import os, resource, signal, subprocess, sys, time\n"
      "def limit():\n"
      "    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 20, 64 << 20))\n"
      "small = ('import os, runpy, sys\\n'\n"
      "         'os.statvfs = lambda path: os.statvfs_result((4096, 4096, 1024, 512, 512, 0, 0, 0, 0, 255))\\n'\n"
      "         'sys.argv = sys.argv[1:]\\n'\n"
      "         'runpy.run_path(sys.argv[0], run_name=\"__main__\")\\n')\n"
      "def run(args, endless=False, small_disk=False, interrupt=None):\n"
      "    yes = subprocess.Popen(['yes', '1,2'], stdout=subprocess.PIPE) if endless else None\n"
      "    cmd = [sys.executable] + (['-c', small] if small_disk else []) + [PROGRAM] + args\n"
      "    c = subprocess.Popen(cmd, stdin=yes.stdout if yes else subprocess.DEVNULL, stdout=subprocess.PIPE,\n"
      "                         stderr=subprocess.PIPE, preexec_fn=limit)\n"
      "    if yes:\n"
      "        yes.stdout.close()\n"
      "    def copied():\n"
      "        try:\n"
      "            return any(os.path.getsize(os.path.join(TMP, f)) for f in os.listdir(TMP))\n"
      "        except FileNotFoundError:\n"
      "            return False\n"
      "    if interrupt:\n"
      "        deadline = time.time() + 60\n"
      "        while time.time() < deadline and c.poll() is None and not copied():\n"
      "            time.sleep(0.02)\n"
      "        c.send_signal(interrupt)\n"
      "    try:\n"
      "        out, err = c.communicate(timeout=60)\n"
      "    except subprocess.TimeoutExpired:\n"
      "        c.kill()\n"
      "        out, err = c.communicate()\n"
      "    if yes:\n"
      "        yes.kill()\n"
      "        yes.wait()\n"
      "    lines = err.decode().splitlines()\n"
      "    print(c.returncode, len(out), len(lines), lines[-1] if lines else '', os.listdir(TMP))\n";
  struct Case {
    std::string call, expected;
  } cases[] = {
      {"run(['/dev/zero'])", "1 0 1 The input /dev/zero holds a NUL byte at offset 0; it is not a text table. Aborting. []"},
      {"run(['/dev/urandom', '-validate'])", "1 0 1 The input /dev/urandom holds a NUL byte at offset"},
      {"run(['/dev/stdin'], endless=True, small_disk=True)",
       "1 0 1 The input /dev/stdin gives more than 1048576 bytes, half the space free in " + final_form.tmp() +
           "; save it to a file first. Aborting. []"},
      {"run(['/dev/stdin'], endless=True, interrupt=signal.SIGINT)", "130 0 0  []"},
      {"run(['/dev/stdin'], endless=True, interrupt=signal.SIGTERM)", "130 0 0  []"},
      {"run(['/dev/stdin'], endless=True, interrupt=signal.SIGHUP)", "129 0 0  []"},
      {"run(['/dev/stdin'], endless=True, interrupt=signal.SIGQUIT)", "131 0 0  []"},
      {"run(['/dev/stdin'], endless=True, interrupt=signal.SIGUSR1)", "138 0 0  []"},
      {"run(['/dev/stdin'], endless=True, interrupt=signal.SIGALRM)", "142 0 0  []"},
      {"run(['/dev/stdin', '-validate'], endless=True, interrupt=signal.SIGRTMIN + 2)", "164 0 0  []"},
  };
  for (const Program* p : {&final_form, &copy}) {
    for (const auto& k : cases) {
      std::string expected = k.expected;
      if (auto at = expected.find(final_form.tmp()); at != std::string::npos)
        expected.replace(at, final_form.tmp().size(), p->tmp());
      auto r = p->python(harness + "PROGRAM, TMP = '" + p->path() + "', '" + p->tmp() + "'\n" + k.call + "\n");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.substr(0, expected.size()), expected) << p->path() << " " << k.call << "\n" << r.out;
      EXPECT_TRUE(std::filesystem::is_empty(p->tmp())) << p->path() << " " << k.call;
    }
  }
}

// Ordinary failures end with one line naming the cause and status 1, never
// a trace, and leave no scratch file: output into a full disk or past a
// file size limit (buffered or not), a help that cannot be written, a
// closed standard output, text the
// output's encoding cannot hold, a folder given as the table, a table
// holding a NUL byte (refused as the run refuses it, wherever it is), and a
// packed table that does not unpack. A packed table that does is read as
// the run read it: as the table itself. A closed standard error is no
// failure: the predictions go out as ever.
TEST(PredictorRun, OrdinaryFailuresEndWithOneLine) {
  Json v = base_vars();
  v["mapping"] = Json::parse("{\"n\": 0, \"\\u00e9\": 1}");
  Program p(v);
  std::string table = "x\n", labelled = "x,y\n";
  for (int i = 0; i < 3000; ++i) {
    table += std::to_string(i % 5) + "\n";
    labelled += std::to_string(i % 5) + (i % 5 > 2 ? ",\xc3\xa9\n" : ",n\n");
  }
  p.data("t.csv", table);
  p.data("l.csv", labelled);
  const std::string nul(1, '\0');
  p.data("nul.csv", "x\n1\n2\n" + nul + "\n");
  // Past the first block, after a row that fails.
  std::string late = "x,y\nnan,n\n";
  for (int i = 0; i < 1300000; ++i) late += "3,n\n";
  p.data("late_nul.csv", late + nul + "\n");
  p.data("head_nul.csv", "x" + nul + "\n1\n");
  std::filesystem::create_directory(p.dir() + "/folder");
  auto r = p.python(
      "import gzip, os, resource, subprocess, sys\n"
      "data = open('t.csv', 'rb').read()\n"
      "open('t.csv.gz', 'wb').write(gzip.compress(data))\n"
      "open('cut.csv.gz', 'wb').write(gzip.compress(data)[:-12])\n"
      "open('plain.csv.gz', 'wb').write(data)\n"
      "TMP = os.environ['TMPDIR']\n"
      "try:\n"
      "    os.mknod('full', 0o20600, os.makedev(1, 7))\n"
      "except OSError:\n"
      "    pass\n"
      "def run(args, out='file', fsize=None, env={}, unbuffered=False, err_closed=False):\n"
      "    if out == 'full' and not os.path.exists('full'):\n"
      "        print('no device may be made here')\n"
      "        return\n"
      "    def pre():\n"
      "        if fsize:\n"
      "            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))\n"
      "        if out == 'closed':\n"
      "            os.close(1)\n"
      "        if err_closed:\n"
      "            os.close(2)\n"
      "    stdout = open('full', 'wb') if out == 'full' else open('out.txt', 'wb')\n"
      "    c = subprocess.run([sys.executable] + (['-u'] if unbuffered else []) + ['a.py'] + args, stdout=stdout,\n"
      "                       stderr=subprocess.PIPE, preexec_fn=pre, env=dict(os.environ, **env), timeout=120)\n"
      "    lines = c.stderr.decode().splitlines()\n"
      "    print(c.returncode, len(lines), lines[-1] if lines else '', os.listdir(TMP))\n"
      "run(['t.csv'], out='full')\n"
      "run(['l.csv', '-validate'], out='full')\n"
      "run(['l.csv', '-validate', '-json'], out='full')\n"
      "run(['-h'], out='full')\n"
      "run(['t.csv'], fsize=4096)\n"
      "run(['t.csv'], fsize=4096, unbuffered=True)\n"
      "run(['l.csv', '-validate', '-json'], fsize=100, unbuffered=True)\n"
      "run(['t.csv'], out='closed')\n"
      "run(['t.csv'], env={'PYTHONIOENCODING': 'ascii'})\n"
      "run(['l.csv', '-validate'], env={'PYTHONIOENCODING': 'ascii'})\n"
      "run(['folder'])\n"
      "run(['nul.csv'])\n"
      "run(['late_nul.csv', '-validate'])\n"
      "run(['head_nul.csv'])\n"
      "run(['cut.csv.gz'])\n"
      "run(['plain.csv.gz'])\n"
      "run(['t.csv.gz'])\n"
      "same = lambda: open('out.txt', 'rb').read() == subprocess.run([sys.executable, 'a.py', 't.csv'], capture_output=True).stdout\n"
      "print(same())\n"
      "run(['t.csv'], err_closed=True)\n"
      "print(same())\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Written into a full device of the test's own folder, where one may be made.
  const bool no_device = r.out.find("no device may be made here\n") != std::string::npos;
  const std::string full = no_device ? "no device may be made here"
                                     : "1 1 The output could not be written: No space left on device. Aborting. []";
  const std::string large = "1 1 The output could not be written: File too large. Aborting. []";
  const std::string accent = "1 1 The output holds text that its encoding (ascii) cannot hold: '\\xe9'. Aborting. []";
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                 full, full, full, full, large, large, large,
                                 "1 1 The standard output is closed. Aborting. []",
                                 accent, accent,
                                 "1 1 The input folder is a folder, not a table. Aborting. []",
                                 "1 1 The input nul.csv holds a NUL byte at offset 6; it is not a text table. Aborting. []",
                                 "1 1 The input late_nul.csv holds a NUL byte at offset 5200010; it is not a text table. "
                                 "Aborting. []",
                                 "1 1 The input head_nul.csv holds a NUL byte at offset 1; it is not a text table. "
                                 "Aborting. []",
                                 "1 1 The input cut.csv.gz is a gzipped file that is truncated or damaged. Aborting. []",
                                 "1 1 The input plain.csv.gz is not a gzipped file. Aborting. []",
                                 "0 0  []",
                                 "True",
                                 "0 0  []",
                                 "True",
                             }));
  if (no_device) GTEST_SKIP() << "mknod refused: the rows writing into a full device were left out";
}

// Echoed fields, header fields and labels that hold a comma, a double quote
// or a line break are quoted as CSV; other fields stay as they are.
TEST(PredictorRun, PredictionOutputIsCsv) {
  Json v = base_vars();
  v["mapping"] = Json::parse(R"({"low, or none": 0, "say \"hi\"": 1})");
  // Labelled tables have the target first and an ignored note last; a
  // table to predict has no target, and its note is echoed.
  v["preprocess_required"] = true;
  v["target"] = "y";
  v["target_column"] = 0;
  v["ignore_cols"] = {"note"};
  v["ignore_idxs"] = {2};
  Program p(v);
  const std::string table = p.data("t.csv",
                                   "x,\"note, long\"\n"
                                   "1,plain\n"
                                   "3,\"two\nlines\"\n"
                                   "4,\"a \"\"quoted\"\" word\"\n"
                                   "5,\"cr\ronly\"\n");
  auto r = p.run({table});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "x,\"note, long\",Prediction\n"
            "1,plain,\"low, or none\"\n"
            "3,\"two\nlines\",\"say \"\"hi\"\"\"\n"
            "4,\"a \"\"quoted\"\" word\",\"say \"\"hi\"\"\"\n"
            "5,\"cr\ronly\",\"say \"\"hi\"\"\"\n");
}

// The lines of the text report's confusion matrix, without the empty lines
// around it.
std::vector<std::string> matrix_block(const std::string& report) {
  auto lines = lines_of(report);
  auto first = std::find(lines.begin(), lines.end(), "Confusion Matrix:");
  auto last = std::find(lines.begin(), lines.end(), "Accuracy by Class:");
  if (first == lines.end() || last == lines.end() || last - first < 3) return {};
  return std::vector<std::string>(first + 2, last - 1);
}

// Twenty classes of one attribute: the value is the class, labelled
// species-00 ... species-19.
Json dt20_vars() {
  Json v = base_vars();
  v["n_classes"] = 20;
  v["model_cap"] = 20;
  v["energy_thresholds"] = Json::array();
  v["leaf_labels"] = Json::array();
  v["mapping"] = Json::object();
  for (int k = 0; k < 20; ++k) {
    if (k) v["energy_thresholds"].push_back(k - 0.5);
    if (k) v["leaf_labels"].push_back(static_cast<double>(k));
    v["mapping"][(k < 10 ? "species-0" : "species-") + std::to_string(k)] = k;
  }
  v["default_label"] = 0;
  v["start_label"] = "";
  return v;
}

// The confusion matrix counts every validated row: it has a row and a
// column for each class of the model, also for a class the table lacks,
// and a matrix wider than a screen names its columns.
TEST(PredictorRun, ConfusionMatrixCountsEveryRow) {
  Json lacking = dt3_vars();
  lacking["mapping"] = Json::parse(R"({"a": 0, "b": 1, "c": 2})");
  std::string species = "x,y\n6,species-05\n";
  for (int k = 0; k < 20; ++k) species += std::to_string(k) + (k < 10 ? ",species-0" : ",species-") + std::to_string(k) + "\n";
  std::string wide_names = "    " + std::string(10, ' ') + " |";
  for (int k = 0; k < 20; ++k) wide_names += (k ? " species-" : "species-") + std::string(k < 10 ? "0" : "") + std::to_string(k);
  std::string wide_row5 = "    species-05 |";
  for (int k = 0; k < 20; ++k) wide_row5 += std::string(k ? 10 : 9, ' ') + (k == 5 || k == 6 ? "1" : "0");
  struct Case {
    const char* name;
    Json vars;
    std::string table;
    Json matrix;                                              // whole, or null
    std::vector<std::pair<std::size_t, std::string>> lines;  // of the text block
    std::size_t block_size;
  } cases[] = {
      // Energies 3 and 8 -> classes b and a; 19 -> c. No row is labelled a,
      // and a row of c predicted as a still counts.
      {"a class the table lacks", lacking, "x,y,z\n1,2,b\n1,2,b\n9,10,c\n4,4,c\n",
       Json::parse("[[0, 0, 0], [0, 2, 0], [1, 0, 1]]"),
       {{0, "      Actual |Predicted"}, {1, "    ----------------"}, {2, "           a |0 0 0"},
        {3, "           b |0 2 0"}, {4, "           c |1 0 1"}},
       5},
      {"twenty classes", dt20_vars(), species, Json(),
       {{1, wide_names}, {2, "    " + std::string(10 + 200 + 20 + 2, '-')}, {8, wide_row5}}, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.vars);
    const std::string table = p.data("t.csv", c.table);
    auto r = p.run({table, "-validate", "-json"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (!c.matrix.is_null()) {
      EXPECT_EQ(Json::parse(r.out)["confusion_matrix"], c.matrix);
    }
    auto text = p.run({table, "-validate"});
    ASSERT_EQ(text.status, 0) << text.err;
    const auto block = matrix_block(text.out);
    ASSERT_EQ(block.size(), c.block_size) << text.out;
    for (const auto& [at, line] : c.lines) EXPECT_EQ(block[at], line) << "line " << at;
  }
}

// The per-class rows are those of the classes the table holds, each under
// its own id or label.
TEST(PredictorRun, ClassTableOfATableThatLacksAClass) {
  Json v = dt3_vars();
  v["mapping"] = Json::parse(R"({"a": 0, "b": 1, "c": 2})");
  Program p(v);
  const std::string table = p.data("t.csv", "x,y,z\n1,2,b\n1,2,b\n9,10,c\n4,4,c\n");
  auto r = p.run({table, "-validate", "-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json stats = Json::parse(r.out)["multiclass_stats"];
  EXPECT_EQ(stats, Json::parse(R"({"1": {"TP": 2, "FP": 0, "FN": 0, "TN": 2},
                                   "2": {"TP": 1, "FP": 0, "FN": 1, "TN": 2}})"));
  auto text = p.run({table, "-validate"});
  ASSERT_EQ(text.status, 0) << text.err;
  const auto lines = lines_of(text.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "           b | 2 0 2 0 100.00% 100.00% 100.00% 100.00% 100.00% 100.00%");
  EXPECT_EQ(lines.back(), "           c | 1 0 2 1  50.00% 100.00% 100.00%  66.67%  66.67%  50.00%");
}

// A forest with many trees on a large table, so the pool is starting or at
// work when the signal comes: Ctrl-C (SIGINT to the whole group) and the
// driver's SIGTERM to the program alone both end it and its workers at once,
// with status 130, at most one line on standard error, no process left
// behind (a worker, a fork server or a resource tracker) and no scratch
// file or folder left, under each start method (chosen by a program that
// runs it as its main program).
TEST(PredictorRun, InterruptEndsThePoolPromptly) {
  Program p(rf3_many_vars(400));
  std::string table = "x\n";
  for (int i = 0; i < 300000; ++i) table += std::to_string(i % 3) + "\n";
  p.data("t.csv", table);
  p.data("way.py",
         "import multiprocessing as mp, runpy, sys\n"
         "if __name__ == '__main__':\n"
         "    mp.set_start_method(sys.argv[1])\n"
         "    sys.argv = ['a.py', 't.csv']\n"
         "    runpy.run_path('a.py', run_name='__main__')\n");
  for (const std::string launch : {"'a.py', 't.csv'", "'way.py', 'spawn'", "'way.py', 'forkserver'"})
  for (const std::string when : {"0", "0.3"})
  for (const std::string how : {"os.killpg(c.pid, signal.SIGINT)", "c.send_signal(signal.SIGTERM)"}) {
    SCOPED_TRACE(launch + " after " + when + " s: " + how);
    auto r = p.python(
        "import ctypes, os, signal, subprocess, sys, time\n"
        "# A process the program leaves behind comes here, and stays listed.\n"
        "ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER\n"
        "c = subprocess.Popen([sys.executable, " + launch + "], stdout=subprocess.DEVNULL,\n"
        "                     stderr=subprocess.PIPE, start_new_session=True)\n"
        "kids = '/proc/%d/task/%d/children' % (c.pid, c.pid)\n"
        "deadline = time.time() + 60\n"
        "while time.time() < deadline and c.poll() is None and not open(kids).read().strip():\n"
        "    time.sleep(0.05)\n"
        "busy = c.poll() is None\n"
        "time.sleep(" + when + ")\n"
        "start = time.time()\n"
        + how + "\n"
        "try:\n"
        "    status = c.wait(timeout=30)\n"
        "except subprocess.TimeoutExpired:\n"
        "    os.killpg(c.pid, signal.SIGKILL)\n"
        "    status = 'hung'\n"
        "took = time.time() - start\n"
        "err = c.stderr.read().decode()\n"
        "# What it leaves ends at once (a helper that sees the program gone) or\n"
        "# stays: each ended one is reaped here, a loaded machine given time.\n"
        "deadline = time.time() + 20\n"
        "while True:\n"
        "    try:\n"
        "        while os.waitpid(-1, os.WNOHANG)[0]:\n"
        "            pass\n"
        "    except ChildProcessError:\n"
        "        pass\n"
        "    left = open('/proc/self/task/%d/children' % os.getpid()).read().split()\n"
        "    if not left or time.time() > deadline:\n"
        "        break\n"
        "    time.sleep(0.05)\n"
        "for pid in left:\n"
        "    os.kill(int(pid), signal.SIGKILL)\n"
        "print(busy, status, took < 30, left, len(err.splitlines()) <= 1)\n"
        "sys.stdout.write(err[-600:])\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(0), "True 130 True [] True") << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
    for (const auto& e : std::filesystem::directory_iterator(p.tmp())) std::filesystem::remove_all(e.path());
  }
}

// Ctrl-C at each step of the pool's start, under each start method, from
// the command line and in an importer that catches it: once its first
// worker is started (to the whole group, as a terminal sends it), once the
// pool has registered its own ending, and once it is made, before the
// caller holds it. Each ends with status 130 within
// moments (the pool's own ending would wait for ever on a lock a killed
// worker held), with nothing on standard error, no worker left in the
// importer and no process left in the group.
TEST(PredictorRun, InterruptAtEveryStepOfThePoolsStartEndsPromptly) {
  Program big(rf3_many_vars(400));
  big.data("t.csv", three_class_table(60000));
  big.data("step.py",
           "import multiprocessing as mp, multiprocessing.pool, multiprocessing.util, os, runpy, signal, sys, time\n"
           "def interrupt_after(owner, name, when=lambda *args: True):\n"
           "    original = getattr(owner, name)\n"
           "    def interrupting(*args, **kw):\n"
           "        result = original(*args, **kw)\n"
           "        if when(*args) and not os.path.exists('fired'):\n"
           "            with open('fired', 'w') as f:\n"
           "                f.write(repr(time.time()))\n"
           "            os.killpg(0, signal.SIGINT) if name == 'start' else os.kill(os.getpid(), signal.SIGINT)\n"
           "        return result\n"
           "    setattr(owner, name, interrupting)\n"
           "if __name__ == '__main__':\n"
           "    method, step, path = sys.argv[1:]\n"
           "    mp.set_start_method(method)\n"
           "    if step == 'worker':\n"
           "        interrupt_after(mp.process.BaseProcess, 'start')\n"
           "    elif step == 'finalizer':\n"
           "        interrupt_after(multiprocessing.util.Finalize, '__init__',\n"
           "                        when=lambda self, obj, *rest: isinstance(obj, multiprocessing.pool.Pool))\n"
           "    else:\n"
           "        interrupt_after(multiprocessing.pool.Pool, '__init__')\n"
           "    if path == 'cli':\n"
           "        sys.argv = ['a.py', 't.csv']\n"
           "        runpy.run_path('a.py', run_name='__main__')\n"
           "    else:\n"
           "        import numpy as np, a\n"
           "        x = np.random.RandomState(0).uniform(-1, 3, size=(50000, 1))\n"
           "        try:\n"
           "            a.predict(x, force_serial=False)\n"
           "        except KeyboardInterrupt:\n"
           "            print('interrupted', mp.active_children(), flush=True)\n"
           "            sys.exit(130)\n");
  auto r = big.python(
      "import os, signal, subprocess, sys, time\n"
      "def group_left(pid):\n"
      "    try:\n"
      "        os.killpg(pid, 0)\n"
      "        return True\n"
      "    except ProcessLookupError:\n"
      "        return False\n"
      "for method in ['fork', 'spawn', 'forkserver']:\n"
      "    for step in ['worker', 'finalizer', 'returned']:\n"
      "        for path in ['cli', 'api']:\n"
      "            if os.path.exists('fired'):\n"
      "                os.remove('fired')\n"
      "            c = subprocess.Popen([sys.executable, 'step.py', method, step, path], stdout=subprocess.PIPE,\n"
      "                                 stderr=subprocess.PIPE, start_new_session=True)\n"
      "            try:\n"
      "                out, err = c.communicate(timeout=60)\n"
      "                status = c.returncode\n"
      "            except subprocess.TimeoutExpired:\n"
      "                os.killpg(c.pid, signal.SIGKILL)\n"
      "                out, err = c.communicate()\n"
      "                status = 'hung'\n"
      "            ended = time.time()\n"
      "            fired = float(open('fired').read()) if os.path.exists('fired') else ended\n"
      "            deadline = time.time() + 10\n"
      "            while group_left(c.pid) and time.time() < deadline:\n"
      "                time.sleep(0.05)\n"
      "            left = group_left(c.pid)\n"
      "            if left:\n"
      "                os.killpg(c.pid, signal.SIGKILL)\n"
      "            # Two seconds, with room for a loaded machine.\n"
      "            print(method, step, path, status, ended - fired < 5, left, out.decode().strip(),\n"
      "                  err.decode()[-300:].strip())\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const char* method : {"fork", "spawn", "forkserver"})
    for (const char* step : {"worker", "finalizer", "returned"})
      for (const char* path : {"cli", "api"})
        expected += std::string(method) + " " + step + " " + path + " 130 True False " +
                    (std::string(path) == "api" ? "interrupted []" : "") + " \n";
  EXPECT_EQ(r.out, expected);
}

// Ctrl-C and the driver's SIGTERM at each stage of the program's start and
// work: while it imports the standard modules, while it imports numpy, and
// in its main block (the sparse-matrix import of a validation). Each stage
// is held open by a stand-in module that says it has been reached and
// waits. Every one ends with status 130 and says nothing: no trace, no
// missing-library message or note, no report, and no scratch file is left.
TEST(PredictorRun, InterruptAtEveryStageEndsQuietly) {
  Program p(base_vars());
  p.data("t.csv", "x,y\n1,0\n3,1\n");
  const std::string ready = p.dir() + "/reached";
  const std::string wait = "open('" + ready + "', 'w').close()\nimport time\ntime.sleep(60)\n";
  struct Case {
    const char* stage;
    std::vector<std::pair<std::string, std::string>> modules;  // file -> text
    std::string flags;
  } cases[] = {
      {"standard modules", {{"argparse.py", wait}}, ""},
      {"numpy", {{"numpy/__init__.py", wait}}, ""},
      {"main block", {{"scipy/__init__.py", ""}, {"scipy/sparse.py", wait}}, "'-validate', '-json'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string fake = p.dir() + "/fake" + std::to_string(n++);
    for (const auto& [file, text] : c.modules) {
      std::filesystem::create_directories(std::filesystem::path(fake + "/" + file).parent_path());
      write_file(fake + "/" + file, text);
    }
    for (const std::string signal : {"SIGINT", "SIGTERM"}) {
      SCOPED_TRACE(signal);
      std::filesystem::remove(ready);
      auto r = p.python(signalled_when_ready("'t.csv', " + c.flags, fake, ready, signal));
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "130 b''\n");
      EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
    }
  }
}

}  // namespace
}  // namespace tessaro::predictor_test
