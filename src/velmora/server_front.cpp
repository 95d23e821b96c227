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

#include "velmora/server_conn.h"

namespace tessaro::velmora::server {

namespace {

// Room for the request line, the headers and chunk framing beside the body.
constexpr std::size_t HEADER_BYTES = 64 << 10;
// A request that took this much leaves its memory to be handed back
// (XML-RPC calls of the operation table take a few kilobytes).
constexpr std::size_t TRIM_AFTER_BYTES = 64 << 10;

}  // namespace

struct Front::Pending {
  int fd;
  Clock::time_point since;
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

void Front::start() {
  auto run = [this](void (Front::*loop)()) {
    (this->*loop)();
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    ended_cv_.notify_all();
  };
  std::lock_guard<std::mutex> lock(mu_);
  running_ = limits_.readers + 1;
  threads_.emplace_back(run, &Front::accept_loop);
  for (std::size_t i = 0; i < limits_.readers; ++i) threads_.emplace_back(run, &Front::reader_loop);
}

bool Front::stop(double seconds) {
  stopping_ = true;
  char one = 1;
  if (::write(stop_pipe_[1], &one, 1) < 0) {
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.notify_all();
  const bool ended = ended_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return running_ == 0; });
  for (int fd : ready_) ::close(fd);
  ready_.clear();
  lock.unlock();
  for (auto& t : threads_) ended ? t.join() : t.detach();
  threads_.clear();
  return ended;
}

void Front::drop_oldest_waiting(std::vector<Pending>& waiting) {
  ::close(waiting.front().fd);
  waiting.erase(waiting.begin());
  std::lock_guard<std::mutex> lock(mu_);
  --open_;
}

// Connections wait here, costing no thread, until they send something;
// those that stay silent past the request deadline are dropped.
void Front::accept_loop() {
  const auto silence = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(limits_.request_seconds));
  std::vector<Pending> waiting;
  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.assign({{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}});
    for (const auto& p : waiting) fds.push_back({p.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (stopping_) break;
    const auto now = Clock::now();
    std::vector<Pending> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const Pending& p = waiting[i];
      if (fds[i + 2].revents) {
        std::lock_guard<std::mutex> lock(mu_);
        ready_.push_back(p.fd);
        cv_.notify_one();
      } else if (now - p.since > silence) {
        ::close(p.fd);
        std::lock_guard<std::mutex> lock(mu_);
        --open_;
      } else {
        still.push_back(p);
      }
    }
    waiting.swap(still);
    if (!(fds[0].revents & POLLIN)) continue;
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the longest-silent connection makes room.
        if ((errno == EMFILE || errno == ENFILE) && !waiting.empty()) {
          drop_oldest_waiting(waiting);
          continue;
        }
        break;
      }
      bool full;
      {
        std::lock_guard<std::mutex> lock(mu_);
        full = open_ >= limits_.max_connections;
      }
      if (full && !waiting.empty()) {
        drop_oldest_waiting(waiting);
      } else if (full) {
        ::close(fd);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      ++open_;
      waiting.push_back({fd, now});
    }
  }
  for (const auto& p : waiting) ::close(p.fd);
}

void Front::reader_loop() {
  for (;;) {
    int fd;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      fd = ready_.front();
      ready_.pop_front();
    }
    serve(fd);
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
  }
}

void Front::serve(int fd) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(limits_.request_seconds));
  // Chunk framing may double a body's size on the wire.
  std::size_t taken = 0;
  {
    Connection conn(fd, tls_, stop_pipe_[0], deadline, 2 * limits_.max_body + HEADER_BYTES);
    if (conn.handshake()) taken = handler_->serve(conn);
    taken = std::max(taken, conn.received());
  }
  // Memory a thread took stays, once freed, in that thread's allocator
  // arena, out of reach of the others: after a large body or a dense one's
  // parse, each reader would hold on to its own share for good.
  if (taken >= TRIM_AFTER_BYTES) ::malloc_trim(0);
}

}  // namespace tessaro::velmora::server
