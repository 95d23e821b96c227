// tessaro-backend against far more hostile clients than it has threads, on
// loopback: bodies trickled a byte a second (over plain HTTP and TLS), heads
// that stall, a low soft descriptor limit, anonymous isBusy calls and calls
// waiting for their turn (some of them abandoned) during a synchronous job,
// dense bodies under an address-space cap, and a valid
// token written in each form XML allows under anonymous load. In each, a
// `version` probe and an authenticated call must be answered within a bound
// that an event-driven front meets by far and a front that gives each slow
// client a thread misses by far. One thread drives every slow client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backend_process.h"
#include "loopback.h"
#include "support/fs.h"
#include "support/subprocess.h"
#include "velmora/backend.h"
#include "velmora/errors.h"

namespace v = tessaro::velmora;
using Clock = std::chrono::steady_clock;
using backend_test::BackendProcess;

namespace {

// What a probe may take. The clients here cost an event-driven front
// nothing, so it answers in milliseconds even on a loaded machine; a front
// that spends a thread on each slow client makes a probe wait for a slow
// client's deadline (about ten seconds) or longer.
constexpr double kBound = 6.0;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int connect_nonblocking(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string post(const std::string& body) {
  return "POST /RPC2 HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string xml_call(const std::string& method, const std::string& params = "") {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" + params +
         "</params></methodCall>";
}

std::string param(const std::string& value) { return "<param><value>" + value + "</value></param>"; }

// A call whose last parameter is one list of `n` empty values: every eight
// bytes an element for the XML library to build.
std::string dense_call(int n, const std::string& method = "version", const std::string& params_before = "") {
  std::string values;
  for (int i = 0; i < n; ++i) values += "<value/>";
  return xml_call(method, params_before + param("<array><data>" + values + "</data></array>"));
}

// Whether an HTTP answer is complete: its head and as much body as it says.
bool complete(const std::string& answer) {
  const auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = answer.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = head.find("content-length:");
  if (at == std::string::npos) return false;
  return answer.size() - head_end - 4 >= std::strtoull(head.c_str() + at + 15, nullptr, 10);
}

int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

// Many clients on one thread, each on its own connection, reconnecting
// whenever the server drops it (as a determined attacker would).
class Crowd {
 public:
  enum class Kind {
    TrickledBody,  // a complete head announcing 1000 bytes, then a byte a second
    StalledHead,   // one line of a head, then nothing
    Stalled,       // `request` as it is, then nothing
    Post,          // `request` whole, its answer read and kept
  };
  // A Post crowd sends each request once (`repeat` false) or again as soon
  // as it is answered. With `tls`, each client speaks TLS (its handshake
  // driven by the same loop) and verifies nothing.
  Crowd(int port, Kind kind, int n, std::string request = "", bool repeat = false, SSL_CTX* tls = nullptr)
      : port_(port), kind_(kind), request_(std::move(request)), repeat_(repeat), tls_(tls),
        clients_(static_cast<std::size_t>(n)) {
    if (kind_ == Kind::TrickledBody)
      request_ = "POST /RPC2 HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\nContent-Length: 1000\r\n\r\n";
    if (kind_ == Kind::StalledHead) request_ = "POST /RPC2 HTTP/1.1\r\n";
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (auto& c : clients_)
      if (c.fd >= 0) drop(c, false);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Connections open now (their connect, and handshake, done).
  int open() const { return open_; }
  // The answers of a Post crowd so far.
  std::vector<std::string> answers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
  }
  // Waits up to `seconds` for `n` answers; true when they came.
  bool wait_answers(std::size_t n, double seconds) const {
    const auto start = Clock::now();
    while (answers().size() < n && since(start) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return answers().size() >= n;
  }
  bool wait_open(int n, double seconds) const {
    const auto start = Clock::now();
    while (open_ < n && since(start) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return open_ >= n;
  }
  // Clients that have had a connection open (connected, and over TLS past
  // its handshake) at least once.
  int gathered() const { return gathered_; }
  bool wait_gathered(int n, double seconds) const {
    const auto start = Clock::now();
    while (gathered_ < n && since(start) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return gathered_ >= n;
  }

 private:
  struct Client {
    int fd = -1;
    SSL* ssl = nullptr;
    bool connected = false, ready = false, done = false, ever = false;
    short want = POLLOUT;  // what the handshake waits for
    std::size_t sent = 0, body_bytes = 0;
    Clock::time_point next_byte, retry_at;
    std::string answer;
  };

  void drop(Client& c, bool answered) {
    if (c.ready) --open_;
    if (c.ssl) SSL_free(c.ssl);
    c.ssl = nullptr;
    ::close(c.fd);
    c.fd = -1;
    c.connected = c.ready = false;
    if (kind_ == Kind::Post && answered) {
      std::lock_guard<std::mutex> lock(mu_);
      answers_.push_back(c.answer.substr(0, 4096));
      if (!repeat_) c.done = true;
    }
    c.answer.clear();
    c.sent = c.body_bytes = 0;
    c.retry_at = Clock::now() + std::chrono::milliseconds(100);
  }

  void send_some(Client& c) {
    const auto now = Clock::now();
    std::string_view out;
    if (c.sent < request_.size()) {
      out = std::string_view(request_).substr(c.sent);
    } else if (kind_ == Kind::TrickledBody && c.body_bytes < 1000 && now >= c.next_byte) {
      out = " ";
    } else {
      return;
    }
    ssize_t n;
    if (c.ssl) {
      n = SSL_write(c.ssl, out.data(), static_cast<int>(out.size()));
      if (n <= 0) {
        const int e = SSL_get_error(c.ssl, static_cast<int>(n));
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return drop(c, false);
        return;
      }
    } else {
      n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return drop(c, false);
      if (n <= 0) return;
    }
    if (c.sent < request_.size()) {
      c.sent += static_cast<std::size_t>(n);
      c.next_byte = now + std::chrono::seconds(1);
    } else {
      ++c.body_bytes;
      c.next_byte = now + std::chrono::seconds(1);
    }
  }

  // Takes the TLS handshake a step further; false when it failed.
  bool handshake(Client& c) {
    if (!c.ssl) {
      c.ssl = SSL_new(tls_);
      SSL_set_fd(c.ssl, c.fd);
      SSL_set_connect_state(c.ssl);
    }
    const int r = SSL_connect(c.ssl);
    if (r == 1) {
      c.ready = true;
      ++open_;
      if (!c.ever) ++gathered_;
      c.ever = true;
      return true;
    }
    const int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ) c.want = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) c.want = POLLOUT;
    else return false;
    return true;
  }

  // What a client read: its bytes, 0 at the end, -1 for nothing yet, -2 on
  // an error.
  ssize_t receive(Client& c, char* buf, std::size_t size) {
    if (!c.ssl) {
      const ssize_t n = ::recv(c.fd, buf, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
    const int n = SSL_read(c.ssl, buf, static_cast<int>(size));
    if (n > 0) return n;
    const int e = SSL_get_error(c.ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -2;
  }

  bool wants_to_send(const Client& c) const {
    if (!c.connected) return true;  // the end of a connect shows as writable
    if (c.sent < request_.size()) return true;
    return kind_ == Kind::TrickledBody && c.body_bytes < 1000 && Clock::now() >= c.next_byte;
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> who;
    char buf[16384];
    while (!stop_) {
      const auto now = Clock::now();
      fds.clear();
      who.clear();
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (c.done) continue;
        if (c.fd < 0) {
          if (now < c.retry_at) continue;
          c.fd = connect_nonblocking(port_);
          if (c.fd < 0) {
            c.retry_at = now + std::chrono::milliseconds(100);
            continue;
          }
        }
        const short events = c.connected && !c.ready ? c.want : POLLIN | (wants_to_send(c) ? POLLOUT : 0);
        fds.push_back({c.fd, events, 0});
        who.push_back(i);
      }
      if (::poll(fds.data(), fds.size(), 20) < 0) continue;
      for (std::size_t k = 0; k < fds.size(); ++k) {
        Client& c = clients_[who[k]];
        const short ev = fds[k].revents;
        if (!ev || c.fd != fds[k].fd) continue;
        if (!c.connected && (ev & (POLLOUT | POLLERR | POLLHUP))) {
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          if (error != 0) {
            drop(c, false);
            continue;
          }
          c.connected = true;
          if (!tls_) {
            c.ready = true;
            ++open_;
            if (!c.ever) ++gathered_;
            c.ever = true;
          }
        }
        if (!c.ready) {
          if (!handshake(c)) drop(c, false);
          continue;
        }
        if (ev & POLLIN) {
          const ssize_t n = receive(c, buf, sizeof buf);
          if (n > 0) {
            if (c.answer.size() < 65536) c.answer.append(buf, static_cast<std::size_t>(n));
            if (kind_ == Kind::Post && complete(c.answer)) drop(c, true);
            continue;
          }
          if (n == 0 || n == -2) {
            drop(c, kind_ == Kind::Post);
            continue;
          }
        }
        if (ev & (POLLERR | POLLHUP)) {
          drop(c, kind_ == Kind::Post);
          continue;
        }
        if (ev & POLLOUT) send_some(c);
      }
    }
  }

  const int port_;
  const Kind kind_;
  std::string request_;
  const bool repeat_;
  SSL_CTX* const tls_;
  std::vector<Client> clients_;
  std::atomic<int> open_{0}, gathered_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> answers_;
  std::thread thread_;
};

// The first bytes a TLS client sends: its whole ClientHello.
std::string client_hello(SSL_CTX* tls) {
  SSL* ssl = SSL_new(tls);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // waits for the server's answer
  char* data = nullptr;
  const long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
  std::string hello(data, static_cast<std::size_t>(std::max(n, 0L)));
  SSL_free(ssl);
  return hello;
}

struct Answer {
  int status = 0;  // 0: none within the time
  std::string text;
  double seconds = 0;
};

// One request on a connection of its own, answered within `seconds` or not.
// With `half_close`, the client ends its sending side once the request is
// out, as a scripted client does.
Answer exchange(int port, const std::string& request, double seconds, bool half_close = false) {
  Answer a;
  const auto start = Clock::now();
  const int fd = connect_nonblocking(port);
  if (fd < 0) return a;
  std::size_t sent = 0;
  while (since(start) < seconds) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (p.revents & POLLIN) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) a.text.append(buf, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN) || complete(a.text)) break;
    } else if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (half_close && sent == request.size()) ::shutdown(fd, SHUT_WR);
      if (n < 0 && errno != EAGAIN) break;
    } else if (p.revents & (POLLERR | POLLHUP)) {
      break;
    }
  }
  ::close(fd);
  a.seconds = since(start);
  if (complete(a.text)) a.status = status_of(a.text);
  return a;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_test::raise_descriptor_limit();
    // A client the server hangs up on is a failed send, not the end.
    ::signal(SIGPIPE, SIG_IGN);
    backend_test::make_server_folders(root());
    port = free_port();
  }
  std::string root() { return dir.path(); }
  std::vector<std::string> args(bool tls = false) {
    std::vector<std::string> a{"-local", "-port", std::to_string(port), "-usersdir", root() + "/users",
                               "-pemdir", root() + "/private", "-logdir", root() + "/logs"};
    if (!tls) a.push_back("-nossl");
    return a;
  }
  std::string running() { return "RPC server running on: localhost:" + std::to_string(port); }

  // A `version` probe and an authenticated call (the caller's last job,
  // which starts none) are both answered within the bound.
  void expect_served(const std::string& when) {
    const Answer version = exchange(port, post(xml_call("version")), 2 * kBound);
    EXPECT_EQ(version.status, 200) << when << ": version got " << version.text.substr(0, 200);
    EXPECT_NE(version.text.find("0.991"), std::string::npos) << when << ": " << version.text.substr(0, 400);
    EXPECT_LT(version.seconds, kBound) << when << ": version took " << version.seconds << " s";
    const Answer mine = exchange(port, post(xml_call("lastJobStatus", param("good-token"))), 2 * kBound);
    EXPECT_EQ(mine.status, 200) << when << ": the authenticated call got " << mine.text.substr(0, 200);
    EXPECT_NE(mine.text.find("<name>status</name>"), std::string::npos) << when << ": " << mine.text.substr(0, 400);
    EXPECT_LT(mine.seconds, kBound) << when << ": the authenticated call took " << mine.seconds << " s";
  }

  tessaro::support::fs::ScratchDir dir{"hostile"};
  int port = 0;
};

TEST_F(Hostile, ThousandTrickledBodiesDelayNoCaller) {
  BackendProcess b(root(), args());
  ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
  Crowd slow(port, Crowd::Kind::TrickledBody, 1000);
  EXPECT_TRUE(slow.wait_open(900, 15)) << slow.open() << " connections open";
  // Past the first bytes of every body, and again once many have come.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  expect_served("1000 trickled bodies");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  expect_served("1000 trickled bodies, later");
  EXPECT_TRUE(b.alive());
}

TEST_F(Hostile, TwoThousandStalledHeadsDelayNoCaller) {
  BackendProcess b(root(), args());
  ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
  Crowd slow(port, Crowd::Kind::StalledHead, 2000);
  EXPECT_TRUE(slow.wait_open(1800, 15)) << slow.open() << " connections open";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  expect_served("2000 stalled heads");
  EXPECT_TRUE(b.alive());
}

// The server is given a soft descriptor limit of 64 under a far higher hard
// one: a thousand stalled clients still leave room for the callers.
TEST_F(Hostile, ALowSoftDescriptorLimitStillServesBesideThousandStalledHeads) {
  backend_test::Limits limits;
  limits.soft_descriptors = 64;
  BackendProcess b(root(), args(), limits);
  ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
  Crowd slow(port, Crowd::Kind::StalledHead, 1000);
  EXPECT_TRUE(slow.wait_open(900, 15)) << slow.open() << " connections open";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  expect_served("1000 stalled heads, soft limit 64");
  EXPECT_TRUE(b.alive());
}

// Under a hard descriptor limit of 1024, six thousand clients that send one
// line of a head and reconnect whenever dropped: a full table makes room
// from the heads that have stalled, so `version` probes are answered
// promptly.
TEST_F(Hostile, SixThousandStalledHeadsUnderAHardDescriptorLimitDelayNoCaller) {
  if (backend_test::raise_descriptor_limit() < 6500) GTEST_SKIP() << "the test cannot open 6000 connections";
  backend_test::Limits limits;
  limits.hard_descriptors = 1024;
  BackendProcess b(root(), args(), limits);
  ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
  Crowd slow(port, Crowd::Kind::StalledHead, 6000);
  // Far more than the table holds.
  EXPECT_TRUE(slow.wait_open(1500, 20)) << slow.open() << " connections open";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> took;
  for (int i = 0; i < 20; ++i) {
    const Answer version = exchange(port, post(xml_call("version")), 2 * kBound);
    EXPECT_EQ(version.status, 200) << version.text.substr(0, 200);
    took.push_back(version.status == 200 ? version.seconds : 2 * kBound);
  }
  std::sort(took.begin(), took.end());
  EXPECT_LE(took[18], 2.0) << "version p95 " << took[18] << " s, median " << took[10] << " s";
  EXPECT_TRUE(b.alive());
}

// The same over TLS: each slow client completes its handshake first.
TEST_F(Hostile, ThousandTrickledBodiesOverTlsDelayNoCaller) {
  const auto made = backend_test::make_test_certificate(root() + "/private");
  ASSERT_EQ(made.status, 0) << made.err;
  BackendProcess b(root(), args(true));
  ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(tls);
  Crowd slow(port, Crowd::Kind::TrickledBody, 1000, "", false, tls.get());
  // The server cuts each trickler within seconds and it comes again with a
  // new handshake: on a loaded machine, handshakes (one thread does every
  // client's) come slower than that, and fewer are open at any moment than
  // have come. The test waits for the crowd to have come, within a bound.
  EXPECT_TRUE(slow.wait_gathered(900, 60)) << slow.gathered() << " clients through their handshake, "
                                           << slow.open() << " open";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The client's own time limit bounds each call.
  v::XmlRpcBackend rpc("https://127.0.0.1:" + std::to_string(port), root() + "/private/fullchain.pem", kBound);
  const auto timed = [&](const std::string& op, const v::Value& call_args) {
    const auto start = Clock::now();
    std::string got;
    try {
      got = rpc.call(op, call_args).dump();
    } catch (const std::exception& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_LT(since(start), kBound) << op << " took " << since(start) << " s";
    return got;
  };
  EXPECT_EQ(timed("version", v::Value::array()), "0.991");
  EXPECT_NE(timed("lastJobStatus", {"good-token"}).find("\"status\""), std::string::npos);
  EXPECT_TRUE(b.alive());
}

// A table full of TLS handshakes whose clients have stopped, after the
// first byte of a record or after a whole ClientHello, reconnecting
// whenever dropped (a table of 32 under a hard limit of 96 descriptors):
// a newcomer's TLS call is answered within the bound, not after the
// handshakes' own limit of ten seconds.
TEST_F(Hostile, StalledTlsHandshakesMakeRoomForANewcomer) {
  const auto made = backend_test::make_test_certificate(root() + "/private");
  ASSERT_EQ(made.status, 0) << made.err;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(tls);
  const std::pair<const char*, std::string> stalls[] = {{"a partial record", "\x16"},
                                                        {"a whole ClientHello", client_hello(tls.get())}};
  ASSERT_GT(stalls[1].second.size(), 100u);
  for (const auto& [name, sent] : stalls) {
    SCOPED_TRACE(name);
    backend_test::Limits limits;
    limits.hard_descriptors = 96;
    BackendProcess b(root(), args(true), limits);
    ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
    Crowd stalled(port, Crowd::Kind::Stalled, 64, sent);
    EXPECT_TRUE(stalled.wait_open(60, 10)) << stalled.open() << " connections open";
    v::XmlRpcBackend rpc("https://127.0.0.1:" + std::to_string(port), root() + "/private/fullchain.pem", kBound);
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      std::string got;
      try {
        got = rpc.call("version", v::Value::array()).dump();
      } catch (const std::exception& e) {
        got = std::string("error: ") + e.what();
      }
      EXPECT_EQ(got, "0.991");
      EXPECT_LT(since(start), kBound) << "version took " << since(start) << " s";
    }
    EXPECT_TRUE(b.alive());
  }
}

// isBusy takes no token and answers from the job slot: two hundred anonymous
// calls during one user's synchronous job are all answered (busy) while the
// job runs, and keep no other caller waiting.
TEST_F(Hostile, AnonymousIsBusyCallsAreAnsweredDuringASynchronousJob) {
  BackendProcess b(root(), args());
  ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
  const std::string user = root() + "/users/u1";
  // The predictor the system meter runs waits for the test's word.
  backend_test::HeldPredictor held(user);
  std::ofstream(user + "/clean.csv") << "1,0\n2,1\n";
  Crowd job(port, Crowd::Kind::Post,
            1, post(xml_call("systemmeter", param("good-token") + param("a.py") + param("model.pt") +
                                                param("clean.csv") + param("<boolean>1</boolean>"))));
  ASSERT_GT(held.wait_started(30), 0) << "the predictor never started: " << b.err();

  Crowd anonymous(port, Crowd::Kind::Post, 200, post(xml_call("isBusy")));
  const bool all_answered = anonymous.wait_answers(200, 3 * kBound);
  const Answer version = exchange(port, post(xml_call("version")), 2 * kBound);
  EXPECT_EQ(version.status, 200);
  EXPECT_LT(version.seconds, kBound) << "version took " << version.seconds << " s";
  EXPECT_TRUE(job.answers().empty()) << "the job ended before the test let it";
  EXPECT_TRUE(all_answered) << anonymous.answers().size() << " of 200 isBusy calls answered during the job";
  for (const auto& answer : anonymous.answers()) {
    EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
    EXPECT_NE(answer.find("<boolean>1</boolean>"), std::string::npos) << answer.substr(0, 400);
  }
  held.release();
  ASSERT_TRUE(job.wait_answers(1, 60));
  EXPECT_EQ(status_of(job.answers().at(0)), 200) << job.answers().at(0).substr(0, 400);
  expect_served("after the job");
  const Answer idle = exchange(port, post(xml_call("isBusy")), 2 * kBound);
  EXPECT_NE(idle.text.find("<boolean>0</boolean>"), std::string::npos) << idle.text.substr(0, 400);
}

// Calls with a valid token that wait for the operation turn during a
// synchronous job hold no worker: with forty of them waiting, half of whose
// clients have hung up, the calls that only read are answered at once; a
// call whose client hung up never runs, and the others run in turn.
TEST_F(Hostile, CallsWaitingForTheTurnHoldNoWorkerAndAbandonedOnesNeverRun) {
  BackendProcess b(root(), args());
  ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
  const std::string user = root() + "/users/u1";
  backend_test::HeldPredictor held(user);
  // Each run of this predictor leaves a line behind.
  std::ofstream(user + "/b.py") << "import sys\nopen(sys.argv[0] + '.ran', 'a').write('ran\\n')\n";
  std::ofstream(user + "/clean.csv") << "1,0\n2,1\n";
  const auto meter = [](const std::string& predictor) {
    return post(xml_call("systemmeter", param("good-token") + param(predictor) + param("model.pt") +
                                            param("clean.csv") + param("<boolean>1</boolean>")));
  };
  Crowd job(port, Crowd::Kind::Post, 1, meter("a.py"));
  ASSERT_GT(held.wait_started(30), 0) << "the predictor never started: " << b.err();

  {
    Crowd abandoned(port, Crowd::Kind::Post, 20, meter("b.py"));
    EXPECT_TRUE(abandoned.wait_open(20, 10)) << abandoned.open() << " connections open";
    // Their calls reach the server, then their clients hang up.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  Crowd waiting(port, Crowd::Kind::Post, 20, post(xml_call("capacity", param("good-token") + param("none.csv"))));
  EXPECT_TRUE(waiting.wait_open(20, 10)) << waiting.open() << " connections open";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const auto& [op, params, says] : {std::tuple<const char*, std::string, const char*>{"version", "", "0.991"},
                                         {"isBusy", "", "<boolean>1</boolean>"},
                                         {"lastJobStatus", param("good-token"), "<name>status</name>"}}) {
    const Answer a = exchange(port, post(xml_call(op, params)), 5);
    EXPECT_EQ(a.status, 200) << op << " got " << a.text.substr(0, 200);
    EXPECT_NE(a.text.find(says), std::string::npos) << op << ": " << a.text.substr(0, 400);
    EXPECT_LT(a.seconds, 1.0) << op << " took " << a.seconds << " s";
  }
  EXPECT_TRUE(job.answers().empty()) << "the job ended before the test let it";

  held.release();
  ASSERT_TRUE(job.wait_answers(1, 60));
  EXPECT_TRUE(waiting.wait_answers(20, 60)) << waiting.answers().size() << " of 20 waiting calls answered";
  for (const auto& answer : waiting.answers()) EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
  // The abandoned calls came first: had any run, it would have by now.
  EXPECT_EQ(backend_test::slurp(user + "/b.py.ran"), "") << "calls whose clients hung up ran";
  // The predictor leaves its line when its call is kept.
  EXPECT_EQ(exchange(port, meter("b.py"), 60).status, 200);
  EXPECT_EQ(backend_test::slurp(user + "/b.py.ran"), "ran\n");
}

// Under an address-space cap of 400 MB the server starts and serves, and
// rounds of 8 to 32 parallel anonymous half-megabyte dense bodies refuse at
// most those requests (500 or 503), never the server: every request is
// answered, and some are served.
TEST_F(Hostile, DenseBodiesUnderAnAddressSpaceCapEndNoMoreThanTheirRequest) {
  backend_test::Limits limits;
  limits.address_space_bytes = rlim_t{400} << 20;
  BackendProcess b(root(), args(), limits);
  ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
  const std::string dense = post(dense_call(62000));
  ASSERT_GT(dense.size(), 480u << 10);
  for (const int parallel : {8, 16, 32, 32}) {
    {
      Crowd wave(port, Crowd::Kind::Post, parallel, dense);
      EXPECT_TRUE(wave.wait_answers(static_cast<std::size_t>(parallel), 120)) << parallel;
      int served = 0;
      for (const auto& answer : wave.answers()) {
        const int status = status_of(answer);
        served += status == 200;
        EXPECT_TRUE(status == 200 || status == 500 || status == 503) << "unanswered: " << answer.substr(0, 200);
      }
      EXPECT_GT(served, 0) << "none of " << parallel << " dense bodies served";
    }
    ASSERT_TRUE(b.alive()) << "the server died under " << parallel << " dense bodies: " << b.err();
    expect_served(std::to_string(parallel) + " dense bodies under a 400 MB cap");
  }
}

// A caller's valid token is read in every form the XML parser reads, so a
// dense call that carries one is parsed ahead of anonymous dense bodies
// however the token was written: never turned away (503), never refused.
TEST_F(Hostile, AValidTokenInEveryWrittenFormGoesBeforeAnonymousDenseBodies) {
  BackendProcess b(root(), args());
  ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
  Crowd anonymous(port, Crowd::Kind::Post, 48, post(dense_call(62000, "capacity", param("no-token"))), true);
  ASSERT_TRUE(anonymous.wait_answers(48, 60)) << "the anonymous load never got going";
  const std::pair<const char*, std::string> forms[] = {
      {"tight", "<string>good-token</string>"},
      {"bare", "good-token"},
      {"blanks", " <string>good-token</string>\n"},
      {"CDATA", "<string><![CDATA[good-token]]></string>"},
      {"split CDATA", "<string>good<![CDATA[-tok]]>en</string>"},
      {"decimal reference", "<string>&#103;ood-token</string>"},
      {"hexadecimal reference", "<string>good&#x2D;token</string>"},
  };
  for (const auto& [form, token] : forms) {
    // lastJobStatus takes only the token: the answer says the token passed
    // and the extra list was refused, with no job run.
    const std::string call = post(dense_call(700, "lastJobStatus", param(token)));
    for (int attempt = 0; attempt < 3; ++attempt) {
      const Answer a = exchange(port, call, 4 * kBound);
      EXPECT_EQ(a.status, 200) << form << ": " << a.text.substr(0, 300);
      EXPECT_NE(a.text.find("takes only a token"), std::string::npos) << form << ": " << a.text.substr(0, 600);
    }
  }
  expect_served("anonymous dense load");
  EXPECT_TRUE(b.alive());
}

// A client that ends its sending side once its request is out is not one
// that hangs up: a call that never waits and a call at a worker are
// answered. A call that would wait for its turn is dropped, as a client
// that gives up looks the same, but the client still reads why.
TEST_F(Hostile, AClientThatEndsItsSendingStillGetsItsAnswer) {
  BackendProcess b(root(), args());
  ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
  const std::string user = root() + "/users/u1";
  const std::string capacity = post(xml_call("capacity", param("good-token") + param("none.csv")));
  for (const auto& [name, request, says] :
       {std::tuple<const char*, std::string, const char*>{"version", post(xml_call("version")), "0.991"},
        {"capacity", capacity, "<methodResponse>"}}) {
    const Answer a = exchange(port, request, 30, true);
    EXPECT_EQ(a.status, 200) << name << " got " << a.text.substr(0, 200);
    EXPECT_NE(a.text.find(says), std::string::npos) << name << ": " << a.text.substr(0, 400);
  }
  backend_test::HeldPredictor held(user);
  std::ofstream(user + "/clean.csv") << "1,0\n2,1\n";
  Crowd job(port, Crowd::Kind::Post, 1,
            post(xml_call("systemmeter", param("good-token") + param("a.py") + param("model.pt") + param("clean.csv"))));
  ASSERT_GT(held.wait_started(30), 0) << "the predictor never started: " << b.err();
  const Answer parked = exchange(port, capacity, 10, true);
  EXPECT_EQ(parked.status, 503) << parked.text.substr(0, 200);
  EXPECT_NE(parked.text.find("ended its request"), std::string::npos) << parked.text.substr(0, 400);
  EXPECT_TRUE(job.answers().empty()) << "the job ended before the test let it";
}

// Calls that wait for the turn hold at most half the table of connections,
// one user's a third of that: past their share a user's calls are refused
// at once, and once every place to wait is taken another user's call is
// too, while read calls are served whoever parks. Two users who park all
// they may leave a third user room to wait.
TEST_F(Hostile, ParkedCallsLeaveRoomForOthers) {
  const struct {
    int greedy;          // users who park past their share
    int other_status;    // what a further user's call gets
  } cases[] = {{1, 200}, {2, 200}, {3, 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.greedy) + " users parking past their share");
    std::ofstream users(root() + "/private/users.csv");
    users << "email,token,userid\nann@example.org,good-token,u1\n";
    for (int u = 2; u <= 5; ++u) {
      users << "u" << u << "@example.org,token-" << u << ",u" << u << "\n";
      ::mkdir((root() + "/users/u" + std::to_string(u)).c_str(), 0700);
    }
    users.close();
    const std::string user = root() + "/users/u1";
    // The case before let its predictor go.
    for (const char* held_file : {"/a.py.go", "/a.py.pid"}) ::unlink((user + held_file).c_str());
    backend_test::Limits limits;
    limits.hard_descriptors = 160;
    BackendProcess b(root(), args(), limits);
    ASSERT_TRUE(b.wait_for_output(running())) << b.out() << b.err();
    // The server says how many connections its table holds.
    const std::string said = b.err();
    const std::size_t at = said.find("up to ");
    ASSERT_NE(at, std::string::npos) << said;
    const int table = std::atoi(said.c_str() + at + 6);
    // Each greedy user sends more calls than half the table.
    const int share = table / 6, each = table / 2 + 4;
    ASSERT_GE(share, 4) << said;

    backend_test::HeldPredictor held(user);
    std::ofstream(user + "/clean.csv") << "1,0\n2,1\n";
    Crowd job(port, Crowd::Kind::Post, 1,
              post(xml_call("systemmeter", param("good-token") + param("a.py") + param("model.pt") +
                                               param("clean.csv"))));
    ASSERT_GT(held.wait_started(30), 0) << "the predictor never started: " << b.err();

    const auto capacity = [](const std::string& token) {
      return post(xml_call("capacity", param(token) + param("none.csv")));
    };
    std::vector<std::unique_ptr<Crowd>> greedy;
    for (int u = 2; u < 2 + c.greedy; ++u)
      greedy.push_back(std::make_unique<Crowd>(port, Crowd::Kind::Post, each, capacity("token-" + std::to_string(u))));
    for (auto& mine : greedy) {
      EXPECT_TRUE(mine->wait_answers(each - share, 20)) << mine->answers().size() << " of " << each - share
                                                         << " calls past the share refused";
      for (const auto& answer : mine->answers()) {
        EXPECT_EQ(status_of(answer), 503) << answer.substr(0, 200);
        EXPECT_NE(answer.find("too many calls of this user"), std::string::npos) << answer.substr(0, 400);
      }
    }
    Crowd other(port, Crowd::Kind::Post, 1, capacity("token-5"));
    for (int i = 0; i < 3; ++i) {
      const Answer version = exchange(port, post(xml_call("version")), 2 * kBound);
      EXPECT_EQ(version.status, 200) << "version got " << version.text.substr(0, 200);
      EXPECT_LT(version.seconds, kBound) << "version took " << version.seconds << " s";
    }
    if (c.other_status == 503) {
      ASSERT_TRUE(other.wait_answers(1, kBound)) << "the further user's call was not refused at once";
      EXPECT_EQ(status_of(other.answers().at(0)), 503) << other.answers().at(0).substr(0, 200);
      EXPECT_NE(other.answers().at(0).find("too many calls wait"), std::string::npos) << other.answers().at(0);
      EXPECT_NE(other.answers().at(0).find("Retry-After"), std::string::npos) << other.answers().at(0);
    }
    EXPECT_TRUE(job.answers().empty()) << "the job ended before the test let it";

    held.release();
    ASSERT_TRUE(job.wait_answers(1, 60));
    ASSERT_TRUE(other.wait_answers(1, 60)) << "the further user's call was not answered";
    EXPECT_EQ(status_of(other.answers().at(0)), c.other_status) << other.answers().at(0).substr(0, 200);
    for (auto& mine : greedy) {
      EXPECT_TRUE(mine->wait_answers(static_cast<std::size_t>(each), 60)) << mine->answers().size();
      const auto answers = mine->answers();
      EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const std::string& x) { return status_of(x) == 200; }),
                share);
    }
  }
}

}  // namespace
