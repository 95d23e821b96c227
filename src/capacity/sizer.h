// Memory-equivalent capacity of a feed-forward network: each linear layer
// holds at most its parameters and at most what the layer before it passed
// on; the network holds the sum.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace torch::nn {
class Module;
}

namespace tessaro::capacity {

struct SizerResult {
  int64_t capacity = 0;             // bits
  std::vector<int64_t> capacities;  // per linear layer, in layer order
};

// input_size is accepted for callers that pass it and is not used.
SizerResult sizer(const torch::nn::Module& model, std::optional<int64_t> input_size = std::nullopt);

}  // namespace tessaro::capacity
