// The server's HTTP reading in front of the XML-RPC body, on any bytes sent
// by a client: the request line and header, the refusals judged on the
// header, length and chunked framing under the size limit, then the
// operation table's answer (tools do not run here; a stand-in runner
// answers at once).
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "one_user.h"
#include "velmora/rpcserver.h"
#include "velmora/server_http.h"

namespace rs = tessaro::velmora::rpcserver;
namespace srv = tessaro::velmora::server;

namespace {

struct Fixture {
  std::atomic<bool> stopping{false};
  srv::FrontLimits limits;
  std::unique_ptr<srv::Service> service;
  Fixture() {
    ::mkdir((tessaro::fuzz::scratch_dir() + "/u").c_str(), 0700);
    rs::configure(std::make_shared<tessaro::fuzz::OneUser>(), tessaro::fuzz::scratch_dir());
    // Small enough that inputs of a few kB reach the size refusals.
    limits.max_body = 1024;
    service = std::make_unique<srv::Service>(limits, stopping, [](std::function<void()> job) { job(); });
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
  static srv::MemoryBudget budget(4096);
  // The bytes come in two pieces, as a client may send them.
  srv::RequestReader reader(f.limits, &budget);
  const size_t first = size ? data[0] % (size + 1) : 0;
  auto state = reader.feed(reinterpret_cast<const char*>(data), first);
  if (state == srv::RequestReader::State::Head || state == srv::RequestReader::State::Body)
    state = reader.feed(reinterpret_cast<const char*>(data) + first, size - first);
  if (state != srv::RequestReader::State::Done) {
    if (state == srv::RequestReader::State::Refused && (reader.status() < 400 || reader.status() > 599)) std::abort();
    return 0;
  }
  // A request framed two ways is never served.
  if (framed_twice(tessaro::fuzz::text_of(data, size))) std::abort();
  size_t reserved = 0;
  std::string body = reader.take_body(reserved);
  if (body.size() > f.limits.max_body || reserved > 4096) std::abort();
  int status = 0;
  f.service->serve(std::move(body), [&](srv::Reply reply) { status = reply.status; });
  budget.give(reserved);
  if (status != 200 && status != 503) std::abort();
  while (!rs::wait_idle(0)) {
  }
  return 0;
}
