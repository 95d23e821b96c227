// tessaro-backend on loopback: XML-RPC over plain HTTP and over TLS with a
// certificate made here, token refusal, unknown paths, and SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <thread>

#include "support/csv.h"
#include "support/fs.h"
#include "support/pyjson.h"
#include "support/subprocess.h"
#include "velmora/backend.h"
#include "velmora/errors.h"
#include "velmora/rpcserver.h"

extern char** environ;

namespace v = tessaro::velmora;
using Value = v::Value;

namespace {

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string slurp(const std::string& path) {
  try {
    return tessaro::support::csv::read_file(path);
  } catch (...) {
    return "";
  }
}

// One backend process with its output in files; killed on every exit path.
class Backend {
 public:
  Backend(const std::string& dir, std::vector<std::string> args) : out_(dir + "/server.out"), err_(dir + "/server.err") {
    std::vector<std::string> argv{std::string(TESSARO_BIN_DIR) + "/tessaro-backend"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Backend() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool wait_for_output(const std::string& text, double seconds = 20) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (out().find(text) != std::string::npos) return true;
      if (finished()) return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The exit status, or -1000 when it has not ended within `seconds`.
  int wait_exit(double seconds = 20) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (finished()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -100;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1000;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  bool started() const { return pid_ > 0; }

 private:
  bool finished() {
    if (exited_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"/users", "/users/u1", "/private", "/logs"}) ::mkdir((root() + sub).c_str(), 0700);
    std::ofstream(root() + "/private/users.csv") << "email,token,userid\nann@example.org,good-token,u1\n";
    port = free_port();
  }
  std::string root() { return dir.path(); }
  std::vector<std::string> args(bool tls) {
    std::vector<std::string> a{"-local", "-port", std::to_string(port), "-usersdir", root() + "/users",
                               "-pemdir", root() + "/private", "-logdir", root() + "/logs"};
    if (!tls) a.push_back("-nossl");
    return a;
  }
  std::string where() { return "localhost:" + std::to_string(port); }
  tessaro::support::fs::ScratchDir dir{"backendsrv"};
  int port = 0;
};

TEST_F(Server, PlainHttpAnswersRefusesAndStopsOnSigterm) {
  Backend b(root(), args(false));
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(b.wait_for_output("RPC server running on: " + where())) << b.out() << b.err();
  v::XmlRpcBackend rpc("http://127.0.0.1:" + std::to_string(port), "", 30);
  EXPECT_EQ(rpc.call("version", Value::array()), 0.991);
  EXPECT_EQ(rpc.call("about", Value::array()), v::rpcserver::about());
  EXPECT_EQ(rpc.call("isBusy", Value::array()), false);
  try {
    rpc.call("capacity", {"wrong-token", "clean.csv"});
    FAIL() << "a bad token was accepted";
  } catch (const v::RpcFault& f) {
    EXPECT_NE(std::string(f.what()).find("UnAuthorizedUserException"), std::string::npos) << f.what();
  }
  struct stat st;
  EXPECT_NE(::stat((root() + "/logs/u1.log").c_str(), &st), 0);  // refused before the log is opened
  EXPECT_THROW(rpc.call("terminate", Value::array()), v::RpcFault);
  EXPECT_THROW(rpc.call("capacity", {"good-token", "../private/users.csv"}), v::RpcFault);

  // A real operation in the user's folder.
  std::ofstream(root() + "/users/u1/clean.csv")
      << tessaro::support::csv::read_file(std::string(TESSARO_SOURCE_DIR) + "/tests/data/iris_clean.csv");
  Value meter = tessaro::support::pyjson::loads(rpc.call("capacity", {"good-token", "clean.csv", true}).get<std::string>());
  EXPECT_EQ(meter.at("instances"), 150);
  EXPECT_EQ(::stat((root() + "/logs/u1.log").c_str(), &st), 0);

  httplib::Client web("127.0.0.1", port);
  web.set_connection_timeout(10);
  web.set_read_timeout(10);
  auto res = web.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  auto huge = web.Post("/RPC2", std::string(2 << 20, 'x'), "text/xml");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  EXPECT_EQ(rpc.call("version", Value::array()), 0.991);  // and it goes on serving

  b.signal(SIGTERM);
  EXPECT_EQ(b.wait_exit(), 0);
  std::string out = b.out();
  auto at = [&](const std::string& s) { return out.find(s); };
  EXPECT_EQ(out.rfind(v::rpcserver::about() + "\nStarting RPC server on: " + where() + "\n", 0), 0u) << out;
  ASSERT_NE(at("RPCServer got signal: 15\nShutting down RPC server\n"), std::string::npos) << out;
  EXPECT_LT(at("Shutting down"), at("Terminating RPC server running on: " + where() + "\n"));
}

TEST_F(Server, TlsWithATestCertificateThatTheClientVerifies) {
  tessaro::support::subprocess::Options o;
  o.timeout_seconds = 60;
  auto made = tessaro::support::subprocess::run(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root() + "/private/privkey.pem", "-out",
       root() + "/private/fullchain.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost,IP:127.0.0.1"},
      o);
  ASSERT_EQ(made.status, 0) << made.err;
  Backend b(root(), args(true));
  ASSERT_TRUE(b.wait_for_output("RPC server running on: " + where())) << b.out() << b.err();
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  v::XmlRpcBackend trusted(url, root() + "/private/fullchain.pem", 30);
  EXPECT_EQ(trusted.call("version", Value::array()), 0.991);
  // Without the test authority the certificate cannot be verified.
  v::XmlRpcBackend untrusted(url, "", 30);
  EXPECT_THROW(untrusted.call("version", Value::array()), v::ConnectionError);
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait_exit(), 0);
}

TEST_F(Server, RefusesToStartWithoutUserStoreOrKeys) {
  ::unlink((root() + "/private/users.csv").c_str());
  Backend no_users(root(), args(false));
  EXPECT_EQ(no_users.wait_exit(), 1);
  EXPECT_NE(no_users.err().find("users.csv"), std::string::npos) << no_users.err();

  std::ofstream(root() + "/private/users.csv") << "email,token,userid\n";
  Backend no_keys(root(), args(true));
  EXPECT_EQ(no_keys.wait_exit(), 1);
  EXPECT_NE(no_keys.err().find("privkey.pem"), std::string::npos) << no_keys.err();

  Backend bad_option(root(), {"-port", "eighty"});
  EXPECT_EQ(bad_option.wait_exit(), 2);
}

}  // namespace
