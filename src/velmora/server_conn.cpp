/*
 * Carries one client's bytes over a non-blocking socket, through OpenSSL when a context was given.
 * Reads go from the peer into a fixed buffer and from there to the caller, with the header copied
 * aside on the way; its end switches the deadline that later reads obey. Whenever the socket or
 * OpenSSL cannot go on, control passes to one poll loop that also watches the stop descriptor. The
 * handshake must succeed before a TLS connection is read or written, and destruction ends the
 * exchange before the socket is closed.
 */
#include "velmora/server_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessaro::velmora::server {

namespace {

// A client that reads its answer this slowly is dropped.
constexpr auto WRITE_WAIT = std::chrono::seconds(10);
// After a refusal the client may still be sending its body; reading it away
// (until the request's deadline, at least a moment) lets the client see the
// answer instead of a reset.
constexpr auto LINGER = std::chrono::seconds(1);
constexpr std::size_t LINGER_BYTES = 4u << 20;

// For a family other than IPv4 or IPv6, ip becomes empty and port keeps the caller's value.
void address_of(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

Connection::Connection(int fd, SSL_CTX* tls, int stop_fd, Clock::time_point head_deadline,
                       Clock::time_point deadline, std::size_t read_budget)
    : fd_(fd),
      tls_(tls != nullptr),
      stop_fd_(stop_fd),
      head_deadline_(head_deadline),
      deadline_(deadline),
      initial_budget_(read_budget),
      budget_(read_budget) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (tls) {
    ssl_ = SSL_new(tls);
    if (ssl_) SSL_set_fd(ssl_, fd_);
  }
}

// The order matters: the graceful close still uses both the session and the descriptor.
Connection::~Connection() {
  close_gracefully();
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

Connection::Wait Connection::wait(short events, Clock::time_point until) const {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Wait::Late;
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    // Capping each poll at 1000 ms keeps the cast to int in range; with 2500 ms left, the loop
    // polls up to three times, working out the rest anew each time.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return Wait::Late;
    if (n <= 0) continue;
    // Checked first, so a stop wins even when the client's socket is ready too.
    if (fds[1].revents) return Wait::Stopped;
    // An error or hang-up also counts as ready; the I/O call that follows reports it.
    if (fds[0].revents) return Wait::Ready;
  }
}

// A TLS read may need the socket writable and a write may need it readable, so OpenSSL's answer
// picks the event, not the caller.
bool Connection::wait_tls(int ret, Clock::time_point until) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ: return wait(POLLIN, until) == Wait::Ready;
    case SSL_ERROR_WANT_WRITE: return wait(POLLOUT, until) == Wait::Ready;
    default: return false;
  }
}

bool Connection::handshake() {
  // A TLS connection whose session could not be made is never served plain.
  if (!ssl_) return !tls_;
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so a stale entry could make a mere
    // wait look like a failure.
    ERR_clear_error();
    const int r = SSL_accept(ssl_);
    if (r == 1) return true;
    if (!wait_tls(r, until())) {
      // A failed handshake may not be shut down politely.
      SSL_free(ssl_);
      // Null keeps the destructor from sending a close_notify or freeing the session twice.
      ssl_ = nullptr;
      return false;
    }
  }
}

ssize_t Connection::fill() {
  // A spent budget is a failure, not 0, which would look like the peer's orderly end.
  if (budget_ == 0) return -1;
  // With 100 bytes of budget left at most 100 are asked for, so the subtraction below cannot wrap.
  const std::size_t want = std::min(sizeof buf_, budget_);
  for (;;) {
    ssize_t n;
    if (ssl_) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, buf_, static_cast<int>(want));
      if (r > 0) {
        n = r;
      } else if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) {
        return 0;
      } else {
        if (!wait_tls(r, until())) return -1;
        continue;
      }
    } else {
      n = ::recv(fd_, buf_, want, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (wait(POLLIN, until()) != Wait::Ready) return -1;
        continue;
      }
      if (n == 0) return 0;
    }
    budget_ -= static_cast<std::size_t>(n);
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return n;
  }
}

ssize_t Connection::read(char* ptr, size_t size) {
  // The peer is asked only when the buffer is empty, so a call may return less than size.
  if (pos_ == len_) {
    const ssize_t n = fill();
    if (n <= 0) return n;
  }
  const std::size_t take = std::min(size, len_ - pos_);
  std::copy(buf_ + pos_, buf_ + pos_ + take, ptr);
  pos_ += take;
  keep_header(ptr, take);
  return static_cast<ssize_t>(take);
}

// The header ends with an empty line: CR LF right after a line feed.
void Connection::keep_header(const char* data, std::size_t n) {
  if (head_ended_ || head_.size() >= KEPT_HEADER_BYTES) return;
  // Stepping back two bytes finds an end split between reads: with 100 bytes kept, ending in LF
  // CR, the search starts at 98 and matches once the next LF arrives.
  const std::size_t from = head_.size() < 2 ? 0 : head_.size() - 2;
  head_.append(data, std::min(n, KEPT_HEADER_BYTES - head_.size()));
  const std::size_t end = head_.find("\n\r\n", from);
  if (end == std::string::npos) return;
  // Drops body bytes that came in the same piece. A header that fills the limit without its end
  // never gets here, so the header's deadline stays in force.
  head_.resize(end + 3);
  head_ended_ = true;
}

// Tells only of bytes already held here or decrypted by OpenSSL; it does not ask the socket.
bool Connection::is_readable() const { return pos_ < len_ || (ssl_ && SSL_pending(ssl_) > 0); }

bool Connection::is_writable() const { return wait(POLLOUT, Clock::now() + WRITE_WAIT) == Wait::Ready; }

ssize_t Connection::write(const char* ptr, size_t size) {
  // Each call gets its own ten seconds, apart from the request's deadlines.
  const auto until = Clock::now() + WRITE_WAIT;
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      // The length must fit an int, so a larger buffer goes out in part and the caller sends the
      // rest. A retry repeats the same pointer and length, as OpenSSL expects by default.
      const int r = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (r > 0) return r;
      if (!wait_tls(r, until)) return -1;
    } else {
      // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends the
      // process.
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (wait(POLLOUT, until) != Wait::Ready) return -1;
    }
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address_of(a, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address_of(a, ip, port);
}

void Connection::close_gracefully() {
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one close_notify, no wait for the peer's
  }
  pollfd pending{fd_, POLLIN, 0};
  // With nothing waiting to be read there is no linger.
  if (::poll(&pending, 1, 0) != 1) return;
  ::shutdown(fd_, SHUT_WR);
  // A client that never finished its header sees no answer worth the wait.
  const auto until = head_ended_ ? std::max(deadline_, Clock::now() + LINGER) : Clock::now() + LINGER;
  std::size_t drained = 0;
  char sink[16384];
  // Reads the raw socket even under TLS, since the bytes are only thrown away. The limit is tested
  // before each read, so the total can pass it by less than one sink.
  while (drained < LINGER_BYTES && wait(POLLIN, until) == Wait::Ready) {
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
}

}  // namespace tessaro::velmora::server
