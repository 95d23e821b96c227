// The server mode's reading of one HTTP request: httplib parses the request
// line and the header, the request is judged on its header alone (the raw
// header lines, path, codings, framing, declared size) before any of its
// body is read, and an XML-RPC body, counted as it is decoded, is checked
// and parsed on the reader's own thread; only its operation waits for its
// turn, one at a time.
#pragma once
#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "velmora/server_conn.h"
#include "velmora/server_gate.h"

namespace tessaro::velmora::server {

// A connection costs no thread until it sends something; one that stalls
// before the end of its request head holds a reader only for the head's
// short deadline. Readers outnumber the clients a busy server meets at
// once, so that a small call finds one free while large bodies wait for
// their parse.
struct FrontLimits {
  std::size_t readers = 128;            // threads reading requests
  std::size_t heavy_parses = 2;         // large or dense bodies parsed at once
  double parse_wait_seconds = 5;        // the longest such a body waits for its turn
  double head_seconds = 3;              // TLS handshake, request line and header
  double request_seconds = 10;          // header and body of one request
  std::size_t max_body = 1 << 20;       // after transfer decoding
  std::size_t max_connections = 512;    // waiting for data, queued and being read
};

class RequestHandler : public httplib::Server {
 public:
  // Once `stopping` is set, a request that has not reached its operation is
  // answered 503.
  RequestHandler(const FrontLimits& limits, const std::atomic<bool>& stopping);

  // Reads one request from `conn` and writes its answer; answers about how
  // many bytes of memory serving it took at its height.
  std::size_t serve(Connection& conn);

 private:
  int refusal(const httplib::Request& req) const;
  void answer(httplib::Response& res, const httplib::ContentReader& read);

  FrontLimits limits_;
  const std::atomic<bool>& stopping_;
  std::mutex operation_mu_;
  ParseGate heavy_parses_;
};

}  // namespace tessaro::velmora::server
