// The server's HTTP reading in front of the XML-RPC body, on any bytes sent
// by a client over a plain connection: the request line and header, the
// refusals judged on the header, length and chunked framing under the size
// limit, then the operation table's answer (tools do not run here; a
// stand-in runner answers at once).
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "one_user.h"
#include "velmora/rpcserver.h"
#include "velmora/server_conn.h"
#include "velmora/server_http.h"

namespace rs = tessaro::velmora::rpcserver;
namespace srv = tessaro::velmora::server;

namespace {

struct Fixture {
  std::atomic<bool> stopping{false};
  srv::FrontLimits limits;
  std::unique_ptr<srv::RequestHandler> handler;
  int stop_pipe[2] = {-1, -1};
  Fixture() {
    ::mkdir((tessaro::fuzz::scratch_dir() + "/u").c_str(), 0700);
    rs::configure(std::make_shared<tessaro::fuzz::OneUser>(), tessaro::fuzz::scratch_dir());
    // Small enough that inputs of a few kB reach the size refusals.
    limits.max_body = 1024;
    handler = std::make_unique<srv::RequestHandler>(limits, stopping);
    if (::pipe(stop_pipe) != 0) std::abort();
  }
};

// True when the request's header, read line by line as the HTTP parser
// reads it, frames the body two ways: two lengths, two transfer codings,
// or one of each. Such a request is never served. The parser skips a line
// that does not end in CR LF, ends the header at an empty one, and drops a
// field without a value.
bool framed_twice(std::string_view request) {
  int lengths = 0, codings = 0;
  for (std::size_t at = request.find('\n'), next; at != std::string_view::npos; at = next) {
    next = request.find('\n', at + 1);
    if (next == std::string_view::npos) break;
    std::string_view line = request.substr(at + 1, next - at - 1);
    if (line.empty() || line.back() != '\r') continue;
    line.remove_suffix(1);
    if (line.empty()) break;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find_first_not_of(" \t", colon + 1) == std::string_view::npos)
      continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lengths += name == "content-length";
    codings += name == "transfer-encoding";
  }
  return lengths > 1 || codings > 1 || (lengths && codings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  // The whole request fits in the socket's buffer; then the client is done.
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(ends[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<size_t>(n);
  }
  ::shutdown(ends[0], SHUT_WR);
  {
    const auto deadline = srv::Clock::now() + std::chrono::seconds(10);
    srv::Connection conn(ends[1], nullptr, f.stop_pipe[0], deadline, deadline, 2 * f.limits.max_body + (64 << 10));
    f.handler->serve(conn);
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(ends[0], buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(ends[0]);
  // Whatever came in, what goes out is an HTTP answer or nothing.
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  if (answer.rfind("HTTP/1.1 200", 0) == 0 && framed_twice(tessaro::fuzz::text_of(data, size))) std::abort();
  while (!rs::wait_idle(0)) {
  }
  return 0;
}
