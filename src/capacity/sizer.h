// Memory-equivalent capacity of a feed-forward network: each linear layer
// holds at most its parameters and at most what the layer before it passed
// on; the network holds the sum. For a torch module, see capacity/sizer_torch.h.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace tessaro::capacity {

struct SizerResult {
  int64_t capacity = 0;             // bits
  std::vector<int64_t> capacities;  // per linear layer, in layer order
};

// The same measure from the widths (in_features, out_features) of the
// network's linear layers, in layer order.
SizerResult sizer(const std::vector<std::pair<int64_t, int64_t>>& linear_widths);

}  // namespace tessaro::capacity
