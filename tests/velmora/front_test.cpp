// The server's HTTP front in this process, with few workers: large bodies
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fs.h"
#include "velmora/backend.h"
#include "velmora/errors.h"
#include "velmora/rpcserver.h"
#include "loopback.h"
#include "velmora/server_gate.h"
#include "velmora/server_pace.h"
#include "velmora/userdb.h"

namespace v = tessaro::velmora;
namespace srv = tessaro::velmora::server;
using Value = v::Value;

namespace {

using Gate = srv::ParseGate;

// Records how each waiting body's wait for a turn ended.
struct Waits {
  std::vector<std::pair<std::string, Gate::Entry>> ended;
  Gate::Resume of(const std::string& name) {
    return [this, name](Gate::Entry e) { ended.emplace_back(name, e); };
  }
};

// A turn goes to the body that has waited longest, one with a valid token
// before any without; a body is turned away when too many of its kind wait,
// when no turn comes in time, or when the server stops.
TEST(ParseGate, TurnsGoInOrderTrustedFirstAndEveryWaitIsBounded) {
  using E = Gate::Entry;
  using Ended = std::vector<std::pair<std::string, E>>;
  std::atomic<bool> stopping{false};
  Waits w;
  Gate gate(1, 2, 60, stopping);
  ASSERT_TRUE(gate.enter(false, w.of("held")));
  EXPECT_FALSE(gate.enter(false, w.of("first")));
  EXPECT_FALSE(gate.enter(false, w.of("second")));
  // Two without a token wait already: a third is turned away at once.
  EXPECT_FALSE(gate.enter(false, w.of("third")));
  EXPECT_EQ(w.ended, (Ended{{"third", E::Busy}}));
  EXPECT_FALSE(gate.enter(true, w.of("trusted")));
  EXPECT_EQ(gate.waiting(), 3u);
  gate.leave(false);
  gate.leave(true);
  gate.leave(false);
  EXPECT_EQ(w.ended, (Ended{{"third", E::Busy}, {"trusted", E::Entered}, {"first", E::Entered}, {"second", E::Entered}}));

  Waits late;
  Gate brief(1, 4, 0.05, stopping);
  ASSERT_TRUE(brief.enter(true, late.of("held")));
  EXPECT_FALSE(brief.enter(true, late.of("waits")));
  brief.expire();
  EXPECT_TRUE(late.ended.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  brief.expire();  // no turn came in time
  EXPECT_EQ(late.ended, (Ended{{"waits", E::Busy}}));

  Waits stopped;
  Gate held(1, 4, 60, stopping);
  ASSERT_TRUE(held.enter(false, stopped.of("held")));
  EXPECT_FALSE(held.enter(false, stopped.of("waits")));
  stopping = true;
  held.expire();
  EXPECT_FALSE(held.enter(true, stopped.of("late")));
  EXPECT_EQ(stopped.ended, (Ended{{"waits", E::Stopped}, {"late", E::Stopped}}));
  EXPECT_EQ(held.waiting(), 0u);
}

// Bodies without a valid token never hold every turn: with two turns, one
// is always left for a caller with a token, who thus waits for no parse;
// with one, such a caller is next, waiting for one parse at most.
TEST(ParseGate, AnonymousBodiesLeaveATurnForTrustedOnes) {
  using E = Gate::Entry;
  using Ended = std::vector<std::pair<std::string, E>>;
  std::atomic<bool> stopping{false};
  Waits w;
  Gate two(2, 8, 60, stopping);
  ASSERT_TRUE(two.enter(false, w.of("anonymous")));
  EXPECT_FALSE(two.enter(false, w.of("second anonymous")));
  EXPECT_TRUE(two.enter(true, w.of("trusted")));
  EXPECT_FALSE(two.enter(false, w.of("third anonymous")));
  two.leave(true);  // the freed turn is not for bodies without a token
  EXPECT_TRUE(w.ended.empty());
  two.leave(false);
  EXPECT_EQ(w.ended, (Ended{{"second anonymous", E::Entered}}));
  two.leave(false);
  EXPECT_EQ(w.ended, (Ended{{"second anonymous", E::Entered}, {"third anonymous", E::Entered}}));
  two.leave(false);
  // Trusted bodies may take both.
  EXPECT_TRUE(two.enter(true, w.of("x")));
  EXPECT_TRUE(two.enter(true, w.of("y")));

  Waits v;
  Gate one(1, 8, 60, stopping);
  ASSERT_TRUE(one.enter(false, v.of("held")));
  EXPECT_FALSE(one.enter(false, v.of("anonymous")));
  EXPECT_FALSE(one.enter(true, v.of("trusted")));
  one.leave(false);
  EXPECT_EQ(v.ended, (Ended{{"trusted", E::Entered}}));
}

// Past its grace period a part of a request must have come at the minimum
// average rate, and never past its deadline; each byte earns more time.
TEST(Pace, CutsTricklersAndSparesHonestSlowLinks) {
  const srv::Pace pace{2, 500, 10};
  const struct {
    double elapsed;
    std::size_t bytes;
    bool late;
  } cases[] = {
      {1.9, 0, false},       // within the grace period, silent
      {2.1, 0, true},        // silent past it
      {2.1, 2, true},        // a byte a second
      {3.0, 1000, false},    // an honest slow link: 500 bytes a second
      {5.1, 1500, true},     // fell behind
      {9.9, 1 << 20, false}, // fast
      {10.0, 1 << 20, true}, // fast, but past the deadline
  };
  for (const auto& c : cases) EXPECT_EQ(pace.late(c.elapsed, c.bytes), c.late) << c.elapsed << " s, " << c.bytes;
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

// Three times as many clients as workers post dense bodies without a token,
// again and again. A small call is answered, and so is an authenticated
// call whose body is dense too (a long keep list), each before more than a
// few of the dense bodies ahead of it in line have been parsed: waiting
// bodies hold neither up.
TEST_F(Front, WaitingBodiesHoldUpNeitherSmallNorAuthenticatedCalls) {
  srv::FrontLimits limits;
  limits.workers = 8;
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
  // it, some two or three times the workers' number would have been parsed.
  EXPECT_LT(during_small, 8) << "dense bodies parsed while a small call waited";
  EXPECT_LT(during_ranking, 8) << "dense bodies parsed while an authenticated one waited";
  EXPECT_GT(refused, 0) << "no dense body was ever refused for want of a turn";
}

// Clients that send the first line of a request and no more, reconnecting
// whenever they are dropped: fewer of them than the table holds, then more.
// Either way a small call and an authenticated one are served.
TEST_F(Front, SlowHeadsMakeRoomForWellBehavedClients) {
  srv::FrontLimits limits;
  limits.workers = 4;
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

// A connection to the front on loopback, its receive bounded by `tick`.
int connect_to(int port, long tick_us = 100000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tick{0, tick_us};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what the server sends on `fd` until `ends` is in it; what came,
// short of it when the server closed or `until` passed.
std::string read_until(int fd, const std::string& ends, std::chrono::steady_clock::time_point until) {
  std::string answer;
  char buf[4096];
  while (answer.find(ends) == std::string::npos && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// Sends `pieces` on one connection, each after the pause before it, then
// reads the answer; its HTTP status, 0 when the server cut it or none came
// within `seconds`. An empty piece waits for the server's `100 Continue`,
// which shows that the server reads the connection.
int send_paced(int port, const std::vector<std::pair<double, std::string>>& pieces, double seconds) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  bool sent = true;
  for (const auto& [pause, piece] : pieces) {
    std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    if (piece.empty()) {
      sent = sent && read_until(fd, "\r\n\r\n", until).rfind("HTTP/1.1 100", 0) == 0;
    } else {
      sent = sent && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size());
    }
  }
  const std::string answer = sent ? read_until(fd, "\r\n", until) : "";
  ::close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// More clients than the table holds keep it full, reconnecting whenever
// dropped: heads that stopped after their first line, heads that go on
// sending a header line every tenth of a second, or bodies that come at
// 600 bytes a second (above the pace floor) toward 200,000 bytes, which
// they cannot reach within the request's limit. Room is made from the
// stalled heads and from those bodies, never from the busy heads' newcomers
// or a body that would end in time: an upload at a good pace, a call whose
// body pauses (as a lost packet makes it) and calls that have just come in
// are answered, beside those bodies without waiting for their limit.
TEST_F(Front, AFullTableMakesRoomOnlyFromClientsThatCannotBecomeAnAnswer) {
  srv::FrontLimits limits;
  limits.workers = 2;
  limits.max_connections = 8;
  start(limits);
  const auto head = [](std::size_t body, const std::string& extra = "") {
    return "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n" + extra +
           "Content-Length: " + std::to_string(body) + "\r\n\r\n";
  };
  const std::string version = xml_call("version", "");
  // 10 kB each tenth of a second; with `stall`, read by the server from
  // its first byte, and still for that long after its first 40 kB (as a
  // phone on the move is).
  const auto upload = [&](std::size_t kb, double stall = 0) {
    return [&, kb, stall] {
      const std::string body = xml_call("version", param("<string>" + std::string(kb << 10, 'x') + "</string>"));
      std::vector<std::pair<double, std::string>> pieces{{0, head(body.size())}};
      if (stall > 0) pieces = {{0, head(body.size(), "Expect: 100-continue\r\n")}, {0, ""}};
      for (std::size_t at = 0; at < body.size(); at += 10 << 10)
        pieces.emplace_back(stall > 0 && at == 40 << 10 ? stall : 0.1, body.substr(at, 10 << 10));
      return send_paced(port, pieces, 30);
    };
  };
  const std::size_t cut = version.size() - 40;
  const auto paused = [&] {
    return send_paced(port, {{0, head(version.size()) + version.substr(0, cut)}, {0.4, version.substr(cut)}}, 30);
  };
  // Its pause begins once the server reads it, so that the server sees it.
  const auto paused_in_table = [&] {
    return send_paced(port,
                      {{0, head(version.size(), "Expect: 100-continue\r\n")},
                       {0, ""},
                       {0, version.substr(0, cut)},
                       {1.0, version.substr(cut)}},
                      30);
  };
  const auto whole = [&](double seconds) {
    return [&, seconds] { return send_paced(port, {{0, head(version.size()) + version}}, seconds); };
  };
  enum class Kind { StalledHeads, BusyHeads, ShortBodies };
  const struct {
    const char* name;
    Kind crowd;
    std::function<int()> call;
    int times;
  } cases[] = {
      {"an upload beside stalled heads", Kind::StalledHeads, upload(300), 2},
      {"a paused body beside stalled heads", Kind::StalledHeads, paused, 4},
      {"calls that have just come in beside busy heads", Kind::BusyHeads, whole(30), 6},
      // Far within the 10 s the bodies may take.
      {"calls beside bodies that cannot end in time", Kind::ShortBodies, whole(5), 3},
      {"an upload at 100 kB/s beside those bodies", Kind::ShortBodies, upload(400), 1},
      {"an upload that stalls 2 s early on beside those bodies", Kind::ShortBodies, upload(400, 2.0), 1},
      {"a body that pauses 1 s near its end beside those bodies", Kind::ShortBodies, paused_in_table, 2},
  };
  for (const auto& c : cases) {
    Crowd crowd(12, [&](const std::atomic<bool>& ending) {
      const int fd = connect_to(port);
      if (fd < 0) return std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string first = c.crowd == Kind::ShortBodies ? head(200000) : "POST /RPC2 HTTP/1.1\r\n";
      bool dropped = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) <= 0;
      // Until the server drops it: busy heads send a header line of 70
      // bytes each tenth of a second (the read's time limit), the bodies
      // 120 bytes each fifth.
      for (int turn = 0; !dropped && !ending; ++turn) {
        if (c.crowd == Kind::BusyHeads)
          dropped = ::send(fd, "X-Pad: 0123456789012345678901234567890123456789012345678901234567890\r\n", 70,
                           MSG_NOSIGNAL) <= 0;
        if (c.crowd == Kind::ShortBodies && turn % 2 == 0)
          dropped = ::send(fd, std::string(120, ' ').data(), 120, MSG_NOSIGNAL) <= 0;
        char b;
        const ssize_t n = ::recv(fd, &b, 1, 0);
        dropped = dropped || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      }
      ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int answered = 0;
    for (int i = 0; i < c.times; ++i) answered += c.call() == 200;
    EXPECT_EQ(answered, c.times) << c.name;
  }
}

// Ten times as many clients as workers send a whole head that declares a
// body of 1000 bytes, then the body a byte at a time, reconnecting whenever
// dropped. Each is cut within seconds, far within the request's deadline,
// and meanwhile a small call and an authenticated one are served.
TEST_F(Front, TricklingBodiesAreCutEarlyAndHoldNoWorker) {
  srv::FrontLimits limits;
  limits.workers = 4;
  limits.request_seconds = 120;
  start(limits);
  std::mutex mu;
  std::vector<double> held;  // seconds each trickler kept its connection
  Crowd crowd(40, [&](const std::atomic<bool>& ending) {
    const int fd = connect_to(port);
    if (fd < 0) return;
    const auto since = std::chrono::steady_clock::now();
    const std::string head = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 1000\r\n\r\n";
    bool dropped = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0;
    auto next = since;
    while (!dropped && !ending) {
      if (std::chrono::steady_clock::now() >= next) {
        dropped = ::send(fd, "<", 1, MSG_NOSIGNAL) < 0;
        next += std::chrono::seconds(1);
      }
      char c;
      const ssize_t n = ::recv(fd, &c, 1, 0);
      dropped = dropped || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
    ::close(fd);
    if (!dropped) return;
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Bounded by the client's own time limit, far below the request's.
  EXPECT_EQ(outcome("version", Value::array(), 10), "0.991");
  const std::string status = outcome("lastJobStatus", {"good-token"}, 10);
  EXPECT_EQ(status.rfind("{\"reason\":", 0), 0u) << status;
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (held.size() >= 40) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  crowd.end();
  ASSERT_GE(held.size(), 40u) << "the trickling clients were not cut";
  EXPECT_LT(*std::max_element(held.begin(), held.end()), 30.0);
}

// Large bodies held at once share a budget: one that finds no room in it as
// it comes, by length or in chunks, is answered 503 to come again, while
// ordinary calls are served whatever it holds.
TEST_F(Front, BodiesBeyondTheMemoryBudgetAreAskedToComeAgain) {
  srv::FrontLimits limits;
  limits.body_memory = 100 << 10;
  start(limits);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10);
  const std::string small = xml_call("version", "");
  const std::string large = xml_call("version", param(std::string(200 << 10, 'x')));
  for (const bool chunked : {false, true}) {
    auto res = chunked ? c.Post("/RPC2",
                                [&](size_t offset, httplib::DataSink& sink) {
                                  const size_t piece = std::min<size_t>(16 << 10, large.size() - offset);
                                  sink.write(large.data() + offset, piece);
                                  if (offset + piece >= large.size()) sink.done();
                                  return true;
                                },
                                "text/xml")
                       : c.Post("/RPC2", large, "text/xml");
    ASSERT_TRUE(res) << (chunked ? "chunked" : "by length");
    EXPECT_EQ(res->status, 503) << (chunked ? "chunked" : "by length");
    EXPECT_EQ(res->get_header_value("Retry-After"), "1");
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(port, small, 10), 200);
}

// A user store that fails as no caller expects.
struct FailingStore : v::rpcserver::UserStore {
  explicit FailingStore(std::function<void()> f) : fail(std::move(f)) {}
  v::rpcserver::UserRecord authenticate_token(const std::string&) override {
    fail();
    return {};
  }
  std::function<void()> fail;
};

// A request whose serving meets a failure nobody looked for (an exception
// that is no std::exception, from the operation's check of its token or from
// the token check of a large body; a logic error there) is answered 500 and
// lets go of its connection: more such requests than the table holds leave
// it free for an ordinary call.
TEST_F(Front, UnlookedForFailuresAreAnswered500AndFreeTheirConnection) {
  srv::FrontLimits limits;
  limits.workers = 2;
  limits.max_connections = 3;
  start(limits);
  struct Odd {};
  const std::string small = xml_call("lastJobStatus", param("good-token"));
  const std::string large = xml_call("lastJobStatus", param("good-token") + param(std::string(300 << 10, 'x')));
  const struct {
    const char* name;
    std::function<void()> fail;
    const std::string& body;
  } cases[] = {
      {"odd, small body", [] { throw Odd{}; }, small},
      {"odd, large body", [] { throw Odd{}; }, large},
      {"logic error, large body", [] { throw std::logic_error("no"); }, large},
  };
  for (const auto& c : cases) {
    v::rpcserver::configure(std::make_shared<FailingStore>(c.fail), dir.path() + "/logs");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(post(port, c.body, 5), 500) << c.name;
  }
  EXPECT_EQ(outcome("version", Value::array(), 5), "0.991");
}

// A store that cannot judge the first token it is asked about, then
// accepts every one as the user u1's.
struct FlakyStore : v::rpcserver::UserStore {
  explicit FlakyStore(std::string folder) : userdir(std::move(folder)) {}
  v::rpcserver::UserRecord authenticate_token(const std::string& token) override {
    if (asked++ == 0) throw std::runtime_error("the store is down");
    v::rpcserver::UserRecord r;
    r.valid = true;
    r.token = token;
    r.userid = "u1";
    r.userdir = userdir;
    return r;
  }
  std::string userdir;
  std::atomic<int> asked{0};
};

// A call that may start a job, whose token the store cannot check, is
// refused with the reason, never run past the turn on a second look.
TEST_F(Front, ATokenCheckThatFailsRefusesTheCall) {
  srv::FrontLimits limits;
  limits.workers = 2;
  start(limits);
  auto store = std::make_shared<FlakyStore>(dir.path() + "/users/u1");
  v::rpcserver::configure(store, dir.path() + "/logs");
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30);
  const auto res = c.Post("/RPC2", xml_call("capacity", param("any-token") + param("none.csv")), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500) << res->body.substr(0, 300);
  EXPECT_NE(res->body.find("could not check the token"), std::string::npos) << res->body.substr(0, 300);
  EXPECT_EQ(store->asked, 1) << "the call was looked at again";
  EXPECT_FALSE(std::ifstream(dir.path() + "/logs/u1.log")) << "the call ran its job";
}

}  // namespace
