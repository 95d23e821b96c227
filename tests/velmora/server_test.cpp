// tessaro-backend on loopback: XML-RPC over plain HTTP and over TLS with a
// certificate made here, token refusal, unknown paths, and SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/csv.h"
#include "support/fs.h"
#include "support/pyjson.h"
#include "support/subprocess.h"
#include "velmora/backend.h"
#include "velmora/errors.h"
#include "velmora/rpcserver.h"
#include "velmora/server.h"
#include "backend_process.h"
#include "loopback.h"

extern char** environ;

namespace v = tessaro::velmora;
using Value = v::Value;

namespace {

// A raw client connection to the backend on loopback.
struct Client {
  int fd = -1;
  explicit Client(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // Sends `head`, then `body_piece` `pieces` times, reading the answer as
  // soon as one comes (the server may refuse before the body has arrived);
  // answers what the server said within `seconds`.
  std::string exchange(const std::string& head, const std::string& body_piece, int pieces, double seconds) {
    std::string out = head, answer;
    std::size_t sent = 0;
    int left = pieces;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (sent == out.size() && left > 0) {
        out = body_piece;
        sent = 0;
        --left;
      }
      const bool sending = sent < out.size();
      pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (p.revents & POLLIN) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (p.revents & POLLOUT) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) sending_failed = true;
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      if (p.revents & (POLLERR | POLLHUP)) break;
    }
    return answer;
  }
  bool sending_failed = false;
};

std::string xml_call(const std::string& method, const std::string& prolog = "") {
  return prolog + "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
         "</methodName><params></params></methodCall>";
}

std::string post_head(const std::string& extra, std::size_t length) {
  return "POST /RPC2 HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n" + extra +
         (length == std::string::npos ? "" : "Content-Length: " + std::to_string(length) + "\r\n") + "\r\n";
}

// A call (of `version` unless said) whose last parameter is one list of `n`
// empty values: every eight bytes an element for the XML library to build.
std::string dense_call(int n, const std::string& method = "version", const std::string& params_before = "") {
  std::string values;
  for (int i = 0; i < n; ++i) values += "<value/>";
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" + params_before +
         "<param><value><array><data>" + values + "</data></array></value></param></params></methodCall>";
}

// `n` clients posting the same body at once, each on its own connection;
// their raw answers once joined.
struct Posters {
  Posters(int port, const std::string& body, int n) : answers(static_cast<std::size_t>(n)) {
    for (std::size_t i = 0; i < answers.size(); ++i)
      threads.emplace_back([this, port, &body, i] {
        Client c(port);
        answers[i] = c.exchange(post_head("", body.size()) + body, "", 0, 120);
      });
  }
  ~Posters() { join(); }
  void join() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  std::vector<std::string> answers;
  std::vector<std::thread> threads;
};

// `n` zero bytes, gzip-compressed: a few kB that ask for much more.
std::string gzip_bomb(std::size_t n) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(n, '\0'), out(deflateBound(&z, n), '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(n);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Resident and peak memory of a process, in kB, from /proc.
long memory_kb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

std::string slurp(const std::string& path) {
  try {
    return tessaro::support::csv::read_file(path);
  } catch (...) {
    return "";
  }
}

// One backend process with its output in files; killed on every exit path.
// With `address_space_kb`, under that limit of its address space.
class Backend : public backend_test::BackendProcess {
 public:
  Backend(const std::string& dir, const std::vector<std::string>& args, long address_space_kb = 0)
      : BackendProcess(dir, args, backend_test::Limits{static_cast<rlim_t>(address_space_kb) * 1024}) {}
};

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_test::make_server_folders(root());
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
  // The server may close the connection while the oversized body is still
  // being sent; that must fail the request, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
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
  // Refused either with 413 or by closing the connection before the whole
  // body was sent; never read and served.
  auto huge = web.Post("/RPC2", std::string(2 << 20, 'x'), "text/xml");
  if (huge) {
    EXPECT_EQ(huge->status, 413);
  }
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
  const auto made = backend_test::make_test_certificate(root() + "/private");
  ASSERT_EQ(made.status, 0) << made.err;
  Backend b(root(), args(true));
  ASSERT_TRUE(b.wait_for_output("RPC server running on: " + where())) << b.out() << b.err();
  // Connections that never begin their handshake, or send no TLS at all.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<Client>(port));
  Client garbage(port);
  EXPECT_EQ(garbage.exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", 0, 5), "");
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  v::XmlRpcBackend trusted(url, root() + "/private/fullchain.pem", 5);
  EXPECT_EQ(trusted.call("version", Value::array()), 0.991);
  // Without the test authority the certificate cannot be verified.
  v::XmlRpcBackend untrusted(url, "", 30);
  EXPECT_THROW(untrusted.call("version", Value::array()), v::ConnectionError);
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait_exit(5), 0);
}

TEST_F(Server, RefusesToStartWithoutUserStoreOrKeys) {
  ::unlink((root() + "/private/users.csv").c_str());
  Backend no_users(root(), args(false));
  EXPECT_EQ(no_users.wait_exit(), 1);
  EXPECT_NE(no_users.err().find("cannot read " + root() + "/private/users.csv"), std::string::npos) << no_users.err();
  EXPECT_NE(no_users.err().find("first line is email,token,userid"), std::string::npos) << no_users.err();

  std::ofstream(root() + "/private/users.csv") << "email,token,userid\n";
  Backend no_keys(root(), args(true));
  EXPECT_EQ(no_keys.wait_exit(), 1);
  EXPECT_NE(no_keys.err().find("privkey.pem"), std::string::npos) << no_keys.err();

  Backend bad_option(root(), {"-port", "eighty"});
  EXPECT_EQ(bad_option.wait_exit(), 2);

  // One token given to two users would act as the later of them.
  std::ofstream(root() + "/private/users.csv")
      << "email,token,userid\nann@example.org,shared,u1\n\nbob@example.org,shared,u2\n";
  Backend shared_token(root(), args(false));
  EXPECT_EQ(shared_token.wait_exit(), 1);
  EXPECT_NE(shared_token.err().find("line 4 repeats the token of line 2"), std::string::npos) << shared_token.err();
  EXPECT_EQ(shared_token.out().find("Starting RPC server"), std::string::npos) << shared_token.out();
}

// The server starts its threads before it says it runs, with stacks of the
// size they need: under a 1 GB address space it runs and serves. Where even
// they cannot be made, it ends at start as other start-up errors end: one
// line and status 1, never a running line and then an abort.
TEST_F(Server, StartsItsThreadsBeforeItSaysItRuns) {
  {
    Backend b(root(), args(false), 1 << 20);
    ASSERT_TRUE(b.wait_for_output("RPC server running on: " + where())) << b.out() << b.err();
    v::XmlRpcBackend rpc("http://127.0.0.1:" + std::to_string(port), "", 30);
    EXPECT_EQ(rpc.call("version", Value::array()), 0.991);
    b.signal(SIGTERM);
    EXPECT_EQ(b.wait_exit(), 0) << b.err();
  }
  // Halves the limit between one under which the server runs and one under
  // which it cannot even load, until one meets the threads' start.
  long runs = 1 << 20, loads_not = 0;
  bool met = false;
  for (int step = 0; step < 16 && !met && runs - loads_not > 1024; ++step) {
    const long limit = (runs + loads_not) / 2;
    Backend b(root(), args(false), limit);
    if (b.wait_for_output("RPC server running on: ")) {
      // Having said so, it serves.
      ASSERT_EQ(b.wait_exit(1), -1000) << "under " << limit << " kB it said it runs, then ended: " << b.err();
      runs = limit;
      continue;
    }
    const int status = b.wait_exit(20);
    const std::string err = b.err();
    met = err.find("threads") != std::string::npos;
    if (met) {
      EXPECT_EQ(status, 1) << "under " << limit << " kB: " << err;
      // The line that says how the table was sized, then the failure's.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    } else {
      loads_not = limit;
    }
  }
  EXPECT_TRUE(met) << "no limit between " << loads_not << " and " << runs << " kB met the threads' start";
}

// The requests a hostile client sends before any token is checked: each is
// refused from its header or at the first marker, and reading a refused body
// stops at the size limit whatever its transfer coding.
TEST_F(Server, HostileBodiesAreRefusedBeforeTheyCostAnything) {
  Backend b(root(), args(false));
  ASSERT_TRUE(b.wait_for_output("RPC server running on: " + where())) << b.out() << b.err();

  std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + (i > 1 ? std::to_string(i - 1) : std::string()) + ";";
    laughs += "\">";
  }
  laughs += "]>";
  std::string utf16;
  for (char c : xml_call("version", "<!DOCTYPE x [<!ENTITY e \"e\">]>")) utf16 += std::string{c, '\0'};
  const std::string malformed_i8 =
      "<?xml version=\"1.0\"?><methodCall><methodName>version</methodName><params><param><value><i8>4L</i8>"
      "</value></param></params></methodCall>";
  const char* no_dtd = "a document type or entity declaration";
  const std::vector<std::array<std::string, 3>> documents = {
      {"entity expansion", xml_call("&lol9;", "<?xml version=\"1.0\"?>" + laughs), no_dtd},
      {"lower-case declaration", xml_call("version", "<!doctype x [<!entity e \"e\">]>"), no_dtd},
      {"UTF-16", "\xff\xfe" + utf16, no_dtd},
      // The XML-RPC library itself would crash on this one.
      {"malformed 64-bit integer", malformed_i8, "malformed 64-bit integer"},
  };
  for (const auto& [what, body, says] : documents) {
    Client c(port);
    std::string answer = c.exchange(post_head("", body.size()) + body, "", 0, 10);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << what << ": " << answer;
    EXPECT_NE(answer.find(says), std::string::npos) << what << ": " << answer;
  }

  const long peak_before = memory_kb(b.pid(), "VmHWM:");
  const std::string bomb = gzip_bomb(64 << 20);
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  const std::string version = xml_call("version");
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", version.size());
  const std::string chunked_version = size_line + version + "\r\n0\r\n\r\n";
  struct Refusal {
    const char* what;
    std::string head, piece;
    int pieces;
    const char* status;
  };
  const std::vector<Refusal> refusals = {
      {"16 MiB chunked", post_head("Transfer-Encoding: chunked\r\n", std::string::npos), chunk, 256, "413"},
      {"gzip", post_head("Content-Encoding: gzip\r\n", bomb.size()) + bomb, "", 0, "415"},
      {"brotli", post_head("Content-Encoding: br\r\n", 100), std::string(100, 'b'), 1, "415"},
      {"other transfer coding", post_head("Transfer-Encoding: gzip, chunked\r\n", std::string::npos), chunk, 32,
       "501"},
      {"declared too long", post_head("", 2 << 20), std::string(1 << 20, 'x'), 2, "413"},
      {"bad length", post_head("Content-Length: -5\r\n", std::string::npos), "", 0, "400"},
      // Framed two ways: each would be served by one reading of the header.
      {"two lengths", post_head("Content-Length: 5\r\n", version.size()) + version, "", 0, "400"},
      {"length and chunked", post_head("Transfer-Encoding: chunked\r\n", version.size()) + chunked_version, "",
       0, "400"},
      {"two codings",
       post_head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", std::string::npos) +
           chunked_version,
       "", 0, "400"},
      {"other path", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "", 0, "404"},
  };
  for (const auto& r : refusals) {
    Client c(port);
    std::string answer = c.exchange(r.head, r.piece, r.pieces, 10);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + r.status, 0), 0u) << r.what << ": " << answer.substr(0, 200);
  }
  // A long unknown name is shown cut short in its fault.
  {
    const std::string call = xml_call(std::string(400 << 10, 'm'));
    Client c(port);
    std::string answer = c.exchange(post_head("", call.size()) + call, "", 0, 10);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("no such operation: mmmm"), std::string::npos) << answer.substr(0, 2000);
    EXPECT_LT(answer.size(), 2000u);
  }
  const long peak_after = memory_kb(b.pid(), "VmHWM:");
  EXPECT_LT(peak_after - peak_before, 8 * 1024) << "peak memory grew from " << peak_before << " kB to " << peak_after
                                                << " kB";

  v::XmlRpcBackend rpc("http://127.0.0.1:" + std::to_string(port), "", 10);
  EXPECT_EQ(rpc.call("version", Value::array()), 0.991);
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait_exit(5), 0);
}

// Header lines that HTTP/1.1 does not allow, which a proxy in front may read
// otherwise than the server, are refused with 400; a body framed neither by
// a length nor by chunks with 411, not read until the client closes.
TEST_F(Server, MalformedHeaderLinesAreRefused) {
  Backend b(root(), args(false));
  ASSERT_TRUE(b.wait_for_output("RPC server running on: " + where())) << b.out() << b.err();
  const std::string version = xml_call("version");
  const std::size_t n = version.size();
  const struct {
    const char* what;
    std::string head;
    const char* status;
  } cases[] = {
      {"well formed", post_head("X-Note:  a b \r\n", n), "200"},
      {"blank before the colon", post_head("Content-Length : 5\r\n", n), "400"},
      {"coding with a blank beside a length", post_head("Transfer-Encoding : chunked\r\n", n), "400"},
      {"folded line", post_head("X-Note: a\r\n b\r\n", n), "400"},
      {"NUL in a value", post_head(std::string("X-Note: a\0b\r\n", 12), n), "400"},
      {"empty coding beside a length", post_head("Transfer-Encoding:\r\n", n), "400"},
      {"line without CR", post_head("Transfer-Encoding: chunked\n", n), "400"},
      {"neither length nor chunks", post_head("", std::string::npos), "411"},
  };
  for (const auto& c : cases) {
    Client client(port);
    // The client stays connected: an answer must not wait for it to close.
    const std::string answer = client.exchange(c.head + version, "", 0, 10);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.what << ": " << answer.substr(0, 200);
  }
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait_exit(5), 0);
}

// Clients that connect and say nothing, or stall inside their request, hold
// no reader that others need; a stopping server does not wait for them.
TEST_F(Server, IdleAndStalledClientsNeitherBlockServiceNorShutdown) {
  Backend b(root(), args(false));
  ASSERT_TRUE(b.wait_for_output("RPC server running on: " + where())) << b.out() << b.err();
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 50; ++i) holders.push_back(std::make_unique<Client>(port));
  for (int i = 0; i < 12; ++i) {
    holders.push_back(std::make_unique<Client>(port));
    const std::string part = i % 2 ? "POST /RPC2 HTTP/1.1\r\nHost: x\r\n" : post_head("", 500) + "<?xml";
    ::send(holders.back()->fd, part.data(), part.size(), MSG_NOSIGNAL);
  }
  for (const auto& h : holders) ASSERT_GE(h->fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Bounded by the client's own time limit: 2 s, room for a loaded machine.
  v::XmlRpcBackend rpc("http://127.0.0.1:" + std::to_string(port), "", 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rpc.call("version", Value::array()), 0.991);

  b.signal(SIGTERM);
  EXPECT_EQ(b.wait_exit(5), 0) << "the server outlived its idle connections";
  EXPECT_NE(b.out().find("Terminating RPC server running on: " + where()), std::string::npos) << b.out();
}

// What a call answers, or the error that ended it, as a text.
std::string outcome(v::XmlRpcBackend& rpc, const std::string& op, const Value& args) {
  try {
    return rpc.call(op, args).dump();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Nothing a client sends without a token keeps another caller waiting: while
// an operation holds its turn (its predictor waits for a word from the
// test), forty clients post dense half-megabyte calls of an operation that
// takes the turn, and every one of them is parsed and refused for its token
// (or turned away to come again, when too many wait for their parse), and
// `version` and `about` are answered, before the operation's own call
// returns. Once it has, an authenticated call is served while forty more
// arrive.
TEST_F(Server, LargeBodiesHoldNoCallerUp) {
  ::signal(SIGPIPE, SIG_IGN);
  Backend b(root(), args(false));
  ASSERT_TRUE(b.wait_for_output("RPC server running on: " + where())) << b.out() << b.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string user = root() + "/users/u1";
  std::ofstream(user + "/a.py") << "import os, sys, time\n"
                                   "open(sys.argv[0] + '.pid', 'w').write(str(os.getpid()))\n"
                                   "for _ in range(6000):\n"
                                   "    if os.path.exists(sys.argv[0] + '.go'): break\n"
                                   "    time.sleep(0.05)\n";
  std::ofstream(user + "/clean.csv") << "1,0\n2,1\n";
  std::atomic<bool> job_answered{false};
  std::thread job([&] {
    v::XmlRpcBackend rpc(url, "", 600);
    outcome(rpc, "systemmeter", {"good-token", "a.py", "model.pt", "clean.csv", true});
    job_answered = true;
  });
  // The predictor goes on at the word, on every way out of the test.
  const std::function<void()> go = [&] {
    std::ofstream(user + "/a.py.go") << "go";
    if (job.joinable()) job.join();
  };
  struct Release {
    const std::function<void()>& go;
    ~Release() { go(); }
  } release{go};
  bool started = false;
  for (int i = 0; i < 600 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = !slurp(user + "/a.py.pid").empty();
  }
  ASSERT_TRUE(started) << "the predictor never started: " << b.err();

  const std::string dense = dense_call(62000, "capacity", "<param><value>no-token</value></param>");
  {
    Posters wave(port, dense, 40);
    // Bounded by the client's own time limit: a stall, not a slow machine, misses it.
    v::XmlRpcBackend probe(url, "", 30);
    EXPECT_EQ(outcome(probe, "version", Value::array()), "0.991");
    EXPECT_EQ(outcome(probe, "about", Value::array()), Value(v::rpcserver::about()).dump());
    wave.join();
    EXPECT_FALSE(job_answered) << "the operation ended before the large bodies were answered";
    std::size_t parsed = 0;
    for (const auto& answer : wave.answers) {
      if (answer.rfind("HTTP/1.1 503", 0) == 0) {
        EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer.substr(0, 200);
        continue;
      }
      ++parsed;
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
      EXPECT_NE(answer.find("UnAuthorizedUserException"), std::string::npos) << answer.substr(0, 1000);
    }
    EXPECT_GT(parsed, 0u);
  }
  go();
  EXPECT_TRUE(job_answered);

  std::ofstream(user + "/iris.csv")
      << tessaro::support::csv::read_file(std::string(TESSARO_SOURCE_DIR) + "/tests/data/iris_clean.csv");
  Posters wave(port, dense, 40);
  v::XmlRpcBackend rpc(url, "", 60);
  const std::string meter = outcome(rpc, "capacity", {"good-token", "iris.csv", true});
  EXPECT_NE(meter.find("instances"), std::string::npos) << meter;
  wave.join();
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait_exit(), 0);
}

// The memory a request took is handed back whatever its byte size: calls
// just under 64 KB but dense with elements leave the server as they found it.
TEST_F(Server, DenseBodiesGiveTheirMemoryBack) {
  ::signal(SIGPIPE, SIG_IGN);
  Backend b(root(), args(false));
  ASSERT_TRUE(b.wait_for_output("RPC server running on: " + where())) << b.out() << b.err();
  v::XmlRpcBackend rpc("http://127.0.0.1:" + std::to_string(port), "", 30);
  EXPECT_EQ(rpc.call("version", Value::array()), 0.991);
  const long before = memory_kb(b.pid(), "VmRSS:");
  const std::string dense = dense_call(7800);
  ASSERT_LT(post_head("", dense.size()).size() + dense.size(), 64u << 10);
  // Bodies without a token are parsed one at a time; on a loaded machine
  // some may wait past their turn's bound and be asked to come again.
  std::size_t served = 0;
  for (int round = 0; round < 3; ++round) {
    Posters wave(port, dense, 32);
    wave.join();
    for (const auto& answer : wave.answers) {
      const bool ok = answer.rfind("HTTP/1.1 200", 0) == 0;
      served += ok;
      EXPECT_TRUE(ok || (answer.rfind("HTTP/1.1 503", 0) == 0 && answer.find("Retry-After: ") != std::string::npos))
          << answer.substr(0, 200);
    }
  }
  EXPECT_GT(served, 0u);
  EXPECT_EQ(rpc.call("version", Value::array()), 0.991);
  const long after = memory_kb(b.pid(), "VmRSS:");
  EXPECT_LT(after - before, 16 * 1024) << "resident memory grew from " << before << " kB to " << after << " kB";
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait_exit(), 0);
}

}  // namespace

// A stopping server ends the programs its running job started: a predictor
// that the system meter runs does not outlive it.
TEST_F(Server, SigtermDuringAJobEndsTheProgramsItStarted) {
  Backend b(root(), args(false));
  ASSERT_TRUE(b.wait_for_output("RPC server running on: " + where())) << b.out() << b.err();
  const std::string user = root() + "/users/u1";
  std::ofstream(user + "/a.py") << "import os, sys, time\n"
                                   "open(sys.argv[0] + '.pid', 'w').write(str(os.getpid()))\n"
                                   "time.sleep(60)\n";
  std::ofstream(user + "/clean.csv") << "1,0\n2,1\n";
  // The server ends while the call waits: the call gets a fault, not a
  // dropped connection.
  std::string answer;
  std::thread caller([&] {
    v::XmlRpcBackend rpc("http://127.0.0.1:" + std::to_string(port), "", 60);
    try {
      rpc.call("systemmeter", {"good-token", "a.py", "model.pt", "clean.csv", true});
      answer = "a result";
    } catch (const v::RpcFault& f) {
      answer = std::string("fault: ") + f.what();
    } catch (const std::exception& e) {
      answer = std::string("error: ") + e.what();
    }
  });
  pid_t child = 0;
  for (int i = 0; i < 400 && child <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child = std::atoi(slurp(user + "/a.py.pid").c_str());
  }
  ASSERT_GT(child, 0) << "the predictor never started: " << b.err();
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait_exit(5), 0);
  // Gone, or a zombie waiting for its new parent to reap it.
  auto ended = [&] {
    std::string stat = slurp("/proc/" + std::to_string(child) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  for (int i = 0; i < 60 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ended()) << "the predictor " << child << " outlived the server";
  caller.join();
  EXPECT_EQ(answer.rfind("fault: ", 0), 0u) << answer;
  EXPECT_NE(answer.find("shutting down"), std::string::npos) << answer;
  // The shutdown lines reach the console though the job's output was
  // captured; the closing line does not come, as the process ends at once.
  const std::string out = b.out();
  EXPECT_NE(out.find("RPCServer got signal: 15\nShutting down RPC server\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Terminating RPC server"), std::string::npos) << out;
}

// The memory limit that sizes the table is the smallest along the process's
// own cgroup path, as its cgroup file names it, up to the root (v2), or
// along the memory controller's own path (v1); with no such file, the
// roots' limits hold.
TEST(CgroupLimit, ReadAlongTheProcessesOwnPath) {
  const struct {
    const char* name;
    const char* self;                                       // the process's cgroup file; null: none
    std::vector<std::pair<std::string, std::string>> tree;  // limit files under the root
    long long megabytes;                                    // -1: no limit
    const char* file;                                       // the file that set it, under the root
  } cases[] = {
      {"v2, own group", "0::/system.slice/tessaro.service\n",
       {{"system.slice/memory.max", "max\n"}, {"system.slice/tessaro.service/memory.max", "268435456\n"}}, 256,
       "/system.slice/tessaro.service/memory.max"},
      {"v2, a parent's", "0::/system.slice/tessaro.service\n",
       {{"system.slice/memory.max", "104857600\n"}, {"system.slice/tessaro.service/memory.max", "max\n"}}, 100,
       "/system.slice/memory.max"},
      {"v2, the root's smaller", "0::/a\n", {{"memory.max", "52428800\n"}, {"a/memory.max", "104857600\n"}}, 50,
       "/memory.max"},
      {"v2, none set", "0::/a/b\n", {{"a/memory.max", "max\n"}}, -1, ""},
      {"v1, the memory controller's own", "4:cpu,cpuacct:/elsewhere\n9:memory:/user/job\n",
       {{"memory/user/job/memory.limit_in_bytes", "314572800\n"},
        {"memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"cpu,cpuacct/elsewhere/memory.limit_in_bytes", "1048576\n"}},
       300, "/memory/user/job/memory.limit_in_bytes"},
      {"no cgroup file: the roots", nullptr, {{"memory.max", "73400320\n"}}, 70, "/memory.max"},
  };
  for (const auto& c : cases) {
    tessaro::support::fs::ScratchDir dir("cgroup");
    const std::string root = dir.path() + "/sys";
    std::filesystem::create_directories(root);
    for (const auto& [file, text] : c.tree) {
      std::filesystem::create_directories(std::filesystem::path(root + "/" + file).parent_path());
      std::ofstream(root + "/" + file) << text;
    }
    const std::string self = dir.path() + "/cgroup";
    if (c.self) std::ofstream(self) << c.self;
    const auto limit = tessaro::velmora::server::cgroup_memory_limit(self, root);
    if (c.megabytes < 0) {
      EXPECT_FALSE(limit) << c.name << ": " << limit->file;
      continue;
    }
    ASSERT_TRUE(limit) << c.name;
    EXPECT_EQ(limit->bytes, static_cast<std::size_t>(c.megabytes) << 20) << c.name;
    EXPECT_EQ(limit->file, root + c.file) << c.name;
  }
}
