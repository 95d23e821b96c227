// The server mode's reading of one HTTP request, apart from any socket: the
// request line and header are parsed by Beast's HTTP parser, the request is
// judged on its header alone (the raw header lines, path, codings,
// framing, declared size) before any of its body is taken, and the body is
// decoded and counted against its limit. A complete request then goes to
// the Service, which checks and parses its XML-RPC body on a worker and
// runs its operation, one that takes the turn at a time.
#pragma once
#include <atomic>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/server_gate.h"

namespace tessaro::velmora::server {

// A connection costs a socket and what it holds until its request is
// complete, bounded (its head or a chunk's framing at most MAX_HEAD_BYTES, a
// TLS session only once the client has sent a byte) and counted in the one
// budget the table of connections is sized from: the event threads read
// every connection, and only a whole, size-checked request takes a worker.
// A connection must finish its head within head_seconds and its whole
// request, TLS handshake included, within request_seconds (the handshake
// costs the server's time, not the client's, so it has the longer one);
// past grace_seconds in the head or the body, it must also have kept up
// min_rate bytes a second on average, so a trickling client is cut early.
struct FrontLimits {
  std::size_t event_threads = 2;        // threads reading and writing every connection
  std::size_t workers = 32;             // threads parsing requests and running their operations
  std::size_t heavy_parses = 2;         // large or dense bodies parsed at once
  double parse_wait_seconds = 5;        // the longest such a body waits for its turn
  double head_seconds = 3;              // TLS handshake, request line and header
  double request_seconds = 10;          // header and body of one request
  double grace_seconds = 2;             // before the rate counts, in the head and in the body
  double min_rate = 500;                // bytes a second, on average
  std::size_t max_body = 1 << 20;       // after transfer decoding
  std::size_t max_connections = 512;    // open at once, whatever their state: the budget over a connection's worst
  std::size_t body_memory = 64 << 20;   // large bodies held at once, read or waiting for their parse
};

// The bytes of the head the parser may see: the request line, the header
// lines and the empty line. A chunked body's framing (a chunk's size line
// and extensions, the trailer) is held to the same bound.
constexpr std::size_t MAX_HEAD_BYTES = 64 << 10;

// The bytes of large request bodies held at once, read or waiting for their
// parse: a request that finds no room is answered 503, never the server
// ended by an allocation that fails.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t bytes) : left_(bytes) {}
  bool take(std::size_t n);
  void give(std::size_t n) { left_ += n; }

 private:
  std::atomic<std::size_t> left_;
};

// An answer to one request.
struct Reply {
  int status = 200;
  std::string body;          // XML when 200
  bool retry_after = false;  // refused for want of room or a turn: may come again
};

// Reads one request from the bytes a client sends, in any pieces.
class RequestReader {
 public:
  // With a budget, a large body's room is taken from it as the body comes,
  // and given back with the reader, or by whoever takes the body and its
  // reservation.
  explicit RequestReader(const FrontLimits& limits, MemoryBudget* budget = nullptr);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  enum class State { Head, Body, Done, Refused };
  // Takes the next bytes the client sent; bad_alloc passes through.
  State feed(const char* data, std::size_t n);
  // The status that refused the request (State::Refused), and whether the
  // client may send it again a moment later.
  int status() const { return status_; }
  bool retry_after() const { return status_ == 503; }
  // The body of a request that is Done, and the room it holds in the
  // budget, which the taker gives back; the reader is spent.
  std::string take_body(std::size_t& reserved);
  // Bytes taken in the head and in the body so far, as sent.
  std::size_t head_bytes() const { return head_bytes_; }
  std::size_t body_bytes() const { return body_bytes_; }
  // Bytes its body still lacks of the length its head declared; 0 when it
  // declared none (a chunked body may end with its next bytes).
  std::size_t body_left() const;
  // The head asked for an interim `100 Continue` before the client sends
  // its body.
  bool expects_continue() const { return expects_continue_; }

 private:
  // A refused body holds no room while its answer is written.
  void refuse(int status);
  void end_head();
  void read_body();
  // The bytes the parser has yet to take are a chunked body's trailer.
  bool in_trailer() const;
  // Takes room for a body of n bytes; false when the budget has none.
  bool reserve(std::size_t n);
  // The body held so far, decoded.
  std::size_t body_size() const;

  std::size_t max_body_;
  MemoryBudget* budget_;
  std::size_t reserved_ = 0;
  State state_ = State::Head;
  int status_ = 0;
  bool expects_continue_ = false;
  std::string in_;           // what the parser has yet to take (the whole head while in it)
  std::size_t parsed_ = 0;    // of the head, by the parser
  std::size_t head_bytes_ = 0, body_bytes_ = 0;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> head_;
  // The body grows as it comes: a declared length takes no memory ahead.
  std::optional<boost::beast::http::request_parser<boost::beast::http::dynamic_body>> body_;
};

// The status that refuses a request, judged on its header alone before any
// of its body is read: `raw` is the head as sent, the request line and the
// empty line included; 0 lets it through.
int refusal(std::string_view raw, const boost::beast::http::request_header<>& head, std::size_t max_body);

// Answers complete requests: checks and parses the body, then runs its
// operation, those that take the turn one at a time. A large or dense body
// waits for its parse turn, and a call for its operation's turn, holding no
// thread.
class Service {
 public:
  using Done = std::function<void(Reply)>;
  // Runs a piece of work on a worker thread.
  using Submit = std::function<void(std::function<void()>)>;
  // Once `stopping` is set, a request that has not reached its operation is
  // answered 503.
  Service(const FrontLimits& limits, const std::atomic<bool>& stopping, Submit submit);
  ~Service();
  // On a worker: answers the request whose body this is, by calling `done`
  // once, on this thread or later on another worker. `gone`, when given,
  // tells what the client has done since: a call that waits for its turn is
  // dropped once it has gone either way, and never run once it has hung up.
  void serve(std::string body, Done done, OperationTurn::Gone gone = nullptr);
  // Turns away bodies that have waited too long for their parse turn, drops
  // the calls whose clients have gone, passes a free operation turn on once
  // the last job has ended, and ends every wait once stopping; called every
  // fraction of a second.
  void expire() {
    heavy_parses_.expire();
    turn_.poll();
  }

 private:
  struct Pending;
  void begin(const std::shared_ptr<Pending>& p);
  void parse_and_run(const std::shared_ptr<Pending>& p);
  void run(const std::shared_ptr<Pending>& p);
  // Runs the call holding the operation turn, then gives the turn back.
  void in_turn(const std::shared_ptr<Pending>& p);
  void operate(const std::shared_ptr<Pending>& p);
  void finish(const std::shared_ptr<Pending>& p, Reply reply);
  // Runs a step, answering 503 when it runs out of memory and 500 when
  // anything else escapes it.
  template <class Step>
  void guarded(const std::shared_ptr<Pending>& p, Step&& step);

  FrontLimits limits_;
  const std::atomic<bool>& stopping_;
  Submit submit_;
  ParseGate heavy_parses_;
  OperationTurn turn_;
};

}  // namespace tessaro::velmora::server
