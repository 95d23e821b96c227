// End to end: the real `tessaro` in a fresh folder per test.
// Eigen (the graph evaluator) comes before httplib, whose resolver header
// defines a macro that Eigen uses as a parameter name.
#include "../network/onnx_eval.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <onnx/onnx_pb.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "../common/bounded.h"
#include "../common/program_env.h"
#include "support/fs.h"
#include "support/subprocess.h"

namespace {

namespace fsys = std::filesystem;
using Json = nlohmann::ordered_json;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string data(const std::string& name) { return std::string(TESSARO_SOURCE_DIR) + "/tests/data/" + name; }

struct Result {
  int status;
  std::string out, err;
};

// Makes a character device of the given numbers at path; false where the
// test may not. Tests make the devices they write to in their own folder:
// a fault that replaced an output would replace only the test's node, never
// the machine's.
bool make_device(const std::string& path, unsigned major_number, unsigned minor_number) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(major_number, minor_number)) == 0;
}

bool is_device(const std::string& path, unsigned major_number, unsigned minor_number) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(major_number, minor_number);
}

class Driver : public ::testing::Test {
 protected:
  tessaro::support::fs::ScratchDir dir{"tessaro-e2e"};

  std::string at(const std::string& name) const { return dir.path() + "/" + name; }

  // A python3 first on the run's PATH that runs the shell lines `first`
  // before the real one; answers the PATH setting that puts it there.
  std::string python3_running_first(const std::string& first) const {
    fsys::create_directories(at("bin"));
    write(at("bin/python3"), "#!/bin/sh\n" + first + "exec /usr/bin/python3 \"$@\"\n");
    fsys::permissions(at("bin/python3"), fsys::perms::owner_all);
    const char* path = std::getenv("PATH");
    return "PATH=" + at("bin") + ":/usr/bin:" + (path ? path : "");
  }
  void copy_in(const std::string& table, const std::string& as = "") {
    fsys::copy_file(data(table), at(as.empty() ? table : as));
  }

  Result run(const std::vector<std::string>& words, std::vector<std::string> env = {},
             const std::string& program = std::string(TESSARO_BIN_DIR) + "/tessaro",
             const std::string& input = "") const {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), words.begin(), words.end());
    const char* path = std::getenv("PATH");
    if (std::none_of(env.begin(), env.end(), [](const std::string& kv) { return kv.rfind("PATH=", 0) == 0; }))
      env.push_back(std::string("PATH=/usr/bin:") + (path ? path : ""));
    tessaro::support::subprocess::Options o;
    o.cwd = dir.path();
    o.env_set = env;
    o.timeout_seconds = 600;
    o.input = input;
    auto r = tessaro::support::subprocess::run(argv, o);
    return {r.status, r.out, r.err};
  }

  Json report(const std::string& name = "out.json") const { return Json::parse(slurp(at(name))); }

  // A run whose descriptors are the test's own: each pair gives a
  // descriptor of the run (1 for standard output, 3 and up for more) and the
  // test's descriptor it is to be. Standard input is /dev/null and whatever
  // else is not given goes to run.err. With a file-size limit, a write past
  // that many bytes fails (SIGXFSZ ignored) instead of growing the file.
  // A test's descriptor of -1 leaves the run's one closed. program names
  // one of the system's programs; env adds to the run's environment.
  // Returns the exit status, or -1 when the run still ran after ten minutes.
  int run_with(const std::vector<std::string>& words, const std::vector<std::pair<int, int>>& fds,
               long long fsize_limit = -1, const std::string& program = "tessaro",
               const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> argv{std::string(TESSARO_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> env = tessaro::test_env::program_env(extra_env);
    std::vector<char*> a, e;
    for (auto& w : argv) a.push_back(w.data());
    for (auto& kv : env) e.push_back(kv.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    const std::string err = at("run.err"), folder = dir.path();
    // Only async-signal-safe calls between fork and exec; the descriptors
    // are first moved above every target number, so no dup2 undoes another.
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<std::pair<int, int>> moved;
      for (const auto& [child, parent] : fds) moved.emplace_back(child, ::fcntl(parent, F_DUPFD, 100));
      const int in = ::open("/dev/null", O_RDONLY), errfd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || errfd < 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(errfd, 1);
      ::dup2(errfd, 2);
      for (const auto& [child, parent] : moved) parent < 0 ? ::close(child) : ::dup2(parent, child);
      if (fsize_limit >= 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{static_cast<rlim_t>(fsize_limit), static_cast<rlim_t>(fsize_limit)};
        ::setrlimit(RLIMIT_FSIZE, &lim);
      }
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    return wait_exit(pid, 600);
  }

  static int wait_exit(pid_t pid, double seconds) { return tessaro::bounded::wait_exit(pid, seconds); }

  // iris.csv as long.csv, with long column names: its run report is far
  // larger than its clean table.
  void long_named_iris() const {
    const std::string iris = slurp(data("iris.csv"));
    std::string header = iris.substr(0, iris.find("\r\n")), named;
    for (std::size_t at = 0, comma; at <= header.size(); at = comma + 1) {
      comma = std::min(header.find(',', at), header.size());
      const std::string name = header.substr(at, comma - at);
      named += (named.empty() ? "" : ",") + (name == "class" ? name : name + std::string(3000, 'x'));
    }
    write(at("long.csv"), named + iris.substr(iris.find("\r\n")));
  }

  // Every file the run left behind in its folder.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Rows left out because no device may be made here: reported as a skip
  // of the test once every other row has run (a failure still fails it).
  std::vector<std::string> skipped_rows;
  bool make_device_or_skip(const std::string& path, unsigned major_number, unsigned minor_number,
                           const std::string& row) {
    if (make_device(path, major_number, minor_number)) return true;
    skipped_rows.push_back(row);
    return false;
  }
  void skip_if_rows_were_left_out() {
    if (skipped_rows.empty()) return;
    std::string rows;
    for (const auto& r : skipped_rows) rows += (rows.empty() ? "" : "; ") + r;
    GTEST_SKIP() << "no device may be made here (mknod refused); rows left out: " << rows;
  }

  void expect_measured(const std::string& what, long long instances = 150) {
    auto r = report();
    ASSERT_TRUE(r["session"].contains("datameter")) << what;
    EXPECT_EQ(r["session"]["datameter"]["instances"], instances) << what;
    EXPECT_EQ(r["messages"].back()["blurb"], "tessaro exiting") << what;
    EXPECT_EQ(r["messages"].back()["level"], 0) << what;
  }
};

TEST_F(Driver, MeasureOnlyRunPrintsSectionsAndWritesTheReport) {
  copy_in("iris.csv");
  fsys::create_directory(at("tmp"));
  auto r = run({"iris.csv", "-target", "class", "-measureonly", "-json", "out.json", "-y"},
               {"TMPDIR=" + at("tmp")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The local session's working folder is gone once the run has ended.
  EXPECT_TRUE(fsys::is_empty(at("tmp")));
  fsys::remove(at("tmp"));
  EXPECT_NE(r.out.find("Tessaro Grid Forge"), std::string::npos);
  // The run passes quiet to the session: no backend banner; the GPU note
  // is a diagnostic on standard error.
  EXPECT_EQ(r.out.find("Running locally."), std::string::npos);
  EXPECT_EQ(r.out.find("GPU"), std::string::npos);
  EXPECT_NE(r.out.find("Pre-training Measurements"), std::string::npos);
  auto j = report();
  const auto& dm = j["session"]["datameter"];
  for (const char* key : {"instances", "attributes", "classes", "class_balance", "learnability", "best_guess",
                          "overfit_risk", "capacity_progression", "recommendations", "end_time"})
    EXPECT_TRUE(dm.contains(key)) << key;
  EXPECT_EQ(j["session"]["compiled_as"], " (local execution)");
  expect_measured("plain");
  // Only the user's files remain: no scratch table, no merge, no split files.
  EXPECT_EQ(files(), (std::vector<std::string>{"iris.csv", "out.json"}));

  fsys::remove(at("out.json"));
  auto q = run({"iris.csv", "-target", "class", "-measureonly", "-json", "out.json", "-q"});
  ASSERT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_EQ(q.out.find("Pre-training Measurements"), std::string::npos);
  EXPECT_TRUE(report()["session"].contains("datameter"));
}

TEST_F(Driver, DecisionTreeRunsRecordTheirTimeEstimate) {
  copy_in("iris.csv");
  auto r = run({"iris.csv", "-target", "class", "-f", "DT", "-measureonly", "-json", "out.json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Time to Build Estimates:\n    Decision Tree:                a few seconds\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(report()["session"]["estimate_decision_tree"], Json::parse(R"({"prime_time_estimate": "a few seconds"})"));
  // -measureonly records it also when quiet; other kinds have none.
  fsys::remove(at("out.json"));
  ASSERT_EQ(run({"iris.csv", "-target", "class", "-f", "DT", "-measureonly", "-q", "-json", "out.json"}).status, 0);
  EXPECT_TRUE(report()["session"].contains("estimate_decision_tree"));
  fsys::remove(at("out.json"));
  r = run({"iris.csv", "-target", "class", "-f", "RF", "-measureonly", "-json", "out.json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(report()["session"].contains("estimate_decision_tree"));
  EXPECT_EQ(r.out.find("Time to Build Estimates:"), std::string::npos);

  // Rigor runs add their training estimate (150 rows x 3 x 10) beside it,
  // and a quiet run records neither.
  fsys::remove(at("out.json"));
  r = run({"iris.csv", "-target", "class", "-f", "DT", "-e", "3", "-y", "-json", "out.json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(report()["session"]["estimate_decision_tree"],
            Json::parse(R"({"prime_time_estimate": "a few seconds", "train_time_estimate": "a few seconds"})"));
  fsys::remove(at("out.json"));
  r = run({"iris.csv", "-target", "class", "-f", "DT", "-e", "3", "-q", "-y", "-json", "out.json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(report()["session"].contains("estimate_decision_tree"));
}

TEST_F(Driver, CleanOnlyWritesTheCleanTableAndState) {
  copy_in("iris.csv");
  auto r = run({"iris.csv", "-cleanonly", "-target", "class"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(slurp(at("clean.state")),
            "# State from cleaning and preprocessing\nnum_attr=4\nn_classes=3\n"
            "mapping={'Iris-setosa': 0, 'Iris-versicolor': 1, 'Iris-virginica': 2}\ntarget=\"class\"\n"
            "ignorelabels=[]\nignorecolumns=[]\n");
  std::string clean = slurp(at("clean.csv"));
  EXPECT_EQ(std::count(clean.begin(), clean.end(), '\n'), 150);
  EXPECT_EQ(files(), (std::vector<std::string>{"clean.csv", "clean.state", "iris.csv"}));
}

TEST_F(Driver, ManualClassMappingIsAppliedOrRefused) {
  copy_in("iris.csv");
  auto r = run({"iris.csv", "-cleanonly", "-cm", R"({"Iris-virginica":0, "Iris-setosa":1, "Iris-versicolor":2})"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(slurp(at("clean.state")).find("mapping={'Iris-virginica': 0, 'Iris-setosa': 1, 'Iris-versicolor': 2}"),
            std::string::npos);
  std::string clean = slurp(at("clean.csv"));
  // The first rows are setosa, now class 1; the last are virginica, now 0.
  EXPECT_EQ(clean.substr(clean.find('\n') - 2, 2), ",1");
  EXPECT_EQ(clean.substr(clean.size() - 3), ",0\n");

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"-cm", R"({"Iris-setosa":0, "Iris-versicolor":1})"},
        std::vector<std::string>{"-cm", R"({"Iris-setosa":0, "Iris-versicolor":1, "Iris-virginica":5})"},
        std::vector<std::string>{"-cm", "[0, 1]"}}) {
    std::vector<std::string> words{"iris.csv", "-measureonly"};
    words.insert(words.end(), bad.begin(), bad.end());
    auto b = run(words);
    EXPECT_EQ(b.status, 54) << bad[1] << b.out;
    EXPECT_NE(b.out.find("Manual class mapping must"), std::string::npos) << b.out;
  }
}

TEST_F(Driver, RefusedRunsEndWithTheirCodes) {
  write(at("d.csv"), "x,y\n1,a\n2,b\n3,a\n4,b\n");
  write(at("h.csv"), "1,2,a\n3,4,b\n5,6,a\n");
  write(at("one.csv"), "x,y\n1,a\n2,a\n");
  // Cells that are not finite numbers, refused before any tool reads them.
  write(at("nan.csv"), "x,y\n1,a\nNaN,b\n2,a\n3,b\n");
  write(at("infs.csv"), "x,z,y\n1,1,a\n2,2,b\ninf,-inf,a\n3,3,b\n");
  write(at("hinf.csv"), "1,a\n\n2,b\n-inf,a\n3,b\n");
  // Finite cells that no 32-bit number holds, refused for the models that
  // train on such numbers.
  write(at("big.csv"), "x,y\n1,a\n1e39,b\n2,a\n3,b\n");
  write(at("hbig.csv"), "1,a\n2,b\n3,a\n-4e38,b\n");
  // Tables read as one column: separated by something else, or a class alone.
  write(at("semi.csv"), "x;z;y\n1;2;a\n2;3;b\n3;4;a\n4;5;b\n");
  write(at("tab.csv"), "1\t2\ta\n2\t3\tb\n3\t4\ta\n4\t5\tb\n");
  write(at("col.csv"), "y\na\nb\na\nb\n");
  // Merged inputs: a fault is named in the input it lies in, at that input's
  // own row (a quoted line end, blank lines and the headers left out of the
  // merge counted as the input counts them); an input that holds nothing
  // adds nothing to the merge, and is refused.
  write(at("q.csv"), "x,y\n\"1\n\",a\n\n2,b\n3,a\n");
  write(at("short.csv"), "x,y\n1,a\n\n2\n3,b\n");
  write(at("empty.csv"), "");
  // A header whose quote never closes holds the whole file, alone and in
  // any place of a merge: no row of it is read as a header left out.
  std::string openhead = "x,\"size,y\n";
  for (int i = 0; i < 60; ++i) openhead += std::to_string(i) + (i % 2 ? ",a\n" : ",b\n");
  write(at("openhead.csv"), openhead);
  // A blank first line is no header, alone or merged: its header row would
  // be merged as a row of data.
  write(at("blankfirst.csv"), "\nx,y\n5,a\n6,b\n");
  // Text that is not UTF-8 is the same fault, with the same code, alone, in
  // a merge and packed.
  write(at("latin1.csv"), "x,y\n1,a\n2,caf\xff\n3,a\n");
  write(at("nul.csv"), std::string("x,y\n1,a\n2,b\0\n3,a\n", 17));
  {
    gzFile gz = gzopen(at("latin1z.csv.gz").c_str(), "wb");
    const std::string text = slurp(at("latin1.csv"));
    gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    gzclose(gz);
  }
  const std::string not_utf8 = "is not UTF-8 text: byte 0xff at offset 13\n";
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string text;  // expected in standard output or error
  } cases[] = {
      {{}, 2, "the following arguments are required: input"},
      {{"d.csv", "-e", "0", "-split", "5"}, 102, "Error: Effort must be > 0."},
      {{"d.csv", "-e", "0", "-split", "5"}, 102, "at least 10% and at most 100%"},
      {{"d.csv", "-f", "NN", "-e", "101"}, 26, "Max value for effort is 20"},
      {{"d.csv", "-target", "y", "-usecolumns", "x,y"}, 54, "cannot be in the set of columns to use as features"},
      {{"nofile.csv"}, 49, "Error: File not found: nofile.csv"},
      {{"d.csv", "-o", "out.csv"}, 46, "will not create files ending with csv"},
      {{"h.csv", "-headerless", "-target", "5", "-measureonly"}, 50, "valid indices are [0, ..., 2]"},
      {{"d.csv", "-target", "z", "-measureonly"}, 50, "The specified target z could not be found in header.\n"},
      // A target that is not there, with the likely reason.
      {{"d.csv", "-target", "1", "-measureonly"}, 50,
       "The specified target 1 could not be found in header; a target given as a column number needs -headerless, "
       "for a table without a header row.\n"},
      {{"semi.csv", "-target", "y", "-measureonly"}, 50,
       "The specified target y could not be found in header; its first line holds ';', and columns are separated "
       "by commas.\n"},
      {{"tab.csv", "-target", "2", "-measureonly"}, 50,
       "The specified target 2 could not be found in header; its first line holds tabs, and columns are separated "
       "by commas.\n"},
      {{"tab.csv", "-headerless", "-target", "2", "-measureonly"}, 50,
       "does not exist (valid indices are [0, ..., 0]); its first line holds tabs, and columns are separated by "
       "commas.\n"},
      {{"one.csv", "-measureonly"}, 67, "There must be at least two classes"},
      {{"d.csv", "-ignoreclasses", "x", "-measureonly"}, 68, "Classes to be removed not in the data: ['x']"},
      {{"nan.csv", "-f", "DT"}, 54,
       "Error: row 3, column 'x' of nan.csv holds 'NaN', which is not a finite number; fill or remove such cells, "
       "or leave the column out with -ignorecolumns."},
      {{"infs.csv", "-measureonly"}, 54, "Error: row 4, column 'x' of infs.csv holds 'inf', which is not"},
      {{"hinf.csv", "-headerless", "-measureonly"}, 54,
       "Error: row 4, column 0 of hinf.csv holds '-inf', which is not a finite number; fill or remove such cells.\n"},
      {{"big.csv", "-f", "RF", "-y"}, 54,
       "Error: row 3, column 'x' of big.csv holds '1e39', which is beyond the range of the 32-bit numbers "
       "(3.4e+38) that RF models train on; scale or remove such cells, build a DT model, or leave the column out "
       "with -ignorecolumns.\n"},
      {{"hbig.csv", "-headerless", "-f", "NN", "-y"}, 54,
       "Error: row 4, column 0 of hbig.csv holds '-4e38', which is beyond the range of the 32-bit numbers "
       "(3.4e+38) that NN models train on; scale or remove such cells, or build a DT model.\n"},
      {{"semi.csv", "-y"}, 54,
       "Error: found one column in semi.csv, but a table needs attribute columns and a class column; its first line "
       "holds ';', and columns are separated by commas.\n"},
      {{"tab.csv", "-headerless", "-measureonly"}, 54,
       "Error: found one column in tab.csv, but a table needs attribute columns and a class column; its first line "
       "holds tabs, and columns are separated by commas.\n"},
      {{"col.csv", "-cleanonly"}, 54,
       "Error: found one column in col.csv, but a table needs attribute columns and a class column.\n"},
      {{"q.csv", "short.csv", "-measureonly"}, 50, "Error: row 4 of 'short.csv' has 1 fields, too few for column 1\n"},
      {{"q.csv", "short.csv", "-nsamples", "100", "-measureonly"}, 50,
       "Error: row 4 of 'short.csv' has 1 fields, too few for column 1\n"},
      {{"q.csv", "nan.csv", "-f", "DT"}, 54, "Error: row 3, column 'x' of nan.csv holds 'NaN', which is not"},
      {{"d.csv", "nan.csv", "-nsamples", "100", "-f", "DT"}, 54,
       "Error: row 3, column 'x' of nan.csv holds 'NaN', which is not"},
      {{"nan.csv", "-nsamples", "100", "-f", "DT"}, 54, "Error: row 3, column 'x' of nan.csv holds 'NaN', which is not"},
      {{"d.csv", "empty.csv", "-measureonly"}, 54, "Error: Empty file: empty.csv\n"},
      {{"blankfirst.csv", "-measureonly"}, 54, "Error: Empty file: blankfirst.csv\n"},
      {{"d.csv", "blankfirst.csv", "-measureonly"}, 54, "Error: Empty file: blankfirst.csv\n"},
      {{"openhead.csv", "-measureonly"}, 67, "There must be at least two classes"},
      {{"d.csv", "openhead.csv", "-measureonly"}, 67,
       "The header of openhead.csv opens a quoted field that never closes: the whole file is read as its header"},
      {{"openhead.csv", "d.csv", "-measureonly"}, 67, "There must be at least two classes"},
      {{"openhead.csv", "-target", "y", "-measureonly"}, 50, "The specified target y could not be found in header.\n"},
      {{"d.csv", "openhead.csv", "-target", "y", "-measureonly"}, 50,
       "The specified target y could not be found in header.\n"},
      {{"latin1.csv", "-measureonly"}, 54, "latin1.csv' " + not_utf8},
      {{"d.csv", "latin1.csv", "-measureonly"}, 54, "latin1.csv' " + not_utf8},
      {{"d.csv", "nul.csv", "-measureonly"}, 54, "nul.csv' holds a NUL byte at offset 11"},
      {{"latin1z.csv.gz", "-measureonly", "-y"}, 54, "latin1z.csv' " + not_utf8},
      {{"d.csv", "latin1z.csv.gz", "-measureonly", "-y"}, 54, "latin1z.csv' " + not_utf8},
      {{"TERMINATE"}, 0, "Error: Cloud commands not available on local run."},
      {{"d.csv", "-json", ""}, 59, "json parameter missing required filename"},
  };
  for (const auto& c : cases) {
    auto r = run(c.words);
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    EXPECT_EQ(r.status, c.status) << joined << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << joined << r.out << r.err;
    // Refused before any measurement.
    EXPECT_EQ(r.out.find("Pre-training Measurements"), std::string::npos) << joined << r.out;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"big.csv", "blankfirst.csv", "col.csv", "d.csv", "empty.csv", "h.csv",
                                               "hbig.csv", "hinf.csv", "infs.csv", "latin1.csv", "latin1z.csv",
                                               "latin1z.csv.gz", "nan.csv", "nul.csv", "one.csv", "openhead.csv",
                                               "q.csv", "semi.csv", "short.csv", "tab.csv"}));
  // The clean table itself may hold such cells: -cleanonly writes them out.
  EXPECT_EQ(run({"nan.csv", "-cleanonly"}).status, 0);
  EXPECT_EQ(slurp(at("clean.csv")), "1.0,0\nnan,1\n2.0,0\n3.0,1\n");
}

// Every column an option names is looked up before the table is sampled,
// cleaned or built from: a name that is not there ends the run with the code
// it prints, and no predictor is written from the remaining columns.
TEST_F(Driver, ColumnsNamedByOptionsAreCheckedBeforeAnyWork) {
  write(at("d.csv"), "x,z,y\n1,5,a\n2,6,b\n3,7,a\n4,8,b\n");
  write(at("h.csv"), "1,5,a\n2,6,b\n3,7,a\n4,8,b\n");
  const std::string not_kept = " of -usecolumns is not among the cleaned columns.\n";
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string text;
  } cases[] = {
      {{"d.csv", "-usecolumns", "petal,z"}, 58, "Error: Feature petal is not in the header.\n"},
      {{"d.csv", "-usecolumns", "petal", "-rank"}, 58, "Error: Feature petal is not in the header.\n"},
      {{"d.csv", "-usecolumns", "x", "-ignorecolumns", "x", "-rank"}, 58, "Error: Column x" + not_kept},
      {{"d.csv", "-ignorecolumns", "zz", "-nsamples", "2"}, 54, "ignored column 'zz' is not a column name"},
      {{"h.csv", "-headerless", "-usecolumns", "3"}, 58, "Error: Feature 3 is not in the header.\n"},
      {{"h.csv", "-headerless", "-usecolumns", "-1"}, 58, "Error: Feature -1 is not in the header.\n"},
      {{"h.csv", "-headerless", "-usecolumns", "z"}, 58, "Error: Feature z is not in the header.\n"},
      {{"h.csv", "-headerless", "-usecolumns", "2", "-rank"}, 58, "Error: Column 2" + not_kept},
      {{"h.csv", "-headerless", "-ignorecolumns", "-1"}, 100, "A provided ignore columns index is out of bounds"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"-o", "u.py", "-y", "-json", "out.json"});
    auto r = run(words);
    std::string joined;
    for (const auto& w : words) joined += w + " ";
    EXPECT_EQ(r.status, c.status) << joined << r.out << r.err;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << joined << r.out;
    EXPECT_NE(r.out.find("Exit code:            " + std::to_string(c.status) + "\n"), std::string::npos)
        << joined << r.out;
    EXPECT_EQ(report()["session"]["exit_code"], c.status) << joined;
    for (const char* step : {"Sampling...", "Cleaning...", "Pre-training Measurements"})
      EXPECT_EQ(r.out.find(step), std::string::npos) << joined << r.out;
    EXPECT_FALSE(fsys::exists(at("u.py"))) << joined;
  }
}

// The folders a run keeps its scratch files in are named when they cannot
// take them: a missing temporary folder (no sign-in is involved), and a
// current folder the user may not write to, refused before any input is read.
TEST_F(Driver, UnusableScratchFoldersAreNamed) {
  copy_in("iris.csv");
  auto t = run({"iris.csv", "-measureonly"}, {"TMPDIR=" + at("missing")});
  EXPECT_EQ(t.status, 38) << t.out << t.err;
  EXPECT_NE(t.out.find("cannot make the working folder in " + at("missing") + ": No such file or directory"),
            std::string::npos)
      << t.out;
  EXPECT_EQ(t.out.find("Could not authorize"), std::string::npos) << t.out;

  fsys::create_directory(at("ro"));
  copy_in("iris.csv", "ro/iris.csv");
  fsys::create_directory(at("tmp"));
  fsys::permissions(at("tmp"), fsys::perms::all);
  fsys::permissions(dir.path(), fsys::perms::owner_all | fsys::perms::group_exec | fsys::perms::others_exec);
  fsys::permissions(at("ro"), fsys::perms::owner_read | fsys::perms::owner_exec | fsys::perms::group_exec |
                                  fsys::perms::others_exec | fsys::perms::group_read | fsys::perms::others_read);
  // The superuser writes anywhere: the run is then made by nobody.
  std::vector<std::string> argv{std::string(TESSARO_BIN_DIR) + "/tessaro", "iris.csv", "-measureonly"};
  if (::geteuid() == 0)
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  tessaro::support::subprocess::Options o;
  o.cwd = at("ro");
  o.env_set = {"TMPDIR=" + at("tmp"), "PATH=/usr/bin:/bin"};
  o.timeout_seconds = 600;
  auto r = tessaro::support::subprocess::run(argv, o);
  fsys::permissions(at("ro"), fsys::perms::owner_all);
  EXPECT_EQ(r.status, 50) << r.out << r.err;
  EXPECT_NE(r.out.find("Error: cannot create the scratch table in the current folder " + at("ro") +
                       ": Permission denied"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(std::distance(fsys::directory_iterator(at("ro")), fsys::directory_iterator()), 1);
  EXPECT_TRUE(fsys::is_empty(at("tmp")));
}

// An installation whose network plug-in is missing, or present but not
// loadable, refuses a network run before it starts, naming the library; a
// run that trains no network does not need it.
TEST_F(Driver, NetworkRunsNeedTheNetworkPlugIn) {
  copy_in("iris.csv");
  fsys::create_directories(at("inst/bin"));
  fsys::create_directories(at("inst/lib/tessaro"));
  fsys::copy_file(std::string(TESSARO_BIN_DIR) + "/tessaro", at("inst/bin/tessaro"));
  const std::string plugin = at("inst/lib/tessaro/libtessaro_torch.so");
  struct Case {
    const char* what;
    std::string plugin_bytes;  // empty: no plug-in at all
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {"missing", "", {"iris.csv", "-f", "NN", "-y"}, 37},
      {"broken", "not a library", {"iris.csv", "-f", "NN", "-y"}, 37},
      {"measuring only", "", {"iris.csv", "-f", "NN", "-measureonly"}, 0},
  };
  for (const auto& c : cases) {
    fsys::remove(plugin);
    if (!c.plugin_bytes.empty()) write(plugin, c.plugin_bytes);
    const auto r = run(c.words, {}, at("inst/bin/tessaro"));
    EXPECT_EQ(r.status, c.status) << c.what << r.out << r.err;
    if (c.status != 37) continue;
    EXPECT_NE(r.out.find("Error: Cannot run locally until all required libraries are installed."), std::string::npos)
        << c.what << r.out;
    EXPECT_NE(r.out.find("torch"), std::string::npos) << c.what << r.out;
    // The advice names the file looked for and where it comes from.
    const std::string looked = "The network plug-in " + plugin +
                               (c.plugin_bytes.empty() ? " was not found" : " cannot be loaded") +
                               "; it is built with tessaro (CMake target tessaro_torch";
    EXPECT_NE(r.out.find(looked), std::string::npos) << c.what << r.out;
    EXPECT_EQ(r.out.find("Architecting model"), std::string::npos) << c.what << r.out;
  }
  EXPECT_FALSE(fsys::exists(at("a.py")));
}

TEST_F(Driver, LoggingAndReportDestinationProblems) {
  copy_in("iris.csv");
  auto r = run({"iris.csv", "-measureonly"}, {"KIVDEBUG=debug"});
  EXPECT_EQ(r.status, 69);
  EXPECT_NE(r.out.find("Likely KIVDEBUG not"), std::string::npos) << r.out;

  write(at("out.json"), "keep me");
  auto e = run({"iris.csv", "-measureonly", "-json", "out.json"});
  EXPECT_EQ(e.status, 60) << e.out;
  EXPECT_EQ(slurp(at("out.json")), "keep me");
}

// A file the run would write that is one of its inputs, or another of its
// outputs, ends the run at once, whatever its name: nothing is emptied or
// written, and the input keeps its bytes.
TEST_F(Driver, OutputsThatAreAnInputOrEachOtherAreRefusedAtOnce) {
  const std::string table = slurp(data("iris.csv"));
  for (const char* name : {"t.csv", "iris.txt", "IRIS.CSV", "clean.csv"}) write(at(name), table);
  write(at("t.csv.gz"), "not unpacked before the check");
  fsys::create_symlink("t.csv", at("link.py"));
  fsys::create_hard_link(at("t.csv"), at("hard.py"));
  struct Case {
    std::vector<std::string> words;
    std::string named;  // both files the refusal names, in its words
  } cases[] = {
      {{"t.csv", "-json", "t.csv"}, "the JSON report t.csv: it is the same file as the input t.csv"},
      {{"iris.txt", "-o", "iris.txt"}, "the predictor iris.txt: it is the same file as the input iris.txt"},
      {{"IRIS.CSV", "-o", "IRIS.CSV"}, "the predictor IRIS.CSV: it is the same file as the input IRIS.CSV"},
      {{"t.csv", "-o", "x.py", "-json", "x.py"}, "the JSON report x.py: it is the same file as the predictor x.py"},
      {{"t.csv", "-o", "link.py"}, "the predictor link.py: it is the same file as the input t.csv"},
      {{"t.csv", "-json", "hard.py", "-measureonly"}, "the JSON report hard.py: it is the same file as the input t.csv"},
      {{"t.csv", "-o", "./sub/../t.csv.py", "-json", "t.csv.py"}, "the JSON report t.csv.py: it is the same file"},
      {{"clean.csv", "-cleanonly"}, "the clean table clean.csv: it is the same file as the input clean.csv"},
      {{"t.csv", "t.csv.gz"}, "the unpacked input t.csv: it is the same file as the input t.csv"},
      {{"t.csv", "-onnx", "-o", "hard.py"}, "the ONNX graph hard.py: it is the same file as the input t.csv"},
  };
  fsys::create_directory(at("sub"));
  for (auto c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    c.words.push_back("-y");
    auto r = run(c.words);
    EXPECT_EQ(r.status, 46) << joined << r.out << r.err;
    EXPECT_NE(r.out.find("Error: To prevent potential loss of data, tessaro will not write " + c.named),
              std::string::npos) << joined << r.out;
    EXPECT_EQ(r.out.find("Cleaning"), std::string::npos) << joined << r.out;
  }
  for (const char* name : {"t.csv", "iris.txt", "IRIS.CSV", "clean.csv"}) EXPECT_EQ(slurp(at(name)), table) << name;
  EXPECT_EQ(files(), (std::vector<std::string>{"IRIS.CSV", "clean.csv", "hard.py", "iris.txt", "link.py", "sub",
                                               "t.csv", "t.csv.gz"}));
}

// An output that cannot be made where it was asked for ends the run before
// any work, like the JSON report's destination.
TEST_F(Driver, UnwritableOutputsAreRefusedBeforeAnyWork) {
  copy_in("iris.csv");
  fsys::create_directory(at("folder.py"));
  fsys::create_directory(at("clean.state"));
  fsys::create_symlink("nodir/a.py", at("dangling.py"));
  const std::string table = slurp(at("iris.csv"));
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string text;
  } cases[] = {
      {{"-o", "nodir/sub/a.py"}, 63, "Error: output file <nodir/sub/a.py> cannot be written: No such file or directory."},
      {{"-o", "iris.csv/a.py"}, 63, "Error: output file <iris.csv/a.py> cannot be written: Not a directory."},
      {{"-o", "folder.py"}, 62, "Error: output file cannot be written, folder.py is directory."},
      {{"-json", "nodir/run.json"}, 63, "json file <nodir/run.json> cannot be written."},
      // Written through a link or a device: where the link leads, and
      // whether the device takes data, decide.
      {{"-o", "dangling.py"}, 63, "Error: output file <dangling.py> cannot be written: No such file or directory."},
      {{"-o", "full"}, 63, "Error: output file <full> cannot be written: No space left on device."},
      {{"-f", "NN", "-onnx", "-o", "full"}, 63, "Error: output file <full> cannot be written: No space left on device."},
      {{"-json", "full", "-measureonly"}, 63, "json file <full> cannot be written."},
      {{"-cleanonly"}, 62, "Error: output file cannot be written, clean.state is directory."},
  };
  const bool full = make_device_or_skip(at("full"), 1, 7, "outputs to a full device");
  for (auto c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    if (!full && std::find(c.words.begin(), c.words.end(), "full") != c.words.end()) continue;
    c.words.insert(c.words.begin(), {"iris.csv", "-target", "class"});
    c.words.push_back("-y");
    auto r = run(c.words);
    EXPECT_EQ(r.status, c.status) << joined << r.out << r.err;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << joined << r.out;
    EXPECT_EQ(r.out.find("Cleaning"), std::string::npos) << joined << r.out;
    EXPECT_EQ(slurp(at("iris.csv")), table) << joined;
  }
  if (full) {
    EXPECT_TRUE(is_device(at("full"), 1, 7));
    fsys::remove(at("full"));
  }
  if (::geteuid() != 0) {  // the superuser writes into a read-only folder
    fsys::create_directory(at("ro"));
    fsys::permissions(at("ro"), fsys::perms::owner_read | fsys::perms::owner_exec);
    auto r = run({"iris.csv", "-o", "ro/a.py", "-y"});
    EXPECT_EQ(r.status, 61) << r.out;
    EXPECT_NE(r.out.find("Error: output file <ro/a.py> cannot be written, no permission."), std::string::npos) << r.out;
    fsys::permissions(at("ro"), fsys::perms::owner_all);
    fsys::remove(at("ro"));
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"clean.state", "dangling.py", "folder.py", "iris.csv"}));
  skip_if_rows_were_left_out();
}

// A pipe is not opened before the end (that would hand its reader an end of
// file); one that has no reader by then ends the run with 63 and the
// reason, after a bounded wait, and the pipe stays a pipe.
TEST_F(Driver, PredictorPipeWithoutAReaderEndsWithItsReason) {
  copy_in("iris.csv");
  const std::string table = slurp(at("iris.csv"));
  ASSERT_EQ(::mkfifo(at("pipe.py").c_str(), 0600), 0);
  auto r = run({"iris.csv", "-target", "class", "-f", "DT", "-o", "pipe.py", "-y"});
  EXPECT_EQ(r.status, 63) << r.out << r.err;
  EXPECT_NE(r.out.find("Error: output file <pipe.py> cannot be written: no reader on the pipe."), std::string::npos)
      << r.out;
  EXPECT_TRUE(fsys::is_fifo(at("pipe.py")));
  EXPECT_EQ(slurp(at("iris.csv")), table);
  EXPECT_EQ(files(), (std::vector<std::string>{"iris.csv", "pipe.py"}));
}

// The JSON report named by a link, a pipe or a device goes through it: the
// link stays a link and the pipe's reader gets the report, not "pending".
TEST_F(Driver, JsonReportGoesThroughLinksAndPipes) {
  copy_in("iris.csv");
  fsys::create_symlink("/proc/self/fd/1", at("mystdout"));
  auto r = run({"iris.csv", "-target", "class", "-measureonly", "-json", "mystdout", "-y"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fsys::is_symlink(at("mystdout")));
  const auto brace = r.out.rfind("\n{");
  ASSERT_NE(brace, std::string::npos) << r.out;
  EXPECT_EQ(Json::parse(r.out.substr(brace))["session"]["datameter"]["instances"], 150);

  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  tessaro::bounded::FifoReader reader(at("pipe"));
  ASSERT_TRUE(reader.opened());
  auto p = run({"iris.csv", "-target", "class", "-measureonly", "-json", "pipe", "-y"});
  const std::string got = reader.text();
  EXPECT_TRUE(reader.ended()) << "the pipe was still held open";
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_TRUE(fsys::is_fifo(at("pipe")));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(Json::parse(got)["session"]["datameter"]["instances"], 150);
}

// A file named through links is written beside the file at the end of the
// links and renamed over it: the links stay and the file keeps its
// permissions, for the predictor, the JSON report, the ONNX graph and the
// clean outputs. A write that fails late (here past a file-size limit)
// leaves the old file whole, the JSON report's too.
TEST_F(Driver, OutputsThroughLinksAreReplacedWholeOrNotAtAll) {
  copy_in("iris.csv");
  long_named_iris();
  fsys::create_directory(at("keep"));
  const std::string old_text = "# the old file\n";
  struct Case {
    std::vector<std::string> words;
    std::string output;
    long long limit;            // a file-size limit only the output's write passes; -1: no failed run
    std::string after_failure;  // what the file holds after that run
  } cases[] = {
      {{"iris.csv", "-f", "DT", "-novalidation", "-o", "a.py"}, "a.py", 20000, old_text},
      {{"iris.csv", "-f", "DT", "-o", "a.py"}, "a.py", -1, ""},
      {{"long.csv", "-measureonly", "-json", "run.json"}, "run.json", 10000, old_text},
      {{"iris.csv", "-f", "NN", "-onnx", "-o", "g.onnx"}, "g.onnx", -1, ""},
      {{"iris.csv", "-cleanonly"}, "clean.csv", -1, ""},
      {{"iris.csv", "-cleanonly"}, "clean.state", -1, ""},
  };
  for (const auto& c : cases) {
    // output -> hop -> keep/file: a chain of two links, the second absolute.
    write(at("keep/file"), old_text);
    fsys::permissions(at("keep/file"), fsys::perms::owner_read | fsys::perms::owner_write | fsys::perms::group_read);
    fsys::create_symlink(at("keep/file"), at("hop"));
    fsys::create_symlink("hop", at(c.output));
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"-target", "class", "-y"});
    if (c.limit > 0) {
      EXPECT_NE(run_with(words, {}, c.limit), 0) << c.output << slurp(at("run.err"));
      EXPECT_EQ(slurp(at("keep/file")), c.after_failure) << c.output;
    }
    EXPECT_EQ(run_with(words, {}), 0) << c.output << slurp(at("run.err"));
    EXPECT_TRUE(fsys::is_symlink(at(c.output)) && fsys::is_symlink(at("hop"))) << c.output;
    const std::string text = slurp(at("keep/file"));
    EXPECT_GT(static_cast<long long>(text.size()), c.limit) << c.output;
    EXPECT_EQ(text.find("the old file"), std::string::npos) << c.output;
    EXPECT_EQ(fsys::status(at("keep/file")).permissions() & fsys::perms::all,
              fsys::perms::owner_read | fsys::perms::owner_write | fsys::perms::group_read)
        << c.output;
    std::vector<std::string> left;
    for (const auto& e : fsys::directory_iterator(at("keep"))) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"file"}) << c.output;
    for (const char* name : {"hop", "clean.csv", "clean.state", "a.py", "run.json", "g.onnx"}) fsys::remove(at(name));
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"iris.csv", "keep", "long.csv", "run.err"}));
}

// Standard output that loses what a program wrote to it (a full device, a
// file-size limit, a closed descriptor) ends that program with a failure
// and one line on standard error, never with 0: every program, each writing
// its results on standard output only.
TEST_F(Driver, LostStandardOutputEndsEveryProgramWithAFailure) {
  copy_in("contact-lenses.csv", "t.csv");
  copy_in("iris_clean.csv", "clean.csv");
  write(at("run.json"), R"({"command": ["t.csv"], "session": {"kiv_version": "1.2.3", "messages": ["one"],
    "exit_code": 0, "start_time": 1600000000.0, "end_time": 1600000100.0}})");
  const bool full = make_device_or_skip(at("full"), 1, 7, "standard output on a full device");
  struct Row {
    std::string program;
    std::vector<std::string> words;
    int status;           // the status when standard output fails
    bool writes_files;    // other files too: no file-size limit then
  } rows[] = {
      {"tessaro", {"t.csv", "-measureonly", "-json", "stdout"}, 63, true},
      {"tessaro", {"t.csv", "-measureonly"}, 63, true},
      {"tessaro", {"-h"}, 63, false},
      {"tessaro-tool", {"capacity", "-inputfile", "clean.csv", "-json"}, 1, true},
      {"tessaro-tool", {"get_model_info", "model.vlm"}, 1, false},
      {"tessaro-tool", {"backendversion"}, 1, false},
      {"tessaro-tool", {"-h"}, 1, false},
      {"tessaro-report", {"-t", "full_report", "-i", "run.json"}, 1, false},
      {"tessaro-report", {"-t", "html_report", "-i", "run.json"}, 1, false},
      {"tessaro-backend", {"-h"}, 1, false},
      {"tessaro-unit-tests", {"-h"}, 1, false},
      {"tessaro-profiler", {"-h"}, 1, false},
  };
  for (const Row& row : rows) {
    std::string what = row.program;
    for (const auto& w : row.words) what += " " + w;
    // Into a file that takes it all: status 0, and the size a limit cuts.
    const int out = ::open(at("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    EXPECT_EQ(run_with(row.words, {{1, out}}, -1, row.program), 0) << what << slurp(at("run.err"));
    ::close(out);
    const auto size = static_cast<long long>(slurp(at("out.txt")).size());
    ASSERT_GT(size, 0) << what;
    struct Target {
      std::string name;
      std::string reason;
      long long limit;
    } targets[] = {
        {"full device", "No space left on device", -1},
        {"closed", "Bad file descriptor", -1},
        {"size limit", "File too large", size / 2},
    };
    for (const Target& t : targets) {
      if (t.limit >= 0 && row.writes_files) continue;
      if (t.name == "full device" && !full) continue;
      const int fd = t.name == "full device" ? ::open(at("full").c_str(), O_WRONLY)
                     : t.name == "closed"  ? -1
                                           : ::open(at("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Standard error through a pipe, which the file-size limit does not cut.
      int pipe[2];
      ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
      tessaro::bounded::Drain reader(pipe[0]);
      const int status = run_with(row.words, {{1, fd}, {2, pipe[1]}}, t.limit, row.program);
      ::close(pipe[1]);
      const std::string err = reader.text();
      ::close(pipe[0]);
      if (fd >= 0) ::close(fd);
      const std::string line = row.program + ": cannot write standard output: " + t.reason;
      EXPECT_EQ(status, row.status) << what << " > " << t.name << "\n" << err;
      const auto first = err.find(line + "\n");
      EXPECT_NE(first, std::string::npos) << what << " > " << t.name << "\n" << err;
      EXPECT_EQ(err.find(line, first + 1), std::string::npos) << what << " > " << t.name << "\n" << err;
    }
  }
  if (full) {
    EXPECT_TRUE(is_device(at("full"), 1, 7));
    fsys::remove(at("full"));
  }
  for (const char* name : {"out.txt", "run.err", "model.vlm"}) fsys::remove(at(name));
  EXPECT_EQ(files(), (std::vector<std::string>{"clean.csv", "run.json", "t.csv"}));
  skip_if_rows_were_left_out();
}

// tessaro-report reading its run report from standard input never writes
// its output over the file standard input reads.
TEST_F(Driver, ReportOutputOverItsStandardInputIsRefused) {
  const std::string saved = R"({"command": ["t.csv"], "session": {"messages": []}})";
  write(at("run.json"), saved);
  const int in = ::open(at("run.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  EXPECT_EQ(run_with({"-t", "full_report", "-o", "run.json"}, {{0, in}}, -1, "tessaro-report"), 1);
  ::close(in);
  EXPECT_EQ(slurp(at("run.err")),
            "tessaro-report: error: will not write the output run.json: it is the same file as the file standard "
            "input reads\n");
  EXPECT_EQ(slurp(at("run.json")), saved);
}

// The JSON report's destination is checked at the start without touching
// an earlier report: when only the final write fails, the old report is
// still there, the console says why and gives the code the run ends with,
// and no scratch file is left. A new name holds "pending" from the start.
TEST_F(Driver, JsonReportFailingAtTheEndKeepsTheOldOne) {
  long_named_iris();
  const std::string old_report = "{\"old\": \"report\"}";
  write(at("r.json"), old_report);
  // The console through a pipe, which the file-size limit does not cut.
  auto run_limited = [&](const std::string& json, long long limit, std::string& console) {
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    tessaro::bounded::Drain reader(pipe[0]);
    const int status =
        run_with({"long.csv", "-target", "class", "-measureonly", "-json", json, "-y"}, {{1, pipe[1]}}, limit);
    ::close(pipe[1]);
    console += reader.text();
    ::close(pipe[0]);
    return status;
  };
  std::string console;
  EXPECT_EQ(run_limited("r.json", 10000, console), 63) << console << slurp(at("run.err"));
  EXPECT_EQ(slurp(at("r.json")), old_report);
  const auto error = console.find("Error writing json output cannot write r.json: File too large\n");
  ASSERT_NE(error, std::string::npos) << console;
  // The last line, after the reason.
  const std::string last = "Exit code:            63\n";
  EXPECT_EQ(console.rfind(last), console.size() - last.size()) << console;
  EXPECT_EQ(files(), (std::vector<std::string>{"long.csv", "r.json", "run.err"}));

  console.clear();
  EXPECT_EQ(run_limited("n.json", 10000, console), 63) << console;
  EXPECT_EQ(slurp(at("n.json")), "pending\n");

  console.clear();
  EXPECT_EQ(run_limited("r.json", -1, console), 0) << console << slurp(at("run.err"));
  EXPECT_EQ(report("r.json")["session"]["datameter"]["instances"], 150);
  EXPECT_EQ(console.find("Exit code:"), std::string::npos) << console;
  EXPECT_EQ(files(), (std::vector<std::string>{"long.csv", "n.json", "r.json", "run.err"}));
}

// An output that names one of the run's own descriptors is written to that
// descriptor as it stands: what the run printed before stays, what the
// descriptor held before stays, and a socket is written like a pipe.
TEST_F(Driver, OutputsNamingTheRunsOwnDescriptorsAddToThem) {
  copy_in("iris.csv");
  const std::vector<std::string> iris{"iris.csv", "-target", "class", "-y"};
  auto with = [&](std::vector<std::string> words) {
    words.insert(words.begin(), iris.begin(), iris.end());
    return words;
  };
  {  // -json /dev/stdout > out.txt: the console report, then the JSON report.
    const int out = ::open(at("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    EXPECT_EQ(run_with(with({"-measureonly", "-json", "/dev/stdout"}), {{1, out}}), 0) << slurp(at("run.err"));
    ::close(out);
    const std::string text = slurp(at("out.txt"));
    const auto brace = text.rfind("\n{");
    ASSERT_NE(brace, std::string::npos) << text;
    EXPECT_NE(text.substr(0, brace).find("Pre-training Measurements"), std::string::npos) << text;
    EXPECT_EQ(Json::parse(text.substr(brace))["session"]["datameter"]["instances"], 150);
    EXPECT_EQ(text.find("pending"), std::string::npos) << text;
  }
  {  // -o /dev/stdout on a socket: written at once, no wait for a reader.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    tessaro::bounded::Drain reader(pair[0]);
    const auto start = std::chrono::steady_clock::now();
    const int status = run_with(with({"-f", "DT", "-o", "/dev/stdout"}), {{1, pair[1]}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(pair[1]);
    const std::string got = reader.text();
    ::close(pair[0]);
    EXPECT_EQ(status, 0) << got << slurp(at("run.err"));
    EXPECT_NE(got.find("# Output of Tessaro"), std::string::npos) << got;
    EXPECT_NE(got.find("Validating predictor"), std::string::npos) << got;
    // Not the bounded wait for a pipe's reader (10 s) on top of the run.
    EXPECT_LT(seconds, 60) << got;
  }
  {  // -o /dev/fd/3 and -json /proc/self/fd/4, opened at the end of what they hold.
    write(at("three.txt"), "kept 3\n");
    write(at("four.txt"), "kept 4\n");
    const int three = ::open(at("three.txt").c_str(), O_WRONLY | O_APPEND);
    const int four = ::open(at("four.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(three, 0);
    ASSERT_GE(four, 0);
    const int status = run_with(with({"-f", "DT", "-o", "/dev/fd/3", "-json", "/proc/self/fd/4"}),
                                {{3, three}, {4, four}});
    ::close(three);
    ::close(four);
    EXPECT_EQ(status, 0) << slurp(at("run.err"));
    const std::string t3 = slurp(at("three.txt")), t4 = slurp(at("four.txt"));
    EXPECT_EQ(t3.rfind("kept 3\n#!/usr/bin/env python3\n", 0), 0u) << t3.substr(0, 200);
    EXPECT_NE(t3.find("# Output of Tessaro"), std::string::npos) << t3.substr(0, 200);
    ASSERT_EQ(t4.rfind("kept 4\n{", 0), 0u) << t4.substr(0, 200);
    EXPECT_TRUE(Json::parse(t4.substr(7))["session"].contains("system_meter"));
  }
  // A descriptor the run does not have, or has only for reading, is
  // refused before any work.
  for (const std::string out : {"/dev/fd/7", "/dev/stdin"}) {
    EXPECT_EQ(run_with(with({"-o", out}), {}), 63) << out;
    const std::string err = slurp(at("run.err"));
    EXPECT_NE(err.find("Error: output file <" + out + "> cannot be written"), std::string::npos) << err;
    EXPECT_EQ(err.find("Cleaning"), std::string::npos) << err;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"four.txt", "iris.csv", "out.txt", "run.err", "three.txt"}));
}

// A clean table of `rows` rows: five attribute columns and three classes.
std::string numeric_table(int rows) {
  std::string table;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 5; ++c) table += std::to_string((r * (c + 7) + c * 13) % 97) + ",";
    table += std::to_string(r % 3) + "\n";
  }
  return table;
}

// A run report whose command makes a rendered report of some size.
std::string run_report(std::size_t command_size) {
  return R"({"command": [")" + std::string(command_size, 'x') +
         R"("], "session": {"kiv_version": "1.2.3", "messages": [], "exit_code": 0}})";
}

constexpr auto kMode0640 = fsys::perms::owner_read | fsys::perms::owner_write | fsys::perms::group_read;

// The tools and the report generator write what they make by the rule of
// the driver's own outputs: a file, at the end of its links, is replaced
// whole and keeps its permissions, or is left as it was when the write
// fails; a device or a pipe is written through and stays what it is; a
// failed write ends the program with its failure status and the reason; no
// scratch file is left, beside the output or in the temporary folder.
TEST_F(Driver, ToolAndReportOutputsFollowTheRuleOfEveryOutput) {
  write(at("clean.csv"), numeric_table(1200));
  write(at("run.json"), run_report(400));
  fsys::create_directory(at("tmp"));
  struct Program {
    std::string what, program;
    std::vector<std::string> words;   // "out" is the output under test
    std::vector<std::string> before;  // what the program writes before it
    int failed;                       // the status of a failed write
  } programs[] = {
      {"split_trainval -trainfile", "tessaro-tool",
       {"split_trainval", "val.csv", "-inputfile", "clean.csv", "-trainfile", "out", "--cleanfile", "-forcesplit", "80"},
       {"model.vlm", "val.csv"}, 255},
      {"split_trainval VALIDATIONCSV", "tessaro-tool",
       {"split_trainval", "out", "-inputfile", "clean.csv", "-trainfile", "train.csv", "--cleanfile", "-forcesplit", "80"},
       {"model.vlm"}, 255},
      {"attribute_select", "tessaro-tool", {"attribute_select", "clean.csv", "out"}, {}, 255},
      {"tessaro-report -o", "tessaro-report", {"-t", "basic_report", "-i", "run.json", "-o", "out"}, {}, 1},
  };
  const std::set<std::string> allowed{"clean.csv", "keep",      "model.vlm", "out",
                                      "run.err",   "run.json",  "tmp",       "train.csv", "val.csv"};
  const auto clear = [&] {
    for (const char* f : {"out", "keep", "model.vlm", "val.csv", "train.csv"}) fsys::remove_all(at(f));
  };
  const auto size_of = [&](const std::string& f) {
    return fsys::exists(at(f)) ? static_cast<long long>(fsys::file_size(at(f))) : 0LL;
  };
  const auto old_file = [&](const std::string& path) {
    write(path, "old\n");
    fsys::permissions(path, kMode0640);
  };
  // Every line of the failure (but a tool's result line) gives the reason.
  const auto says = [&](const std::string& reason) {
    std::istringstream lines(slurp(at("run.err")));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '{') continue;
      ++count;
      if (line.find(reason) == std::string::npos) return false;
    }
    return count > 0;
  };
  for (const auto& p : programs) {
    clear();
    ASSERT_EQ(run_with(p.words, {}, -1, p.program), 0) << p.what << slurp(at("run.err"));
    const std::string made = slurp(at("out"));
    long long before = size_of("run.err");
    for (const auto& f : p.before) before = std::max(before, size_of(f));
    ASSERT_LT(before + 100, static_cast<long long>(made.size())) << p.what;
    // A limit that only the output's own write passes.
    const long long limit = (before + static_cast<long long>(made.size())) / 2;
    for (const std::string target : {"file", "link", "null", "fifo", "full", "limit"}) {
      const std::string what = p.what + " to " + target;
      clear();
      int status = -1;
      const auto run_it = [&](long long fsize_limit = -1) {
        status = run_with(p.words, {}, fsize_limit, p.program, {"TMPDIR=" + at("tmp")});
      };
      if (target == "file" || target == "limit") {
        old_file(at("out"));
        run_it(target == "limit" ? limit : -1);
        EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(at("out")))) << what;
        EXPECT_EQ(fsys::status(at("out")).permissions() & fsys::perms::all, kMode0640) << what;
        if (target == "file") {
          EXPECT_EQ(status, 0) << what << slurp(at("run.err"));
          EXPECT_EQ(slurp(at("out")), made) << what;
        } else {
          EXPECT_EQ(status, p.failed) << what << slurp(at("run.err"));
          EXPECT_EQ(slurp(at("out")), "old\n") << what;
          EXPECT_TRUE(says("cannot write out: File too large")) << what << slurp(at("run.err"));
        }
      } else if (target == "link") {
        fsys::create_directory(at("keep"));
        old_file(at("keep/file"));
        fsys::create_symlink("keep/file", at("out"));
        run_it();
        EXPECT_EQ(status, 0) << what << slurp(at("run.err"));
        EXPECT_TRUE(fsys::is_symlink(at("out"))) << what;
        EXPECT_EQ(slurp(at("keep/file")), made) << what;
        EXPECT_EQ(fsys::status(at("keep/file")).permissions() & fsys::perms::all, kMode0640) << what;
        std::vector<std::string> left;
        for (const auto& e : fsys::directory_iterator(at("keep"))) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"file"}) << what;
      } else if (target == "fifo") {
        ASSERT_EQ(::mkfifo(at("out").c_str(), 0600), 0);
        // Opened before the program starts, with a writer of the test's own:
        // the reader ends once the program and it have closed the pipe, even
        // should the pipe be gone from its name, and never waits in open().
        tessaro::bounded::FifoReader reader(at("out"));
        ASSERT_TRUE(reader.opened()) << what;
        run_it();
        const std::string got = reader.text();
        EXPECT_TRUE(reader.ended()) << what << ": the pipe was still held open";
        EXPECT_EQ(status, 0) << what << slurp(at("run.err"));
        EXPECT_TRUE(fsys::is_fifo(at("out"))) << what;
        EXPECT_EQ(got, made) << what;
      } else {
        const unsigned minor_number = target == "null" ? 3 : 7;
        if (!make_device_or_skip(at("out"), 1, minor_number, what)) continue;
        run_it();
        EXPECT_TRUE(is_device(at("out"), 1, minor_number)) << what;
        if (target == "null") {
          EXPECT_EQ(status, 0) << what << slurp(at("run.err"));
        } else {
          EXPECT_EQ(status, p.failed) << what << slurp(at("run.err"));
          EXPECT_TRUE(says("cannot write out: No space left on device")) << what << slurp(at("run.err"));
        }
      }
      for (const auto& name : files()) EXPECT_TRUE(allowed.count(name)) << what << " left " << name;
      EXPECT_TRUE(fsys::is_empty(at("tmp"))) << what;
    }
  }
  skip_if_rows_were_left_out();
}

// A table unpacked from a .gz input or downloaded with -y takes the place
// of what its name leads to as every output does: a link stays a link and
// the file it leads to keeps its permissions; a new table gets those of any
// new file. The run reads the table next, so a name that leads to a device
// is refused and the device stays.
TEST_F(Driver, UnpackedAndDownloadedTablesReplaceFilesLikeEveryOutput) {
  const std::string table = slurp(data("iris.csv"));
  {
    gzFile gz = gzopen(at("t.csv.gz").c_str(), "wb");
    gzwrite(gz, table.data(), static_cast<unsigned>(table.size()));
    gzclose(gz);
  }
  httplib::Server server;
  server.Get("/plain/t.csv", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(table, "text/csv");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const auto new_mode = static_cast<fsys::perms>(0666 & ~mask);
  const auto mode_0604 = fsys::perms::owner_read | fsys::perms::owner_write | fsys::perms::others_read;
  for (const std::string& word : {std::string("t.csv.gz"), "http://127.0.0.1:" + std::to_string(port) + "/plain/t.csv"}) {
    for (const std::string target : {"new", "file", "link", "device"}) {
      const std::string what = word + " to " + target;
      fsys::remove_all(at("t.csv"));
      fsys::remove_all(at("keep"));
      if (target == "file") {
        write(at("t.csv"), "old\n");
        fsys::permissions(at("t.csv"), kMode0640);
      } else if (target == "link") {
        fsys::create_directory(at("keep"));
        write(at("keep/file"), "old\n");
        fsys::permissions(at("keep/file"), mode_0604);
        fsys::create_symlink("keep/file", at("t.csv"));
      } else if (target == "device" && !make_device_or_skip(at("t.csv"), 1, 3, what)) {
        continue;
      }
      auto r = run({word, "-target", "class", "-measureonly", "-y"});
      if (target == "device") {
        EXPECT_EQ(r.status, 49) << what << r.out << r.err;
        EXPECT_NE(r.out.find("Error: cannot write t.csv: not a regular file"), std::string::npos) << what << r.out;
        EXPECT_TRUE(is_device(at("t.csv"), 1, 3)) << what;
        continue;
      }
      EXPECT_EQ(r.status, 0) << what << r.out << r.err;
      const std::string file = target == "link" ? at("keep/file") : at("t.csv");
      EXPECT_EQ(slurp(file), table) << what;
      EXPECT_EQ(fsys::status(file).permissions() & fsys::perms::all,
                target == "new" ? new_mode : target == "file" ? kMode0640 : mode_0604)
          << what;
      if (target == "link") {
        EXPECT_TRUE(fsys::is_symlink(at("t.csv"))) << what;
      }
      for (const auto& name : files())
        EXPECT_TRUE(name == "t.csv" || name == "t.csv.gz" || name == "keep") << what << " left " << name;
    }
  }
  server.stop();
  listener.join();
  skip_if_rows_were_left_out();
}

// -biasmeter measures the program written to a pipe from its text, as it
// measures one written to a file.
TEST_F(Driver, BiasOfAPredictorWrittenToAPipeIsMeasured) {
  copy_in("iris.csv");
  ASSERT_EQ(::mkfifo(at("out.py").c_str(), 0600), 0);
  tessaro::bounded::FifoReader reader(at("out.py"));
  ASSERT_TRUE(reader.opened());
  auto r = run({"iris.csv", "-target", "class", "-f", "DT", "-biasmeter", "-o", "out.py", "-json", "out.json", "-y"});
  const std::string got = reader.text();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(got.find("# Output of Tessaro"), std::string::npos) << got.substr(0, 200);
  const Json s = report()["session"];
  ASSERT_TRUE(s.contains("bias_meter")) << r.out;
  EXPECT_TRUE(s["bias_meter"].contains("model_bias")) << s["bias_meter"];
  EXPECT_TRUE(fsys::is_fifo(at("out.py")));
  EXPECT_EQ(files(), (std::vector<std::string>{"iris.csv", "out.json", "out.py"}));
}

// A table saved with a UTF-8 byte-order mark names its first column
// without it.
TEST_F(Driver, ByteOrderMarkIsNoPartOfTheFirstName) {
  write(at("bom.csv"), "\xEF\xBB\xBF" + slurp(data("iris.csv")));
  auto r = run({"bom.csv", "-target", "sepallength", "-measureonly", "-json", "out.json", "-y"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(report()["session"]["datameter"]["instances"], 150);
}

// Account commands: only the password word is masked wherever it stands,
// in the run report and on the console.
TEST_F(Driver, AccountCommandsMaskOnlyThePassword) {
  struct Case {
    std::vector<std::string> words;
    Json recorded;
  } cases[] = {
      {{"LOGIN", "me@example.org", "s3cret-word", "-json", "out.json"},
       {"LOGIN", "me@example.org", "********", "-json", "out.json"}},
      {{"LOGIN", "me@example.org", "-json", "out.json"}, {"LOGIN", "me@example.org", "-json", "out.json"}},
      {{"-json", "out.json", "login", "me@example.org", "s3cret-word"},
       {"-json", "out.json", "login", "me@example.org", "********"}},
      {{"CHPASSWD", "-json", "out.json"}, {"CHPASSWD", "-json", "out.json"}},
  };
  for (const auto& c : cases) {
    auto r = run(c.words);
    EXPECT_NE(r.status, 0) << c.recorded << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("s3cret-word"), std::string::npos) << r.out << r.err;
    const Json j = report();
    EXPECT_EQ(j["command"], c.recorded);
    fsys::remove(at("out.json"));
  }
  // A password the option parser refuses is not shown either.
  auto r = run({"LOGIN", "me@example.org", "-s3cret-word"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unrecognized arguments: ********"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("s3cret-word"), std::string::npos) << r.out << r.err;
}

// A tool that fails gives its own reason on the console and in the run
// report; a failed measurement never passes for an empty one.
TEST_F(Driver, ToolFailuresCarryTheirReason) {
  write(at("tiny.csv"), "x,y\n1,a\n2,b\n3,a\n");
  struct Case {
    std::vector<std::string> words;
    std::string reason;
  } cases[] = {
      {{"tiny.csv"},
       "split_trainval failed (exit status -1): the split left the validation part with a single class: only one "
       "of the table's 2 classes has more than one row, and a class of one row goes wholly to training"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    for (const char* w : {"-json", "out.json", "-y"}) words.push_back(w);
    fsys::create_directory(at("tmp"));
    auto r = run(words, {"TMPDIR=" + at("tmp")});
    fsys::remove_all(at("tmp"));
    EXPECT_EQ(r.status, 999 & 0xff) << c.reason << r.out << r.err;
    // The run's working folder is its own affair: no message shows it.
    EXPECT_EQ((r.out + r.err).find(at("tmp")), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("Error " + c.reason), std::string::npos) << r.out;
    const Json j = report();
    EXPECT_NE(j["messages"].dump().find("Error " + c.reason), std::string::npos) << j["messages"];
    EXPECT_FALSE(j["session"].contains("datameter")) << c.reason;
    fsys::remove(at("out.json"));
  }
}

// What the front end prints: with -q and the report on standard output,
// standard output is that JSON alone; a python3 without numpy only warns.
TEST_F(Driver, QuietReportOnStandardOutputAndAPython3WithoutNumpy) {
  copy_in("iris.csv");
  auto q = run({"iris.csv", "-q", "-measureonly", "-json", "stdout"});
  ASSERT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_EQ(Json::parse(q.out)["session"]["datameter"]["instances"], 150) << q.out;

  const std::string path = python3_running_first("case \"$*\" in *numpy*) exit 1;; esac\n");
  auto r = run({"iris.csv", "-measureonly", "-json", "out.json"}, {path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(report()["messages"].dump().find("Warning: Cannot find numpy."), std::string::npos);
  expect_measured("no numpy");
}

// A python3 without numpy at all: the written predictor cannot be
// validated, and the run says why in the predictor's own words, not by the
// scratch files it ran on, which are gone by then.
TEST_F(Driver, RunWhosePython3LacksNumpySaysSo) {
  copy_in("iris.csv");
  fsys::create_directories(at("fake/numpy"));
  write(at("fake/numpy/__init__.py"), "raise ImportError('no numpy here')\n");
  auto r = run({"iris.csv", "-target", "class", "-f", "DT", "-y", "-json", "out.json"},
               {"PYTHONPATH=" + at("fake")});
  EXPECT_EQ(r.status, 75) << r.out << r.err;
  EXPECT_FALSE(fsys::exists(at("a.py")));
  const std::string messages = report()["messages"].dump();
  EXPECT_NE(messages.find("Warning: Cannot find numpy. The output predictor may not run on this machine."),
            std::string::npos);
  EXPECT_NE(messages.find("Error: the predictor could not be validated (the predictor ended with status 1: This "
                          "predictor requires the Numpy library. Please run 'python3 -m pip install numpy'.); no "
                          "predictor was written."),
            std::string::npos)
      << messages;
  EXPECT_EQ(messages.find("stub"), std::string::npos) << messages;
}

TEST_F(Driver, GzipAndMergedInputsReachTheSameMeter) {
  {
    gzFile gz = gzopen(at("iris.csv.gz").c_str(), "wb");
    std::string text = slurp(data("iris.csv"));
    gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    gzclose(gz);
  }
  auto g = run({"iris.csv.gz", "-measureonly", "-json", "out.json"});
  ASSERT_EQ(g.status, 0) << g.out << g.err;
  expect_measured("gz");
  EXPECT_EQ(slurp(at("iris.csv")), slurp(data("iris.csv")));
  EXPECT_EQ(report()["session"]["input_files"], Json::array({"iris.csv.gz"}));

  // An existing unpacking target is replaced only with consent.
  auto refused = run({"iris.csv.gz", "-measureonly"});
  EXPECT_EQ(refused.status, 49);
  EXPECT_NE(refused.out.find("User abort (overwriting output file)."), std::string::npos);

  // Two halves with their own header lines merge into the whole table.
  std::string text = slurp(data("iris.csv"));
  std::istringstream lines(text);
  std::string header, line, a, b;
  std::getline(lines, header);
  for (int i = 0; std::getline(lines, line); ++i) (i % 2 ? b : a) += line + "\n";
  write(at("a.csv"), header + "\n" + a);
  write(at("b.csv"), header + "\n" + b);
  // The merged table is the run's own, outside the user's folder: a file of
  // that name there (another run's, or the user's) is neither in the way
  // nor touched, and the merged table goes with the run however it ends.
  write(at("mergedfiles.csv"), "mine");
  fsys::create_directory(at("tmp"));
  auto m = run({"a.csv", "b.csv", "-measureonly", "-json", "out.json", "-y"}, {"TMPDIR=" + at("tmp")});
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  expect_measured("merged");
  EXPECT_EQ(run({"a.csv", "b.csv", "-target", "zz", "-measureonly"}, {"TMPDIR=" + at("tmp")}).status, 50);
  EXPECT_EQ(slurp(at("mergedfiles.csv")), "mine");
  EXPECT_TRUE(fsys::is_empty(at("tmp")));

  // A last quoted label that never closes ends with its own input, as it
  // does alone: the next input's rows stay rows of their own.
  const std::string last = a.substr(a.rfind('\n', a.size() - 2) + 1);
  write(at("a.csv"), header + "\n" + a.substr(0, a.size() - last.size()) +
                         last.substr(0, last.rfind(',') + 1) + "\"" + last.substr(last.rfind(',') + 1));
  fsys::remove(at("out.json"));
  m = run({"a.csv", "b.csv", "-measureonly", "-json", "out.json", "-y"}, {"TMPDIR=" + at("tmp")});
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  expect_measured("merged after an open quote");
}

// A pipe gives its bytes once, and the header reader and the cleaner each
// read the input: a table from standard input or from a process
// substitution is the file's own table, header and rows, and its copy goes
// with the run.
TEST_F(Driver, TablesFromAPipeAreTheFilesOwn) {
  copy_in("segment.csv", "t.csv");
  fsys::create_directory(at("tmp"));
  const std::vector<std::string> env{"TMPDIR=" + at("tmp")};
  const std::string tessaro = std::string(TESSARO_BIN_DIR) + "/tessaro";
  auto f = run({"t.csv", "-measureonly", "-json", "file.json"}, env);
  ASSERT_EQ(f.status, 0) << f.out << f.err;
  const Json file = report("file.json")["session"];
  auto twice = run({"t.csv", "t.csv", "-measureonly", "-json", "twice.json"}, env);
  ASSERT_EQ(twice.status, 0) << twice.out << twice.err;
  const Json file_twice = report("twice.json")["session"];
  ASSERT_EQ(::mkfifo(at("p.csv.gz").c_str(), 0600), 0);
  const std::map<std::string, std::pair<Result, Json>> piped{
      {"stdin.json",
       {run({"/dev/stdin", "-measureonly", "-json", "stdin.json"}, env, tessaro, slurp(at("t.csv"))), file}},
      {"subst.json",
       {run({"-c", "\"$0\" <(cat t.csv) -measureonly -json subst.json", tessaro}, env, "/bin/bash"), file}},
      // A compressed table through a named pipe is unpacked from its copy.
      {"gz.json",
       {run({"-c", "gzip -c t.csv > p.csv.gz & exec \"$0\" p.csv.gz -measureonly -json gz.json", tessaro}, env,
            "/bin/bash"),
        file}},
      // Every mention of one pipe reads the same copy of it, as every
      // mention of a file reads the file.
      {"stdin-twice.json",
       {run({"/dev/stdin", "/dev/stdin", "-measureonly", "-json", "stdin-twice.json"}, env, tessaro,
            slurp(at("t.csv"))),
        file_twice}}};
  for (const auto& [name, ran] : piped) {
    const auto& [r, expected] = ran;
    ASSERT_EQ(r.status, 0) << name << r.out << r.err;
    const Json got = report(name)["session"];
    for (const char* key : {"header", "processed_header", "class_mapping", "target"})
      EXPECT_EQ(got[key], expected[key]) << name << " " << key;
    EXPECT_EQ(got["datameter"]["instances"], expected["datameter"]["instances"]) << name;
  }
  EXPECT_EQ(file["datameter"]["instances"], 1500);
  EXPECT_EQ(file_twice["datameter"]["instances"], 3000);
  // A pipe that gives nothing adds nothing to a merge: refused by its name.
  auto none = run({"t.csv", "/dev/stdin", "-measureonly"}, env, tessaro, "");
  EXPECT_EQ(none.status, 54) << none.out << none.err;
  EXPECT_NE(none.out.find("Error: Empty file: /dev/stdin\n"), std::string::npos) << none.out;
  // A device without end is refused at once, by the name it was given.
  auto z = run({"/dev/zero", "-measureonly"}, env);
  EXPECT_EQ(z.status, 54) << z.out << z.err;
  EXPECT_NE(z.out.find("Error: the input '/dev/zero' holds a NUL byte at offset 0"), std::string::npos) << z.out;
  EXPECT_TRUE(fsys::is_empty(at("tmp")));
  EXPECT_EQ(files(), (std::vector<std::string>{"file.json", "gz.json", "p.csv", "p.csv.gz", "stdin-twice.json",
                                               "stdin.json", "subst.json", "t.csv", "tmp", "twice.json"}));
}

TEST_F(Driver, UrlInputIsDownloadedFromALoopbackServer) {
  httplib::Server server;
  const std::string table = slurp(data("iris.csv"));
  server.Get("/files/table", [&](const httplib::Request&, httplib::Response& res) {
    // A name with folder parts must land in the current folder.
    res.set_header("Content-Disposition", "attachment; filename=\"../up/iris-dl.csv\"");
    res.set_content(table, "text/csv");
  });
  server.Get("/plain/iris.csv", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(table, "text/csv");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto r = run({base + "/files/table", "-measureonly", "-json", "out.json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_measured("url");
  EXPECT_EQ(slurp(at("iris-dl.csv")), table);
  EXPECT_FALSE(fsys::exists(dir.path() + "/../up"));

  auto plain = run({base + "/plain/iris.csv", "-measureonly"});
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(slurp(at("iris.csv")), table);

  // An existing file is kept without -y; a missing resource and a foreign
  // scheme are refused.
  write(at("iris.csv"), "mine");
  EXPECT_EQ(run({base + "/plain/iris.csv", "-measureonly"}).status, 49);
  EXPECT_EQ(slurp(at("iris.csv")), "mine");
  auto missing = run({base + "/nothing.csv", "-measureonly"});
  EXPECT_EQ(missing.status, 49);
  EXPECT_NE(missing.out.find("URL cannot be opened"), std::string::npos);
  EXPECT_EQ(run({"file:///etc/hostname", "-measureonly"}).status, 49);

  server.stop();
  t.join();
}

// The name a server gives a download is held against the inputs, the
// outputs and the other downloads before anything is fetched: a clash is
// refused like a local one, and nothing is written or replaced.
TEST_F(Driver, DownloadNamedLikeAnInputOrAnOutputIsRefusedBeforeFetching) {
  httplib::Server server;
  int fetches = 0;
  server.Get(R"(/as/([^?]+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") ++fetches;
    res.set_header("Content-Disposition", "attachment; filename=\"" + req.matches[1].str() + "\"");
    res.set_content("x,y\n1,a\n", "text/csv");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  const std::string as = "http://127.0.0.1:" + std::to_string(port) + "/as/";

  copy_in("iris.csv", "t.csv");
  const std::string table = slurp(at("t.csv"));
  struct Case {
    std::vector<std::string> words;
    std::string named;
  } cases[] = {
      {{"t.csv", as + "t.csv?v=2"}, "the download t.csv: it is the same file as the input t.csv"},
      {{as + "t.csv", "t.csv"}, "the download t.csv: it is the same file as the input t.csv"},
      {{"t.csv", as + "t.csv.gz"}, "the unpacked download t.csv: it is the same file as the input t.csv"},
      {{as + "m.py", "-o", "m.py"}, "the download m.py: it is the same file as the predictor m.py"},
      {{as + "out.json", "-measureonly", "-json", "out.json"},
       "the download out.json: it is the same file as the JSON report out.json"},
      {{as + "clean.csv", "-cleanonly"}, "the download clean.csv: it is the same file as the clean table clean.csv"},
      {{as + "d.csv", as + "d.csv?v=2"}, "the download d.csv: it is the same file as the download d.csv"},
      {{as + "d.csv.gz", as + "d.csv"}, "the download d.csv: it is the same file as the unpacked download d.csv"},
  };
  for (auto c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    c.words.push_back("-y");
    auto r = run(c.words);
    EXPECT_EQ(r.status, 46) << joined << r.out << r.err;
    EXPECT_NE(r.out.find("Error: To prevent potential loss of data, tessaro will not write " + c.named),
              std::string::npos) << joined << r.out;
    if (fsys::exists(at("out.json"))) fsys::remove(at("out.json"));
  }
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(slurp(at("t.csv")), table);
  EXPECT_EQ(files(), (std::vector<std::string>{"t.csv"}));
  server.stop();
  t.join();
}

TEST_F(Driver, RealTablesMeasure) {
  struct Case {
    const char* table;
    std::vector<std::string> extra;
    long long instances;
  } cases[] = {{"credit-g.csv", {"-target", "class"}, 1000}, {"vote.csv", {}, 435}, {"segment.csv", {}, 1500}};
  for (const auto& c : cases) {
    copy_in(c.table);
    std::vector<std::string> words{c.table, "-measureonly", "-json", "out.json", "-y"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    auto r = run(words);
    ASSERT_EQ(r.status, 0) << c.table << r.out << r.err;
    expect_measured(c.table, c.instances);
  }
}

}  // namespace

namespace {

TEST_F(Driver, FullRunsWriteAMeasuredPredictor) {
  struct Case {
    const char* table;
    const char* target;
    const char* kind;
    const char* system_type;
    bool bias;
  } cases[] = {{"iris.csv", "class", "RF", "3-way classifier", false},
               {"credit-g.csv", "class", "DT", "Binary classifier", true},
               {"segment.csv", "class", "DT", "7-way classifier", false}};
  for (const auto& c : cases) {
    copy_in(c.table);
    std::vector<std::string> words{c.table, "-target", c.target, "-f", c.kind, "-y", "-json", "out.json"};
    if (c.bias) words.push_back("-biasmeter");
    auto r = run(words);
    ASSERT_EQ(r.status, 0) << c.table << r.out << r.err;
    EXPECT_NE(r.out.find("Predictor:"), std::string::npos) << c.table;
    const Json s = report()["session"];
    EXPECT_EQ(s["system_meter"]["system_type"], c.system_type) << c.table;
    // Labels follow the class index of the run's own mapping.
    Json labels = Json::array();
    std::vector<std::pair<long long, std::string>> by_index;
    for (auto it = s["class_mapping"].begin(); it != s["class_mapping"].end(); ++it)
      by_index.emplace_back(it.value().get<long long>(), it.key());
    std::sort(by_index.begin(), by_index.end());
    for (const auto& [i, label] : by_index) labels.push_back(label);
    EXPECT_EQ(s["system_meter"]["confusion_matrix_labels"], labels) << c.table;
    EXPECT_EQ(s.contains("bias_meter"), c.bias) << c.table;
    if (c.bias) {
      for (const char* key : {"model_bias", "towards_class", "away_from_class"})
        EXPECT_TRUE(s["bias_meter"].contains(key)) << key;
    }
    // The written program carries the predictor section and only the user's
    // files and the outputs remain.
    EXPECT_NE(slurp(at("a.py")).find("Validation Accuracy"), std::string::npos) << c.table;
    std::vector<std::string> expected{"a.py", c.table, "out.json"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected) << c.table;
    fsys::remove(at("a.py"));
    fsys::remove(at("out.json"));
    fsys::remove(at(c.table));
  }
}

// A CSV field as a writer quotes it: doubled quotes inside quotes.
std::string csv_field(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

tessaro::support::subprocess::Result run_python(const std::string& cwd, const std::vector<std::string>& args) {
  tessaro::support::subprocess::Options o;
  o.cwd = cwd;
  o.timeout_seconds = 60;
  std::vector<std::string> argv{"/usr/bin/python3"};
  argv.insert(argv.end(), args.begin(), args.end());
  return tessaro::support::subprocess::run(argv, o);
}

// The same table twice, once with plain names and labels and once with
// names and labels that try to break out of the predictor's source or the
// report: both clean, both predictors compile, and they predict alike.
TEST_F(Driver, HostileNamesAndLabelsPredictLikeTheirBenignTwin) {
  std::istringstream iris(slurp(data("iris.csv")));
  std::string line;
  std::getline(iris, line);
  const std::map<std::string, std::string> hostile_label = {
      {"Iris-setosa", "It's \"quoted\" \\n, with a comma"},
      {"Iris-versicolor", "multi\nline ''' \"\"\" \\"},
      {"Iris-virginica", "</script><script>alert(1)</script>" + std::string(5000, 'L')}};
  std::string hostile = csv_field("a\"b,c") + "," + csv_field("back\\slash\nnewline") + "," +
                        csv_field("'''x\"\"\"") + "," + csv_field("<script>alert(1)</script>") + ",class\n";
  while (std::getline(iris, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto comma = line.rfind(',');
    hostile += line.substr(0, comma + 1) + csv_field(hostile_label.at(line.substr(comma + 1))) + "\n";
  }
  copy_in("iris.csv", "benign.csv");
  write(at("hostile.csv"), hostile);
  Json measured[2];
  for (int i = 0; i < 2; ++i) {
    const std::string name = i ? "hostile" : "benign";
    auto r = run({name + ".csv", "-target", "class", "-f", "DT", "-y", "-o", name + ".py"});
    ASSERT_EQ(r.status, 0) << name << r.out << r.err;
    auto compiled = run_python(dir.path(), {"-m", "py_compile", name + ".py"});
    EXPECT_EQ(compiled.status, 0) << name << compiled.err;
    auto validated = run_python(dir.path(), {name + ".py", "-validate", "-json", name + ".csv"});
    ASSERT_EQ(validated.status, 0) << name << validated.err;
    measured[i] = Json::parse(validated.out);
  }
  for (const char* key : {"instance_count", "number_correct", "confusion_matrix", "accuracy"})
    EXPECT_EQ(measured[1][key], measured[0][key]) << key;
  fsys::remove_all(at("__pycache__"));
  EXPECT_EQ(files(), (std::vector<std::string>{"benign.csv", "benign.py", "hostile.csv", "hostile.py"}));
}

// Tables that cannot be cleaned end with their code and a one-line reason,
// leaving no output behind; odd but sound ones give a working predictor.
TEST_F(Driver, OddTablesEndCleanlyOrGiveAWorkingPredictor) {
  const std::string iris = slurp(data("iris.csv"));
  std::string wide;
  for (int c = 0; c < 10000; ++c) wide += "c" + std::to_string(c) + ",";
  wide += "class\n";
  for (int r = 0; r < 40; ++r) {
    for (int c = 0; c < 10000; ++c) wide += std::to_string((r * 7 + c * 13) % 10) + ",";
    wide += std::to_string(r % 2) + "\n";
  }
  struct Case {
    const char* name;
    std::string table;
    int status;
    const char* says;
  } cases[] = {
      {"nul", std::string(iris).insert(60, 1, '\0'), 54, "NUL byte"},
      {"latin1", std::string(iris).insert(60, "\xff"), 54, "not UTF-8"},
      {"onerow", "a,b,class\n1,2,x\n", 67, "at least two classes"},
      {"duplicates", "a,a,a,a,class" + iris.substr(iris.find('\n')), 0, ""},
      {"wide", wide, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string table = std::string(c.name) + ".csv";
    write(at(table), c.table);
    auto r = run({table, "-target", "class", "-f", "DT", "-y"});
    EXPECT_EQ(r.status, c.status) << c.name << r.out << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << r.out;
      EXPECT_EQ(files(), (std::vector<std::string>{table})) << c.name;
    } else {
      EXPECT_EQ(run_python(dir.path(), {"-m", "py_compile", "a.py"}).status, 0) << c.name;
      fsys::remove_all(at("__pycache__"));
      EXPECT_EQ(files(), (std::vector<std::string>{"a.py", table})) << c.name;
      fsys::remove(at("a.py"));
    }
    fsys::remove(at(table));
  }
}

// Without a terminal and without -y every overwrite question is refused;
// the question still shows, naming the file, with the way to consent.
TEST_F(Driver, RefusedQuestionsAreShownWithoutATerminal) {
  write(at("d.csv"), "x,y\n1,a\n2,b\n3,a\n4,b\n");
  {
    gzFile gz = gzopen(at("d2.csv.gz").c_str(), "wb");
    gzwrite(gz, "x,y\n", 4);
    gzclose(gz);
  }
  write(at("d2.csv"), "mine");
  const std::string refused = " no (no terminal to answer; give -y to answer yes)\n";
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> existing;
    int status;
    std::string question;
  } cases[] = {
      {{"d.csv"}, {"a.py"}, 47, "Running tessaro will overwrite existing a.py. OK? [y/N]"},
      {{"d.csv", "-o", "m.py", "-f", "DT"}, {"m.py"}, 47, "Running tessaro will overwrite existing m.py. OK? [y/N]"},
      {{"d.csv", "-f", "NN", "-onnx"}, {"a.py"}, 48, "Running tessaro will overwrite existing a.py. OK? [y/N]"},
      {{"d2.csv.gz", "-measureonly"}, {}, 49, "Unpacking d2.csv.gz overwrites existing file d2.csv. OK? [y/N]"},
      // The clean outputs are asked about once, together, before either is
      // written.
      {{"d.csv", "-cleanonly"}, {"clean.csv", "clean.state"}, 47,
       "Running tessaro will overwrite existing clean.csv and clean.state. OK? [y/N]"},
      {{"d.csv", "-cleanonly"}, {"clean.state"}, 47, "Running tessaro will overwrite existing clean.state. OK? [y/N]"},
  };
  for (const auto& c : cases) {
    for (const auto& name : c.existing) write(at(name), "keep me");
    auto r = run(c.words);
    EXPECT_EQ(r.status, c.status) << c.question << r.out << r.err;
    EXPECT_NE(r.out.find(c.question + refused), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error: User abort (overwriting output file)."), std::string::npos) << r.out;
    for (const auto& name : c.existing) {
      EXPECT_EQ(slurp(at(name)), "keep me") << name;
      fsys::remove(at(name));
    }
  }
  EXPECT_EQ(slurp(at("d2.csv")), "mine");
}

// tessaro-tool names its tools when asked, or when given none. The
// stamping of a build's version files is no tool: it is neither listed nor
// run.
TEST_F(Driver, ToolRunnerListsItsTools) {
  const std::string tool = std::string(TESSARO_BIN_DIR) + "/tessaro-tool";
  struct Case {
    std::vector<std::string> words;
    int status;
    bool on_stdout;
  } cases[] = {{{"-h"}, 0, true}, {{"--help"}, 0, true}, {{}, 2, false}};
  for (const auto& c : cases) {
    auto r = run(c.words, {}, tool);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string& text = c.on_stdout ? r.out : r.err;
    EXPECT_EQ(text.rfind("usage: tessaro-tool MODULE [ARGS...]\n", 0), 0u) << text;
    for (const char* name : {"capacity", "split_trainval", "measured_xgboost", "train_rigor"})
      EXPECT_NE(text.find(std::string("\n  ") + name + "\n"), std::string::npos) << name << text;
    EXPECT_EQ(text.find("kiv_version"), std::string::npos) << text;
  }
  for (const std::string name : {"nosuch", "kiv_version"}) {
    auto unknown = run({name}, {}, tool);
    EXPECT_EQ(unknown.status, 2) << name;
    EXPECT_EQ(unknown.out, "") << name;
    EXPECT_NE(unknown.err.find("no such tool: " + name + " (tessaro-tool -h lists the tools)"), std::string::npos)
        << unknown.err;
  }
}

// Damaged or crafted model states beside a tool's input: the tool's own
// failure path, never a crash.
TEST_F(Driver, DamagedModelStatesEndTheToolsFailurePath) {
  copy_in("iris_clean.csv", "clean.csv");
  tessaro::support::subprocess::Options o;
  o.cwd = dir.path();
  o.timeout_seconds = 60;
  const std::string tool = std::string(TESSARO_BIN_DIR) + "/tessaro-tool";
  auto made = tessaro::support::subprocess::run(
      {tool, "split_trainval", at("val.csv"), "-inputfile", at("clean.csv"), "-trainfile", at("train.csv")}, o);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string saved = slurp(at("model.vlm"));
  const std::pair<const char*, std::string> states[] = {
      {"truncated", saved.substr(0, saved.size() - 40)},
      {"deeply nested", saved.substr(0, saved.find('\n') + 1) + std::string(75000, '\x81') + "\xf6"},
  };
  for (const auto& [what, bytes] : states) {
    write(at("model.vlm"), bytes);
    auto info = tessaro::support::subprocess::run({tool, "get_model_info", at("model.vlm")}, o);
    EXPECT_EQ(info.status, 255) << what << info.err;
    EXPECT_EQ(info.out, "{\"critical_error\": \"RuntimeError\"}\n") << what;
    auto capacity = tessaro::support::subprocess::run({tool, "capacity", "-inputfile", at("clean.csv")}, o);
    EXPECT_EQ(capacity.status, 255) << what << capacity.err;
    EXPECT_NE(capacity.err.find("model state file"), std::string::npos) << what << capacity.err;
  }
}

}  // namespace

namespace {

// A python3 without scipy still validates the predictor: its note goes to
// standard error and the system meter reads the JSON alone.
TEST_F(Driver, RunWithoutScipyWritesAValidatedPredictor) {
  copy_in("iris.csv");
  fsys::create_directories(at("fake/scipy"));
  write(at("fake/scipy/__init__.py"), "raise ImportError('no scipy here')\n");
  auto r = run({"iris.csv", "-target", "class", "-f", "DT", "-y", "-json", "out.json"},
               {"PYTHONPATH=" + at("fake")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fsys::exists(at("a.py")));
  const Json sm = report()["session"]["system_meter"];
  EXPECT_EQ(sm["train_confusion_matrix"], Json::array());
  EXPECT_TRUE(sm["accuracy"].contains("model_accuracy"));
}

TEST_F(Driver, RankedRunsKeepTheChosenColumns) {
  copy_in("vote.csv");
  // Ignoring the first column moves every clean position one below its
  // input column; the report holds input column numbers.
  auto r = run({"vote.csv", "-target", "Class", "-ignorecolumns", "handicapped-infants", "-rank", "-measureonly",
                "-json", "out.json", "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Attribute Ranking:"), std::string::npos);
  EXPECT_NE(r.out.find("    Columns selected:           physician-fee-freeze\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Test Accuracy Progression:"), std::string::npos);
  Json s = report()["session"];
  EXPECT_EQ(s["attributerank"]["to_select_idxs"], Json::array({3}));
  EXPECT_EQ(s["attributerank"]["test_accuracy_progression"][0][0], 3);
  EXPECT_EQ(s["attributerank"]["to_ignore_idxs"].size(), 14u);
  EXPECT_EQ(s["ignorecolumns"].size(), 15u);
  EXPECT_EQ(s["ignorecolumns"][0], "handicapped-infants");
  EXPECT_EQ(s["datameter"]["attributes"], 1);
  EXPECT_EQ(files(), (std::vector<std::string>{"out.json", "vote.csv"}));
  fsys::remove(at("out.json"));

  // The top three build the model; the written program still reads whole rows.
  r = run({"vote.csv", "-target", "Class", "-rank", "3", "-f", "DT", "-json", "out.json", "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  s = report()["session"];
  const Json& ar = s["attributerank"];
  EXPECT_EQ(ar["to_select_idxs"].size() + ar["noncontributing_idxs"].size(), 3u);
  EXPECT_EQ(ar["to_ignore_idxs"].size(), 13u);
  EXPECT_EQ(s["datameter"]["attributes"], 3);
  tessaro::support::subprocess::Options o;
  o.cwd = dir.path();
  o.timeout_seconds = 600;
  auto p = tessaro::support::subprocess::run({"/usr/bin/python3", "a.py", "-validate", "vote.csv"}, o);
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("Accuracy"), std::string::npos) << p.out;
}

// A ranked table holds the forced columns (-usecolumns) last: the written
// program reads the raw table's columns in that order, on the command line
// and in predict(), and finds the run's own count.
TEST_F(Driver, ForcedColumnsOfARankedRunAreReadInTheModelsOrder) {
  copy_in("iris.csv");
  const std::string iris = slurp(at("iris.csv"));
  write(at("h.csv"), iris.substr(iris.find('\n') + 1));
  struct Case {
    const char* what;
    std::vector<std::string> words;
  } cases[] = {
      {"header, target named", {"iris.csv", "-target", "class", "-usecolumns", "sepalwidth"}},
      {"headerless", {"h.csv", "-headerless", "-usecolumns", "1"}},
      {"forced twice", {"iris.csv", "-target", "class", "-usecolumns", "sepalwidth,sepalwidth"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"-rank", "-f", "RF", "-json", "out.json", "-y"});
    auto r = run(words);
    ASSERT_EQ(r.status, 0) << c.what << r.out << r.err;
    const std::string correct = report()["session"]["system_meter"]["number_correct"].dump();
    std::vector<std::string> validate{"a.py", "-validate", words[0]};
    if (words[1] == "-headerless") validate.push_back("-headerless");
    auto p = run_python(dir.path(), validate);
    EXPECT_EQ(p.status, 0) << c.what << p.err;
    EXPECT_NE(p.out.find("(" + correct + "/150 correct)"), std::string::npos) << c.what << ": not " << correct << "\n"
                                                                               << p.out;
    auto in_memory = run_python(
        dir.path(), {"-c",
                     "import csv, sys, numpy as np, a\n"
                     "rows = list(csv.reader(open(sys.argv[1])))[sys.argv[2] == 'header':]\n"
                     "print(int(np.sum(a.predict([r[:-1] for r in rows]) == np.array([r[-1] for r in rows]))))\n",
                     words[0], words[1] == "-headerless" ? "headerless" : "header"});
    EXPECT_EQ(in_memory.status, 0) << c.what << in_memory.err;
    EXPECT_EQ(in_memory.out, correct + "\n") << c.what;
    fsys::remove(at("out.json"));
    fsys::remove(at("a.py"));
  }
}

// A header name may stand for several columns, the target's among them: the
// forest's column ranking names the columns the model was built on, found
// by position, in the report and in the written program.
TEST_F(Driver, ForestRankingFollowsColumnsByPositionWhenNamesRepeat) {
  // Iris rows (0-3 the sepal and petal measures, 4 the class) laid out anew;
  // "N" is a noise column of digits, "C" a constant one.
  std::vector<std::vector<std::string>> iris;
  {
    std::istringstream lines(slurp(data("iris.csv")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> cells;
      std::istringstream fields(line);
      for (std::string c; std::getline(fields, c, ',');) cells.push_back(c);
      if (cells.size() == 5) iris.push_back(cells);
    }
  }
  struct Case {
    const char* what;
    const char* header;
    std::vector<std::string> layout;
    std::vector<std::string> words;
    std::set<long long> model, petals;  // input columns of the model, of its two best
  } cases[] = {
      {"target last, its name first", "class,sl,sw,pl,pw,const,class", {"N", "0", "1", "2", "3", "C", "4"}, {},
       {0, 1, 2, 3, 4, 5}, {3, 4}},
      {"target last, fewer columns", "class,sw,pl,pw,class", {"N", "1", "2", "3", "4"}, {}, {0, 1, 2, 3}, {2, 3}},
      {"target first", "class,sw,pl,pw,class", {"4", "1", "2", "3", "N"}, {"-target", "class"}, {1, 2, 3, 4},
       {2, 3}},
      {"first of two names ignored", "x,y,x,z,class", {"0", "1", "2", "3", "4"}, {"-ignorecolumns", "x"}, {1, 2, 3},
       {2, 3}},
  };
  for (const auto& c : cases) {
    std::string table = std::string(c.header) + "\n";
    for (std::size_t r = 0; r < iris.size(); ++r) {
      for (std::size_t i = 0; i < c.layout.size(); ++i) {
        const std::string& l = c.layout[i];
        table += i ? "," : "";
        table += l == "N" ? std::to_string(r * 7919 % 10) : l == "C" ? "1" : iris[r][std::stoul(l)];
      }
      table += "\n";
    }
    write(at("t.csv"), table);
    std::vector<std::string> words{"t.csv", "-f", "RF", "-y", "-json", "out.json"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = run(words);
    ASSERT_EQ(r.status, 0) << c.what << r.out << r.err;
    const Json ranking = report()["session"]["system_meter"]["RF_attribute_ranking"];
    ASSERT_FALSE(ranking.empty()) << c.what;
    long long best = -1;
    double top = -1;
    for (auto it = ranking.begin(); it != ranking.end(); ++it) {
      const long long column = std::stoll(it.key());
      EXPECT_TRUE(c.model.count(column)) << c.what << ": ranks column " << column;
      if (it.value().get<double>() > top) top = it.value().get<double>(), best = column;
    }
    EXPECT_TRUE(c.petals.count(best)) << c.what << ": ranks column " << best << " first\n" << r.out;
    // The section the program carries names its best column first.
    std::vector<std::string> names;
    std::istringstream hs(c.header);
    for (std::string n; std::getline(hs, n, ',');) names.push_back(n);
    const std::string program = slurp(at("a.py"));
    const auto section = program.find("Relative Importance\n");
    ASSERT_NE(section, std::string::npos) << c.what;
    const std::string first = program.substr(section, program.find('\n', section + 20) - section);
    EXPECT_NE(first.find(" " + names[static_cast<std::size_t>(best)] + " : "), std::string::npos) << c.what << first;
    // The written program reads the same columns of the raw table.
    tessaro::support::subprocess::Options o;
    o.cwd = dir.path();
    o.timeout_seconds = 600;
    auto p = tessaro::support::subprocess::run({"/usr/bin/python3", "a.py", "-validate", "t.csv"}, o);
    EXPECT_EQ(p.status, 0) << c.what << p.out << p.err;
    const std::string correct = report()["session"]["system_meter"]["number_correct"].dump() + "/150 correct)";
    EXPECT_NE(p.out.find(correct), std::string::npos) << c.what << ": not " << correct << "\n" << p.out;
    fsys::remove(at("out.json"));
    fsys::remove(at("a.py"));
  }
}

// Amounts written as a spreadsheet exports them ("81,150") and debts in
// parentheses ((12)): the written program reads each cell as the run's
// cleaning did, so validating the table finds the run's own count, for
// every model kind.
TEST_F(Driver, SpreadsheetCellsValidateToTheRunsOwnCount) {
  std::string table = "amount,debt,x,class\n";
  for (int i = 0; i < 300; ++i) {
    const int amount = 1000 * (i % 13) + 150 * (i % 4), debt = i % 17;
    const std::string amount_text =
        "\"" + std::to_string(amount / 1000) + "," + std::to_string(1000 + amount % 1000).substr(1) + "\"";
    table += amount_text + "," + (i % 3 ? "(" + std::to_string(debt) + ")" : std::to_string(debt)) + "," +
             std::to_string(i % 7) + "," + (i % 7 + debt % 2 >= 3 ? "yes" : "no") + "\n";
  }
  write(at("t.csv"), table);
  for (const std::string kind : {"DT", "RF", "NN"}) {
    auto r = run({"t.csv", "-f", kind, "-y", "-json", "out.json"});
    ASSERT_EQ(r.status, 0) << kind << r.out << r.err;
    const Json sm = report()["session"]["system_meter"];
    auto p = run_python(dir.path(), {"a.py", "-validate", "-json", "t.csv"});
    ASSERT_EQ(p.status, 0) << kind << p.out << p.err;
    const Json validated = Json::parse(p.out);
    EXPECT_EQ(validated["instance_count"], sm["instance_count"]) << kind;
    EXPECT_EQ(validated["number_correct"], sm["number_correct"]) << kind;
    fsys::remove(at("out.json"));
    fsys::remove(at("a.py"));
  }
}

// Tables the run accepts whose records are awkward to read: line breaks in
// any form inside quoted cells and labels, rows longer than the header (a
// trailing comma, an id appended: the run leaves their further fields
// unread), rows shorter than the first line that lack only a field the run
// does not read, an empty class label,
// columns ignored or left out that hold nan, dropped columns named more
// often than they are dropped (a name given twice, a name holding a comma
// in a ranked run, a repeated header name), and a cell holding the text an
// old predictor used as filler. Validating the table
// finds the run's own count, and the table without its class is predicted
// row for row, with and without -trim and by predict(), each getting the
// run's own count of labels right.
TEST_F(Driver, AwkwardTablesValidateToTheRunsOwnCount) {
  using Rows = std::vector<std::vector<std::string>>;
  // Rows of a, b (unless `only_a`) and the class ("yes" or "no"), with
  // `extra(i)` cells put in at `where`.
  auto rows_of = [](const std::function<std::string(int)>& label,
                    const std::function<std::vector<std::string>(int)>& extra, std::size_t where,
                    bool only_a = false) {
    Rows rows;
    for (int i = 0; i < 240; ++i) {
      const int a = i % 10, b = (i * 7) % 13;
      std::vector<std::string> row{std::to_string(a)};
      if (!only_a) row.push_back(std::to_string(b));
      const auto more = extra(i);
      row.insert(row.begin() + static_cast<long>(std::min(where, row.size())), more.begin(), more.end());
      row.push_back(label(a + b % 3 > 6 ? 1 : 0));
      rows.push_back(row);
    }
    return rows;
  };
  auto yes_no = [](int c) { return std::string(c ? "yes" : "no"); };
  auto none = [](int) { return std::vector<std::string>{}; };
  auto cell = [](const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  const std::vector<std::string> breaks = {"u\r\nv", "u\rv", "u\nv", "w"};
  // Rows of a, b, the class and a last field d (unless `only_a`), every
  // fifth without d: the class is named, d ignored or left out.
  auto lacking_d = [&](bool only_a = false) {
    Rows rows = rows_of(yes_no, [](int i) { return std::vector<std::string>{std::to_string(i % 7)}; }, 2, only_a);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::swap(rows[r][rows[r].size() - 1], rows[r][rows[r].size() - 2]);
      if (r % 5 == 2) rows[r].pop_back();
    }
    return rows;
  };
  // The filler text an old predictor wrote for an empty cell.
  const std::string filler = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  struct Case {
    const char* what;
    std::vector<std::string> header;  // none: the table is headerless
    Rows rows;
    std::vector<std::string> words;
    std::vector<std::string> kinds;
    std::size_t from_end = 1;  // the class's place, counted from the end of the first line
    std::string longer = "";   // added to each labelled data row ("#" stands for its number)
  } cases[] = {
      {"line breaks in quotes",
       {"a", "note", "b", "class"},
       rows_of([](int c) { return std::string(c ? "p\r\nq" : "r"); },
               [&](int i) { return std::vector<std::string>{breaks[static_cast<std::size_t>(i % 4)]}; }, 1),
       {},
       {"DT", "RF", "NN"}},
      {"a trailing comma on every row", {"a", "b", "class"}, rows_of(yes_no, none, 2), {}, {"DT", "RF", "NN"}, 1, ","},
      {"an id appended to every row", {"a", "b", "class"}, rows_of(yes_no, none, 2), {}, {"DT", "RF", "NN"}, 1, ",#"},
      {"an empty class label", {"a", "b", "class"}, rows_of([](int c) { return std::string(c ? "yes" : ""); }, none, 2),
       {}, {"DT"}},
      {"an ignored column and a ranking that keeps the rest",
       {"a", "x", "class"},
       rows_of(yes_no, [](int i) { return std::vector<std::string>{std::to_string(i % 5)}; }, 1, true),
       {"-ignorecolumns", "x", "-rank"},
       {"DT"}},
      {"nan in an ignored column",
       {"a", "x", "b", "class"},
       rows_of(yes_no, [](int i) { return std::vector<std::string>{i % 4 ? "1" : "nan"}; }, 1),
       {"-ignorecolumns", "x"},
       {"DT"}},
      {"nan in a column left out",
       {"a", "b", "x", "class"},
       rows_of(yes_no, [](int i) { return std::vector<std::string>{i % 4 ? "1" : "nan"}; }, 2),
       {"-usecolumns", "a,b"},
       {"DT"}},
      {"an ignored column named twice",
       {"a", "x", "b", "class"},
       rows_of(yes_no, [](int i) { return std::vector<std::string>{std::to_string(i % 3)}; }, 1),
       {"-ignorecolumns", "x,x"},
       {"DT"}},
      {"a name holding a comma in a ranked run",
       {"n,1", "a", "b", "class"},
       rows_of(yes_no, [](int i) { return std::vector<std::string>{std::to_string(i * 7919 % 10)}; }, 0),
       {"-rank"},
       {"DT"}},
      {"a repeated name left out",
       {"a", "b", "a", "class"},
       rows_of(yes_no, [](int i) { return std::vector<std::string>{std::to_string(i % 3)}; }, 2),
       {"-usecolumns", "b"},
       {"DT"}},
      {"rows lacking an ignored last field",
       {"a", "b", "class", "d"},
       lacking_d(),
       {"-target", "class", "-ignorecolumns", "d"},
       {"DT", "RF", "NN"},
       2},
      {"rows lacking a last field left out", {"a", "b", "class", "d"}, lacking_d(), {"-target", "class", "-usecolumns", "a,b"},
       {"DT"}, 2},
      {"rows lacking an ignored last field in a ranked run", {"a", "b", "class", "d"}, lacking_d(),
       {"-target", "class", "-ignorecolumns", "d", "-rank"}, {"DT"}, 2},
      {"a headerless table whose first line is the longest", {}, lacking_d(true), {"-headerless", "-target", "1", "-ignorecolumns", "2"},
       {"DT", "RF"}, 2},
      {"the old filler text in a cell",
       {"a", "note", "b", "class"},
       rows_of(yes_no,
               [&](int i) {
                 // Mostly the class: the text tells what the empty cell does not.
                 const bool yes = (i % 10 + (i * 7) % 13 % 3 > 6) != (i % 5 == 0);
                 return std::vector<std::string>{yes ? filler : ""};
               },
               1),
       {"-target", "class"},
       {"DT", "RF", "NN"}},
  };
  for (const auto& c : cases) {
    const bool headerless = c.header.empty();
    const std::size_t label_at = c.rows[0].size() - c.from_end;
    std::string labelled, test;
    for (std::size_t r = headerless ? 1 : 0; r <= c.rows.size(); ++r) {
      const auto& row = r ? c.rows[r - 1] : c.header;
      std::string line, unlabelled;
      for (std::size_t k = 0; k < row.size(); ++k) {
        line += (k ? "," : "") + cell(row[k]);
        if (k != label_at) unlabelled += (unlabelled.empty() ? "" : ",") + cell(row[k]);
      }
      std::string longer = r ? c.longer : "";
      if (const auto mark = longer.find('#'); mark != std::string::npos) longer.replace(mark, 1, std::to_string(r));
      labelled += line + longer + "\n";
      test += unlabelled + "\n";
    }
    write(at("t.csv"), labelled);
    write(at("new.csv"), test);
    const std::vector<std::string> header_flag = headerless ? std::vector<std::string>{"-headerless"}
                                                            : std::vector<std::string>{};
    for (const auto& kind : c.kinds) {
      const std::string what = std::string(c.what) + ", " + kind;
      std::vector<std::string> words{"t.csv", "-f", kind, "-y", "-json", "out.json"};
      words.insert(words.end(), c.words.begin(), c.words.end());
      auto r = run(words);
      ASSERT_EQ(r.status, 0) << what << r.out << r.err;
      const Json sm = report()["session"]["system_meter"];
      std::vector<std::string> validate{"a.py", "-validate", "-json", "t.csv"};
      validate.insert(validate.end(), header_flag.begin(), header_flag.end());
      auto p = run_python(dir.path(), validate);
      EXPECT_EQ(p.status, 0) << what << p.out << p.err;
      if (p.status == 0) {
        const Json validated = Json::parse(p.out);
        EXPECT_EQ(validated["instance_count"], 240) << what;
        EXPECT_EQ(validated["number_correct"], sm["number_correct"]) << what;
      }
      for (const std::vector<std::string>& trim : {std::vector<std::string>{}, {"-trim"}}) {
        std::vector<std::string> args{"a.py", "new.csv"};
        args.insert(args.end(), trim.begin(), trim.end());
        args.insert(args.end(), header_flag.begin(), header_flag.end());
        auto predicted = run_python(dir.path(), args);
        EXPECT_EQ(predicted.status, 0) << what << " " << Json(trim).dump() << predicted.err;
        write(at(trim.empty() ? "plain.out" : "trim.out"), predicted.out);
      }
      // The labels that the predictions of the table to predict, printed
      // with and without -trim and given by predict(), get right: as many
      // as the run's own count.
      auto counted = run_python(
          dir.path(),
          {"-c",
           "import csv, sys, a\n"
           "headerless, label_at = sys.argv[1] == '1', int(sys.argv[2])\n"
           "def records(path):\n"
           "    with open(path, newline='', encoding='utf-8') as f:\n"
           "        rows = [row for row in csv.reader(f) if row]\n"
           "    return rows if headerless else rows[1:]\n"
           "def lf(text):\n"
           "    return text.replace('\\r\\n', '\\n').replace('\\r', '\\n')\n"
           "labels = [lf(row[label_at]) for row in records('t.csv')]\n"
           "guesses = [[row[-1] for row in records(out)] for out in ['plain.out', 'trim.out']]\n"
           "guesses.append([str(label) for label in a.predict(records('new.csv'))])\n"
           "print([len(g) == len(labels) and sum(x == y for x, y in zip(g, labels)) for g in guesses])\n",
           headerless ? "1" : "0", std::to_string(label_at)});
      const std::string count = sm["number_correct"].dump();
      EXPECT_EQ(counted.out, "[" + count + ", " + count + ", " + count + "]\n") << what << counted.err;
      fsys::remove(at("out.json"));
      fsys::remove(at("a.py"));
    }
  }
}

extern "C" char** environ;

// A run that is interrupted: started without waiting, its outputs kept in
// files of the folder (its standard output on `out_fd` when given), its
// environment that of the test plus `env`.
// The line of a stop once the run's outputs are in place.
constexpr const char* kStoppedInPlace = "SIGTERM: stopped; the outputs are in place.";

class Interrupted : public Driver {
 protected:
  pid_t start(const std::vector<std::string>& words, const std::vector<std::string>& env, int out_fd = -1,
              const std::string& program = "tessaro") {
    std::vector<std::string> argv{std::string(TESSARO_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> envs = env;
    auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const auto& kv : env) replaced = replaced || name_of(kv) == name_of(*e);
      if (!replaced) envs.emplace_back(*e);
    }
    auto ptrs = [](std::vector<std::string>& v) {
      std::vector<char*> p;
      for (auto& x : v) p.push_back(x.data());
      p.push_back(nullptr);
      return p;
    };
    auto a = ptrs(argv), e = ptrs(envs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, at("run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, at("run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (pid > 0) started.push_back(pid);
    return pid;
  }
  // A run that a failed expectation left running ends with its test. Only
  // a child not yet reaped is ended: its number cannot have been reused.
  void TearDown() override {
    for (const pid_t pid : started) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;
      tessaro::bounded::signal_child(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::vector<pid_t> started;
  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidword, comm, state;
    return !(stat >> pidword >> comm >> state) || state == "Z";
  }
};

// Ctrl-C ends a run at once wherever it is: while a tool measures, while a
// model is built, and while the written predictor is validated by a python3
// that ignores interrupts and has started a worker of its own. Nothing of the
// run is left behind, and the console shows why it ended.
TEST_F(Interrupted, CtrlCEndsTheRunWithinTwoSecondsAndLeavesNothing) {
  std::string big = "a,b,c,d,e,f,g,h,i,j,class\n";
  unsigned long long x = 12345;
  for (int r = 0; r < 30000; ++r) {
    for (int c = 0; c < 10; ++c) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      big += std::to_string((x >> 33) % 10000) + ",";
    }
    big += "k" + std::to_string((x >> 20) % 5) + "\n";
  }
  write(at("big.csv"), big);
  copy_in("iris.csv");
  const std::string path = python3_running_first(
      "case \"$1\" in *stub*) trap '' INT TERM; sleep 60 & echo $! > \"$WORKER_PID\"; wait;; esac\n");
  fsys::create_directory(at("tmp"));

  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::function<bool()> ready;  // the run is at the step to interrupt
  } cases[] = {
      {"data meter",
       {"big.csv", "-measureonly", "-json", "out.json"},
       [&] {
         for (const auto& e : fsys::directory_iterator(at("tmp")))
           if (fsys::exists(e.path() / "val.csv")) return true;
         return false;
       }},
      {"build",
       {"big.csv", "-f", "RF", "-json", "out.json"},
       [&] { return slurp(at("run.out")).find("Building classifier...") != std::string::npos; }},
      {"validation", {"iris.csv", "-f", "DT", "-json", "out.json"}, [&] { return !slurp(at("worker.pid")).empty(); }},
  };
  for (const auto& c : cases) {
    pid_t pid = start(c.words, {path, "TMPDIR=" + at("tmp"), "WORKER_PID=" + at("worker.pid")});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!c.ready() && std::chrono::steady_clock::now() < until) ::usleep(20000);
    ASSERT_TRUE(c.ready()) << c.what << " never reached: " << slurp(at("run.out")) << slurp(at("run.err"));
    ::usleep(300000);
    tessaro::bounded::signal_child(pid, SIGINT);
    EXPECT_EQ(wait_exit(pid, 2.0), 253) << c.what << slurp(at("run.out")) << slurp(at("run.err"));
    for (const auto& e : fsys::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      EXPECT_FALSE(n.rfind("stub", 0) == 0 || n.rfind("clean", 0) == 0) << c.what << " left " << n;
    }
    EXPECT_TRUE(fsys::is_empty(at("tmp"))) << c.what << " left its working folder";
    // The run's last words reach the console, also when a build was running.
    EXPECT_NE(slurp(at("run.out")).find("CTRL-C: aborting."), std::string::npos) << c.what << slurp(at("run.out"));
    const Json r = report();
    EXPECT_NE(r["messages"].dump().find("CTRL-C: aborting."), std::string::npos) << c.what;
    EXPECT_EQ(r["messages"].back()["level"], -3) << c.what;
    fsys::remove(at("out.json"));
  }
  // The validating program's own worker went with it.
  const pid_t worker = std::stoi(slurp(at("worker.pid")));
  for (int i = 0; i < 100 && !gone(worker); ++i) ::usleep(10000);
  EXPECT_TRUE(gone(worker));
}

// A request to end that comes at any step of the split (its input being
// rewritten, its model state, validation and training parts being written
// or put in place) leaves no working folder: the tool that may still write
// into it is given up, and nothing it writes outlives the folder.
TEST_F(Interrupted, ASignalAtEachStepOfTheSplitLeavesNoWorkingFolder) {
  std::string table = "a,b,c,d,e,f,class\n";
  unsigned long long x = 4242;
  for (int r = 0; r < 8000; ++r) {
    for (int c = 0; c < 6; ++c) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      table += std::to_string((x >> 33) % 1000) + ",";
    }
    table += "k" + std::to_string((x >> 20) % 3) + "\n";
  }
  write(at("t.csv"), table);
  fsys::create_directory(at("tmp"));
  // What the working folder holds at each step: a name beginning so.
  const std::vector<std::string> steps = {".clean", ".model.vlm.", ".val.csv.", ".train.csv.", "train.csv"};
  const auto working_names = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& folder : fsys::directory_iterator(at("tmp"), ec))
      for (const auto& e : fsys::directory_iterator(folder.path(), ec)) names.push_back(e.path().filename().string());
    return names;
  };
  for (const std::string& step : steps) {
    const pid_t pid = start({"t.csv", "-f", "DT", "-split", "80", "-y", "-json", "out.json"}, {"TMPDIR=" + at("tmp")});
    ASSERT_GT(pid, 0);
    // Signalled as soon as the step shows; a step too quick to be seen is
    // signalled where the split has gone past it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool at_step = false, past = false;
    while (!at_step && !past && !gone(pid) && std::chrono::steady_clock::now() < until) {
      for (const std::string& n : working_names()) {
        at_step = at_step || n.rfind(step, 0) == 0;
        past = past || n == "train.csv";  // the last part in place
      }
      if (!at_step) ::usleep(500);
    }
    const bool running = !gone(pid);
    tessaro::bounded::signal_child(pid, SIGTERM);
    const int status = wait_exit(pid, 60.0);
    if (running) {
      EXPECT_EQ(status, 143) << step << slurp(at("run.out")) << slurp(at("run.err"));
    }
    std::string left;
    for (const auto& e : fsys::recursive_directory_iterator(at("tmp"))) left += " " + e.path().string();
    EXPECT_TRUE(fsys::is_empty(at("tmp"))) << "signalled at " << step << (at_step ? "" : " (not seen)") << " left"
                                           << left;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(at("tmp"), ec)) fsys::remove_all(e.path(), ec);
    fsys::remove(at("out.json"));
  }
}

// Every signal that would end the process where it stands ends a run the
// way Ctrl-C does, with the status a shell gives that signal: SIGTERM (a
// service stopped, `timeout`), SIGHUP (a closed terminal), SIGPIPE (the
// console's reader gone, `tessaro ... | head`), a CPU-time limit, a timer, a
// real-time signal, a signal sent by hand. Also while the probe for numpy
// runs, which must not take the stop for a missing library and go on; while
// a compressed input that is a named pipe waits for its writer; and while a
// server has taken the request for a URL's name and never answers, which
// must not take the stop for a URL that cannot be opened. The scratch table
// and program in the current folder, the merged inputs and the local working
// folder are all gone, the report holds the ending, the code printed is the
// status, and the inputs are as they were.
TEST_F(Interrupted, EndingSignalsEndTheRunAndLeaveNothing) {
  const std::string text = slurp(data("iris.csv"));
  const std::string a_text = text, b_text = text.substr(0, text.find('\n', 1000) + 1);
  write(at("a.csv"), a_text);
  write(at("b.csv"), b_text);
  // A named pipe that no one writes to.
  ASSERT_EQ(::mkfifo(at("wait.csv.gz").c_str(), 0600), 0);
  // A server that takes connections and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/t.csv";
  std::vector<int> taken;
  // The program the run is stopped in reports that it started, then waits.
  const std::string path = python3_running_first(
      "case \"$STOP_IN:$1 $2\" in 'numpy:-c import numpy'|validation:*stub*)\n"
      "  echo $$ > \"$WORKER_PID\"; sleep 60; exit 1;;\n"
      "esac\n");
  fsys::create_directory(at("tmp"));
  auto name = [](const char* base, int offset) { return std::string(base) + "+" + std::to_string(offset); };
  struct Case {
    int signo, status, code;
    std::string said;
    std::string stop_in;
  } cases[] = {
      {SIGTERM, 143, 143, "SIGTERM: aborting.", "validation"}, {SIGHUP, 129, 129, "SIGHUP: aborting.", "validation"},
      {SIGTERM, 143, 143, "SIGTERM: aborting.", "numpy"},      {SIGHUP, 129, 129, "SIGHUP: aborting.", "numpy"},
      {SIGINT, 253, -3, "CTRL-C: aborting.", "numpy"},         {SIGQUIT, 131, 131, "SIGQUIT: aborting.", "validation"},
      {SIGPIPE, 141, 141, "SIGPIPE: aborting.", "validation"}, {SIGUSR1, 138, 138, "SIGUSR1: aborting.", "numpy"},
      {SIGALRM, 142, 142, "SIGALRM: aborting.", "validation"}, {SIGXCPU, 152, 152, "SIGXCPU: aborting.", "numpy"},
      {SIGINT, 253, -3, "CTRL-C: aborting.", "pipe"},          {SIGTERM, 143, 143, "SIGTERM: aborting.", "pipe"},
      {SIGINT, 253, -3, "CTRL-C: aborting.", "server"},        {SIGTERM, 143, 143, "SIGTERM: aborting.", "server"},
      {SIGSTKFLT, 144, 144, "SIGSTKFLT: aborting.", "pipe"},   {SIGSEGV, 139, 139, "SIGSEGV: aborting.", "pipe"},
      {SIGABRT, 134, 134, "SIGABRT: aborting.", "server"},     {SIGSYS, 159, 159, "SIGSYS: aborting.", "numpy"},
      {SIGRTMIN, 128 + SIGRTMIN, 128 + SIGRTMIN, "SIGRTMIN: aborting.", "server"},
      {SIGRTMIN + 3, 131 + SIGRTMIN, 131 + SIGRTMIN, name("SIGRTMIN", 3) + ": aborting.", "validation"},
      {SIGRTMAX, 128 + SIGRTMAX, 128 + SIGRTMAX, "SIGRTMAX: aborting.", "pipe"},
  };
  for (const Case& c : cases) {
    const std::string what = c.said + " in " + c.stop_in;
    fsys::remove(at("worker.pid"));
    // The run has reached the wait it is stopped in.
    std::function<bool()> waits = [&] { return !slurp(at("worker.pid")).empty(); };
    std::vector<std::string> words{"a.csv", "b.csv"};
    if (c.stop_in == "pipe") {
      words = {"wait.csv.gz"};
      waits = [&] { return slurp(at("run.out")).find("wait.csv.gz...") != std::string::npos; };
    } else if (c.stop_in == "server") {
      words = {url};
      waits = [&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        taken.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        return true;
      };
    }
    words.insert(words.end(), {"-f", "DT", "-json", "out.json", "-y"});
    pid_t pid =
        start(words, {path, "TMPDIR=" + at("tmp"), "WORKER_PID=" + at("worker.pid"), "STOP_IN=" + c.stop_in});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool ready = false;
    while (!(ready = waits()) && std::chrono::steady_clock::now() < until) ::usleep(20000);
    ASSERT_TRUE(ready) << what << " never reached: " << slurp(at("run.out")) << slurp(at("run.err"));
    if (c.stop_in == "pipe" || c.stop_in == "server") ::usleep(200000);  // inside the wait, not before it
    tessaro::bounded::signal_child(pid, c.signo);
    EXPECT_EQ(wait_exit(pid, 60.0), c.status) << what << slurp(at("run.out")) << slurp(at("run.err"));
    fsys::remove(at("worker.pid"));
    EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "b.csv", "bin", "out.json", "run.err", "run.out", "tmp",
                                                 "wait.csv.gz"}))
        << what;
    EXPECT_TRUE(fsys::is_empty(at("tmp"))) << what << " left its working folder or merged table";
    EXPECT_EQ(slurp(at("a.csv")), a_text) << what;
    EXPECT_EQ(slurp(at("b.csv")), b_text) << what;
    const std::string written = slurp(at("out.json"));
    ASSERT_EQ(written.find("pending"), std::string::npos) << what << written;
    const Json r = Json::parse(written);
    EXPECT_EQ(r["session"]["exit_code"], c.code) << what;
    EXPECT_NE(r["messages"].dump().find(c.said), std::string::npos) << what;
    EXPECT_EQ(r["messages"].dump().find("numpy"), std::string::npos) << what << " read as a missing library";
    EXPECT_EQ(r["messages"].dump().find("URL cannot be opened"), std::string::npos) << what;
    const std::string out = slurp(at("run.out"));
    EXPECT_NE(out.find(c.said), std::string::npos) << what;
    // The code the console gives is the status the process ends with.
    if (const auto printed = out.rfind("Exit code:"); printed != std::string::npos) {
      EXPECT_EQ(std::stoi(out.substr(printed + 10)) & 0xFF, c.status) << what << out;
    }
  }
  for (int fd : taken) ::close(fd);
  ::close(listener);
}

// A stop that comes after the run's last wait still ends the run as a stop,
// never as a success, and the JSON report gives the status the process ends
// with: here while the bias section is printed, and while the closing
// messages are printed, to a console that takes nothing more. A predictor
// named for a pipe waits for the JSON report, the file beside it: stopped
// before that, the pipe gets nothing, and the line says the report is in
// place.
TEST_F(Interrupted, StopsAfterTheLastWaitAreNotDropped) {
  copy_in("iris.csv");
  // The bias meter's python3 (the one given five words) takes a moment:
  // time enough to fill the console.
  const std::string path = python3_running_first("[ \"$#\" -eq 5 ] && sleep 1\n");
  ASSERT_EQ(::mkfifo(at("out.py").c_str(), 0600), 0);
  struct Case {
    std::string in;
    std::vector<std::string> words;
    std::string shown_last;  // the console's line before the stop
    bool into_pipe;          // the predictor goes to out.py
    std::string stopped;     // the stop's line
  } cases[] = {
      {"the bias section", {"iris.csv", "-f", "DT", "-biasmeter", "-json", "out.json"}, "Measuring bias...", false,
       kStoppedInPlace},
      {"the closing messages",
       {"iris.csv", "-f", "DT", "-novalidation", "-o", "out.py", "-json", "out.json", "-y"},
       "Compiling predictor...",
       true,
       "SIGTERM: stopped; out.json is in place."},
  };
  for (const Case& c : cases) {
    // The predictor's pipe holds one page: its write waits for the test.
    const int predictor = ::open(at("out.py").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(predictor, 0);
    ASSERT_GT(::fcntl(predictor, F_SETPIPE_SZ, 4096), 0);
    int console[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    const pid_t pid = start(c.words, {path}, console[1]);
    ASSERT_GT(pid, 0);
    std::string shown;
    char buf[4096];
    auto read_some = [&] {
      const ssize_t n = ::read(console[0], buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
      return n > 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (shown.find(c.shown_last) == std::string::npos && !gone(pid) && std::chrono::steady_clock::now() < until) {
      pollfd p{console[0], POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) read_some();
    }
    ASSERT_NE(shown.find(c.shown_last), std::string::npos) << c.in << shown << slurp(at("run.err"));
    // The console is full: the run's next line waits for room. (Filled
    // through an opening of its own, so the run's writes still block.)
    const int filler_fd = ::open(("/proc/self/fd/" + std::to_string(console[1])).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler_fd, 0);
    const std::string filler(4096, '.');
    while (::write(filler_fd, filler.data(), filler.size()) > 0) {
    }
    ::close(filler_fd);
    auto writing_to_console = [&] { return slurp("/proc/" + std::to_string(pid) + "/syscall").rfind("1 0x1 ", 0) == 0; };
    while (!writing_to_console() && std::chrono::steady_clock::now() < until) ::usleep(20000);
    ASSERT_TRUE(writing_to_console()) << c.in << shown;
    tessaro::bounded::signal_child(pid, SIGTERM);
    ::close(console[1]);
    tessaro::bounded::read_to_end(console[0], shown,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ::close(console[0]);
    EXPECT_EQ(wait_exit(pid, 60.0), 143) << c.in << shown << slurp(at("run.err"));
    const ssize_t piped = ::read(predictor, buf, sizeof buf);
    ::close(predictor);
    if (c.into_pipe) {
      EXPECT_LE(piped, 0) << c.in << ": the pipe got the predictor of a stopped run";
    }
    // Its files are in place: the run does not say it aborts.
    EXPECT_NE(shown.find(c.stopped), std::string::npos) << c.in << shown;
    EXPECT_EQ(shown.find("aborting"), std::string::npos) << c.in << shown;
    const Json r = report();
    EXPECT_EQ(r["session"]["exit_code"], 143) << c.in;
    EXPECT_NE(r["messages"].dump().find(c.stopped), std::string::npos) << c.in;
    fsys::remove(at("out.json"));
  }
}

// A predictor named for a pipe waits for its reader only once the JSON
// report is in place; a stop while it waits ends the run as stopped, the
// report written again with the stop, and the pipe gets nothing.
TEST_F(Interrupted, AStopWhileThePredictorWaitsForItsReaderIsInTheReport) {
  copy_in("iris.csv");
  ASSERT_EQ(::mkfifo(at("out.py").c_str(), 0600), 0);
  const pid_t pid = start({"iris.csv", "-f", "DT", "-novalidation", "-o", "out.py", "-json", "out.json", "-y"}, {});
  ASSERT_GT(pid, 0);
  const auto written = [&] {
    const Json r = Json::parse(slurp(at("out.json")), nullptr, false);
    return !r.is_discarded() && r.contains("session") && r["session"].contains("end_time");
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!written() && !gone(pid) && std::chrono::steady_clock::now() < until) ::usleep(20000);
  ASSERT_TRUE(written()) << slurp(at("run.out")) << slurp(at("run.err"));
  tessaro::bounded::signal_child(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 60.0), 143) << slurp(at("run.out")) << slurp(at("run.err"));
  const int predictor = ::open(at("out.py").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(predictor, 0);
  char buf[16];
  EXPECT_LE(::read(predictor, buf, sizeof buf), 0) << "the pipe got the predictor of a stopped run";
  ::close(predictor);
  const std::string stopped = "SIGTERM: stopped; out.json is in place.";
  EXPECT_NE(slurp(at("run.out")).find(stopped), std::string::npos) << slurp(at("run.out"));
  const Json r = report();
  EXPECT_EQ(r["session"]["exit_code"], 143);
  EXPECT_NE(r["messages"].dump().find(stopped), std::string::npos) << r["messages"].dump();
}

// A stop that reaches the run and its validating predictor together (a
// service manager stopping every process of the service, a kill of the
// whole tree) ends the run as stopped, never as a predictor that could not
// be validated; the old predictor stays.
TEST_F(Interrupted, AStopOfTheRunAndItsValidatingPredictorEndsAsAStop) {
  copy_in("iris.csv");
  write(at("a.py"), "old\n");
  // The validating predictor says who it is and waits, as a program a
  // signal ends at once.
  const std::string path =
      python3_running_first("case \"$1\" in *stub*) echo $$ > \"$WORKER_PID.part\"; mv \"$WORKER_PID.part\" \"$WORKER_PID\"; "
                            "exec sleep 60;; esac\n");
  for (int repeat = 0; repeat < 5; ++repeat) {
    fsys::remove(at("worker.pid"));
    const pid_t pid = start({"iris.csv", "-f", "DT", "-json", "out.json", "-y"},
                            {path, "WORKER_PID=" + at("worker.pid")});
    ASSERT_GT(pid, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (slurp(at("worker.pid")).empty() && !gone(pid) && std::chrono::steady_clock::now() < until) ::usleep(10000);
    const std::string worker_text = slurp(at("worker.pid"));
    ASSERT_FALSE(worker_text.empty()) << "validation never reached: " << slurp(at("run.out")) << slurp(at("run.err"));
    const pid_t worker = std::stoi(worker_text);
    // The run's own first, as a group's signal reaches it no later than
    // its children; the worker is the run's child, not yet reaped by it.
    tessaro::bounded::signal_child(pid, SIGINT);
    if (worker > 0) ::kill(worker, SIGINT);
    EXPECT_EQ(wait_exit(pid, 60.0), 253) << repeat << slurp(at("run.out")) << slurp(at("run.err"));
    const std::string messages = report()["messages"].dump();
    EXPECT_NE(messages.find("CTRL-C: aborting."), std::string::npos) << repeat << messages;
    EXPECT_EQ(messages.find("could not be validated"), std::string::npos) << repeat << messages;
    EXPECT_EQ(slurp(at("a.py")), "old\n") << repeat;
    fsys::remove(at("out.json"));
  }
}

// A -cleanonly run puts clean.csv and clean.state in place together: a stop
// before them keeps both old files and says the run aborts; one after them
// finds both new, and the run says it stopped with its outputs in place,
// not that it aborts. Stopped here while it waits for its input (a named
// pipe) and while it writes its JSON report to a console that takes
// nothing more.
TEST_F(Interrupted, ACleanOnlyRunStoppedKeepsBothOldOutputsOrHasBothNew) {
  const std::string table = slurp(data("iris.csv"));
  ASSERT_EQ(::mkfifo(at("wait.csv").c_str(), 0600), 0);
  for (const bool before : {true, false}) {
    const std::string what = before ? "before the outputs" : "after the outputs";
    write(at("clean.csv"), "old\n");
    write(at("clean.state"), "old\n");
    int console[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    // Room for a line or two; the JSON report waits for the test.
    ASSERT_GT(::fcntl(console[0], F_SETPIPE_SZ, 4096), 0);
    const int filler_fd = ::open(("/proc/self/fd/" + std::to_string(console[1])).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler_fd, 0);
    const std::string filler(4096 - 64, '.');
    ASSERT_EQ(::write(filler_fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    ::close(filler_fd);
    if (!before) write(at("in.csv"), table);
    const pid_t pid = start({before ? "wait.csv" : "in.csv", "-target", "class", "-cleanonly", "-y", "-q", "-json",
                             "stdout"},
                            {}, console[1]);
    ASSERT_GT(pid, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::function<bool()> ready;
    int pipe_writer = -1;
    if (before) {
      // The run reads the pipe: a writer can open it without waiting.
      ready = [&] { return (pipe_writer = ::open(at("wait.csv").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; };
    } else {
      ready = [&] {
        return slurp(at("clean.csv")) != "old\n" && slurp(at("clean.state")) != "old\n" &&
               slurp("/proc/" + std::to_string(pid) + "/syscall").rfind("1 0x1 ", 0) == 0;
      };
    }
    while (!ready() && !gone(pid) && std::chrono::steady_clock::now() < until) ::usleep(10000);
    ASSERT_FALSE(gone(pid)) << what << slurp(at("run.err"));
    if (before) ::usleep(200000);  // inside the wait, not before it
    tessaro::bounded::signal_child(pid, SIGTERM);
    ::close(console[1]);
    std::string shown;
    tessaro::bounded::read_to_end(console[0], shown, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ::close(console[0]);
    EXPECT_EQ(wait_exit(pid, 60.0), 143) << what << shown << slurp(at("run.err"));
    if (pipe_writer >= 0) ::close(pipe_writer);
    const std::string csv = slurp(at("clean.csv")), state = slurp(at("clean.state"));
    if (before) {
      EXPECT_EQ(csv, "old\n") << what;
      EXPECT_EQ(state, "old\n") << what;
      EXPECT_NE(shown.find("SIGTERM: aborting."), std::string::npos) << what << shown;
    } else {
      EXPECT_NE(csv, "old\n") << what;
      EXPECT_NE(state.find("n_classes=3"), std::string::npos) << what << state;
      EXPECT_NE(shown.find(kStoppedInPlace), std::string::npos) << what << shown;
      EXPECT_EQ(shown.find("aborting"), std::string::npos) << what << shown;
    }
    std::vector<std::string> left = files();
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n[0] == '.'; }), 0) << what;
  }
}

// A network run with -nopriming ends after the build: no predictor. With
// -onnx the grown network is written as a graph, under the name asked for.
// The tool runner and the report generator end on Ctrl-C and on every
// request to end as the driver does, wherever they are: one line that names
// the signal, the status 128 + its number, and nothing of theirs left in
// the user's folder or the temporary one. Each is caught here writing to a
// pipe whose reader takes nothing. One that says it aborts has replaced
// nothing. The split writes its part for the pipe only once its files are
// in place (its input, which it rewrites, its model state and its training
// part): stopped there, it says which are.
TEST_F(Interrupted, ToolAndReportEndOnSignalsWithOneLineAndLeaveNothing) {
  const std::string table = numeric_table(20000);
  write(at("clean.csv"), table);
  write(at("run.json"), run_report(200000));
  fsys::create_directory(at("tmp"));
  // A model state of an earlier split beside the input.
  const pid_t earlier = start({"split_trainval", "v.csv", "-inputfile", "clean.csv", "-trainfile", "t.csv",
                               "--cleanfile", "-forcesplit", "50"},
                              {"TMPDIR=" + at("tmp")}, -1, "tessaro-tool");
  ASSERT_EQ(wait_exit(earlier, 120), 0) << slurp(at("run.err"));
  fsys::remove(at("v.csv"));
  fsys::remove(at("t.csv"));
  const auto inode = [&](const std::string& name) {
    struct stat st {};
    return ::stat(at(name).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  ASSERT_FALSE(slurp(at("model.vlm")).empty());
  ASSERT_EQ(::mkfifo(at("out").c_str(), 0600), 0);
  struct Case {
    std::string program;
    std::vector<std::string> words;
    std::string line;  // before the signal's words
    bool in_place;     // its files are in place before it writes the pipe
  } cases[] = {
      {"tessaro-tool",
       {"split_trainval", "out", "-inputfile", "clean.csv", "-trainfile", "train.csv", "-forcesplit", "80"},
       "tessaro-tool: split_trainval: ", true},
      {"tessaro-report", {"-t", "basic_report", "-i", "run.json", "-o", "out"}, "tessaro-report: error: ", false},
  };
  const std::pair<int, std::string> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    for (const auto& [signo, name] : signals) {
      const std::string what = c.program + " " + name;
      const std::string state_before = slurp(at("model.vlm"));
      const ino_t state_inode_before = inode("model.vlm");
      const int held = ::open(at("out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(held, 0);
      const pid_t pid = start(c.words, {"TMPDIR=" + at("tmp")}, -1, c.program);
      // Signalled once the pipe is full: the program then waits to write more.
      int queued = 0;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (!gone(pid) && std::chrono::steady_clock::now() < give_up &&
             (::ioctl(held, FIONREAD, &queued) != 0 || queued < 65536))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_GE(queued, 65536) << what << slurp(at("run.err"));
      tessaro::bounded::signal_child(pid, signo);
      EXPECT_EQ(wait_exit(pid, 60), 128 + signo) << what;
      ::close(held);
      EXPECT_EQ(slurp(at("run.err")),
                c.line + name +
                    (c.in_place ? ": stopped; clean.csv, model.vlm and train.csv are in place.\n" : ": aborting.\n"))
          << what;
      EXPECT_EQ(slurp(at("run.out")), "") << what;
      EXPECT_TRUE(fsys::is_fifo(at("out"))) << what;
      EXPECT_TRUE(fsys::is_empty(at("tmp"))) << what;
      std::vector<std::string> expected{"clean.csv", "model.vlm", "out", "run.err", "run.json", "run.out", "tmp"};
      if (c.in_place) {
        EXPECT_NE(inode("model.vlm"), state_inode_before) << what << ": the model state was not replaced";
        EXPECT_FALSE(slurp(at("train.csv")).empty()) << what;
        expected.push_back("train.csv");
      } else {
        EXPECT_EQ(slurp(at("clean.csv")), table) << what;
        EXPECT_EQ(inode("model.vlm"), state_inode_before) << what << ": the model state was replaced";
        EXPECT_EQ(slurp(at("model.vlm")), state_before) << what;
      }
      EXPECT_EQ(files(), expected) << what;
      // The next case finds the table as this one did.
      write(at("clean.csv"), table);
      fsys::remove(at("train.csv"));
    }
  }
}

TEST_F(Driver, UnprimedNetworkRunsWriteNoPredictor) {
  copy_in("iris.csv");
  auto r = run({"iris.csv", "-target", "class", "-f", "NN", "-nopriming", "-y", "-json", "out.json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Architecting model..."), std::string::npos) << r.out;
  EXPECT_EQ(report()["session"]["estimate_neural_net"], Json::object());
  EXPECT_EQ(report()["session"].contains("system_meter"), false);
  EXPECT_EQ(files(), (std::vector<std::string>{"iris.csv", "out.json"}));

  r = run({"iris.csv", "-target", "class", "-f", "NN", "-nopriming", "-onnx", "-o", "m.py", "-y", "-v", "-v", "-v"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Model created:\nSequential(\n  (0): Linear(in_features=4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Warning: Writing an ONNX model graph into a file ending with py."), std::string::npos);
  EXPECT_NE(r.out.find("Output: m.py\nREADY.\n"), std::string::npos) << r.out;
  onnx::ModelProto graph;
  ASSERT_TRUE(graph.ParseFromString(slurp(at("m.py"))));
  EXPECT_EQ(graph.graph().output(0).name(), "f(x)");
  EXPECT_EQ(files(), (std::vector<std::string>{"iris.csv", "m.py", "out.json"}));
}

// Loads a.py as a module and prints, for the labelled table's rows, the
// network's inputs after the program's own cleaning and transforms, and the
// classes predict() gives them.
constexpr const char* kNetworkInputs = R"PY(
import csv, importlib.util, json, sys
spec = importlib.util.spec_from_file_location('a', 'a.py')
a = importlib.util.module_from_spec(spec)
spec.loader.exec_module(a)
g = vars(a)
with open(sys.argv[1], newline='') as f:
    rows = [r[:-1] for r in list(csv.reader(f))[1:] if r]
x = g['__preprocess_and_clean_in_memory']([[g['__remove_bad_chars'](v) for v in r] for r in rows])
for step in ('__normalize', '__transform'):
    if step in g:
        x = g[step](x)
print(json.dumps({'x': x.tolist(), 'classes': a.predict(rows, remap=False).tolist()}))
)PY";

// A primed network run writes a predictor and measures its bias; the same
// run with -onnx writes the network as a graph, which classifies every row
// of the table as the predictor does, from the inputs that the README's
// recipe gives.
TEST_F(Driver, NetworkRunsWriteAPredictorAndTheSameNetworkAsAGraph) {
  copy_in("vote.csv");
  // Small networks train fastest on one thread.
  const std::vector<std::string> env{"OMP_NUM_THREADS=1"};
  auto r = run({"vote.csv", "-target", "Class", "-f", "NN", "-biasmeter", "-y", "-json", "out.json"}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Priming model..."), std::string::npos);
  EXPECT_NE(r.out.find("Model bias:"), std::string::npos) << r.out;
  const Json s = report()["session"];
  EXPECT_EQ(s["system_meter"]["classifier_type"], "NN");
  EXPECT_GT(s["system_meter"]["validation_accuracy"].get<double>(), 85.0);
  for (const char* key : {"model_bias", "towards_class", "away_from_class"})
    EXPECT_TRUE(s["bias_meter"].contains(key)) << key;

  r = run({"vote.csv", "-target", "Class", "-f", "NN", "-onnx", "-o", "m.onnx", "-y", "-q"}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  onnx::ModelProto graph;
  ASSERT_TRUE(graph.ParseFromString(slurp(at("m.onnx"))));
  EXPECT_EQ(files(), (std::vector<std::string>{"a.py", "m.onnx", "out.json", "vote.csv"}));

  auto p = run_python(dir.path(), {"-c", kNetworkInputs, "vote.csv"});
  ASSERT_EQ(p.status, 0) << p.err;
  const Json rows = Json::parse(p.out);
  ASSERT_EQ(rows["x"].size(), 435u);
  std::set<long long> seen;
  for (std::size_t i = 0; i < rows["x"].size(); ++i) {
    const auto values = rows["x"][i].get<std::vector<double>>();
    const Eigen::RowVectorXd out =
        tessaro::onnx_eval::evaluate(graph, Eigen::Map<const Eigen::RowVectorXd>(values.data(), values.size()));
    Eigen::Index cls = 0;
    if (out.size() == 1) cls = out(0) >= 0 ? 1 : 0;
    else out.maxCoeff(&cls);
    ASSERT_EQ(cls, rows["classes"][i].get<long long>()) << "row " << i;
    seen.insert(cls);
  }
  EXPECT_EQ(seen.size(), 2u);  // a network that learned, not a constant

  // The README's recipe gives the graph these same inputs from a table laid
  // out for the predictor (the columns without the target).
  const std::string readme = slurp(std::string(TESSARO_SOURCE_DIR) + "/README.md");
  const std::string first = "    python3 - new.csv <<'EOF'\n", last = "\n    EOF\n";
  auto from = readme.find(first);
  ASSERT_NE(from, std::string::npos);
  from += first.size();
  std::istringstream block(readme.substr(from, readme.find(last, from) - from));
  std::string script, without_target;
  for (std::string line; std::getline(block, line);) script += line.substr(std::min<std::size_t>(4, line.size())) + "\n";
  std::istringstream table(slurp(at("vote.csv")));
  for (std::string line; std::getline(table, line);)
    if (!line.empty()) without_target += line.substr(0, line.rfind(',')) + "\n";
  write(at("inputs.py"), script);
  write(at("new.csv"), without_target);
  auto recipe = run_python(dir.path(), {"inputs.py", "new.csv"});
  ASSERT_EQ(recipe.status, 0) << recipe.err << script;
  EXPECT_EQ(Json::parse(recipe.out), rows["x"]);
}

}  // namespace
