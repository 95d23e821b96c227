// The server's HTTP front in this process, with few readers: large bodies
// wait for their parse in order and for a bounded time, slow clients are cut
// short, and through both a small call and an authenticated one are served.
#include "velmora/server_front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fs.h"
#include "velmora/backend.h"
#include "velmora/errors.h"
#include "velmora/rpcserver.h"
#include "loopback.h"
#include "velmora/server_gate.h"
#include "velmora/userdb.h"

namespace v = tessaro::velmora;
namespace srv = tessaro::velmora::server;
using Value = v::Value;

namespace {

using Gate = srv::ParseGate;

// A turn goes to the body that has waited longest, one with a valid token
// before any without; a body is turned away when too many of its kind wait,
// when no turn comes in time, or when the server stops.
TEST(ParseGate, TurnsGoInOrderTrustedFirstAndEveryWaitIsBounded) {
  std::atomic<bool> stopping{false};
  Gate gate(1, 2, 60, stopping);
  ASSERT_EQ(gate.enter(false), Gate::Entry::Entered);
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> waiting;
  auto wait_in_turn = [&](const std::string& name, bool trusted) {
    const std::size_t before = gate.waiting();
    waiting.emplace_back([&, name, trusted] {
      if (gate.enter(trusted) != Gate::Entry::Entered) return;
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(name);
      gate.leave();
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (gate.waiting() == before && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(gate.waiting(), before) << name << " never waited";
  };
  wait_in_turn("first", false);
  wait_in_turn("second", false);
  // Two without a token wait already: a third is turned away at once.
  EXPECT_EQ(gate.enter(false), Gate::Entry::Busy);
  wait_in_turn("trusted", true);
  gate.leave();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"trusted", "first", "second"}));

  Gate brief(1, 4, 0.2, stopping);
  ASSERT_EQ(brief.enter(true), Gate::Entry::Entered);
  EXPECT_EQ(brief.enter(true), Gate::Entry::Busy);  // no turn came in time
  Gate::Entry stopped = Gate::Entry::Entered;
  Gate held(1, 4, 60, stopping);
  ASSERT_EQ(held.enter(false), Gate::Entry::Entered);
  std::thread stopped_waiter([&] { stopped = held.enter(false); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (held.waiting() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(held.waiting(), 1u);
  stopping = true;
  stopped_waiter.join();
  EXPECT_EQ(stopped, Gate::Entry::Stopped);
}

std::string xml_call(const std::string& method, const std::string& params) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" + params +
         "</params></methodCall>";
}

std::string param(const std::string& value) { return "<param><value>" + value + "</value></param>"; }

// Posts a body on its own connection; the HTTP status, 0 when none came.
int post(int port, const std::string& body, double seconds) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(static_cast<time_t>(seconds));
  c.set_read_timeout(static_cast<time_t>(seconds));
  c.set_write_timeout(static_cast<time_t>(seconds));
  auto res = c.Post("/RPC2", body, "text/xml");
  return res ? res->status : 0;
}

// Clients that go on doing `one` until told to stop.
struct Crowd {
  Crowd(int n, const std::function<void(const std::atomic<bool>& stop)>& one) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this, one] {
        while (!stop) one(stop);
      });
  }
  ~Crowd() { end(); }
  void end() {
    stop = true;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

// A front on loopback over plain HTTP with the user "good-token".
class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"/users", "/users/u1", "/logs"}) ::mkdir((dir.path() + sub).c_str(), 0700);
    std::ofstream(dir.path() + "/users.csv") << "email,token,userid\nann@example.org,good-token,u1\n";
    v::rpcserver::configure(std::make_shared<v::CsvUserDb>(dir.path() + "/users.csv", dir.path() + "/users"),
                            dir.path() + "/logs");
    port = free_port();
  }
  void start(const srv::FrontLimits& limits) {
    front = std::make_unique<srv::Front>(nullptr, limits);
    ASSERT_TRUE(front->bind("127.0.0.1", port));
    std::string why;
    ASSERT_TRUE(front->start(why)) << why;
  }
  void TearDown() override {
    if (front) {
      EXPECT_TRUE(front->stop(10));
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // What a call answers, or the error that ended it.
  std::string outcome(const std::string& op, const Value& args, double seconds) {
    v::XmlRpcBackend rpc(url(), "", seconds);
    try {
      return rpc.call(op, args).dump();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  tessaro::support::fs::ScratchDir dir{"front"};
  int port = 0;
  std::unique_ptr<srv::Front> front;
};

// Three times as many clients as readers post dense bodies without a token,
// again and again. A small call is answered, and so is an authenticated
// call whose body is dense too (a long keep list), each before more than a
// few of the dense bodies ahead of it in line have been parsed: waiting
// bodies hold neither up.
TEST_F(Front, WaitingBodiesHoldUpNeitherSmallNorAuthenticatedCalls) {
  srv::FrontLimits limits;
  limits.readers = 8;
  limits.heavy_parses = 1;
  start(limits);
  std::string empties;
  for (int i = 0; i < 62000; ++i) empties += "<value/>";
  const std::string dense = xml_call("version", param("<array><data>" + empties + "</data></array>"));
  std::atomic<int> parsed{0}, refused{0};
  Crowd crowd(24, [&](const std::atomic<bool>&) {
    const int status = post(port, dense, 60);
    if (status == 200) ++parsed;
    if (status == 503) ++refused;
  });
  for (int i = 0; i < 6000 && parsed < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(parsed, 8) << "the dense bodies were never parsed";

  const int before_small = parsed;
  EXPECT_EQ(outcome("version", Value::array(), 60), "0.991");
  const int during_small = parsed - before_small;

  std::string keep;
  for (int i = 0; i < 300; ++i) keep += "<value><i4>" + std::to_string(i) + "</i4></value>";
  const std::string ranking = xml_call("attributeRank", param("good-token") + param("clean.csv") +
                                                            param("<boolean>1</boolean>") +
                                                            param("<boolean>0</boolean>") + param("<i4>0</i4>") +
                                                            param("<i4>-1</i4>") +
                                                            param("<array><data>" + keep + "</data></array>"));
  const int before_ranking = parsed;
  EXPECT_EQ(post(port, ranking, 60), 200);
  const int during_ranking = parsed - before_ranking;
  crowd.end();
  // Had each call waited its place behind the dense bodies queued before
  // it, some two or three times the readers' number would have been parsed.
  EXPECT_LT(during_small, 8) << "dense bodies parsed while a small call waited";
  EXPECT_LT(during_ranking, 8) << "dense bodies parsed while an authenticated one waited";
  EXPECT_GT(refused, 0) << "no dense body was ever refused for want of a turn";
}

// Clients that send the first line of a request and no more, reconnecting
// whenever they are dropped: fewer of them than the table holds, then more.
// Either way a small call and an authenticated one are served.
TEST_F(Front, SlowHeadsMakeRoomForWellBehavedClients) {
  srv::FrontLimits limits;
  limits.readers = 4;
  limits.max_connections = 16;
  limits.head_seconds = 1;
  limits.request_seconds = 120;
  start(limits);
  for (const int slow : {12, 40}) {
    Crowd crowd(slow, [&](const std::atomic<bool>& ending) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      timeval tick{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string line = "POST /RPC2 HTTP/1.1\r\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        char c;
        // Until the server drops it (or the test ends).
        for (bool dropped = false; !dropped && !ending;) {
          const ssize_t n = ::recv(fd, &c, 1, 0);
          dropped = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
      }
      ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Bounded by the client's own time limit, far below the request's.
    EXPECT_EQ(outcome("version", Value::array(), 30), "0.991") << slow << " slow clients";
    const std::string status = outcome("lastJobStatus", {"good-token"}, 30);
    EXPECT_EQ(status.rfind("{\"reason\":", 0), 0u) << slow << " slow clients: " << status;
  }
}

}  // namespace
