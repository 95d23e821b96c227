// tessaro-backend as clients see it on the wire, over plain HTTP and TLS:
// the interim answer to `Expect: 100-continue`, a refusal read in full while
// the body still comes, the close right after an answer, the statuses of
// malformed requests, and the memory that floods of unfinished requests may
// hold and must give back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend_process.h"
#include "loopback.h"
#include "support/fs.h"

using Clock = std::chrono::steady_clock;
using backend_test::BackendProcess;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string version_call() {
  return "<?xml version=\"1.0\"?><methodCall><methodName>version</methodName><params></params></methodCall>";
}

std::string post_head(const std::string& extra, std::size_t length) {
  return "POST /RPC2 HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

// Whether `text` holds a whole final answer: its head and as much body as
// it says, after any interim answers.
bool complete(const std::string& text) {
  std::size_t at = 0;
  while (text.compare(at, 12, "HTTP/1.1 100") == 0) {
    const auto end = text.find("\r\n\r\n", at);
    if (end == std::string::npos) return false;
    at = end + 4;
  }
  const auto head_end = text.find("\r\n\r\n", at);
  if (head_end == std::string::npos) return false;
  std::string head = text.substr(at, head_end - at);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto length = head.find("content-length:");
  if (length == std::string::npos) return false;
  return text.size() - head_end - 4 >= std::strtoull(head.c_str() + length + 15, nullptr, 10);
}

// The final answer in `text`, past any interim ones.
std::string final_answer(const std::string& text) {
  std::size_t at = 0;
  while (text.compare(at, 12, "HTTP/1.1 100") == 0) {
    const auto end = text.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    at = end + 4;
  }
  return text.substr(at);
}

// A blocking client connection on loopback, plain or TLS (verifying
// nothing), every wait bounded.
class Conn {
 public:
  Conn(int port, SSL_CTX* tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tick{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    timeval send_limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (!tls) {
      ok_ = true;
      return;
    }
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    const auto start = Clock::now();
    for (;;) {
      const int r = SSL_connect(ssl_);
      if (r == 1) {
        ok_ = true;
        return;
      }
      const int e = SSL_get_error(ssl_, r);
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || since(start) > 10) return;
    }
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }

  // Sends all of `data`; false when the server ended the connection first.
  bool send(const std::string& data) {
    std::size_t sent = 0;
    const auto start = Clock::now();
    while (sent < data.size() && since(start) < 20) {
      const std::size_t piece = std::min<std::size_t>(data.size() - sent, 4 << 20);
      if (ssl_) {
        const int n = SSL_write(ssl_, data.data() + sent, static_cast<int>(piece));
        if (n <= 0) {
          const int e = SSL_get_error(ssl_, n);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
          return false;
        }
        sent += static_cast<std::size_t>(n);
      } else {
        const ssize_t n = ::send(fd_, data.data() + sent, piece, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
    }
    return sent == data.size();
  }

  // Reads until `done` holds of what was read, the connection ends, or
  // `seconds` pass; `ended` tells whether it ended (cleanly or not).
  std::string read_until(const std::function<bool(const std::string&)>& done, double seconds) {
    const auto start = Clock::now();
    while (!done(read_) && !ended && since(start) < seconds) {
      char buf[16384];
      if (ssl_) {
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          read_.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          ERR_clear_error();
          continue;
        }
        if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          ERR_clear_error();
          continue;
        }
        ended = true;
        clean_end = e == SSL_ERROR_ZERO_RETURN;
      } else {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
          read_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ended = true;
          clean_end = n == 0;
        }
      }
    }
    return read_;
  }

  bool ended = false, clean_end = false;

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string read_;
};

// Resident memory (VmRSS) or its peak (VmHWM) of a process, in kB.
long memory_kb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_test::raise_descriptor_limit();
    ::signal(SIGPIPE, SIG_IGN);
    backend_test::make_server_folders(root());
    port = free_port();
  }
  std::string root() { return dir.path(); }
  // A server over TLS (its certificate made here) or plain HTTP; the
  // client context of a TLS one in `client_tls`.
  std::unique_ptr<BackendProcess> start(bool tls, backend_test::Limits limits = {}) {
    std::vector<std::string> a{"-local", "-port", std::to_string(port), "-usersdir", root() + "/users",
                               "-pemdir", root() + "/private", "-logdir", root() + "/logs"};
    if (tls) {
      const auto made = backend_test::make_test_certificate(root() + "/private");
      EXPECT_EQ(made.status, 0) << made.err;
      client_tls.reset(SSL_CTX_new(TLS_client_method()));
    } else {
      a.push_back("-nossl");
    }
    auto b = std::make_unique<BackendProcess>(root(), a, limits);
    EXPECT_TRUE(b->wait_for_output("RPC server running on: localhost:" + std::to_string(port)))
        << b->out() << b->err();
    return b;
  }
  SSL_CTX* tls() const { return client_tls.get(); }

  tessaro::support::fs::ScratchDir dir{"clients"};
  int port = 0;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_tls{nullptr, SSL_CTX_free};
};

// A client that waits for `100 Continue` before its body gets it at once,
// plain and over TLS; one that would send its body after a wait of three
// seconds (past the body's grace period) without it is served all the same.
TEST_F(Clients, ExpectContinueIsAnsweredAtOnce) {
  for (const bool secure : {false, true}) {
    const char* over = secure ? "TLS" : "plain";
    auto b = start(secure);
    const std::string body = version_call();
    Conn c(port, tls());
    ASSERT_TRUE(c.ok()) << over;
    ASSERT_TRUE(c.send(post_head("Expect: 100-continue\r\n", body.size())));
    const auto start = Clock::now();
    const std::string interim =
        c.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 3);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n") << over << ", after " << since(start) << " s";
    EXPECT_TRUE(c.send(body)) << over;
    const std::string answer = final_answer(c.read_until(complete, 10));
    EXPECT_EQ(status_of(answer), 200) << over << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("0.991"), std::string::npos) << over << ": " << answer.substr(0, 400);
    // Refused on its head: the final answer comes without an interim one.
    Conn large(port, tls());
    ASSERT_TRUE(large.send(post_head("Expect: 100-continue\r\n", 2 << 20)));
    const std::string refused = large.read_until(complete, 10);
    EXPECT_EQ(status_of(refused), 413) << over << ": " << refused.substr(0, 200);
  }
}

// A body over the limit, sent whole before the client reads, is answered
// 413, and the client both sends it all and reads its answer, over TLS as
// over plain HTTP.
TEST_F(Clients, OversizeBodiesReadTheir413) {
  for (const bool secure : {false, true}) {
    auto b = start(secure);
    for (const std::size_t size : {std::size_t{1100} << 10, std::size_t{2} << 20}) {
      const std::string what = std::string(secure ? "TLS, " : "plain, ") + std::to_string(size) + " bytes";
      Conn c(port, tls());
      ASSERT_TRUE(c.ok()) << what;
      // Common clients give up when the server hangs up while they send.
      EXPECT_TRUE(c.send(post_head("", size) + std::string(size, 'x'))) << what << ": cut off while sending";
      const std::string answer = c.read_until(complete, 10);
      EXPECT_EQ(status_of(answer), 413) << what << ": " << answer.substr(0, 200);
    }
  }
}

// Over TLS the server's close follows its answer at once: it is not held
// back until the client acknowledges the answer.
TEST_F(Clients, TlsCloseFollowsTheAnswerAtOnce) {
  auto b = start(true);
  const std::string call = post_head("", version_call().size()) + version_call();
  std::vector<double> gaps;
  for (int i = 0; i < 15; ++i) {
    Conn c(port, tls());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(call));
    const std::string answer = c.read_until(complete, 10);
    ASSERT_EQ(status_of(answer), 200) << answer.substr(0, 200);
    const auto answered = Clock::now();
    c.read_until([](const std::string&) { return false; }, 5);
    EXPECT_TRUE(c.clean_end) << "no close_notify after the answer";
    gaps.push_back(since(answered));
  }
  std::sort(gaps.begin(), gaps.end());
  // Held back, each close would come some 40 ms late; the median allows
  // for a loaded machine's pauses.
  EXPECT_LT(gaps[gaps.size() / 2], 0.010) << "median gap " << gaps[gaps.size() / 2] << " s";
}

// Malformed or stalled requests get the statuses HTTP clients know.
TEST_F(Clients, MalformedAndStalledRequestsGetTheirStatus) {
  auto b = start(false);
  const std::string body = version_call();
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"lower-case method", "post /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body,
       400},
      {"70,000-byte request line", "POST /RPC2?" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"trailer line over 64 KB",
       "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<?xml\r\n0\r\nX-Note: " +
           std::string(70000, 'a') + "\r\n\r\n",
       431},
      {"chunk extension over 64 KB",
       "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(70000, 'a'), 400},
      {"stalled chunked body", "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<?x", 408},
      {"stalled body", post_head("", body.size()) + "<?x", 408},
  };
  std::vector<std::thread> clients;
  std::vector<std::string> answers(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    clients.emplace_back([&, i] {
      Conn c(port, nullptr);
      c.send(cases[i].request);
      answers[i] = c.read_until(complete, 15);
    });
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(status_of(answers[i]), cases[i].status) << cases[i].what << ": " << answers[i].substr(0, 200);
}

// A connection on loopback that sends `data` (it fits the socket's
// buffers) and then holds; -1 when none could be made.
int holding(int port, const std::string& data) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (!data.empty()) ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  return fd;
}

// Waits up to `seconds` for the server's resident memory to fall to `kb`;
// what it was last.
long settles_to(pid_t pid, long kb, double seconds) {
  const auto start = Clock::now();
  long now = memory_kb(pid, "VmRSS:");
  while (now > kb && since(start) < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = memory_kb(pid, "VmRSS:");
  }
  return now;
}

// A chunk's framing that never ends, and heads that never end, hold no more
// than the connections' budget (a small share of a 400 MB address space),
// and what they held goes back once they are gone; the server serves
// throughout.
TEST_F(Clients, UnfinishedHeadsAndChunkFramingStayWithinTheirBudget) {
  backend_test::Limits limits;
  limits.address_space_bytes = rlim_t{400} << 20;
  auto b = start(false, limits);
  const auto served = [&](const std::string& when) {
    Conn c(port, nullptr);
    c.send(post_head("", version_call().size()) + version_call());
    const std::string answer = c.read_until(complete, 10);
    EXPECT_EQ(status_of(answer), 200) << when << ": " << answer.substr(0, 200);
  };
  served("idle");
  const long idle = memory_kb(b->pid(), "VmRSS:");
  constexpr long kBudgetKb = 64 << 10, kLeftKb = 16 << 10;

  {
    // Twelve clients each send a chunk extension of up to 16 MB as fast as
    // the server takes it.
    std::vector<std::thread> senders;
    for (int i = 0; i < 12; ++i)
      senders.emplace_back([&] {
        Conn c(port, nullptr);
        if (!c.send("POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;")) return;
        const std::string piece(64 << 10, 'a');
        for (int k = 0; k < 256 && c.send(piece); ++k) {
        }
      });
    for (auto& t : senders) t.join();
  }
  served("after chunk framing");
  EXPECT_LT(memory_kb(b->pid(), "VmHWM:") - idle, kBudgetKb) << "chunk framing; idle " << idle << " kB";

  {
    // Fifteen hundred heads of 62 KiB that never end, all at once.
    const std::string head = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nX-Note: " + std::string(62 << 10, 'a') + "\r\n";
    std::vector<int> fds;
    for (int i = 0; i < 1500; ++i) fds.push_back(holding(port, head));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    served("during unfinished heads");
    EXPECT_LT(memory_kb(b->pid(), "VmHWM:") - idle, kBudgetKb) << "unfinished heads; idle " << idle << " kB";
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  const long after = settles_to(b->pid(), idle + kLeftKb, 10);
  EXPECT_LT(after - idle, kLeftKb) << "resident memory went from " << idle << " kB to " << after << " kB";
  EXPECT_TRUE(b->alive());
}

// Connections that never send their first byte cost a TLS server no
// session: two thousand of them hold little, and give it back.
TEST_F(Clients, IdleTlsConnectionsHoldNoSessions) {
  auto b = start(true);
  {
    Conn c(port, tls());
    ASSERT_TRUE(c.ok());
  }
  const long idle = memory_kb(b->pid(), "VmRSS:");
  std::vector<int> fds;
  for (int i = 0; i < 2000; ++i) fds.push_back(holding(port, ""));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const long peak = memory_kb(b->pid(), "VmHWM:");
  {
    Conn c(port, tls());
    EXPECT_TRUE(c.ok());
    c.send(post_head("", version_call().size()) + version_call());
    EXPECT_EQ(status_of(c.read_until(complete, 10)), 200);
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  EXPECT_LT(peak - idle, 64 << 10) << "2000 idle TLS connections took the server from " << idle << " kB to " << peak
                                   << " kB";
  const long after = settles_to(b->pid(), idle + (16 << 10), 10);
  EXPECT_LT(after - idle, 16 << 10) << "resident memory went from " << idle << " kB to " << after << " kB";
}

}  // namespace
