#include "velmora/server_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "velmora/server_conn.h"

namespace tessaro::velmora::server {

namespace {

// Room for the request line, the headers and chunk framing beside the body.
constexpr std::size_t HEADER_BYTES = 64 << 10;
// A request that took this much leaves its memory to be handed back
// (XML-RPC calls of the operation table take a few kilobytes).
constexpr std::size_t TRIM_AFTER_BYTES = 64 << 10;

// A reader's stack: it reads, checks and parses requests and waits for
// operations, whose tools run on threads of their own. The default of the
// process's stack limit (8 MB each) would take a gigabyte of address space
// for the readers alone.
constexpr std::size_t THREAD_STACK_BYTES = 512 << 10;
// While the table is full and no connection may yet make room, newcomers
// wait in the listening socket's backlog, and connections may wait for a
// reader held by a stalled one; the front looks again this often.
constexpr int ROOM_CHECK_MS = 50;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// What a thread runs: the accepting loop, or the reader of that number.
struct Front::Start {
  Front* front;
  std::size_t reader;
  static constexpr std::size_t ACCEPT = SIZE_MAX;
};

Front::Front(SSL_CTX* tls, FrontLimits limits)
    : tls_(tls), limits_(limits), handler_(std::make_unique<RequestHandler>(limits_, stopping_)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
}

Front::~Front() {
  if (!threads_.empty()) stop(5);
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

bool Front::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  for (addrinfo* a = found; a && listen_fd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      listen_fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return listen_fd_ >= 0;
}

void* Front::thread_main(void* arg) {
  const std::unique_ptr<Start> start(static_cast<Start*>(arg));
  Front& front = *start->front;
  if (start->reader == Start::ACCEPT) {
    front.accept_loop();
  } else {
    front.reader_loop(start->reader);
  }
  std::lock_guard<std::mutex> lock(front.mu_);
  --front.running_;
  front.ended_cv_.notify_all();
  return nullptr;
}

bool Front::start(std::string& why) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
  reading_.assign(limits_.readers, {});
  int failed = 0;
  for (std::size_t i = 0; i <= limits_.readers && !failed; ++i) {
    auto* start = new Start{this, i < limits_.readers ? i : Start::ACCEPT};
    pthread_t thread;
    std::lock_guard<std::mutex> lock(mu_);
    failed = pthread_create(&thread, &attr, &Front::thread_main, start);
    if (failed) {
      delete start;
    } else {
      threads_.push_back(thread);
      ++running_;
    }
  }
  pthread_attr_destroy(&attr);
  if (!failed) return true;
  why = "cannot start its " + std::to_string(limits_.readers + 1) + " threads (" + std::to_string(threads_.size()) +
        " started): " + std::strerror(failed);
  stop(5);
  return false;
}

bool Front::stop(double seconds) {
  stopping_ = true;
  char one = 1;
  if (::write(stop_pipe_[1], &one, 1) < 0) {
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.notify_all();
  const bool ended =
      ended_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return running_ == 0; });
  for (const auto& a : ready_) ::close(a.fd);
  ready_.clear();
  lock.unlock();
  for (pthread_t t : threads_) ended ? pthread_join(t, nullptr) : pthread_detach(t);
  threads_.clear();
  return ended;
}

Front::Reading* Front::stalled(Clock::time_point now) {
  // A connection that a reader has only just taken may be well on its way:
  // only one that has had a fair while for its header is ended.
  const auto fair_while = seconds(limits_.head_seconds / 4);
  Reading* oldest = nullptr;
  for (auto& r : reading_)
    if (r.conn && !r.cut && !r.conn->header_complete() && now - r.taken >= fair_while &&
        (!oldest || r.since < oldest->since))
      oldest = &r;
  return oldest;
}

void Front::cut(Reading& r) {
  // Its reader finds the connection ended and lets it go.
  ::shutdown(r.conn->socket(), SHUT_RDWR);
  r.cut = true;
  --open_;
}

bool Front::make_room(std::vector<Accepted>& silent, Clock::time_point now) {
  // A connection that has only just come may be well on its way too.
  const auto fair_while = seconds(limits_.head_seconds / 4);
  std::lock_guard<std::mutex> lock(mu_);
  auto oldest_silent = silent.end();
  for (auto it = silent.begin(); it != silent.end(); ++it)
    if (now - it->since >= fair_while && (oldest_silent == silent.end() || it->since < oldest_silent->since))
      oldest_silent = it;
  Reading* oldest_read = stalled(now);
  if (oldest_read && (oldest_silent == silent.end() || oldest_read->since < oldest_silent->since)) {
    cut(*oldest_read);
  } else if (oldest_silent != silent.end()) {
    ::close(oldest_silent->fd);
    silent.erase(oldest_silent);
    --open_;
  } else {
    return false;
  }
  return true;
}

bool Front::free_readers(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t coming = idle_;
  for (const auto& r : reading_) coming += r.cut;
  for (; ready_.size() > coming; ++coming) {
    Reading* r = stalled(now);
    if (!r) return true;
    cut(*r);
  }
  return false;
}

// Connections wait here, costing no thread, until they send something;
// those that stay silent past the request deadline are dropped.
void Front::accept_loop() {
  const auto silence = seconds(limits_.request_seconds);
  std::vector<Accepted> silent;
  std::vector<pollfd> fds;
  // The table is full and none could make room: the listening socket is
  // left alone for a moment.
  bool held = false, short_of_readers = false;
  while (!stopping_) {
    fds.assign({{stop_pipe_[0], POLLIN, 0}, {held ? -1 : listen_fd_, POLLIN, 0}});
    for (const auto& a : silent) fds.push_back({a.fd, POLLIN, 0});
    const int wait_ms = held || short_of_readers ? ROOM_CHECK_MS : 1000;
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
    if (stopping_) break;
    const auto now = Clock::now();
    std::vector<Accepted> still;
    for (std::size_t i = 0; i < silent.size(); ++i) {
      const Accepted& a = silent[i];
      if (fds[i + 2].revents) {
        std::lock_guard<std::mutex> lock(mu_);
        ready_.push_back(a);
        cv_.notify_one();
      } else if (now - a.since > silence) {
        ::close(a.fd);
        std::lock_guard<std::mutex> lock(mu_);
        --open_;
      } else {
        still.push_back(a);
      }
    }
    silent.swap(still);
    // Connections that wait for a reader while readers wait for headers
    // that do not come: those readers are given to them.
    short_of_readers = free_readers(now);
    if (held) {
      held = false;
      continue;
    }
    if (!(fds[1].revents & POLLIN)) continue;
    for (;;) {
      bool full;
      {
        std::lock_guard<std::mutex> lock(mu_);
        full = open_ >= limits_.max_connections;
      }
      if (full) {
        // Room is made only for a newcomer that is there.
        pollfd listener{listen_fd_, POLLIN, 0};
        if (::poll(&listener, 1, 0) != 1) break;
        if (!make_room(silent, now)) {
          held = true;
          break;
        }
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: a connection that has waited long makes room,
        // and its descriptor is given back a moment later.
        if (errno == EMFILE || errno == ENFILE) {
          make_room(silent, now);
          held = true;
        }
        break;
      }
      std::lock_guard<std::mutex> lock(mu_);
      ++open_;
      silent.push_back({fd, now});
    }
  }
  for (const auto& a : silent) ::close(a.fd);
}

void Front::reader_loop(std::size_t reader) {
  for (;;) {
    Accepted accepted;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      --idle_;
      if (stopping_) return;
      accepted = ready_.front();
      ready_.pop_front();
    }
    serve(accepted, reader);
    std::lock_guard<std::mutex> lock(mu_);
    if (!reading_[reader].cut) --open_;
    reading_[reader] = {};
  }
}

void Front::serve(const Accepted& accepted, std::size_t reader) {
  const auto now = Clock::now();
  // Chunk framing may double a body's size on the wire.
  std::size_t taken = 0;
  {
    Connection conn(accepted.fd, tls_, stop_pipe_[0], now + seconds(limits_.head_seconds),
                    now + seconds(limits_.request_seconds), 2 * limits_.max_body + HEADER_BYTES);
    {
      std::lock_guard<std::mutex> lock(mu_);
      reading_[reader] = {&conn, accepted.since, now, false};
    }
    if (conn.handshake()) taken = handler_->serve(conn);
    taken = std::max(taken, conn.received());
    std::lock_guard<std::mutex> lock(mu_);
    reading_[reader].conn = nullptr;
  }
  // Memory a thread took stays, once freed, in that thread's allocator
  // arena, out of reach of the others: after a large body or a dense one's
  // parse, each reader would hold on to its own share for good.
  if (taken >= TRIM_AFTER_BYTES) ::malloc_trim(0);
}

}  // namespace tessaro::velmora::server
