// The cloud path end to end: the real `tessaro` against the account service
// stand-in, which starts a real tessaro-backend per user, all over TLS with
// a certificate made for the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "standin.h"
#include "support/fs.h"
#include "support/subprocess.h"
#include "velmora/cloudconnect.h"
#include "../common/bounded.h"

// POSIX leaves this declaration to the program; spawn() reads it to pass on the test's own
// environment.
extern char** environ;

namespace {

namespace fsys = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* EMAIL = "ann@example.org";
constexpr const char* PASSWORD = "Tr0ub4dor&3-horse";

// A file that cannot be opened reads as an empty string. The polling loops rely on this, since
// they may look for the child's output before the child has created the file.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string data(const std::string& name) { return std::string(TESSARO_SOURCE_DIR) + "/tests/data/" + name; }

struct Result {
  int status;
  std::string out, err;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets a fresh service with one registered user and a scratch folder split into work and
// home. The split keeps the real home folder out of play and lets a test check, plant or remove
// the key in the current folder and the key at home separately.
class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directory(work());
    fsys::create_directory(home());
    userid = svc.add_user(EMAIL, PASSWORD);
  }

  std::string work() const { return dir.path() + "/work"; }
  std::string home() const { return dir.path() + "/home"; }
  std::string local_key() const { return work() + "/.velmora.key"; }
  std::string home_key() const { return home() + "/.velmora.key"; }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    const char* path = std::getenv("PATH");
    extra.push_back(std::string("PATH=/usr/bin:") + (path ? path : ""));
    extra.push_back("HOME=" + home());
    extra.push_back(std::string(tessaro::velmora::cloudconnect::TEST_CA_ENV) + "=" + svc.ca_file());
    return extra;
  }

  // The words name the stand-in as the account service unless `own_service`.
  std::vector<std::string> argv(const std::vector<std::string>& words, bool own_service = false) const {
    std::vector<std::string> a{std::string(TESSARO_BIN_DIR) + "/tessaro"};
    a.insert(a.end(), words.begin(), words.end());
    // Without these words the command has no service to talk to, or the one a case names itself;
    // the sign-in cases use that through own_service.
    if (!own_service) a.insert(a.end(), {"-server", "localhost", "-port", std::to_string(svc.port())});
    return a;
  }

  // A run still going after `timeout_seconds` is killed; its status is -1.
  Result run(const std::vector<std::string>& words, const std::string& input = "",
             std::vector<std::string> extra_env = {}, bool own_service = false,
             double timeout_seconds = 600) const {
    tessaro::support::subprocess::Options o;
    o.cwd = work();
    o.env_set = env(std::move(extra_env));
    o.input = input;
    o.timeout_seconds = timeout_seconds;
    auto r = tessaro::support::subprocess::run(argv(words, own_service), o);
    return {r.status, r.out, r.err};
  }

  // Parsing throws if the report is absent or empty, so a run that wrote none fails the test here.
  Json report(const std::string& name = "out.json") const { return Json::parse(slurp(work() + "/" + name)); }

  // A part of the message text is enough for a match, so callers can leave out the wording around
  // it.
  static bool has_message(const Json& rep, const std::string& blurb) {
    for (const auto& m : rep["messages"])
      if (m["blurb"].get<std::string>().find(blurb) != std::string::npos) return true;
    return false;
  }

  // Builds the login override: address, password digest and host separated by blanks. It is made
  // on each call so that it holds the digest the service has at that moment.
  std::string kivlogin() {
    return "KIVLOGIN=" + std::string(EMAIL) + " " + svc.md5_of(userid) + " localhost";
  }

  void login() {
    auto r = run({"LOGIN", EMAIL, PASSWORD});
    // An ASSERT in a helper returns from the helper alone; the calling test carries on and fails
    // at its later checks too.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  standin::AccountService svc;
  tessaro::support::fs::ScratchDir dir{"cloud-e2e"};
  std::string userid;
};

TEST_F(Cloud, LoginStoresAPrivateKeyAndLogoutRemovesIt) {
  // The debug level brings out the log line expected below, and it makes the search for secrets
  // cover the most talkative output.
  auto r = run({"LOGIN", EMAIL, PASSWORD, "-json", "out.json"}, "", {"KIVDEBUG=DEBUG"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json rep = report();
  EXPECT_TRUE(has_message(rep, "User logged in."));
  for (const auto& key : {local_key(), home_key()}) {
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0) << key;
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    EXPECT_EQ(Json::parse(slurp(key))["userid"], userid);
  }
  // The password and the session's secrets are in no report, log or output.
  const std::string everything = slurp(work() + "/out.json") + r.out + r.err;
  // The digest counts as a secret as well, since a sign-in sends it in place of the password.
  for (const std::string& secret : {std::string(PASSWORD), svc.md5_of(userid), svc.token_of(userid)})
    EXPECT_FALSE(contains(everything, secret)) << secret;
  EXPECT_TRUE(contains(r.err, "unpack login successful response userid=" + userid)) << r.err;
  // The e-mail sign-in carried the digest and the usage headers.
  bool signed_in = false;
  // Sign-ins with a stored token use the same path; the login header tells the e-mail sign-in
  // apart from them.
  for (const auto& s : svc.seen())
    if (s.path == "/v0/login" && s.headers.count("login")) {
      signed_in = true;
      EXPECT_EQ(s.headers.at("hash"), svc.md5_of(userid));
      EXPECT_EQ(s.headers.at("activity"), "email_login");
      EXPECT_EQ(s.headers.at("command"), "login");
      EXPECT_EQ(s.headers.at("loggedin"), "NO");
      EXPECT_FALSE(s.headers.count("token"));
    }
  // Without this the loop would pass when no request matched at all.
  EXPECT_TRUE(signed_in);

  r = run({"LOGOUT", "-json", "out.json", "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fsys::exists(local_key()));
  EXPECT_FALSE(fsys::exists(home_key()));
  EXPECT_TRUE(has_message(report(), "User logged out.."));
}

// A sign-in the service refuses three times ends the command with the code
// of a refused sign-in, and says so once.
void expect_refused(const Result& r, const Json& rep) {
  EXPECT_EQ(r.status, 38);
  EXPECT_TRUE(contains(r.out, "Error: Login failed too many times. Contact Tessaro's support for help.\n")) << r.out;
  EXPECT_EQ(rep["session"]["exit_code"], 38) << rep.dump();
}

TEST_F(Cloud, RefusedLoginEndsWithTheSignInMessage) {
  auto r = run({"LOGIN", EMAIL, "not-the-password", "-json", "out.json"});
  expect_refused(r, report());
  EXPECT_FALSE(fsys::exists(local_key()));
  // The credentials were given once but are sent three times before the command gives up.
  EXPECT_EQ(svc.count("/v0/login"), 3);
}

// Starts argv in cwd with env ahead of this process's environment, after
// the file actions `actions` adds; the child's pid, or -1.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& cwd,
            const std::function<void(posix_spawn_file_actions_t*)>& actions) {
  // The test's own environment goes behind the given entries. getenv answers with the first match,
  // so PATH, HOME and the like from env win over the inherited ones.
  for (char** p = environ; *p; ++p) env.emplace_back(*p);
  // exec wants writable, null-terminated pointer arrays. The pointers lead into argv and env,
  // which are this function's own copies and must not grow from here on, or the strings could
  // move.
  std::vector<char*> ca, ce;
  for (auto& s : argv) ca.push_back(s.data());
  ca.push_back(nullptr);
  for (auto& s : env) ce.push_back(s.data());
  ce.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they were added: a relative path opened by the caller's actions
  // is resolved before the change of folder, while the program path ca[0] is resolved after it.
  actions(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  // posix_spawn returns an error number and leaves pid unspecified on failure, so -1 is set again
  // for the callers to test.
  if (posix_spawn(&pid, ca[0], &fa, nullptr, ca.data(), ce.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs tessaro on a terminal, answering its prompts; answers what the
// terminal showed.
std::string on_terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& cwd, const std::vector<std::pair<std::string, std::string>>& dialogue,
                        int* status) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  const pid_t pid = spawn(argv, env, cwd, [&](posix_spawn_file_actions_t* fa) {
    // All three standard streams go to the slave side, so the program sees a terminal. The child
    // closes the master, and the parent closes its slave after the spawn, which leaves each side
    // with its own end.
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(fa, slave, fd);
    posix_spawn_file_actions_addclose(fa, master);
  });
  ::close(slave);
  if (pid < 0) {
    ::close(master);
    return "spawn failed";
  }
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  std::size_t next = 0, seen_upto = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    // The master does not block: with nothing to read this gives -1, and the loop can go on to
    // check the prompt, the child and the deadline.
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
    if (next < dialogue.size()) {
      // The search starts behind the last prompt answered, so a prompt text that comes up twice
      // needs two entries in the dialogue and is not answered twice by one.
      auto at = shown.find(dialogue[next].first, seen_upto);
      if (at != std::string::npos) {
        seen_upto = at + dialogue[next].first.size();
        // The program shows a prompt before it starts to read. The terminal echoes a line at the
        // moment it arrives, so a password written before echo is switched off would appear in the
        // output.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string line = dialogue[next].second + "\n";
        if (::write(master, line.data(), line.size()) < 0) break;
        ++next;
      }
    }
    // waitpid gives 0 while the child runs. Once it has ended, the terminal is read again, because
    // output written between the last read and the exit would otherwise be lost.
    if (::waitpid(pid, status, WNOHANG) == pid) {
      while ((n = ::read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<std::size_t>(n));
      ::close(master);
      return shown;
    }
    // Sleeps just when the last read brought nothing, so a burst of output is taken in without
    // pauses.
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached after 60 seconds or a failed write. The child is killed and then reaped; the status
  // shows a signal and not an exit, which makes the caller's WIFEXITED check fail.
  tessaro::bounded::signal_child(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  ::close(master);
  return shown;
}

TEST_F(Cloud, LoginPromptsAndThePasswordIsNotEchoed) {
  // With -1 WIFEXITED is false, so the test also fails when no child could be started and the
  // status was never written.
  int status = -1;
  std::string shown = on_terminal(argv({"LOGIN"}), env(), work(),
                                  {{"Tessaro user email: ", EMAIL}, {"Password: ", PASSWORD}}, &status);
  ASSERT_TRUE(WIFEXITED(status)) << shown;
  EXPECT_EQ(WEXITSTATUS(status), 0) << shown;
  EXPECT_TRUE(contains(shown, "Please login on localhost")) << shown;
  EXPECT_TRUE(contains(shown, EMAIL)) << shown;  // the terminal echoes the address
  EXPECT_FALSE(contains(shown, PASSWORD)) << shown;
  EXPECT_TRUE(fsys::exists(home_key()));
}

// Without a terminal, a prompt whose input has ended can never be
// answered: the command ends at once, says so, and exits with the code it
// prints, without a sign-in attempt it could not make.
TEST_F(Cloud, PromptsWithoutATerminalEndWithTheirOwnCode) {
  const std::string login_way = "(no terminal to answer; give the e-mail address and the password after LOGIN).";
  const std::string passwd_way = "(no terminal to answer; run CHPASSWD on a terminal).";
  struct Case {
    std::vector<std::string> words;
    bool signed_in;  // a stored key signs in first
    std::string message;
  } cases[] = {
      {{"LOGIN"}, false, "Error: no answer to \"Tessaro user email:\" " + login_way},
      {{"LOGIN", EMAIL}, false, "Error: no answer to \"Password:\" " + login_way},
      {{"CHPASSWD"}, false, "Error: no answer to \"Tessaro user email:\" " + passwd_way},
      {{"CHPASSWD"}, true, "Error: no answer to \"Enter old password:\" " + passwd_way},
  };
  // The case with a stored key has to stay last: login() leaves key files behind, and the CHPASSWD
  // case before it expects to be asked for the address.
  for (const auto& c : cases) {
    if (c.signed_in) login();
    // Taken after login(), so that the helper's own sign-in is not part of the difference checked
    // below.
    const int attempts = svc.count("/v0/login");
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"-json", "out.json", "-y"});
    // The empty input ends at once, which is what the command has to notice. The limit of 120
    // seconds turns a prompt that waits forever into status -1.
    auto r = run(words, "", {}, false, 120);
    EXPECT_EQ(r.status, 35) << c.message << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.message + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Exit code:            35\n")) << r.out;
    EXPECT_FALSE(contains(r.out + r.err, "Login failed too many times")) << r.out << r.err;
    EXPECT_EQ(report()["messages"].back()["level"], 35);
    EXPECT_EQ(svc.count("/v0/login"), attempts + (c.signed_in ? 1 : 0)) << c.message;  // the key's sign-in only
  }
}

TEST_F(Cloud, ChangePasswordAfterItsRules) {
  login();
  const std::string strong = "qZ8#mW2!vL5@pR9";
  // The lines are consumed in order. The weak and the unchanged password are refused before a
  // confirmation is asked, so each takes one line; the two rounds with the strong one take two
  // each.
  std::string answers = std::string(PASSWORD) + "\n" +  // old
                        "aaaaaaaaaaaa\n" +               // too weak
                        PASSWORD + "\n" +                // same as the old one
                        strong + "\n" + "mistyped\n" +   // confirmation differs
                        strong + "\n" + strong + "\n";
  auto r = run({"CHPASSWD"}, answers);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "The minimum password length is 10 characters.")) << r.out;
  EXPECT_TRUE(contains(r.out, "Please try again.")) << r.out;
  EXPECT_TRUE(contains(r.out, "New password is identical to old one. Please try again.")) << r.out;
  EXPECT_TRUE(contains(r.out, "Given passwords do not match. Please try again.")) << r.out;
  EXPECT_TRUE(contains(r.out, "Password changed.")) << r.out;
  EXPECT_FALSE(contains(r.out, strong)) << r.out;
  // The service now stores the digest of the new password, so the change reached it and was not
  // merely reported.
  EXPECT_EQ(svc.md5_of(userid), tessaro::velmora::cloudconnect::md5_hex(strong));

  // Both directions are checked: the old password is refused from now on, and the new one signs
  // in.
  auto old = run({"LOGIN", EMAIL, PASSWORD, "-json", "out.json", "-y"});
  expect_refused(old, report());
  if (HasFailure()) std::cerr << old.out << old.err;
  EXPECT_EQ(run({"LOGIN", EMAIL, strong}).status, 0);
}

TEST_F(Cloud, FullRunWritesTheSamePredictorAsALocalRun) {
  fsys::copy_file(data("iris.csv"), work() + "/iris.csv");
  auto r = run({"iris.csv", "-target", "class", "-o", "a.py", "-y", "-json", "out.json"}, "", {kivlogin()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(report()["session"]["compiled_as"], " (cloud)");
  EXPECT_TRUE(contains(r.out, "Predictor:")) << r.out;
  // The session ran on the user's own backend, which is gone after the run.
  EXPECT_EQ(svc.count("/startrpc"), 1);
  EXPECT_GE(svc.count("/upload"), 2);  // the clean table and the predictor to validate
  EXPECT_EQ(svc.count("/wipe"), 1);
  EXPECT_EQ(svc.count("/terminate"), 1);
  EXPECT_FALSE(svc.backend_running(userid));
  // Signing in through the override stores a key in the home folder too, although no LOGIN was
  // run.
  EXPECT_TRUE(fsys::exists(home_key()));

  // The local run needs a folder of its own, because both runs write a.py and the two files are
  // compared afterwards.
  tessaro::support::fs::ScratchDir local{"local-run"};
  fsys::copy_file(data("iris.csv"), local.path() + "/iris.csv");
  tessaro::support::subprocess::Options o;
  o.cwd = local.path();
  const char* path = std::getenv("PATH");
  // Neither the login override nor any server words are passed here, so this run makes the
  // predictor on the local machine.
  o.env_set = {std::string("PATH=/usr/bin:") + (path ? path : ""), "HOME=" + home()};
  o.timeout_seconds = 600;
  auto l = tessaro::support::subprocess::run(
      {std::string(TESSARO_BIN_DIR) + "/tessaro", "iris.csv", "-target", "class", "-o", "a.py", "-y"}, o);
  ASSERT_EQ(l.status, 0) << l.out << l.err;
  // The same program but for the header lines that quote the command line
  // and the run time.
  auto code = [](const std::string& path) {
    // Kept lines get their newline back one by one, so files that differ only in a missing final
    // newline compare as equal.
    std::istringstream in(slurp(path));
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("# Total compiler execution time", 0) != 0 && line.rfind("# Invocation:", 0) != 0)
        out += line + "\n";
    return out;
  };
  EXPECT_EQ(code(work() + "/a.py"), code(local.path() + "/a.py"));
}

TEST_F(Cloud, TerminateAndWipe) {
  login();
  // The file is put straight into the user's folder on the service. TERMINATE has to leave it
  // there, and WIPE has to remove it.
  std::ofstream(svc.user_dir(userid) + "/left.csv") << "1,2\n";
  auto r = run({"TERMINATE", "-json", "out.json", "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has_message(report(), "All cloud processes terminated."));
  EXPECT_TRUE(fsys::exists(svc.user_dir(userid) + "/left.csv"));

  r = run({"WIPE", "-json", "out.json", "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has_message(report(), "All cloud files wiped."));
  EXPECT_TRUE(fsys::is_empty(svc.user_dir(userid)));

  // A refused termination stops both; nothing is wiped then.
  svc.terminate_status = 500;
  // With the termination refused, TERMINATE ends with 40 and WIPE with 41. The unchanged count
  // below shows that WIPE asks for the termination first and stops before its own request.
  EXPECT_EQ(run({"TERMINATE"}).status, 40);
  const int wipes = svc.count("/wipe");
  EXPECT_EQ(run({"WIPE"}).status, 41);
  EXPECT_EQ(svc.count("/wipe"), wipes);
}

TEST_F(Cloud, KeyFileInTheCurrentFolderForAnotherServerIsIgnored) {
  login();
  const std::string planted = R"({"userid":"u9","token":"theirs","port":443,"server":"elsewhere.example"})";
  // This replaces the local key that login() has just stored. The home key is still valid, and the
  // command signs in with it.
  std::ofstream(local_key()) << planted;
  auto r = run({"TERMINATE", "-json", "out.json", "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has_message(report(), "Ignoring the session key file .velmora.key in the current folder"));
  for (const auto& s : svc.seen())
    if (s.headers.count("token")) {
      // Looks at every request the service received: the token from the ignored file must not have
      // been sent, not even in an attempt that failed.
      EXPECT_NE(s.headers.at("token"), "theirs");
    }
}

// A malformed key file in the current folder is refused in one line and
// the home key signs in; the home key stays.
TEST_F(Cloud, ChangePasswordPastANestedKeyFileHere) {
  login();
  // About 200 KB: a key whose server field nests 100000 lists deep.
  std::ofstream(local_key()) << R"({"userid":"u","token":"t","server":)" << std::string(100000, '[')
                             << std::string(100000, ']') << "}";
  const std::string strong = "qZ8#mW2!vL5@pR9";
  // The answers start with the old password and contain no address. That fits only if the home key
  // has signed in first; otherwise the first line would be taken as the address.
  auto r = run({"CHPASSWD", "-json", "out.json"}, std::string(PASSWORD) + "\n" + strong + "\n" + strong + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Password changed.")) << r.out;
  EXPECT_TRUE(has_message(report(), "Ignoring the session key file .velmora.key in the current folder: the session "
                                    "key nests deeper than 200 levels."));
  EXPECT_TRUE(fsys::exists(home_key()));
}

// The code a run printed ("Exit code:" is shown for codes above 0), or 0.
int printed_code(const std::string& out) {
  const std::string mark = "Exit code:";
  const auto at = out.rfind(mark);
  // The last mark counts if there are several. atoi skips the padding, so "Exit code:
  // 35" gives 35.
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + mark.size());
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Also counts overlapping hits; the callers use it to make sure that a message appears exactly
  // once.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every way a session command ends names its real cause once, and the
// process exits with the code it printed and reported.
TEST_F(Cloud, SignInEndingsExitWithTheCodeTheyPrint) {
  // A port that was free a moment ago has no listener, so connecting to it fails quickly and does
  // not wait for a timeout.
  const std::string port = std::to_string(standin::free_port());
  const std::vector<std::string> nowhere{"-server", "localhost", "-port", port};
  const std::string unreachable = "Error: Could not reach the account service at localhost:" + port + ": ";
  const std::string unconfigured = "Error: No account service is configured: give its host with -server.\n";
  const std::string refused = "Error: Login failed too many times. Contact Tessaro's support for help.\n";
  const std::string answers = std::string(EMAIL) + "\n" + PASSWORD + "\n";
  const std::string failing =
      "Error: The account service at localhost:" + std::to_string(svc.port()) + " answered the sign-in with code 503.\n";
  const std::string token_refused = "Error: Authentication error with token\n";
  // The words come in by value and are returned extended, so the lists in the table stay as they
  // are.
  auto with = [](std::vector<std::string> words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  // Where the credentials come from when none are typed.
  enum class Source { Typed, Override, HomeKey };
  struct Case {
    std::string what;
    std::vector<std::string> words;
    bool own_service;  // the words name the service (or none)
    std::string input;
    int status;
    std::string cause;     // shown once
    bool signed_in = false;  // a stored key signs in first
    // The causes follow from the code: 503 is reported as a failing service and ends with 42, 400
    // as an authentication error with the token and 403 as a refused login, both ending with 38.
    int login_status = 0;    // the service's answer to a sign-in (0: the real one)
    Source source = Source::Typed;
  } cases[] = {
      {"no service", {"LOGIN"}, true, "", 42, unconfigured},
      {"no service, answers given", {"LOGIN", EMAIL, PASSWORD}, true, "", 42, unconfigured},
      {"no service, CHPASSWD", {"CHPASSWD"}, true, answers, 42, unconfigured},
      {"unreachable", with({"LOGIN", EMAIL, PASSWORD}, nowhere), true, "", 42, unreachable},
      {"unreachable, one set piped", with({"LOGIN"}, nowhere), true, answers, 42, unreachable},
      {"unreachable, three sets piped", with({"LOGIN"}, nowhere), true, answers + answers + answers, 42,
       unreachable},
      {"unreachable, CHPASSWD", with({"CHPASSWD"}, nowhere), true, answers, 42, unreachable},
      {"refused", {"LOGIN", EMAIL, "not-the-password"}, false, "", 38, refused},
      {"refused, piped", {"LOGIN"}, false, std::string(EMAIL) + "\nno\n" + EMAIL + "\nno\n" + EMAIL + "\nno\n", 38,
       refused},
      {"ended input", {"LOGIN"}, false, std::string(EMAIL) + "\n", 35, "Error: no answer to \"Password:\""},
      {"ended input, TERMINATE", {"TERMINATE"}, false, "", 35, "Error: no answer to \"Tessaro user email:\""},
      {"old password refused", {"CHPASSWD"}, false, "wrong-password\nqZ8#mW2!vL5@pR9\nqZ8#mW2!vL5@pR9\n", 38,
       "Error: Old password provided did not match database. Did not change anything.\n", true},
      {"failing service", {"LOGIN", EMAIL, PASSWORD}, false, "", 42, failing, false, 503},
      {"LOGOUT, no service", {"LOGOUT"}, true, "", 0, "User logged out.", true},
      // Credentials that need no typing, from the login override or a key
      // file in the home folder, end with the same cause either way.
      {"unreachable, override", with({"LOGIN"}, nowhere), true, "", 42, unreachable, false, 0, Source::Override},
      {"unreachable, override, CHPASSWD", with({"CHPASSWD"}, nowhere), true, "", 42, unreachable, false, 0,
       Source::Override},
      {"unreachable, home key, CHPASSWD", with({"CHPASSWD"}, nowhere), true, "", 42, unreachable, false, 0,
       Source::HomeKey},
      {"failing service, override", {"LOGIN"}, false, "", 42, failing, false, 503, Source::Override},
      {"failing service, override, CHPASSWD", {"CHPASSWD"}, false, "", 42, failing, false, 503, Source::Override},
      {"failing service, home key, CHPASSWD", {"CHPASSWD"}, false, "", 42, failing, false, 503, Source::HomeKey},
      {"token refused, override", {"LOGIN"}, false, "", 38, token_refused, false, 400, Source::Override},
      {"token refused, override, CHPASSWD", {"CHPASSWD"}, false, "", 38, token_refused, false, 400,
       Source::Override},
      {"token refused, home key, CHPASSWD", {"CHPASSWD"}, false, "", 38, token_refused, false, 400,
       Source::HomeKey},
      {"refused, override", {"LOGIN"}, false, "", 38, refused, false, 403, Source::Override},
      {"refused, override, CHPASSWD", {"CHPASSWD"}, false, "", 38, refused, false, 403, Source::Override},
      {"refused, home key, CHPASSWD", {"CHPASSWD"}, false, "", 38, refused, false, 403, Source::HomeKey},
  };
  for (const auto& c : cases) {
    // Reset before login() below, which would otherwise meet the refusal set for the previous
    // case.
    svc.login_status = 0;
    // Keys left by an earlier case would sign in silently, so both are removed and the credentials
    // come just from the source the case names.
    fsys::remove(local_key());
    fsys::remove(home_key());
    if (c.signed_in) login();
    std::vector<std::string> extra_env;
    if (c.source == Source::Override) extra_env.push_back(kivlogin());
    // A key without server and port: the session keeps the one it was given.
    if (c.source == Source::HomeKey)
      std::ofstream(home_key()) << Json{{"userid", userid}, {"token", svc.token_of(userid)}}.dump();
    // Set after login(), so the preparing sign-in succeeds and the run under test meets the chosen
    // answer.
    svc.login_status = c.login_status;
    auto r = run(with(c.words, {"-json", "out.json", "-y"}), c.input, extra_env, c.own_service, 120);
    // A report without the field counts as code 0.
    const int reported = report()["session"].value("exit_code", 0);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    // A process status keeps just the low 8 bits of the code, so a reported -3 appears as 253.
    EXPECT_EQ(reported & 0xff, r.status) << c.what;
    EXPECT_EQ(printed_code(r.out), reported > 0 ? reported : 0) << c.what << "\n" << r.out;
    // Both streams are searched together: a cause printed once on each would count as two and
    // fail.
    EXPECT_EQ(occurrences(r.out + r.err, c.cause), 1u) << c.what << "\n" << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "abnormal exit")) << c.what << "\n" << r.out << r.err;
    // Compares two truth values, so the text must be there for a refused login and must be missing
    // for the other causes.
    EXPECT_EQ(contains(r.out + r.err, "Login failed"), c.cause == refused) << c.what << "\n" << r.out << r.err;
    // No prompt for a service that is not there.
    EXPECT_FALSE(contains(r.out, "Please login on") && c.cause == unconfigured) << c.what << "\n" << r.out;
  }

  svc.login_status = 0;

  // Stopped at a prompt: an interrupt says CTRL-C and ends with -3; a
  // request to end the process keeps its own code.
  struct Stop {
    // For an interrupt, -3 & 0xff is 253. For a termination request the status is 128 + 15 = 143,
    // the usual shell value for SIGTERM.
    std::string what;
    std::vector<std::string> words;
    std::string prompt;
    int signo, status;
  } stops[] = {
      {"INT at the sign-in", {"LOGIN"}, "Tessaro user email: ", SIGINT, -3 & 0xff},
      {"TERM at the sign-in", {"LOGIN"}, "Tessaro user email: ", SIGTERM, 143},
      {"INT at the password change", {"CHPASSWD"}, "Enter old password: ", SIGINT, -3 & 0xff},
      {"TERM at the password change", {"CHPASSWD"}, "Enter old password: ", SIGTERM, 143},
  };
  for (const auto& s : stops) {
    // With a stored key the first prompt of CHPASSWD is the one for the old password, which is
    // where the signal has to arrive.
    if (s.words[0] == "CHPASSWD") login();  // LOGIN signed out
    const std::string out = dir.path() + "/out.txt";
    // Drops the report of the run before; otherwise report() could read its code when this run
    // writes none.
    fsys::remove(work() + "/out.json");
    // The write end stays open in the parent and nothing is written to it. The child's input
    // therefore neither ends nor brings an answer, and the command stays at its prompt instead of
    // leaving with code 35.
    int answers_pipe[2];
    ASSERT_EQ(::pipe(answers_pipe), 0);
    const pid_t pid = spawn(argv(with(s.words, {"-json", "out.json"})), env(), work(),
                            [&](posix_spawn_file_actions_t* fa) {
                              posix_spawn_file_actions_adddup2(fa, answers_pipe[0], 0);
                              // Without this the child would hold a write end of its own input
                              // pipe, and closing the parent's end would no longer end that input.
                              posix_spawn_file_actions_addclose(fa, answers_pipe[1]);
                              posix_spawn_file_actions_addopen(fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                            });
    ::close(answers_pipe[0]);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1200 && !ended; ++i) {  // a safety net, not a measurement
      // The signal is sent once the prompt is in the output file, so it arrives while the command
      // waits for an answer and not during its start.
      if (contains(slurp(out), s.prompt)) {
        tessaro::bounded::signal_child(pid, s.signo);
        break;
      }
      // Covers a child that ends without showing the prompt. It is reaped here, and ended keeps
      // the second loop from waiting for the same pid again.
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After the signal the child has 600 steps of 50 ms, about 30 seconds, to end on its own.
    for (int i = 0; i < 600 && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(answers_pipe[1]);
    // Kills and reaps a child that is still running, so none is left behind. ended stays false, so
    // the ASSERT below reports the case.
    if (!ended) {
      tessaro::bounded::signal_child(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << s.what << slurp(out);
    ASSERT_TRUE(WIFEXITED(status)) << s.what;
    const std::string shown = slurp(out);
    const int reported = report()["session"].value("exit_code", 0);
    EXPECT_EQ(WEXITSTATUS(status), s.status) << s.what << "\n" << shown;
    EXPECT_EQ(reported & 0xff, s.status) << s.what;
    EXPECT_EQ(printed_code(shown), reported > 0 ? reported : 0) << s.what << "\n" << shown;
    // The CTRL-C line has to appear for the interrupt and has to be missing for the termination
    // request.
    EXPECT_EQ(contains(shown, "CTRL-C\n"), s.signo == SIGINT) << s.what << "\n" << shown;
  }
}

// A key file that is no regular file is no key: one error line, then the
// sign-in asks for credentials (here none come), never waiting on it.
TEST_F(Cloud, KeyFilesThatAreNoRegularFilesAreReadAsNone) {
  // Reading any of these like a plain file goes wrong: opening a FIFO without a writer blocks, a
  // folder has no contents to read, and /dev/zero never ends.
  const std::pair<const char*, std::function<void()>> planted[] = {
      {"FIFO", [&] { ::mkfifo(local_key().c_str(), 0600); }},
      {"folder", [&] { fsys::create_directory(local_key()); }},
      {"device", [&] { fsys::create_symlink("/dev/zero", local_key()); }},
  };
  for (const auto& [what, plant] : planted) {
    // remove_all deletes a folder as well as a FIFO, and of a symbolic link just the link, so the
    // device itself is not touched.
    fsys::remove_all(local_key());
    plant();
    // The ERROR level is enough to bring the key file message to the error stream. The input is
    // empty, so the sign-in that follows has nothing to read and ends the command.
    auto r = run({"CHPASSWD", "-y"}, "", {"KIVDEBUG=ERROR"}, false, 120);
    EXPECT_NE(r.status, -1) << what << ": still waiting after 120 s";
    EXPECT_NE(r.status, 0) << what;
    EXPECT_TRUE(contains(r.err, "error opening/reading key file: cannot read .velmora.key: not a regular file"))
        << what << ": " << r.err;
    // No request may reach the service: the planted entry yields no token, and no credentials were
    // typed.
    EXPECT_EQ(svc.count("/v0/login"), 0) << what;
  }
}

// A service that sends its sign-in reply a byte at a time never stalls and
// never ends; the whole exchange has a deadline all the same.
TEST_F(Cloud, ADrippingServiceEndsTheSignInAtItsDeadline) {
  svc.drip_login = true;
  // The variable shortens the client's own deadline. The 120 seconds of the run are the outer
  // limit, and reaching them gives the -1 that is excluded next.
  auto r = run({"LOGIN", EMAIL, PASSWORD}, "", {std::string(tessaro::velmora::cloudconnect::TEST_DEADLINE_ENV) + "=1"},
               false, 120);
  EXPECT_NE(r.status, -1) << "still waiting after 120 s";
  EXPECT_NE(r.status, 0);
  // A sign-in cut off by the deadline is reported with the same words as a service that could not
  // be reached at all.
  EXPECT_TRUE(contains(r.out + r.err, "Could not reach the account service at localhost:" +
                                          std::to_string(svc.port()) + ": "))
      << r.out << r.err;
  EXPECT_FALSE(fsys::exists(local_key()));
}

TEST_F(Cloud, FullServiceQueuesTheStart) {
  fsys::copy_file(data("iris.csv"), work() + "/iris.csv");
  // The first two requests for a backend are answered as full and the third is served, which gives
  // the count of 3 below.
  svc.full_starts = 2;
  auto r = run({"iris.csv", "-target", "class", "-measureonly", "-y"}, "", {kivlogin()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Too many users using cloud service. Putting request into queue....my turn!\n")) << r.out;
  EXPECT_EQ(svc.count("/startrpc"), 3);
}

TEST_F(Cloud, DeadBackendAndFailingChecksumsEndTheRun) {
  fsys::copy_file(data("iris.csv"), work() + "/iris.csv");
  svc.dead_backend = true;
  auto r = run({"iris.csv", "-target", "class", "-measureonly", "-y", "-json", "out.json"}, "", {kivlogin()});
  // 42 is also the code for an account service that cannot be reached; here the sign-in works and
  // it is the backend that does not answer.
  EXPECT_EQ(r.status, 42) << r.out << r.err;
  EXPECT_TRUE(has_message(report(), "Error: Unable to connect to cloud service https://localhost:" +
                                        std::to_string(svc.port())));

  svc.dead_backend = false;
  svc.crc_status = 500;
  r = run({"iris.csv", "-target", "class", "-measureonly", "-y", "-json", "out.json"}, "", {kivlogin()});
  // 999 does not fit into the 8 bits of a process status: 999 - 3 * 256 = 231 is what arrives.
  EXPECT_EQ(r.status, 999 & 0xff) << r.out << r.err;
  EXPECT_TRUE(has_message(report(), "Quantor.crc32(): connection failed with code: 500"));
  // The count covers both runs: the one with the dead backend sent no termination request, and the
  // one with the failing checksum sent a single one.
  EXPECT_EQ(svc.count("/terminate"), 1);  // the exit-time termination still ran
}

TEST_F(Cloud, ChecksumsThatNeverMatchResendEveryUpload) {
  fsys::copy_file(data("iris.csv"), work() + "/iris.csv");
  // The checksum the service returns never equals the client's, so uploads are repeated, but the
  // run must still end with success and not repeat forever.
  svc.upper_crc = true;
  auto r = run({"iris.csv", "-target", "class", "-f", "DT", "-y"}, "", {kivlogin()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // One checksum request goes with each upload, so equal counts show that the repeated uploads
  // were checked again too.
  EXPECT_EQ(svc.count("/upload"), svc.count("/crc32"));
}

TEST_F(Cloud, CtrlCDuringATransferEndsTheRunAndStillTerminates) {
  fsys::copy_file(data("iris.csv"), work() + "/iris.csv");
  // The service holds back its answer to the checksum request, which keeps the run in the middle
  // of a transfer until the signal is sent.
  svc.hang_crc = true;
  const std::string out = dir.path() + "/out.txt";
  const pid_t pid = spawn(argv({"iris.csv", "-target", "class", "-y", "-json", "out.json"}), env({kivlogin()}), work(),
                          [&](posix_spawn_file_actions_t* fa) {
                            // Standard input is empty from the start, so the run cannot stop at a
                            // question and wait for the test.
                            posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
                            posix_spawn_file_actions_addopen(fa, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
                          });
  ASSERT_GT(pid, 0);
  // Waits until the checksum request has arrived. A signal sent earlier could hit the run before
  // its backend was started, and there would be nothing to terminate.
  ASSERT_TRUE(svc.wait_for("/crc32"));
  tessaro::bounded::signal_child(pid, SIGINT);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {  // a safety net, not a measurement
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Frees the held request before the assertions: a failing ASSERT leaves the test at once, and
  // the service would be shut down with that request still waiting.
  svc.release();
  if (!ended) {
    tessaro::bounded::signal_child(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  // The same ending as an interrupt at a prompt: -3 as an 8-bit status, which is 253.
  EXPECT_EQ(WEXITSTATUS(status), -3 & 0xff);
  EXPECT_TRUE(has_message(report(), "CTRL-C: aborting."));
  // The interrupted run still has to tell the service, exactly once, to stop the user's backend.
  EXPECT_EQ(svc.count("/terminate"), 1);
}

}  // namespace
