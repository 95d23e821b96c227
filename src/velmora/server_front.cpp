#include "velmora/server_front.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "velmora/server_pace.h"

namespace tessaro::velmora::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// How often a connection's pace is looked at.
constexpr auto TICK = std::chrono::milliseconds(200);
// A client that reads its answer this slowly is dropped.
constexpr double WRITE_SECONDS = 10;
// After its answer the client may still be sending; reading it away for a
// moment lets the client see the answer instead of a reset.
constexpr double LINGER_SECONDS = 1;
constexpr std::size_t LINGER_BYTES = 4u << 20;
// The threads' stacks: the event threads run TLS and HTTP parsing, the
// workers parse XML-RPC calls and wait for operations, whose tools run on
// threads of their own. The default of the process's stack limit (8 MB
// each) would take much of a small address space for nothing.
constexpr std::size_t THREAD_STACK_BYTES = 512 << 10;
// When the table is full, room is made only from a connection that brings
// nothing that can become an answer, with no byte waiting to be read:
// - a head with no byte from its client for STALLED_AFTER (as the kernel
//   saw them arrive, so a head that waited in the backlog has stalled by
//   the time it is let in), or still unfinished HEAD_AGE_LIMIT after it
//   began;
// - a TLS handshake begun more than HEAD_AGE_LIMIT ago in which nothing
//   has gone either way for STALLED_AFTER: its client owes the next step
//   and has stopped, while one still exchanging, or waiting for this side,
//   stays;
// - a body that has come for BODY_JUDGED_AFTER and that neither at the
//   pace it has kept so far nor at the best it has shown (over a quarter
//   of a second or more) can be whole within the request's limit.
// Heads go first, the oldest first, then bodies, the furthest from their
// end first. A body that would end in time and a whole request are never
// cut. Until one may go, newcomers wait in the listening socket's backlog;
// the front looks again when the first connection may go, or when one has
// gone, and at the latest this often.
constexpr double STALLED_AFTER = 0.25;
constexpr double HEAD_AGE_LIMIT = 1.0;
constexpr double BODY_JUDGED_AFTER = 2.0;
constexpr double PACE_SPAN = 0.25;
constexpr auto ROOM_CHECK = std::chrono::seconds(1);
// Out of descriptors, accepting tries again this soon: a job that closes
// its files wakes nothing.
constexpr auto NO_DESCRIPTOR_RETRY = std::chrono::milliseconds(50);
// What serving one request at the size limit may take at its height (its
// body, the parse of a dense one, its answer): the front does not start
// where that much cannot be had.
constexpr std::size_t SERVING_BYTES = 64 << 20;
// The most often the memory that connections held is given back, once
// they have gone.
constexpr auto TRIM_EVERY = std::chrono::seconds(1);
// How often the workers end the waits of bodies for a parse turn that have
// lasted too long.
constexpr auto PARSE_WAIT_CHECK = std::chrono::milliseconds(100);

// The programs that jobs start inherit no connection.
template <class Socket>
void close_on_exec(Socket& s) {
  const int fd = s.native_handle();
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A few threads with small stacks, running one body each.
class ThreadGroup {
 public:
  // Starts n threads; false, with the reason in `why`, when one cannot be
  // (those started run on).
  bool start(std::size_t n, std::function<void()> body, std::string& why) {
    body_ = std::move(body);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
    int failed = 0;
    for (std::size_t i = 0; i < n && !failed; ++i) {
      pthread_t t;
      std::lock_guard<std::mutex> lock(mu_);
      failed = pthread_create(&t, &attr, &ThreadGroup::main, this);
      if (!failed) {
        threads_.push_back(t);
        ++running_;
      }
    }
    pthread_attr_destroy(&attr);
    if (failed) why = std::strerror(failed);
    return !failed;
  }
  // Joins the threads when all have ended by `until`; false when some
  // have not.
  bool end_by(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ended_cv_.wait_until(lock, until, [&] { return running_ == 0; })) return false;
    lock.unlock();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
    return true;
  }
  // Lets go of threads that have not ended.
  void let_go() {
    for (pthread_t t : threads_) pthread_detach(t);
    threads_.clear();
  }
  std::size_t size() const { return threads_.size(); }

 private:
  static void* main(void* arg) {
    auto& group = *static_cast<ThreadGroup*>(arg);
    try {
      group.body_();
    } catch (...) {
      // An exception out of a thread would end the server.
    }
    std::lock_guard<std::mutex> lock(group.mu_);
    --group.running_;
    group.ended_cv_.notify_all();
    return nullptr;
  }
  std::function<void()> body_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  std::size_t running_ = 0;
  std::vector<pthread_t> threads_;
};

// Where a connection is in its request.
enum class Phase { Head, Body, Working, Writing, Closing };

class Connection;

}  // namespace

struct Front::Impl {
  Impl(SSL_CTX* native, const FrontLimits& l)
      : limits(l),
        service(limits, stopping,
                [this](std::function<void()> job) {
                  if (!push_job(std::move(job), true)) throw std::runtime_error("the workers have ended");
                }),
        budget(limits.body_memory) {
    if (native) {
      // A connection that waits holds no TLS buffers.
      SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
      SSL_CTX_up_ref(native);
      tls.emplace(native);
    }
  }

  void accept();
  void await_connection();
  // Accepting waits until `until`, or until a connection has gone.
  void hold_accepting(Clock::time_point until);
  void wake_accepting();
  // Tells up to `wanted` connections that have stopped sending to go,
  // oldest first; how many were told. `next_look` is when the first of the
  // others may go, or unchanged when none may.
  std::size_t make_room(std::size_t wanted, Clock::time_point& next_look);
  // How many newcomers wait in the backlog, at least one.
  std::size_t newcomers();
  // Takes a connection off the table; accepting goes on if it waits.
  void forget(Connection* c);
  // A connection told to make room that may not go after all.
  void kept(Connection* c);
  // Queues work for the workers; `first` goes before what waits. False,
  // with nothing queued, once the workers are ending.
  bool push_job(std::function<void()> job, bool first);
  void worker_loop();
  void event_loop();

  FrontLimits limits;
  std::atomic<bool> stopping{false};
  Service service;
  MemoryBudget budget;
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The acceptor and its timer are used on this strand only.
  asio::strand<asio::io_context::executor_type> accepting{asio::make_strand(io)};
  tcp::acceptor acceptor{io};
  asio::steady_timer room_timer{io};
  bool held = false;                         // accepting waits for room
  std::size_t hold_count = 0;                // which wait is the current one
  std::atomic<bool> room_wanted{false};      // a connection that goes wakes accepting
  // Connections that may make room, in the order they would go: heads
  // first, the oldest first, then bodies, the furthest from their end first.
  struct Candidate {
    bool body;
    double order;
    std::shared_ptr<Connection> c;
  };
  std::vector<Candidate> candidates;  // reused by make_room

  std::mutex table_mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> table;
  std::size_t leaving = 0;           // connections told to make room, not yet gone (under table_mu)
  std::size_t table_height = 0;      // its size at its height since memory was last given back
  std::atomic<bool> trim_wanted{false};
  Clock::time_point next_trim;       // of the memory connections held (under jobs_mu)

  // Complete requests waiting for a worker.
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<std::function<void()>> jobs;
  bool workers_end = false;
  Clock::time_point next_expiry;  // of the waits for a parse turn

  ThreadGroup event_threads, workers;
  bool stopped = false, ended = false;
};

namespace {

// One client connection, plain or TLS. Everything it does runs on its own
// strand, so the event threads never touch it at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Front::Impl& front, tcp::socket socket)
      : front_(front),
        executor_(socket.get_executor()),
        timer_(executor_),
        reader_(front.limits, &front.budget),
        secure_(front.tls.has_value()),
        fd_(socket.native_handle()) {
    // A TLS session and its record buffers are made once the client has
    // sent its first byte: a connection that says nothing costs no more
    // over TLS than over plain HTTP.
    plain_.emplace(std::move(socket));
  }

  asio::any_io_executor executor() const { return executor_; }

  const Clock::time_point accepted = Clock::now();
  // When its head began: at its accept, or over TLS once its handshake ended.
  std::atomic<Clock::time_point> head_since{accepted};
  std::atomic<Phase> phase{Phase::Head};
  std::atomic<bool> shaking{false};  // in its TLS handshake
  // Told to make room (under the table's lock).
  bool leaving = false;
  // Its answer could not be passed back from the worker.
  std::atomic<bool> answer_lost{false};

  // Called once, on its strand.
  void begin() {
    tick();
    if (!secure_) return read();
    plain_->async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->handshake();
    });
  }

  // When it may make room: at once (a time not after `now`) when it brings
  // nothing that can become an answer, else the time it would if nothing
  // more came; never (the max) once its request is whole, or for a body
  // whose end is not declared. Called from any thread: the descriptor it
  // asks about may have been closed, and even taken by a newcomer, since;
  // the answer is then one look wrong.
  Clock::time_point may_go_at(Clock::time_point now) const {
    const int fd = fd_;
    const Phase p = phase;
    if ((p != Phase::Head && p != Phase::Body) || fd < 0) return Clock::time_point::max();
    if (bytes_waiting(fd)) return now + seconds(STALLED_AFTER);
    if (p == Phase::Body) return body_may_go_at();
    const bool in_handshake = shaking;
    const Clock::time_point began = head_since;
    // A TLS head begins with the handshake's end, whatever came before; and
    // until a first byte of it has been read, the silence counts from its
    // accept too: what a client sent at once may reach this side only with
    // a retransmission, a fraction of a second after its connect.
    double idle = secure_ || last_read_ == 0 ? seconds_between(began, now) : -1;
    const double kernel_idle = client_idle(fd, in_handshake);
    if (kernel_idle >= 0 && (idle < 0 || kernel_idle < idle)) idle = kernel_idle;
    if (idle < 0) idle = seconds_between(last_read_at(), now);
    const auto stalled_at = now + seconds(std::max(0.0, STALLED_AFTER - idle));
    const auto old_at = began + seconds(HEAD_AGE_LIMIT);
    // A head goes once it has stalled or grown old; a handshake only once
    // both, so that one still exchanging in its first second stays.
    return in_handshake ? std::max(stalled_at, old_at) : std::min(stalled_at, old_at);
  }

  // Seconds its body would still take at the best pace it has shown: the
  // more, the further it is from its end.
  double body_to_go(Clock::time_point now) const {
    const double got = static_cast<double>(body_got_.load());
    const double left = static_cast<double>(body_left_.load());
    const double span = seconds_between(body_since_, now);
    const double pace = std::max(span > 0 ? got / span : 0.0, body_best_pace_.load());
    if (!(pace > 0)) return std::numeric_limits<double>::infinity();
    return left / pace;
  }

  // Ends the connection from outside its strand: a stopping front ends
  // every one still being read; one told to make room goes only if it
  // still may once its strand is free.
  enum class Cut { Reading, Room };
  void cut_soon(Cut cut) {
    asio::post(executor_, [self = shared_from_this(), cut] {
      const Phase p = self->phase;
      if (cut == Cut::Room) {
        if (self->closed_) return;
        const auto now = Clock::now();
        if (self->may_go_at(now) > now) return self->front_.kept(self.get());
        return self->close();
      }
      if (p == Phase::Head || p == Phase::Body) self->close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    fd_ = -1;
    error_code ignored;
    lowest().close(ignored);
    timer_.cancel();
    front_.forget(this);
  }

 private:
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }

  static Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }
  static double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  }
  // A body may go once neither pace it has shown brings its rest within
  // the request's limit `end` if nothing more came: at its mean pace,
  // got / (t - began), the rest comes by t + left * (t - began) / got, in
  // time only while t - began <= (end - began) * got / (got + left); at
  // its best pace, by t + left / best, in time only while
  // t <= end - left / best. A client that paused, or sends in bursts,
  // keeps its best pace. It is judged once it has come for
  // BODY_JUDGED_AFTER, so that a slow first second alone does not count.
  Clock::time_point body_may_go_at() const {
    const std::size_t left = body_left_;
    // Its end not declared, it may end with its next bytes.
    if (left == 0) return Clock::time_point::max();
    const double got = static_cast<double>(body_got_.load());
    const double best = body_best_pace_.load();
    const Clock::time_point began = body_since_;
    const Clock::time_point end = accepted + seconds(front_.limits.request_seconds);
    auto at = began + seconds(std::max(BODY_JUDGED_AFTER,
                                       seconds_between(began, end) * got / (got + static_cast<double>(left))));
    if (best > 0) at = std::max(at, end - seconds(static_cast<double>(left) / best));
    return at;
  }
  // Notes the pace of a body over each span of PACE_SPAN or more as its
  // bytes come, on the strand: the best is what it has shown it can keep.
  void note_body_pace(Clock::time_point now, std::size_t got) {
    const double span = seconds_between(pace_window_since_, now);
    if (span < PACE_SPAN) return;
    const double pace = static_cast<double>(got - pace_window_got_) / span;
    if (pace > body_best_pace_.load()) body_best_pace_ = pace;
    pace_window_since_ = now;
    pace_window_got_ = got;
  }
  static bool bytes_waiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) != 0 || n > 0;
  }
  // Seconds since a byte last came from the client, as the kernel saw it
  // (with `either_way`, or last went to it: in a handshake the client owes
  // its next step only once this side has answered); -1 when it does not
  // say.
  static double client_idle(int fd, bool either_way) {
#ifdef TCP_INFO
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= sizeof info)
      return (either_way ? std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent) : info.tcpi_last_data_recv) /
             1000.0;
#endif
    return -1;
  }
  Clock::time_point last_read_at() const {
    const auto t = last_read_.load();
    return t ? Clock::time_point(Clock::duration(t)) : head_since.load();
  }

  void handshake() {
    try {
      tls_.emplace(std::move(*plain_), *front_.tls);
    } catch (...) {
      // Out of memory for a session: this connection only.
      return close();
    }
    plain_.reset();
    shaking = true;
    tls_->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->close();
      // The head's time begins once the handshake is done.
      self->head_since = Clock::now();
      self->shaking = false;
      self->read();
    });
  }

  template <class Handler>
  void read_some(Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(asio::buffer(chunk_), std::forward<Handler>(handler));
    } else {
      plain_->async_read_some(asio::buffer(chunk_), std::forward<Handler>(handler));
    }
  }

  void read() {
    read_some([self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(const error_code& ec, std::size_t n) {
    if (closed_) return;
    if (stalled_) return refuse({408, "", false});
    if (ec) return close();
    last_read_ = Clock::now().time_since_epoch().count();
    RequestReader::State state;
    try {
      state = reader_.feed(chunk_.data(), n);
    } catch (const std::bad_alloc&) {
      return refuse({503, "", true});
    } catch (...) {
      return close();
    }
    switch (state) {
      case RequestReader::State::Head: return read();
      case RequestReader::State::Body:
        body_got_ = reader_.body_bytes();
        body_left_ = reader_.body_left();
        if (phase == Phase::Body) note_body_pace(Clock::now(), reader_.body_bytes());
        if (phase == Phase::Head) {
          body_since_ = pace_window_since_ = Clock::now();
          pace_window_got_ = reader_.body_bytes();
          phase = Phase::Body;
          // A client that waits for leave to send its body has it at once.
          if (reader_.expects_continue() && reader_.body_bytes() == 0) return send_continue();
        }
        return read();
      case RequestReader::State::Refused: return refuse({reader_.status(), "", reader_.retry_after()});
      case RequestReader::State::Done: return hand_over();
    }
  }

  void send_continue() {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    auto then = [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->read();
    };
    const auto interim = asio::buffer(kContinue, sizeof kContinue - 1);
    if (tls_) {
      asio::async_write(*tls_, interim, std::move(then));
    } else {
      asio::async_write(*plain_, interim, std::move(then));
    }
  }

  // An answer given before the whole request was read: the client may
  // still be sending, and over TLS must be read away before the close.
  void refuse(Reply reply) {
    unread_ = true;
    answer(std::move(reply));
  }

  // A complete request goes to a worker; its answer comes back here.
  void hand_over() {
    if (front_.stopping) return answer({503, "", false});
    phase = Phase::Working;
    std::size_t reserved = 0;
    try {
      auto body = std::make_shared<std::string>(reader_.take_body(reserved));
      auto self = shared_from_this();
      // Made here, so that nothing the worker does before serving it can fail.
      Service::Done done = [self, reserved](Reply reply) {
        self->front_.budget.give(reserved);
        try {
          asio::post(self->executor_, [self, reply = std::move(reply)]() mutable { self->answer(std::move(reply)); });
        } catch (...) {
          // Out of memory: its tick cuts the connection instead.
          self->answer_lost = true;
        }
      };
      auto job = [self, body, done = std::move(done), gone = gone_]() mutable {
        self->front_.service.serve(std::move(*body), std::move(done), std::move(gone));
      };
      if (!front_.push_job(std::move(job), false)) {
        // The workers ended while it was read.
        front_.budget.give(reserved);
        return answer({503, "", false});
      }
      watch();
    } catch (const std::bad_alloc&) {
      front_.budget.give(reserved);
      return answer({503, "", true});
    }
  }

  // While its call is at a worker or waits for its turn, the connection is
  // still read: a client that hangs up or ends its input is seen, and a call
  // of its that waits for its turn is dropped. What it sends meanwhile is
  // read away.
  void watch() {
    watching_ = true;
    read_some([self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_watch(ec, n); });
  }

  void on_watch(const error_code& ec, std::size_t n) {
    watching_ = false;
    if (closed_) return;
    drained_ += n;
    switch (phase.load()) {
      case Phase::Working:
        if (!ec && drained_ < LINGER_BYTES) return watch();
        // A client that only ends what it sends still reads its answer
        // (HTTP never takes that for a cancel); the read is over.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
          *gone_ = OperationTurn::Client::InputEnded;
          return;
        }
        *gone_ = OperationTurn::Client::HungUp;
        return close();
      case Phase::Closing:
        // The answer is out: this read stands for the linger's.
        if (ec || drained_ >= LINGER_BYTES) return close();
        if (!tls_) drain();
        return;
      default:
        // Writing: the linger reads on once the answer is out.
        return;
    }
  }

  void answer(Reply reply) {
    if (closed_) return;
    phase = Phase::Writing;
    phase_since_ = Clock::now();
    try {
      response_.emplace(static_cast<http::status>(reply.status), 11);
      if (reply.status == 200) {
        response_->set(http::field::content_type, "text/xml");
      } else if (!reply.body.empty()) {
        response_->set(http::field::content_type, "text/plain");
      }
      if (reply.retry_after) response_->set(http::field::retry_after, "1");
      response_->keep_alive(false);
      response_->body() = std::move(reply.body);
      response_->prepare_payload();
    } catch (const std::bad_alloc&) {
      return close();
    }
    auto done = [self = shared_from_this()](const error_code& ec, std::size_t) { self->after_answer(ec); };
    if (tls_) {
      http::async_write(*tls_, *response_, std::move(done));
    } else {
      http::async_write(*plain_, *response_, std::move(done));
    }
  }

  void after_answer(const error_code& ec) {
    if (closed_) return;
    response_.reset();
    if (ec) return close();
    phase = Phase::Closing;
    phase_since_ = Clock::now();
    if (tls_) {
      // A refused client may still be sending: its bytes are read away
      // until it ends, within the linger, so that it reads its answer
      // rather than a reset.
      if (unread_) return drain();
      return shut_down();
    }
    error_code ignored;
    plain_->shutdown(tcp::socket::shutdown_send, ignored);
    if (!watching_) drain();
  }

  void shut_down() {
    // One close_notify; the peer's, or its end, within the linger.
    tls_->async_shutdown([self = shared_from_this()](const error_code&) { self->close(); });
  }

  void drain() {
    read_some([self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (self->closed_) return;
      self->drained_ += n;
      if (ec || self->drained_ >= LINGER_BYTES) return self->tls_ && !ec ? self->shut_down() : self->close();
      self->drain();
    });
  }

  void tick() {
    timer_.expires_after(TICK);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      if (self->overdue()) {
        // A body that stalled is told so once its read is called off;
        // anything else just ends.
        if (self->phase == Phase::Body && !self->front_.stopping && !self->stalled_) {
          self->stalled_ = true;
          error_code ignored;
          self->lowest().cancel(ignored);
          return self->tick();
        }
        return self->close();
      }
      self->tick();
    });
  }

  bool overdue() const {
    const FrontLimits& l = front_.limits;
    switch (phase.load()) {
      case Phase::Head:
        if (front_.stopping) return true;
        // A handshake under way costs the server's time, not the client's:
        // on a busy server many wait for it, and cutting them at the head's
        // grace would waste every one begun. A full table makes room from
        // those whose client has stopped (may_go_at).
        if (shaking) return since(accepted) >= l.request_seconds;
        return Pace{l.grace_seconds, l.min_rate, l.head_seconds}.late(since(head_since), reader_.head_bytes());
      case Phase::Body:
        return front_.stopping || since(accepted) >= l.request_seconds ||
               Pace{l.grace_seconds, l.min_rate, l.request_seconds}.late(since(body_since_), reader_.body_bytes());
      case Phase::Working: return answer_lost;
      case Phase::Writing: return since(phase_since_) >= WRITE_SECONDS;
      case Phase::Closing: return since(phase_since_) >= LINGER_SECONDS;
    }
    return true;
  }

  Front::Impl& front_;
  asio::any_io_executor executor_;  // the connection's strand
  asio::steady_timer timer_;
  std::optional<tcp::socket> plain_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  RequestReader reader_;
  std::array<char, 4096> chunk_;
  std::optional<http::response<http::string_body>> response_;
  Clock::time_point phase_since_;
  // When its body began, what of it has come, as sent, and what it still
  // lacks of its declared length: for may_go_at, from any thread.
  std::atomic<Clock::time_point> body_since_{};
  std::atomic<std::size_t> body_got_{0}, body_left_{0};
  // Its best pace over PACE_SPAN or more (bytes a second), and the span
  // being measured (on the strand).
  std::atomic<double> body_best_pace_{0};
  Clock::time_point pace_window_since_;
  std::size_t pace_window_got_ = 0;
  std::size_t drained_ = 0;
  const bool secure_;
  std::atomic<int> fd_;
  // When its request last brought bytes (0: none yet), for where the
  // kernel does not tell.
  std::atomic<Clock::rep> last_read_{0};
  bool unread_ = false;  // answered before its request was read whole
  bool stalled_ = false;  // its body came too slowly: its read is called off
  bool closed_ = false;
  bool watching_ = false;
  const std::shared_ptr<std::atomic<OperationTurn::Client>> gone_ =
      std::make_shared<std::atomic<OperationTurn::Client>>(OperationTurn::Client::Here);
};

}  // namespace

std::size_t Front::Impl::make_room(std::size_t wanted, Clock::time_point& next_look) {
  // Asking each connection costs system calls: the table is only locked to
  // list those still being read, each with its place in the order, which
  // must not change while they are sorted.
  candidates.clear();
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(table_mu);
    candidates.reserve(table.size());
    for (const auto& entry : table) {
      auto c = entry.second.lock();
      if (!c || c->leaving) continue;
      const Phase p = c->phase;
      if (p == Phase::Head) {
        const double age = std::chrono::duration<double>(now - c->accepted).count();
        candidates.push_back({false, -age, std::move(c)});
      } else if (p == Phase::Body) {
        candidates.push_back({true, -c->body_to_go(now), std::move(c)});
      }
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return std::tie(a.body, a.order) < std::tie(b.body, b.order); });
  std::size_t told = 0;
  for (auto& candidate : candidates) {
    if (told == wanted) break;
    auto& c = candidate.c;
    const auto at = c->may_go_at(now);
    if (at > now) {
      next_look = std::min(next_look, at);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(table_mu);
      if (c->leaving || !table.count(c.get())) continue;
      c->leaving = true;
      ++leaving;
    }
    try {
      c->cut_soon(Connection::Cut::Room);
      ++told;
    } catch (...) {
      // Out of memory: its own deadline cuts it.
      kept(c.get());
    }
  }
  candidates.clear();
  return told;
}

std::size_t Front::Impl::newcomers() {
#ifdef TCP_INFO
  // For a listening socket, the kernel counts the connections that wait
  // for their accept.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= sizeof info &&
      info.tcpi_state == TCP_LISTEN)
    return std::max<std::size_t>(info.tcpi_unacked, 1);
#endif
  return 1;
}

void Front::Impl::kept(Connection* c) {
  {
    std::lock_guard<std::mutex> lock(table_mu);
    if (!c->leaving) return;
    c->leaving = false;
    --leaving;
  }
  wake_accepting();
}

bool Front::Impl::push_job(std::function<void()> job, bool first) {
  {
    std::lock_guard<std::mutex> lock(jobs_mu);
    // No worker may be left to take it.
    if (workers_end) return false;
    if (first) {
      jobs.push_front(std::move(job));
    } else {
      jobs.push_back(std::move(job));
    }
  }
  jobs_cv.notify_one();
  return true;
}

void Front::Impl::forget(Connection* c) {
  {
    std::lock_guard<std::mutex> lock(table_mu);
    if (!table.erase(c)) return;
    if (c->leaving) {
      c->leaving = false;
      --leaving;
    }
    // Once the table has drained to a fraction of its height, the memory
    // its connections held goes back to the system (by a worker, soon).
    table_height = std::max(table_height, table.size() + 1);
    if (table.size() <= table_height / 4) {
      table_height = table.size();
      trim_wanted = true;
    }
  }
  wake_accepting();
}

void Front::Impl::wake_accepting() {
  // Only while accepting waits for room: a flood's thousands of goings
  // post nothing otherwise.
  if (!room_wanted.exchange(false)) return;
  try {
    asio::post(accepting, [this] {
      if (!held) return;
      held = false;
      room_timer.cancel();
      accept();
    });
  } catch (...) {
    // Out of memory: the timer wakes it.
  }
}

void Front::Impl::hold_accepting(Clock::time_point until) {
  held = true;
  const std::size_t mine = ++hold_count;
  room_timer.expires_at(std::min(until, Clock::now() + ROOM_CHECK));
  room_timer.async_wait(asio::bind_executor(accepting, [this, mine](const error_code&) {
    if (!held || mine != hold_count) return;
    held = false;
    room_wanted = false;
    accept();
  }));
}

void Front::Impl::accept() {
  if (stopping) return;
  try {
    // Wanted before the table is looked at, so that no connection can go
    // unseen between the look and the wait.
    room_wanted = true;
    std::size_t open, going;
    {
      std::lock_guard<std::mutex> lock(table_mu);
      open = table.size();
      going = leaving;
    }
    if (open < limits.max_connections) {
      room_wanted = false;
      return await_connection();
    }
    // Those told to go make room as they go; more are told only once they
    // have, one for each newcomer that waits, all in one look.
    auto next_look = Clock::time_point::max();
    if (going == 0) make_room(std::max<std::size_t>(newcomers(), open + 1 - limits.max_connections), next_look);
    hold_accepting(next_look);
  } catch (...) {
    // Out of memory: accepting goes on a moment later.
    try {
      hold_accepting(Clock::time_point::max());
    } catch (...) {
    }
  }
}

void Front::Impl::await_connection() {
  acceptor.async_accept(asio::make_strand(io), asio::bind_executor(accepting, [this](const error_code& ec,
                                                                                  tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors: a connection that has stopped sending makes
      // room, and its descriptor is given back a moment later.
      if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
        try {
          auto next_look = Clock::time_point::max();
          room_wanted = true;
          make_room(1, next_look);
          return hold_accepting(std::min(next_look, Clock::now() + NO_DESCRIPTOR_RETRY));
        } catch (...) {
          // Out of memory: accept again at once.
        }
      }
      return accept();
    }
    Connection* entered = nullptr;
    try {
      close_on_exec(socket);
      // Each answer, and the TLS close after it, goes out at once.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Connection>(*this, std::move(socket));
      {
        std::lock_guard<std::mutex> lock(table_mu);
        table.emplace(c.get(), c);
      }
      entered = c.get();
      asio::post(c->executor(), [c] { c->begin(); });
    } catch (...) {
      // Out of memory: the socket closes with what held it, and its place
      // in the table is given back.
      // (None was told to make room: that is told on this strand.)
      if (entered) {
        std::lock_guard<std::mutex> lock(table_mu);
        table.erase(entered);
      }
    }
    accept();
  }));
}

void Front::Impl::event_loop() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A handler that failed (out of memory) fails its own connection
      // only: the connection's tick ends it.
    }
  }
}

void Front::Impl::worker_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(jobs_mu);
      // Bodies waiting for a parse turn hold no thread: the workers look
      // after their time limit between jobs.
      const auto now = Clock::now();
      if (now >= next_expiry) {
        next_expiry = now + PARSE_WAIT_CHECK;
        const bool trim = now >= next_trim && trim_wanted.exchange(false);
        if (trim) next_trim = now + TRIM_EVERY;
        lock.unlock();
        try {
          service.expire();
        } catch (...) {
          // Out of memory: the waits are looked at again next time.
        }
        if (trim) ::malloc_trim(0);
        continue;
      }
      if (!jobs_cv.wait_until(lock, next_expiry, [&] { return workers_end || !jobs.empty(); })) continue;
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job answers its own request whatever fails in it.
    }
  }
}

Front::Front(SSL_CTX* tls, FrontLimits limits) : impl_(std::make_unique<Impl>(tls, limits)) {}

Front::~Front() {
  if (!impl_->stopped && (impl_->event_threads.size() || impl_->workers.size())) stop(5);
  // A thread still inside an operation holds on to the front.
  if (impl_->stopped && !impl_->ended) impl_.release();
}

bool Front::bind(const std::string& host, int port) {
  error_code ec;
  tcp::resolver resolver(impl_->io);
  const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) return false;
  for (const auto& entry : found) {
    auto& a = impl_->acceptor;
    a.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    close_on_exec(a);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(entry.endpoint(), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return true;
    a.close(ec);
  }
  return false;
}

bool Front::start(std::string& why) {
  Impl& f = *impl_;
  f.work.emplace(f.io.get_executor());
  const std::size_t threads = f.limits.event_threads + f.limits.workers;
  std::string failed;
  bool ok = f.event_threads.start(f.limits.event_threads, [&f] { f.event_loop(); }, failed) &&
            f.workers.start(f.limits.workers, [&f] { f.worker_loop(); }, failed);
  if (ok) {
    // Room for one request at its height, not only for the threads.
    void* room = std::malloc(SERVING_BYTES);
    ok = room != nullptr;
    if (!ok) failed = std::strerror(ENOMEM);
    std::free(room);
  }
  if (ok) {
    asio::post(f.accepting, [&f] { f.accept(); });
    return true;
  }
  why = "cannot start its " + std::to_string(threads) + " threads with room for a request of " +
        std::to_string(SERVING_BYTES >> 20) + " MB (" +
        std::to_string(f.event_threads.size() + f.workers.size()) + " threads started): " + failed;
  stop(5);
  return false;
}

bool Front::stop(double seconds) {
  Impl& f = *impl_;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  f.stopping = true;
  asio::post(f.accepting, [&f] {
    error_code ignored;
    f.acceptor.close(ignored);
    f.held = false;
    f.room_timer.cancel();
  });
  {
    // Connections still being read end now; those at a worker or writing
    // get their answer (503 unless their operation had begun).
    std::lock_guard<std::mutex> lock(f.table_mu);
    for (const auto& [raw, weak] : f.table) {
      if (auto c = weak.lock()) {
        try {
          c->cut_soon(Connection::Cut::Reading);
        } catch (...) {
          // Out of memory: its tick cuts it, the server stopping.
        }
      }
    }
  }
  // Bodies waiting for a parse turn are answered 503.
  try {
    f.service.expire();
  } catch (...) {
    // Out of memory: the workers look at them again before they end.
  }
  {
    std::lock_guard<std::mutex> lock(f.jobs_mu);
    f.workers_end = true;
  }
  f.jobs_cv.notify_all();
  const bool workers_ended = f.workers.end_by(until);
  if (!workers_ended) f.workers.let_go();
  f.work.reset();
  // The answers written, the event threads run out of work; past the time
  // given they are stopped where they are.
  bool events_ended = f.event_threads.end_by(std::max(until, Clock::now() + std::chrono::milliseconds(100)));
  if (!events_ended) {
    f.io.stop();
    events_ended = f.event_threads.end_by(Clock::now() + std::chrono::seconds(1));
    if (!events_ended) f.event_threads.let_go();
  }
  f.stopped = true;
  f.ended = workers_ended && events_ended;
  return f.ended;
}

}  // namespace tessaro::velmora::server
