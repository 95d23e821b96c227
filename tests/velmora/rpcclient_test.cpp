// The XML-RPC client against a loopback stand-in that turns calls away with
// 503 ("busy, come again"): it comes again after the delay the server asks,
// a few times at most, and a console interrupt ends its wait.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/exits.h"
#include "support/interrupt.h"
#include "velmora/backend.h"
#include "velmora/errors.h"

namespace v = tessaro::velmora;
using Value = v::Value;
using Clock = std::chrono::steady_clock;

namespace {

// Answers the first `refusals` calls 503 with "Retry-After: 1" (every call
// when negative), the others with the number 7.
class BusyServer {
 public:
  explicit BusyServer(int refusals) : refusals_(refusals) {
    server_.Post("/RPC2", [this](const httplib::Request&, httplib::Response& res) {
      int seen;
      {
        std::lock_guard<std::mutex> lock(mu_);
        arrivals_.push_back(Clock::now());
        seen = static_cast<int>(arrivals_.size());
      }
      if (refusals_ < 0 || seen <= refusals_) {
        res.status = 503;
        res.set_header("Retry-After", "1");
        return;
      }
      res.set_content(
          "<?xml version=\"1.0\"?><methodResponse><params><param><value><i4>7</i4></value></param></params>"
          "</methodResponse>",
          "text/xml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~BusyServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_;
  }

 private:
  const int refusals_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Clock::time_point> arrivals_;
};

// A call turned away once or twice is answered on a later attempt, each
// made no sooner than the server asked.
TEST(RpcClient, ComesAgainAfterTheDelayABusyServerAsks) {
  for (const int refusals : {1, 2}) {
    BusyServer busy(refusals);
    v::XmlRpcBackend rpc(busy.url(), "", 30);
    EXPECT_EQ(rpc.call("version", Value::array()), 7) << refusals << " refusals";
    const auto arrivals = busy.arrivals();
    ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(refusals + 1));
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::milliseconds(900)) << "attempt " << i + 1 << " too soon";
  }
}

// A server that stays busy: after a few attempts the call fails as any HTTP
// failure does, with the status.
TEST(RpcClient, GivesUpOnAServerThatStaysBusy) {
  BusyServer busy(-1);
  v::XmlRpcBackend rpc(busy.url(), "", 30);
  try {
    rpc.call("version", Value::array());
    FAIL() << "a call that was always refused succeeded";
  } catch (const v::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "XML-RPC call version failed with HTTP status 503");
  }
  EXPECT_GT(busy.arrivals().size(), 1u);
  EXPECT_LE(busy.arrivals().size(), 5u);
}

// A console interrupt while the client waits to come again ends the call
// as an interrupt, with no further attempt.
TEST(RpcClient, AnInterruptEndsTheWaitToComeAgain) {
  namespace interrupt = tessaro::support::interrupt;
  BusyServer busy(-1);
  v::XmlRpcBackend rpc(busy.url(), "", 30);
  std::atomic<bool> done{false};
  std::thread raiser([&] {
    while (!done && busy.arrivals().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!done) interrupt::raise();
  });
  std::string ended;
  try {
    rpc.call("version", Value::array());
    ended = "answered";
  } catch (const tessaro::support::Interrupted&) {
    ended = "interrupted";
  } catch (const std::exception& e) {
    ended = e.what();
  }
  done = true;
  raiser.join();
  interrupt::take();
  EXPECT_EQ(ended, "interrupted");
  EXPECT_EQ(busy.arrivals().size(), 1u);
}

}  // namespace
