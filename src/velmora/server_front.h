// The server mode's HTTP front. A few event threads accept connections, do
// their TLS handshakes and read their requests without blocking, each under
// the deadlines and minimum rate of its limits; only a complete, size-checked
// request goes to one of a few worker threads, which parses it and runs its
// operation. A slow client thus costs a socket and the bounded bytes of its
// unfinished request, never a thread. When the table of connections is
// full, room is made for the newcomers from the connections that bring
// nothing that can become an answer: heads and TLS handshakes whose
// clients have stopped, and bodies that at their pace cannot be whole in
// time. A body that would end in time and a whole request are never cut,
// and until one may go the newcomers wait.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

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
  // Starts the event threads and the workers and makes sure the memory that
  // serving needs is there; false, with the reason in `why` and no thread
  // left running, when it is not.
  bool start(std::string& why);
  // Stops accepting, drops the connections still being read, answers the
  // requests not yet at their operation 503; true when every thread has
  // ended within `seconds`.
  bool stop(double seconds);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro::velmora::server
