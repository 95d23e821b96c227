#include "velmora/server_http.h"

#include <strings.h>

#include <cstdlib>
#include <string>

#include "velmora/xmlrpc.h"

namespace tessaro::velmora::server {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

RequestHandler::RequestHandler(const FrontLimits& limits, const std::atomic<bool>& stopping)
    : limits_(limits), stopping_(stopping) {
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

void RequestHandler::serve(httplib::Stream& conn) {
  bool closed = true;
  process_request(conn, true, closed, nullptr);
}

// The status that refuses a request, judged on its header alone before any
// of its body is read; 0 lets it through.
int RequestHandler::refusal(const httplib::Request& req) const {
  if (req.path != "/RPC2" || req.method != "POST") return 404;
  // Requests are small XML texts: a compressed one can only be a bomb.
  const std::string coding = req.get_header_value("Content-Encoding");
  if (!coding.empty() && strcasecmp(coding.c_str(), "identity") != 0) return 415;
  // A body framed two ways (two lengths, two codings, or a length beside a
  // coding) may end elsewhere for a proxy in front than for us: a request
  // smuggled past it. HTTP/1.1 servers refuse such a request.
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  const std::size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (lengths > 1 || codings > 1 || (lengths && codings)) return 400;
  const std::string transfer = req.get_header_value("Transfer-Encoding");
  if (!transfer.empty() && strcasecmp(transfer.c_str(), "chunked") != 0) return 501;
  if (req.has_header("Content-Length")) {
    const std::string length = req.get_header_value("Content-Length");
    if (!all_digits(length)) return 400;
    if (length.size() > 18 || std::strtoull(length.c_str(), nullptr, 10) > limits_.max_body) return 413;
  }
  return 0;
}

// The body, counted as it is decoded, then the operation, one at a time.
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
  if (too_big || !complete) {
    res.status = too_big ? 413 : 400;
    return;
  }
  std::lock_guard<std::mutex> one_at_a_time(operation_mu_);
  if (stopping_) {
    res.status = 503;
    return;
  }
  res.set_content(xmlrpc::handle_request(body), "text/xml");
}

}  // namespace tessaro::velmora::server
