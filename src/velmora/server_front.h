// The server mode's HTTP front: accepts connections and reads their
// requests (server_http) on several threads under a per-request deadline.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmora/server_http.h"

namespace tessaro::velmora::server {

class Front {
 public:
  // tls: the TLS context (kept by the caller), or null for plain HTTP.
  Front(SSL_CTX* tls, FrontLimits limits = {});
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Listens on host:port; false when it cannot.
  bool bind(const std::string& host, int port);
  void start();
  // Stops accepting, drops waiting connections, wakes every reader; true
  // when every thread has ended within `seconds`.
  bool stop(double seconds);

 private:
  struct Pending;
  void accept_loop();
  void reader_loop();
  void serve(int fd);
  void drop_oldest_waiting(std::vector<Pending>& waiting);

  SSL_CTX* tls_;
  FrontLimits limits_;
  std::unique_ptr<RequestHandler> handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable cv_, ended_cv_;
  std::deque<int> ready_;       // connections with data, waiting for a reader
  std::size_t open_ = 0;        // every connection the front holds
  std::size_t running_ = 0;     // threads still going
  std::vector<std::thread> threads_;
};

}  // namespace tessaro::velmora::server
