// How long a connection may take over each part of its request. A client
// gets a grace period, then must keep up a minimum average rate, and never
// goes past the part's deadline: a client that trickles its head or body a
// byte at a time is cut within seconds, whatever it declared, while one on
// a slow but honest link earns more time with every byte it sends.
#pragma once
#include <chrono>
#include <cstddef>

namespace tessaro::velmora::server {

using Clock = std::chrono::steady_clock;

struct Pace {
  double grace_seconds;     // before the rate counts
  double min_rate;          // bytes a second, on average over the part
  double deadline_seconds;  // the most the part may take

  // True when a part that has taken `elapsed` seconds and brought `bytes`
  // is too late or too slow to go on.
  bool late(double elapsed, std::size_t bytes) const {
    if (elapsed >= deadline_seconds) return true;
    return elapsed > grace_seconds + static_cast<double>(bytes) / min_rate;
  }
};

}  // namespace tessaro::velmora::server
