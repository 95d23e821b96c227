// The server mode's HTTP front: accepts connections and reads their
// requests (server_http) on several threads under a per-request deadline.
// When its table of connections is full, the connection that has waited
// longest for its header makes room for the newcomer; when every reader is
// busy, such a connection gives its reader to one that waits.
#pragma once
#include <openssl/ssl.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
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
  // Starts the readers and the accepting thread; false, with the reason in
  // `why` and no thread left running, when they cannot all be started.
  bool start(std::string& why);
  // Stops accepting, drops waiting connections, wakes every reader; true
  // when every thread has ended within `seconds`.
  bool stop(double seconds);

 private:
  // A connection and when it was accepted.
  struct Accepted {
    int fd;
    Clock::time_point since;
  };
  // What a reader is reading: its connection while the reader has it, when
  // that was accepted and when the reader took it; cut once the front has
  // ended it to make room.
  struct Reading {
    const Connection* conn = nullptr;
    Clock::time_point since, taken;
    bool cut = false;
  };
  struct Start;
  static void* thread_main(void* start);
  void accept_loop();
  void reader_loop(std::size_t reader);
  void serve(const Accepted& accepted, std::size_t reader);
  // The reader whose connection has waited longest for its header, of those
  // that have had a fair while for it; null when none has. Under mu_.
  Reading* stalled(Clock::time_point now);
  // Ends that reader's connection. Under mu_.
  void cut(Reading& reading);
  // Makes room for one more connection: closes the silent connection, or
  // cuts short the one a reader holds, that has waited longest for its
  // header, of those that have had a fair while for it; false when none has.
  bool make_room(std::vector<Accepted>& silent, Clock::time_point now);
  // Gives the connections waiting for a reader the readers of stalled ones;
  // true when some still wait for want of one.
  bool free_readers(Clock::time_point now);

  SSL_CTX* tls_;
  FrontLimits limits_;
  std::unique_ptr<RequestHandler> handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable cv_, ended_cv_;
  std::deque<Accepted> ready_;    // connections with data, waiting for a reader
  std::vector<Reading> reading_;  // one for each reader
  std::size_t open_ = 0;          // every connection the front holds
  std::size_t idle_ = 0;          // readers waiting for a connection
  std::size_t running_ = 0;       // threads still going
  std::vector<pthread_t> threads_;
};

}  // namespace tessaro::velmora::server
