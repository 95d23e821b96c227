// The network file reader on any bytes as model.pt, then what the network
// tools do with what it accepts: print it, measure it, evaluate it on one
// row, and write it again (reading that back gives the same bytes).
#include <cstdlib>
#include <stdexcept>

#include "capacity/sizer.h"
#include "fuzz_input.h"
#include "network/network.h"

namespace nw = tessaro::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nw::Network net;
  try {
    net = nw::read(tessaro::fuzz::text_of(data, size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  (void)net.describe();
  const auto size_of = tessaro::capacity::sizer(net.linear_widths());
  for (int64_t c : size_of.capacities)
    if (c < 0) std::abort();
  // A network the reader accepts evaluates a row of its input width.
  const Eigen::MatrixXd out = net.forward(Eigen::MatrixXd::Zero(1, net.in_features()));
  if (out.cols() != net.out_features()) std::abort();
  const std::string bytes = nw::write(net);
  if (nw::write(nw::read(bytes)) != bytes) std::abort();
  return 0;
}
