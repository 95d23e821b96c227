// One client connection of the server mode, plain or TLS. Everything read
// for a request (TLS handshake, header and body) shares one deadline and one
// byte budget, and the handshake and header must also come within a
// shorter deadline of their own, so a slow, idle or endless client holds a
// reader for a bounded time and memory; every wait also ends when the
// server stops.
#pragma once
#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro::velmora::server {

using Clock = std::chrono::steady_clock;

// The most of a request's line and header that a connection keeps for the
// server's checks of the raw header lines.
constexpr std::size_t KEPT_HEADER_BYTES = 64 << 10;

class Connection : public httplib::Stream {
 public:
  // Takes the socket. tls: the server's context, or null for plain HTTP.
  // stop_fd becomes readable when the server stops. The header must have
  // come by head_deadline, the whole request by deadline.
  Connection(int fd, SSL_CTX* tls, int stop_fd, Clock::time_point head_deadline, Clock::time_point deadline,
             std::size_t read_budget);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TLS handshake (nothing to do for plain HTTP); false when it fails or
  // does not end in time.
  bool handshake();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // The request line and header lines as read so far, the empty line that
  // ends them included once it has come; header_complete() tells it has,
  // within KEPT_HEADER_BYTES. header_complete() may be asked from any thread.
  std::string_view header() const { return head_; }
  bool header_complete() const { return head_ended_; }
  // Bytes read from the peer so far.
  std::size_t received() const { return initial_budget_ - budget_; }

 private:
  enum class Wait { Ready, Late, Stopped };
  Wait wait(short events, Clock::time_point until) const;
  // Moves what the peer sent into the buffer: bytes read, 0 at the end, -1
  // on failure, lateness, a spent budget or a stop.
  ssize_t fill();
  // The deadline of what is being read now.
  Clock::time_point until() const { return head_ended_ ? deadline_ : std::min(head_deadline_, deadline_); }
  // Waits for the socket as an OpenSSL call asks; false when it cannot go on.
  bool wait_tls(int ret, Clock::time_point until);
  void close_gracefully();
  // Keeps the bytes handed out, up to the end of the header.
  void keep_header(const char* data, std::size_t n);

  int fd_;
  bool tls_;
  SSL* ssl_ = nullptr;
  int stop_fd_;
  Clock::time_point head_deadline_, deadline_;
  std::size_t initial_budget_, budget_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
  std::string head_;
  std::atomic<bool> head_ended_{false};
};

}  // namespace tessaro::velmora::server
