// End to end: where the programs' outputs and standard output may land, and
// what an ending leaves behind.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/bounded.h"
#include "../common/program_env.h"
#include "core/vlmstate.h"
#include "support/fs.h"
#include "support/subprocess.h"

namespace {

namespace fsys = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string data(const std::string& name) { return std::string(TESSARO_SOURCE_DIR) + "/tests/data/" + name; }

// A saved run report tessaro-report renders.
const char* const kRunReport = R"({
  "command": ["-f", "NN", "iris.csv"],
  "session": {"kiv_version": "1.2.3", "messages": [], "exit_code": 0}
})";

struct Spawn {
  Spawn(std::vector<std::string> w, int o = -1, int i = -1, std::vector<std::string> e = {})
      : words(std::move(w)), out(o), in(i), env(std::move(e)) {}
  std::vector<std::string> words;  // program (of build/bin) and its arguments
  int out;                         // the run's standard output; -1: /dev/null, -2: closed
  int in;                          // its standard input; -1: /dev/null
  std::vector<std::string> env;    // set before the tests' usual environment
  long long fsize_limit = -1;      // bytes a file may grow to; SIGXFSZ ignored
  int err = -1;                    // its standard error; -1: run.err
};

class Outputs : public ::testing::Test {
 protected:
  tessaro::support::fs::ScratchDir dir{"tessaro-outputs"};

  std::string at(const std::string& name) const { return dir.path() + "/" + name; }

  // Starts the program in the test's folder, standard error into run.err.
  pid_t start(const Spawn& s) const {
    std::vector<std::string> argv = s.words;
    argv[0] = std::string(TESSARO_BIN_DIR) + "/" + argv[0];
    std::vector<std::string> env = tessaro::test_env::program_env(s.env);
    std::vector<char*> a, e;
    for (auto& w : argv) a.push_back(w.data());
    for (auto& kv : env) e.push_back(kv.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    const std::string err = at("run.err"), folder = dir.path();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Moved above the standard numbers first, so no dup2 undoes another.
      const int out = s.out >= 0 ? ::fcntl(s.out, F_DUPFD, 100) : ::open("/dev/null", O_WRONLY);
      const int in = s.in >= 0 ? ::fcntl(s.in, F_DUPFD, 100) : ::open("/dev/null", O_RDONLY);
      const int errfd = s.err >= 0 ? ::fcntl(s.err, F_DUPFD, 100) : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || in < 0 || errfd < 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      s.out == -2 ? ::close(1) : ::dup2(out, 1);
      ::dup2(errfd, 2);
      if (s.fsize_limit >= 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{static_cast<rlim_t>(s.fsize_limit), static_cast<rlim_t>(s.fsize_limit)};
        ::setrlimit(RLIMIT_FSIZE, &lim);
      }
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    return pid;
  }

  static int wait_exit(pid_t pid, double seconds) { return tessaro::bounded::wait_exit(pid, seconds); }

  int run(const Spawn& s) const { return wait_exit(start(s), 300); }

  std::string err() const { return slurp(at("run.err")); }
};

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads `reader` into `got` until the run `pid` has ended and its end has
// reached the reader (the test's own writing end, `keep`, is closed once
// the run ends), or until give_up; answers the run's status (128 + the
// signal that ended it, or wait_exit's answer past give_up).
int read_until_ended(pid_t pid, int reader, Fd& keep, std::string& got, std::chrono::steady_clock::time_point give_up) {
  int status = -2;
  char buf[65536];
  for (;;) {
    pollfd p{reader, POLLIN, 0};
    ::poll(&p, 1, 100);
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    if (status == -2) {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) {
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        keep.reset();  // the run's end and ours: the reader sees the end now
      }
    }
    if (n == 0 && status != -2) return status;
    if (std::chrono::steady_clock::now() > give_up) return status == -2 ? tessaro::bounded::wait_exit(pid, 0) : status;
  }
}

}  // namespace

// No console stream of any program writes into a file the program reads or
// writes (named by its name, a link, a hard link or an option's value, or
// by default, as a.py and the clean outputs are) or into the file standard
// input reads, and no program reads a console stream as an input: from the
// first byte on (help, a refused command line, the option checker's
// messages, a warning said before the table is read, the results) the run
// is refused with the program's refusal status and its one line on the
// other stream, and the file stays as it was. With both streams in the
// file, nothing is said. A file that a word merely names (an option's value
// such as an effort, a split share, a target or a template id, the shell's
// log of the run) is none of them: those runs end 0 and do their work. The
// files a program derives count as well: a tool's model state beside its
// input or model file (whether made yet or not), its scratch model state,
// the parts a meter reads or rigor runs leave beside the table, a
// download's name, the one its server offers included. A line the parser refuses is judged by its words, and
// its refusal line gives the parser's reason too.
TEST_F(Outputs, AConsoleStreamThatIsANamedFileIsRefused) {
  fsys::copy_file(data("iris.csv"), at("iris.csv"));
  fsys::copy_file(data("iris_clean.csv"), at("clean.csv"));
  std::ofstream(at("run.json")) << kRunReport;
  for (const char* name : {"class", "2", "70", "arget", "7", "capacity", "html_report", "a.py", "clean.state", "dummy.vlm"})
    std::ofstream(at(name)) << "kept\n";
  fsys::create_symlink("iris.csv", at("link.csv"));
  fsys::create_hard_link(at("iris.csv"), at("hard.csv"));
  fsys::create_symlink("run.json", at("link.json"));
  // A folder whose tool has made no model state yet (the shell's redirect
  // made the file, empty), and one with a state.
  for (const char* folder : {"first", "state"}) {
    fsys::create_directory(at(folder));
    fsys::copy_file(data("diabetes_clean.csv"), at(std::string(folder) + "/clean.csv"));
  }
  std::ofstream(at("first/model.vlm")).flush();
  for (const char* name : {"state/train.csv", "state/val_unchanged.csv", "offered.csv"}) std::ofstream(at(name)) << "kept\n";
  ASSERT_EQ(run({{"tessaro-tool", "split_trainval", "state/v.csv", "-inputfile", "state/clean.csv", "--cleanfile",
                  "-forcesplit", "70"}}),
            0)
      << err();
  // The same table at a URL: its download would take iris.csv's place.
  httplib::Server server;
  const std::string table = slurp(at("iris.csv"));
  server.Get("/files/iris.csv", [&](const httplib::Request&, httplib::Response& res) { res.set_content(table, "text/csv"); });
  // A name only the server's answer gives.
  server.Get("/data", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"offered.csv\"");
    res.set_content(table, "text/csv");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  struct Stop {
    httplib::Server& server;
    std::thread& listener;
    ~Stop() {
      server.stop();
      listener.join();
    }
  } stop{server, listener};
  const std::string host = "http://127.0.0.1:" + std::to_string(port);
  const std::string url = host + "/files/iris.csv";
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* name : {"iris.csv", "clean.csv", "run.json", "a.py", "clean.state", "dummy.vlm", "first/model.vlm",
                           "state/model.vlm", "state/train.csv", "state/val_unchanged.csv", "offered.csv"})
    kept.emplace_back(name, slurp(at(name)));
  ASSERT_NE(slurp(at("state/model.vlm")), "");
  struct Row {
    std::string what;
    std::vector<std::string> words;
    std::string console_file, stdin_from;
    int status;  // 0: the run is no clash and does its work
    std::vector<std::string> streams{"out", "err", "both"};
    std::string reason{};  // for a refused line: the parser's own reason, said too
  };
  const std::vector<Row> rows = {
      {"driver, help", {"tessaro", "iris.csv", "-h"}, "iris.csv", "", 46},
      {"driver, unknown option", {"tessaro", "iris.csv", "-nosuchoption"}, "iris.csv", "", 46, {"out", "err", "both"},
       "unrecognized arguments: -nosuchoption"},
      {"driver, an effort on a refused line", {"tessaro", "iris.csv", "-target", "class", "-e", "2", "-bogusoption"},
       "2", "", 46, {"out", "err", "both"}, "unrecognized arguments: -bogusoption"},
      {"driver, a download's name", {"tessaro", url, "-target", "class", "-f", "DT", "-novalidation", "-y"},
       "iris.csv", "", 46},
      {"driver, the name a server offers", {"tessaro", host + "/data", "-target", "class", "-f", "DT", "-novalidation", "-y"},
       "offered.csv", "", 46},
      {"driver, option checker", {"tessaro", "iris.csv", "-target", "class", "-e", "0"}, "iris.csv", "", 46},
      {"driver, measuring", {"tessaro", "iris.csv", "-target", "class", "-measureonly"}, "iris.csv", "", 46},
      {"driver, link", {"tessaro", "iris.csv", "-target", "class", "-measureonly"}, "link.csv", "", 46},
      {"driver, hard link", {"tessaro", "hard.csv", "-target", "class", "-measureonly"}, "iris.csv", "", 46},
      {"driver, the default predictor", {"tessaro", "iris.csv", "-target", "class", "-f", "DT"}, "a.py", "", 46},
      {"driver, the clean table", {"tessaro", "iris.csv", "-target", "class", "-cleanonly"}, "clean.csv", "", 46},
      {"driver, the clean state", {"tessaro", "iris.csv", "-target", "class", "-cleanonly"}, "clean.state", "", 46},
      {"driver, the unpacked input", {"tessaro", "iris.csv.gz", "-target", "class", "-measureonly"}, "iris.csv", "", 46},
      {"driver, standard output as the input",
       {"tessaro", "/dev/stdout", "-target", "class", "-measureonly"}, "iris.csv", "", 46, {"out", "both"}},
      {"driver, a target", {"tessaro", "iris.csv", "-target", "class", "-measureonly"}, "class", "", 0},
      {"driver, an effort", {"tessaro", "iris.csv", "-target", "class", "-e", "2", "-o", "m2.py", "-y"}, "2", "", 0},
      {"driver, a split", {"tessaro", "iris.csv", "-target", "class", "-split", "70", "-measureonly"}, "70", "", 0},
      {"driver, an option word's tail", {"tessaro", "iris.csv", "-target", "class", "-measureonly"}, "arget", "", 0},
      {"tool, help", {"tessaro-tool", "-h", "clean.csv"}, "clean.csv", "", 2},
      {"tool, unknown tool", {"tessaro-tool", "nosuchtool", "clean.csv"}, "clean.csv", "", 2},
      {"tool, refused line", {"tessaro-tool", "split_trainval", "-inputfile", "clean.csv"}, "clean.csv", "", 2,
       {"out", "err", "both"}, "the following arguments are required: VALIDATIONCSV"},
      {"tool, a model state not made yet", {"tessaro-tool", "capacity", "-inputfile", "first/clean.csv", "-json"},
       "first/model.vlm", "", 2},
      {"tool, the model state beside the input", {"tessaro-tool", "capacity", "-inputfile", "state/clean.csv", "-json"},
       "state/model.vlm", "", 2},
      {"tool, the model state beside the model file",
       {"tessaro-tool", "buildMEClassifier", "state/me.py", "state/clean.csv", "state/v.csv", "-stopat", "0.9"},
       "state/model.vlm", "", 2},
      {"tool, the model state named after the network file",
       {"tessaro-tool", "bias_meter", "state/a.py", "state/model.pt", "state/clean.csv"}, "state/model.vlm", "", 2},
      {"tool, the model state an export reads",
       {"tessaro-tool", "export", "state/model.pt", "state/model.onnx", "--verbose"}, "state/model.vlm", "", 2},
      {"tool, a part the system meter reads",
       {"tessaro-tool", "system_meter", "state/a.py", "state/model.pt", "state/clean.csv", "-json"}, "state/train.csv",
       "", 2},
      {"tool, a part rigor runs leave", {"tessaro-tool", "train_rigor", "state/model.pt", "state/clean.csv"},
       "state/val_unchanged.csv", "", 2},
      {"tool, a scratch model state", {"tessaro-tool", "predict_build_time", "clean.csv", "clean.csv"}, "dummy.vlm", "", 2},
      {"tool, results", {"tessaro-tool", "capacity", "-inputfile", "clean.csv", "-json"}, "clean.csv", "", 2},
      {"tool, a tool's name", {"tessaro-tool", "capacity", "-inputfile", "clean.csv"}, "capacity", "", 0},
      {"tool, a split share",
       {"tessaro-tool", "split_trainval", "v.csv", "-inputfile", "clean.csv", "--cleanfile", "-forcesplit", "7"},
       "7", "", 0},
      {"report, help", {"tessaro-report", "-i", "run.json", "-h"}, "run.json", "", 1},
      {"report, unknown option", {"tessaro-report", "-i", "run.json", "-nosuchoption"}, "run.json", "", 1},
      {"report, unknown template", {"tessaro-report", "-t", "nosuch", "-i", "run.json"}, "run.json", "", 1},
      {"report, rendered", {"tessaro-report", "-t", "basic_report", "--input=run.json"}, "link.json", "", 1},
      {"report, standard input", {"tessaro-report", "-t", "basic_report"}, "run.json", "run.json", 1},
      {"report, standard output as the input",
       {"tessaro-report", "-t", "basic_report", "-i", "/dev/stdout"}, "run.json", "", 1, {"out", "both"}},
      {"report, a template id", {"tessaro-report", "-t", "html_report", "-i", "run.json"}, "html_report", "", 0},
  };
  for (const Row& r : rows) {
    for (const std::string& streams : r.streams) {
      const std::string what = r.what + ", standard " + streams;
      Fd file(::open(at(r.console_file).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      Fd other(::open(at("console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      Fd in(r.stdin_from.empty() ? -1 : ::open(at(r.stdin_from).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(file.fd, 0) << what;
      Spawn s{r.words, streams == "err" ? other.fd : file.fd, in.fd};
      s.err = streams == "out" ? other.fd : file.fd;
      EXPECT_EQ(run(s), r.status) << what << ": " << slurp(at("console.txt"));
      for (const auto& [name, text] : kept) EXPECT_TRUE(slurp(at(name)) == text) << what << ": " << name << " changed";
      const std::string said = slurp(at("console.txt"));
      if (r.status == 0)
        EXPECT_EQ((said + slurp(at(r.console_file))).find("it is the same file as"), std::string::npos) << what;
      else if (streams == "both")
        EXPECT_EQ(said, "") << what;
      else
        EXPECT_NE(said.find("it is the same file as"), std::string::npos) << what << ": " << said;
      if (!r.reason.empty() && streams != "both") {
        EXPECT_NE(said.find(r.reason), std::string::npos) << what << ": " << said;
        EXPECT_NE(said.find("named on the command line"), std::string::npos) << what << ": " << said;
      }
    }
  }
}

// A console pipe closed before the driver's first line ends the run with
// 141, and its working folder goes with it.
TEST_F(Outputs, DriverEndedByAClosedConsoleLeavesNoWorkingFolder) {
  fsys::copy_file(data("iris.csv"), at("iris.csv"));
  fsys::create_directory(at("tmp"));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  Fd write_end(ends[1]);
  Spawn s{{"tessaro", "iris.csv", "-target", "class", "-measureonly"}, write_end.fd, -1, {"TMPDIR=" + at("tmp")}};
  EXPECT_EQ(run(s), 141) << err();
  EXPECT_TRUE(fsys::is_empty(at("tmp")));
}

// A program whose reader went away says so in one line.
TEST_F(Outputs, ABrokenStandardOutputEndsWithOneLine) {
  std::ofstream(at("run.json")) << kRunReport;
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"tessaro-tool", "backendversion"}, {"tessaro-report", "-t", "basic_report", "-i", "run.json"}}) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    Fd write_end(ends[1]);
    EXPECT_EQ(run({words, write_end.fd}), 141) << words[0] << ": " << err();
    const std::string text = err();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << words[0] << ": " << text;
    EXPECT_NE(text.find("SIGPIPE: aborting."), std::string::npos) << words[0] << ": " << text;
  }
}

// A tool's output that is a pipe or a device is written straight through:
// no copy of the table in the temporary folder, so a missing one does not
// matter, and the pipe's reader gets the table as a file would. A name of
// 250 bytes is as good as a short one.
TEST_F(Outputs, ToolOutputsToPipesAndDevicesAreWrittenThrough) {
  fsys::copy_file(data("iris_clean.csv"), at("clean.csv"));
  const auto split = [](const std::string& trainfile) {
    return std::vector<std::string>{"tessaro-tool", "split_trainval", "val.csv",     "-inputfile", "clean.csv",
                                    "-trainfile",   trainfile,        "--cleanfile", "-forcesplit", "80"};
  };
  ASSERT_EQ(run({split("train.csv")}), 0) << err();
  const std::string expected = slurp(at("train.csv"));
  ASSERT_FALSE(expected.empty());
  const std::string missing_tmp = "TMPDIR=" + at("no-such-folder");

  // A device behind a link: the link stays, the run succeeds.
  fsys::create_symlink("/dev/null", at("null"));
  EXPECT_EQ(run({split("./null"), -1, -1, {missing_tmp}}), 0) << err();
  EXPECT_TRUE(fsys::is_symlink(at("null")));

  // A named pipe, its reader open before the run starts (and a writer of
  // the test's own, so the reader sees no end before the run's).
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  Fd reader(::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.fd, 0);
  Fd keep(::open(at("fifo").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(keep.fd, 0);
  const pid_t pid = start({split("fifo"), -1, -1, {missing_tmp}});
  std::string got;
  const int status =
      read_until_ended(pid, reader.fd, keep, got, std::chrono::steady_clock::now() + std::chrono::minutes(5));
  EXPECT_EQ(status, 0) << err();
  EXPECT_TRUE(got == expected) << "the reader got " << got.size() << " bytes of " << expected.size();

  // A name as long as a name may be.
  const std::string long_name = std::string(246, 'x') + ".csv";
  EXPECT_EQ(run({split(long_name)}), 0) << err();
  EXPECT_TRUE(slurp(at(long_name)) == expected);
  for (const auto& e : fsys::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string()[0], '.') << "scratch left: " << e.path();
}

// The split prints its training rows last, once every file of its group is
// in place: a group that fails to go in place (here the validation part
// may not be replaced: an immutable file) prints none of them. A training
// part named for standard output (/dev/stdout) is held back the same way.
TEST_F(Outputs, ASplitWhoseFilesFailToGoInPlacePrintsNoTrainingRows) {
  fsys::copy_file(data("iris_clean.csv"), at("clean.csv"));
  const auto set_immutable = [&](bool on) {
    Fd f(::open(at("val.csv").c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (f.fd < 0 || ::ioctl(f.fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(f.fd, FS_IOC_SETFLAGS, &flags) == 0;
  };
  const std::vector<std::string> split{"tessaro-tool", "split_trainval", "val.csv",     "-inputfile",
                                       "clean.csv",    "--cleanfile",    "-forcesplit", "70"};
  for (const std::string trainfile : {"", "/dev/stdout"}) {
    std::vector<std::string> words = split;
    if (!trainfile.empty()) words.insert(words.end(), {"-trainfile", trainfile});
    std::ofstream(at("val.csv")) << "kept\n";
    if (!set_immutable(true)) GTEST_SKIP() << "no file can be made immutable here";
    Fd out(::open(at("train.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const int status = run({words, out.fd});
    set_immutable(false);
    EXPECT_EQ(status, 255) << trainfile << ": " << err();
    EXPECT_NE(err().find("val.csv"), std::string::npos) << trainfile << ": " << err();
    EXPECT_EQ(slurp(at("train.txt")), "") << trainfile;
    EXPECT_EQ(slurp(at("val.csv")), "kept\n") << trainfile;
    // Once the files go in place, the rows follow them.
    ASSERT_EQ(run({words, out.fd}), 0) << trainfile << ": " << err();
    EXPECT_NE(slurp(at("train.txt")), "") << trainfile;
    EXPECT_NE(slurp(at("val.csv")), "kept\n") << trainfile;
  }
}

// train_rigor's copy of the model state goes through the writer: under a
// file-size limit the copy fails whole, never leaving a cut old.vlm.
TEST_F(Outputs, TrainRigorLeavesNoCutCopyUnderAFileSizeLimit) {
  fsys::copy_file(data("diabetes_clean.csv"), at("clean.csv"));
  ASSERT_EQ(run({{"tessaro-tool", "split_trainval", "val.csv", "-inputfile", "clean.csv", "-trainfile", "train.csv",
                  "--cleanfile"}}),
            0)
      << err();
  ASSERT_EQ(run({{"tessaro-tool", "buildMEClassifier", "model.pt", "train.csv", "val.csv"}}), 0) << err();
  const std::string state = slurp(at("model.vlm"));
  ASSERT_GT(state.size(), 1024u);
  Spawn rigor{{"tessaro-tool", "train_rigor", "model.pt", "clean.csv", "-num_seeds", "2", "-backend_dir", "./"}};
  rigor.fsize_limit = 1024;
  EXPECT_NE(run(rigor), 0);
  EXPECT_TRUE(slurp(at("model.vlm")) == state);
  if (fsys::exists(at("old.vlm"))) {
    EXPECT_TRUE(slurp(at("old.vlm")) == state) << "old.vlm holds " << fsys::file_size(at("old.vlm")) << " bytes";
  }
  for (const auto& e : fsys::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string()[0], '.') << "scratch left: " << e.path();
}

// The console is no part of the result: with standard output closed or full
// the predictor is built and classifies, no tool's output is lost with the
// console's, and the run ends 63, its JSON report giving the code and why;
// a measuring run's report too.
TEST_F(Outputs, AClosedOrFullConsoleStillBuildsThePredictor) {
  fsys::copy_file(data("iris.csv"), at("iris.csv"));
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.fd, 0);
  for (const int console : {-2, full.fd}) {
    for (const bool measuring : {false, true}) {
      const std::string what = std::string(console == -2 ? "closed" : "full") + (measuring ? ", measuring" : "");
      std::vector<std::string> words{"tessaro", "iris.csv", "-target", "class", "-f", "DT", "-y", "-json", "r.json"};
      if (measuring) words.push_back("-measureonly");
      EXPECT_EQ(run({words, console}), 63) << what << ": " << err();
      const std::string report = slurp(at("r.json"));
      EXPECT_NE(report.find("\"exit_code\": 63"), std::string::npos) << what << ": " << report;
      EXPECT_NE(report.find("Error: cannot write standard output: "), std::string::npos) << what << ": " << report;
      if (!measuring) {
        tessaro::support::subprocess::Options o;
        o.cwd = dir.path();
        o.timeout_seconds = 300;
        const auto validated = tessaro::support::subprocess::run({"/usr/bin/python3", "a.py", "-validate", "iris.csv"}, o);
        EXPECT_EQ(validated.status, 0) << what << ": " << validated.err;
        EXPECT_NE(validated.out.find("Accuracy"), std::string::npos) << what << ": " << validated.out;
        fsys::remove(at("a.py"));
      }
      fsys::remove(at("r.json"));
    }
  }
}

// A tool writes no output over one of its inputs (by name or link) and no
// two outputs into one file: the line is refused (2) before anything is
// read or written.
TEST_F(Outputs, AToolOutputThatIsAnInputIsRefused) {
  fsys::copy_file(data("iris_clean.csv"), at("clean.csv"));
  fsys::create_symlink("clean.csv", at("link.csv"));
  const std::string table = slurp(at("clean.csv"));
  const std::vector<std::vector<std::string>> lines = {
      {"tessaro-tool", "split_trainval", "clean.csv", "-inputfile", "clean.csv"},
      {"tessaro-tool", "split_trainval", "val.csv", "-inputfile", "clean.csv", "-trainfile", "link.csv"},
      {"tessaro-tool", "split_trainval", "val.csv", "-inputfile", "clean.csv", "-trainfile", "val.csv"},
      {"tessaro-tool", "buildMEClassifier", "link.csv", "clean.csv", "clean.csv"},
      {"tessaro-tool", "measured_xgboost", "clean.csv", "clean.csv", "clean.csv"},
  };
  for (const auto& words : lines) {
    EXPECT_EQ(run({words}), 2) << words[1] << ": " << err();
    EXPECT_NE(err().find("it is the same file as"), std::string::npos) << words[1] << ": " << err();
    EXPECT_TRUE(slurp(at("clean.csv")) == table) << words[1];
    std::vector<std::string> left;
    for (const auto& e : fsys::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"clean.csv", "link.csv", "run.err"})) << words[1];
  }
}

// The bias meter imports its stub under a fixed module name from a scratch
// folder of its own: a model.py of the user's beside the stub stays as it
// was, and nothing of the copy is left.
TEST_F(Outputs, TheBiasMeterLeavesAUsersModuleBesideItsStubAlone) {
  std::ofstream(at("train.csv")) << "0,5,0\n9.5,5,1\n4,5,1\n";
  fsys::copy_file(data("bias_meter/classifier.py"), at("stub090503000042.py"));
  std::ofstream(at("model.py")) << "mine\n";
  fsys::create_directory(at("tmp"));
  for (const int kind : {tessaro::core::vlmstate::ECMODEL, tessaro::core::vlmstate::XGBMODEL}) {
    tessaro::core::vlmstate::VLMModel vlm(at("model.vlm"));
    vlm.modeltype = kind;
    vlm.save();
    EXPECT_EQ(run({{"tessaro-tool", "bias_meter", "a.py", "model.pt", "train.csv", "-json"}, -1, -1,
                   {"TMPDIR=" + at("tmp")}}),
              0)
        << kind << ": " << err();
    EXPECT_EQ(slurp(at("model.py")), "mine\n") << kind;
    EXPECT_TRUE(fsys::is_empty(at("tmp"))) << kind;
  }
}

// A split whose part for a device fails once its files are in place says
// which of them are.
TEST_F(Outputs, ASplitWhoseDevicePartFailsNamesTheFilesInPlace) {
  fsys::copy_file(data("iris_clean.csv"), at("clean.csv"));
  EXPECT_EQ(run({{"tessaro-tool", "split_trainval", "/dev/full", "-inputfile", "clean.csv", "-trainfile", "train.csv",
                  "-forcesplit", "70"}}),
            255);
  EXPECT_NE(err().find("cannot write /dev/full"), std::string::npos) << err();
  EXPECT_NE(err().find("; clean.csv, model.vlm and train.csv are in place"), std::string::npos) << err();
  EXPECT_NE(slurp(at("train.csv")), "");
}

// A named pipe given for an output is filled only once the files the run
// commits beside it are in place: the model state of a tool, the JSON
// report of the driver (whose first form, made as the run starts, is no
// such file yet). The pipe is full when the run comes to it, so the run
// holds it open, its first byte waiting, while the test looks at the file:
// it must be the one the run leaves. Then the pipe is read to its end.
TEST_F(Outputs, APipeNamedForAnOutputIsFilledOnlyOnceTheFilesBesideItAreInPlace) {
  fsys::copy_file(data("iris_clean.csv"), at("clean.csv"));
  fsys::copy_file(data("iris.csv"), at("iris.csv"));
  ASSERT_EQ(run({{"tessaro-tool", "split_trainval", "val.csv", "-inputfile", "clean.csv", "-trainfile", "train.csv",
                  "--cleanfile", "-forcesplit", "70"}}),
            0)
      << err();
  ASSERT_EQ(::mkfifo(at("out").c_str(), 0600), 0);
  struct stat pipe_id {};
  ASSERT_EQ(::stat(at("out").c_str(), &pipe_id), 0);
  // Whether the program holds the pipe open; not the test's own child
  // before its exec, which still holds the test's ends.
  const auto holds_pipe = [&](pid_t pid, const std::string& program) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    if (fsys::read_symlink(proc + "/exe", ec).filename() != program) return false;
    for (const auto& e : fsys::directory_iterator(proc + "/fd", ec)) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == pipe_id.st_dev && st.st_ino == pipe_id.st_ino) return true;
    }
    return false;
  };
  // The file a name holds (its inode: a state saved again is a new file)
  // and its content.
  const auto file_now = [&](const std::string& name) {
    struct stat st {};
    return std::make_pair(::stat(at(name).c_str(), &st) == 0 ? st.st_ino : ino_t{0}, slurp(at(name)));
  };
  struct Case {
    std::vector<std::string> words;
    std::string beside;  // the file that must be the run's new one first
  } cases[] = {
      {{"tessaro-tool", "attribute_select", "clean.csv", "out"}, "model.vlm"},
      {{"tessaro-tool", "buildMEClassifier", "out", "train.csv", "val.csv"}, "model.vlm"},
      {{"tessaro-tool", "autosizing_thermal_NN", "out", "train.csv", "val.csv"}, "model.vlm"},
      {{"tessaro", "iris.csv", "-target", "class", "-f", "DT", "-o", "out", "-json", "run.json", "-y"}, "run.json"},
  };
  for (const Case& c : cases) {
    const std::string what = c.words[0] + " " + c.words[1];
    Fd reader(::open(at("out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    Fd keep(::open(at("out").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.fd, 0);
    ASSERT_GE(keep.fd, 0);
    std::size_t filled = 0;
    for (const std::size_t piece : {std::size_t{4096}, std::size_t{1}}) {
      const std::string bytes(piece, 'x');
      ssize_t n;
      while ((n = ::write(keep.fd, bytes.data(), bytes.size())) > 0) filled += static_cast<std::size_t>(n);
    }
    const pid_t pid = start({c.words});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    int status = -2;
    while (status == -2 && !holds_pipe(pid, c.words[0]) && std::chrono::steady_clock::now() < give_up) {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(status, -2) << what << " ended before it wrote the pipe: " << err();
    const auto seen = file_now(c.beside);
    std::string got;
    status = read_until_ended(pid, reader.fd, keep, got, give_up);
    EXPECT_EQ(status, 0) << what << ": " << err();
    EXPECT_GT(got.size(), filled) << what << ": the pipe got nothing of the run";
    EXPECT_TRUE(seen.first != 0 && seen == file_now(c.beside)) << what << ": " << c.beside << " was not the run's yet";
  }
}
