#include "velmora/server_http.h"

#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "velmora/rpcserver.h"
#include "velmora/xmlrpc.h"

namespace tessaro::velmora::server {

namespace http = boost::beast::http;

namespace {

// What the XML-RPC library takes for each element while it parses a call:
// the element itself, its value and its argument.
constexpr std::size_t ELEMENT_BYTES = 512;
// A body whose parse takes this much waits for a heavy parse's turn.
constexpr std::size_t HEAVY_BYTES = 256 << 10;
// A body up to this size is never refused for want of memory: the budget
// is for large ones.
constexpr std::size_t SMALL_BODY_BYTES = 64 << 10;
// A request that took this much leaves its memory to be handed back
// (XML-RPC calls of the operation table take a few kilobytes).
constexpr std::size_t TRIM_AFTER_BYTES = 64 << 10;

bool is_name_char(unsigned char c) { return std::isalnum(c) || (c && std::strchr("!#$%&'*+-.^_`|~", c)); }

bool same_name(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Appends to what a connection holds of its head or a chunk's framing: it
// grows by doubling up to their bound, never to twice that.
void append(std::string& s, const char* data, std::size_t n) {
  if (s.size() + n > s.capacity()) s.reserve(std::max(s.size() + n, std::min(2 * s.capacity(), MAX_HEAD_BYTES + 1)));
  s.append(data, n);
}

std::string_view text_of(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// How the raw header lines frame the body. A proxy in front may read a
// header line that HTTP/1.1 does not allow otherwise than we do, so the
// request is judged on its lines as sent, whatever the parser made of them.
struct Framing {
  int status = 0;                // 400 for a malformed line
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

Framing framing_of(std::string_view head) {
  Framing f;
  // A complete head holds its request line and its empty line.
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

int refusal(std::string_view raw, const http::request_header<>& head, std::size_t max_body) {
  const Framing framing = framing_of(raw);
  if (framing.status) return framing.status;
  const auto target = head.target();
  const auto path = target.substr(0, std::min(target.size(), target.find('?')));
  // Methods are case-sensitive: one that HTTP does not know (`post`) is a
  // malformed request, not a request for another resource.
  if (head.method() == http::verb::unknown) return 400;
  if (path != "/RPC2" || head.method() != http::verb::post) return 404;
  // Requests are small XML texts: a compressed one can only be a bomb.
  const auto coding = trimmed(text_of(head[http::field::content_encoding]));
  if (!coding.empty() && !same_name(coding, "identity")) return 415;
  // A body framed two ways (two lengths, two codings, or a length beside a
  // coding) may end elsewhere for a proxy in front than for us: a request
  // smuggled past it. HTTP/1.1 servers refuse such a request.
  const int lengths = framing.lengths, codings = framing.codings;
  if (lengths > 1 || codings > 1 || (lengths && codings) || framing.empty_framing) return 400;
  // Neither: the body would be read until the client closes.
  if (!lengths && !codings) return 411;
  const auto transfer = trimmed(text_of(head[http::field::transfer_encoding]));
  if (!transfer.empty() && !same_name(transfer, "chunked")) return 501;
  if (lengths) {
    const auto length = trimmed(text_of(head[http::field::content_length]));
    if (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos) return 400;
    if (length.size() > 18 || std::strtoull(std::string(length).c_str(), nullptr, 10) > max_body) return 413;
  }
  return 0;
}

bool MemoryBudget::take(std::size_t n) {
  std::size_t left = left_.load();
  do {
    if (left < n) return false;
  } while (!left_.compare_exchange_weak(left, left - n));
  return true;
}

RequestReader::RequestReader(const FrontLimits& limits, MemoryBudget* budget)
    : max_body_(limits.max_body), budget_(budget) {
  head_.emplace();
  head_->header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES));
  // The declared size is judged with the other header checks. (No limit at
  // all would refuse every declared length: the parser compares it with
  // an empty optional.)
  head_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestReader::State RequestReader::feed(const char* data, std::size_t n) {
  if (state_ == State::Head) {
    // The head is kept as sent, for the checks of its raw lines; the parser
    // takes it a line at a time.
    const std::size_t kept = std::min(n, MAX_HEAD_BYTES + 1 - std::min(in_.size(), MAX_HEAD_BYTES + 1));
    append(in_, data, kept);
    boost::beast::error_code ec;
    parsed_ += head_->put(boost::asio::buffer(in_.data() + parsed_, in_.size() - parsed_), ec);
    // Past the bound, a request line that has not ended is too long a URI.
    const auto too_long = [&] { return in_.find('\n') == std::string::npos ? 414 : 431; };
    if (ec == http::error::need_more) {
      head_bytes_ = in_.size();
      if (in_.size() > MAX_HEAD_BYTES) refuse(too_long());
      return state_;
    }
    if (ec || !head_->is_header_done()) {
      refuse(ec == http::error::header_limit ? too_long() : 400);
      return state_;
    }
    head_bytes_ = parsed_;
    const int refused = refusal(std::string_view(in_).substr(0, parsed_), head_->get(), max_body_);
    if (refused) {
      refuse(refused);
      return state_;
    }
    const auto& header = head_->get();
    expects_continue_ = header.version() >= 11 && same_name(trimmed(text_of(header[http::field::expect])), "100-continue");
    // What came after the head is the body's start, with what was not kept.
    in_.erase(0, parsed_);
    in_.append(data + kept, n - kept);
    end_head();
    if (state_ == State::Body) read_body();
    return state_;
  }
  if (state_ != State::Body) return state_;
  append(in_, data, n);
  read_body();
  return state_;
}

RequestReader::~RequestReader() {
  if (budget_) budget_->give(reserved_);
}

void RequestReader::refuse(int status) {
  state_ = State::Refused;
  status_ = status;
  if (budget_) budget_->give(reserved_);
  reserved_ = 0;
}

bool RequestReader::reserve(std::size_t n) {
  // Ordinary calls never wait for room: only large bodies share the budget,
  // so slow clients that declare large ones cannot take it from them.
  if (n <= reserved_ || n <= SMALL_BODY_BYTES || !budget_) return true;
  // Room grows by doubling, so a large body asks the budget a few times.
  const std::size_t want = std::min(std::max(n, 2 * reserved_), max_body_);
  if (!budget_->take(want - reserved_)) return false;
  reserved_ = want;
  return true;
}

void RequestReader::end_head() {
  body_.emplace(std::move(*head_));
  head_.reset();
  body_->body_limit(max_body_);
  state_ = State::Body;
}

void RequestReader::read_body() {
  std::size_t at = 0;
  while (!body_->is_done() && at < in_.size()) {
    boost::beast::error_code ec;
    const std::size_t used = body_->put(boost::asio::buffer(in_.data() + at, in_.size() - at), ec);
    at += used;
    body_bytes_ += used;
    if (ec == http::error::need_more) break;
    if (ec) {
      refuse(ec == http::error::body_limit ? 413 : 400);
      return;
    }
    if (!reserve(body_size())) {
      refuse(503);
      return;
    }
    if (used == 0) break;
  }
  in_.erase(0, at);
  if (body_->is_done()) {
    state_ = State::Done;
    return;
  }
  // What is left is a chunk's size line, its extensions or the trailer,
  // which the parser takes only whole: held to the head's bound.
  if (in_.size() > MAX_HEAD_BYTES) refuse(in_trailer() ? 431 : 400);
}

bool RequestReader::in_trailer() const {
  // The CR LF that ends the last chunk's data, then a size line of zero.
  std::string_view rest(in_);
  if (rest.rfind("\r\n", 0) == 0) rest.remove_prefix(2);
  const std::size_t digits = rest.find_first_not_of("0123456789abcdefABCDEF");
  if (digits == 0 || digits == std::string_view::npos || rest.find("\r\n") == std::string_view::npos) return false;
  return rest.substr(0, digits).find_first_not_of('0') == std::string_view::npos;
}

std::size_t RequestReader::body_left() const {
  if (!body_ || body_->is_done()) return 0;
  return static_cast<std::size_t>(body_->content_length_remaining().value_or(0));
}

std::size_t RequestReader::body_size() const { return body_ ? body_->get().body().size() : 0; }

std::string RequestReader::take_body(std::size_t& reserved) {
  // Should the copy fail, the room stays the reader's, given back with it.
  std::string body = body_ ? boost::beast::buffers_to_string(body_->get().body().data()) : std::string();
  reserved = reserved_;
  reserved_ = 0;
  body_.reset();
  std::string().swap(in_);
  return body;
}

// A request on its way through the service.
struct Service::Pending {
  std::string body;
  Done done;
  xmlrpc::Call call;
  OperationTurn::Gone gone;  // set when its client has hung up
  std::size_t taken = 0;  // bytes it took at its height
  bool trusted = false, turn = false, finished = false;
};

Service::Service(const FrontLimits& limits, const std::atomic<bool>& stopping, Submit submit)
    : limits_(limits),
      stopping_(stopping),
      submit_(std::move(submit)),
      heavy_parses_(limits.heavy_parses, std::max<std::size_t>(limits.workers, 1), limits.parse_wait_seconds,
                    stopping),
      // Parked calls hold at most half the table of connections, one
      // user's a third of that: two users who park all they may still
      // leave a third user room to wait, and calls that never wait the
      // other half of the table.
      turn_(stopping, [] { return !rpcserver::isBusy(); }, limits.max_connections / 2, limits.max_connections / 6) {}

Service::~Service() = default;

template <class Step>
void Service::guarded(const std::shared_ptr<Pending>& p, Step&& step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    // Out of memory for this request only: the client may come again.
    finish(p, {503, "", true});
  } catch (...) {
    // Whatever else failed (the user store, an operation that was stopped),
    // the client gets an answer and its connection is let go.
    finish(p, {500, "", false});
  }
}

void Service::serve(std::string body, Done done, OperationTurn::Gone gone) {
  std::shared_ptr<Pending> p;
  try {
    p = std::make_shared<Pending>();
  } catch (const std::bad_alloc&) {
    done({503, "", true});
    return;
  }
  p->body = std::move(body);
  p->done = std::move(done);
  p->gone = std::move(gone);
  p->taken = p->body.size();
  guarded(p, [&] { begin(p); });
}

// The body is checked, and parsed without waiting for the operation's turn:
// a client without a token holds no other caller up by what it sends. Only
// the operation itself takes its turn, one at a time.
void Service::begin(const std::shared_ptr<Pending>& p) {
  if (stopping_) return finish(p, {503, "", false});
  p->call = xmlrpc::check_call(p->body);
  if (!p->call.refusal.empty()) return run(p);
  // Large or dense bodies are parsed a few at a time, which bounds the
  // memory that parsing them takes; the small calls of ordinary clients
  // never wait behind them, and a caller with a valid token goes before
  // those without.
  if (p->body.size() + p->call.elements * ELEMENT_BYTES < HEAVY_BYTES) return parse_and_run(p);
  p->taken = std::max(p->taken, p->body.size() + p->call.elements * ELEMENT_BYTES);
  const auto token = xmlrpc::first_text_param(p->body);
  p->trusted = token && rpcserver::token_accepted(*token);
  const bool now = heavy_parses_.enter(p->trusted, [this, p](ParseGate::Entry entry) {
    switch (entry) {
      case ParseGate::Entry::Entered:
        p->turn = true;
        try {
          submit_([this, p] { guarded(p, [&] { parse_and_run(p); }); });
        } catch (...) {
          heavy_parses_.leave(p->trusted);
          finish(p, {503, "", true});
        }
        return;
      case ParseGate::Entry::Busy: return finish(p, {503, "", true});
      case ParseGate::Entry::Stopped: return finish(p, {503, "", false});
    }
  });
  if (now) {
    p->turn = true;
    parse_and_run(p);
  }
}

void Service::parse_and_run(const std::shared_ptr<Pending>& p) {
  {
    struct Leave {
      ParseGate* gate;
      bool trusted;
      ~Leave() {
        if (gate) gate->leave(trusted);
      }
    } leave{p->turn ? &heavy_parses_ : nullptr, p->trusted};
    xmlrpc::parse_call(p->body, p->call);
  }
  run(p);
}

namespace {

bool hung_up(const OperationTurn::Gone& gone) { return gone && *gone == OperationTurn::Client::HungUp; }

// A refusal whose reason the client reads.
Reply refused(int status, std::string reason, bool retry_after) {
  return {status, std::move(reason) + "\n", retry_after};
}

}  // namespace

// Only a call that may start a job takes the turn; calls that only read,
// refused calls and callers without a valid token are answered at once. A
// call that waits is parked with no thread, and a worker takes it only when
// it can run.
void Service::run(const std::shared_ptr<Pending>& p) {
  std::string().swap(p->body);
  if (!p->call.refusal.empty() || !rpcserver::takes_turn(p->call.method)) return operate(p);
  std::string user;
  try {
    user = rpcserver::admit(p->call.method, p->call.args);
  } catch (const rpcserver::UnAuthorizedUserException&) {
    return operate(p);  // its fault, at once
  } catch (const rpcserver::InvalidArgument&) {
    return operate(p);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // Run without the check, the call would start its job past the turn.
    return finish(p, refused(500, "the server could not check the token", false));
  }
  if (hung_up(p->gone)) return finish(p, {503, "", false});
  const bool now = turn_.enter(user, p->gone, [this, p](OperationTurn::Entry entry) {
    switch (entry) {
      case OperationTurn::Entry::Entered:
        try {
          submit_([this, p] { guarded(p, [&] { in_turn(p); }); });
        } catch (...) {
          turn_.leave();
          finish(p, {503, "", true});
        }
        return;
      case OperationTurn::Entry::Full:
        return finish(p, refused(503, "too many calls of this user wait for their turn", true));
      case OperationTurn::Entry::Crowded:
        return finish(p, refused(503, "too many calls wait for their turn", true));
      // A client that only ended its input still reads this.
      case OperationTurn::Entry::Gone:
        return finish(p, refused(503, "the client ended its request before the call's turn", false));
      case OperationTurn::Entry::Stopped: return finish(p, {503, "", false});
    }
  });
  if (now) in_turn(p);
}

void Service::in_turn(const std::shared_ptr<Pending>& p) {
  struct Leave {
    OperationTurn& turn;
    ~Leave() { turn.leave(); }
  } leave{turn_};
  // Its client hung up while it waited: the call never runs.
  if (hung_up(p->gone)) return finish(p, {503, "", false});
  operate(p);
}

void Service::operate(const std::shared_ptr<Pending>& p) {
  struct Stopping {};
  Reply reply;
  try {
    reply.body = xmlrpc::answer(p->call, [this](const std::string& op, const rpcserver::Value& args) {
      if (stopping_) throw Stopping{};
      return rpcserver::call(op, args);
    });
  } catch (const Stopping&) {
    reply.status = 503;
  }
  p->call = xmlrpc::Call{};
  p->taken = std::max(p->taken, reply.body.size());
  finish(p, std::move(reply));
}

void Service::finish(const std::shared_ptr<Pending>& p, Reply reply) {
  if (p->finished) return;
  p->finished = true;
  std::string().swap(p->body);
  p->call = xmlrpc::Call{};
  // Memory a thread took stays, once freed, in that thread's allocator
  // arena: after a large body or a dense one's parse, each worker would hold
  // on to its own share for good.
  if (p->taken >= TRIM_AFTER_BYTES) ::malloc_trim(0);
  try {
    p->done(std::move(reply));
  } catch (...) {
    // `done` answers for its own failures.
  }
}

}  // namespace tessaro::velmora::server
