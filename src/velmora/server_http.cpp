#include "velmora/server_http.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "velmora/rpcserver.h"
#include "velmora/xmlrpc.h"

namespace tessaro::velmora::server {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The connection whose request this thread is serving: the pre-routing
// handler sees only httplib's parsed request, the checks need its raw lines.
thread_local const Connection* serving = nullptr;
// What serving the request took, in bytes: its body, its answer, and its
// parse by the elements the body held.
thread_local std::size_t taken = 0;
// What the XML-RPC library takes for each element while it parses a call:
// the element itself, its value and its argument.
constexpr std::size_t ELEMENT_BYTES = 512;
// A body whose parse takes this much waits for a heavy parse's turn.
constexpr std::size_t HEAVY_BYTES = 256 << 10;
// When a body refused for want of a turn may come again, in seconds.
constexpr const char* RETRY_AFTER = "1";

bool is_name_char(unsigned char c) { return std::isalnum(c) || (c && std::strchr("!#$%&'*+-.^_`|~", c)); }

bool same_name(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// How the raw header lines frame the body. httplib reads a header line more
// leniently than HTTP/1.1 allows: it skips a line without CR LF and one
// whose value is empty, and keeps a blank before the colon in the name. A
// proxy in front may read such a line otherwise, so the request is judged
// on its lines as sent.
struct Framing {
  int status = 0;                // 400 for a malformed line, 431 for an overlong header
  int lengths = 0, codings = 0;  // Content-Length and Transfer-Encoding lines
  bool empty_framing = false;    // one of them without a value
};

// True when the line (without its CR LF) is a well-formed header field:
// a name of token characters, a colon, a value without NUL or CR. A folded
// line starts with a blank, which no name holds.
bool well_formed(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_name_char(static_cast<unsigned char>(line[i]))) return false;
  return line.find_first_of(std::string_view("\0\r", 2), colon) == std::string_view::npos;
}

Framing framing_of(std::string_view head, bool complete) {
  Framing f;
  if (!complete) {
    f.status = 431;
    return f;
  }
  // A complete header holds its request line and its empty line.
  for (std::size_t at = head.find('\n') + 1, end; (end = head.find('\n', at)) != std::string_view::npos;
       at = end + 1) {
    std::string_view line = head.substr(at, end - at);
    if (line == "\r") break;
    if (line.empty() || line.back() != '\r' || !well_formed(line.substr(0, line.size() - 1))) {
      f.status = 400;
      break;
    }
    line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    const bool length = same_name(name, "Content-Length"), coding = same_name(name, "Transfer-Encoding");
    f.lengths += length;
    f.codings += coding;
    if ((length || coding) && trimmed(line.substr(colon + 1)).empty()) f.empty_framing = true;
  }
  return f;
}

}  // namespace

RequestHandler::RequestHandler(const FrontLimits& limits, const std::atomic<bool>& stopping)
    : limits_(limits),
      stopping_(stopping),
      heavy_parses_(limits.heavy_parses, std::max<std::size_t>(limits.readers / 4, 1), limits.parse_wait_seconds,
                    stopping) {
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const int refused = refusal(req);
    if (refused == 0) return HandlerResponse::Unhandled;
    res.status = refused;
    return HandlerResponse::Handled;
  });
  Post("/RPC2", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
    answer(res, read);
  });
}

std::size_t RequestHandler::serve(Connection& conn) {
  serving = &conn;
  taken = 0;
  bool closed = true;
  process_request(conn, true, closed, nullptr);
  serving = nullptr;
  return taken;
}

// The status that refuses a request, judged on its header alone before any
// of its body is read; 0 lets it through.
int RequestHandler::refusal(const httplib::Request& req) const {
  const Framing framing = framing_of(serving->header(), serving->header_complete());
  if (framing.status) return framing.status;
  if (req.path != "/RPC2" || req.method != "POST") return 404;
  // Requests are small XML texts: a compressed one can only be a bomb.
  const std::string coding = req.get_header_value("Content-Encoding");
  if (!coding.empty() && strcasecmp(coding.c_str(), "identity") != 0) return 415;
  // A body framed two ways (two lengths, two codings, or a length beside a
  // coding) may end elsewhere for a proxy in front than for us: a request
  // smuggled past it. HTTP/1.1 servers refuse such a request.
  const int lengths = framing.lengths, codings = framing.codings;
  if (lengths > 1 || codings > 1 || (lengths && codings) || framing.empty_framing) return 400;
  // Neither: the body would be read until the client closes.
  if (!lengths && !codings) return 411;
  const std::string transfer = req.get_header_value("Transfer-Encoding");
  if (!transfer.empty() && strcasecmp(transfer.c_str(), "chunked") != 0) return 501;
  if (req.has_header("Content-Length")) {
    const std::string length = req.get_header_value("Content-Length");
    if (!all_digits(length)) return 400;
    if (length.size() > 18 || std::strtoull(length.c_str(), nullptr, 10) > limits_.max_body) return 413;
  }
  return 0;
}

// The body, counted as it is decoded, is checked and parsed without waiting
// for the turn: a client without a token holds no other caller up by what
// it sends. Only the operation itself takes its turn, one at a time.
void RequestHandler::answer(httplib::Response& res, const httplib::ContentReader& read) {
  std::string body;
  bool too_big = false;
  const bool complete = read([&](const char* data, size_t n) {
    if (n > limits_.max_body - body.size()) {
      too_big = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  taken = body.size();
  if (too_big || !complete) {
    res.status = too_big ? 413 : 400;
    return;
  }
  xmlrpc::Call call = xmlrpc::check_call(body);
  taken += call.elements * ELEMENT_BYTES;
  if (call.refusal.empty()) {
    // Large or dense bodies are parsed a few at a time, which bounds the
    // memory that parsing them takes; the small calls of ordinary clients
    // never wait behind them, and a caller with a valid token goes before
    // those without.
    const bool heavy = taken >= HEAVY_BYTES;
    if (heavy) {
      const auto token = xmlrpc::first_text_param(body);
      switch (heavy_parses_.enter(token && rpcserver::token_accepted(*token))) {
        case ParseGate::Entry::Entered: break;
        case ParseGate::Entry::Busy:
          res.status = 503;
          res.set_header("Retry-After", RETRY_AFTER);
          return;
        case ParseGate::Entry::Stopped: res.status = 503; return;
      }
    }
    struct Leave {
      ParseGate* gate;
      ~Leave() {
        if (gate) gate->leave();
      }
    } leave{heavy ? &heavy_parses_ : nullptr};
    xmlrpc::parse_call(body, call);
  }
  std::string().swap(body);
  struct Stopping {};
  try {
    res.set_content(xmlrpc::answer(call,
                                   [this](const std::string& op, const rpcserver::Value& args) {
                                     // A caller without a valid token waits for nothing.
                                     rpcserver::admit(op, args);
                                     std::unique_lock<std::mutex> turn(operation_mu_, std::defer_lock);
                                     if (rpcserver::takes_turn(op)) turn.lock();
                                     if (stopping_) throw Stopping{};
                                     return rpcserver::call(op, args);
                                   }),
                    "text/xml");
  } catch (const Stopping&) {
    res.status = 503;
    return;
  }
  taken += res.body.size();
}

}  // namespace tessaro::velmora::server
