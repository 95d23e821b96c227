#include "capacity/sizer.h"

#include <torch/torch.h>

#include <algorithm>

namespace tessaro::capacity {
namespace {

// Leaves below `network`, depth first in child order; every kind of
// container is entered, and the network itself is never a leaf.
void remove_sequential(const torch::nn::Module& network,
                       std::vector<std::shared_ptr<torch::nn::Module>>& all_layers) {
  for (const auto& child : network.children()) {
    if (child->children().empty()) {
      all_layers.push_back(child);
    } else {
      remove_sequential(*child, all_layers);
    }
  }
}

}  // namespace

SizerResult sizer(const torch::nn::Module& model, std::optional<int64_t> /*input_size*/) {
  std::vector<std::shared_ptr<torch::nn::Module>> layers;
  remove_sequential(model, layers);
  SizerResult r;
  int64_t bound = int64_t{1} << 31;
  for (const auto& layer : layers) {
    // Activations, normalizations and other leaves hold no thresholds.
    const auto* linear = dynamic_cast<const torch::nn::LinearImpl*>(layer.get());
    if (!linear) continue;
    const int64_t params = (linear->options.in_features() + 1) * linear->options.out_features();
    bound = std::min(bound, params);
    r.capacities.push_back(bound);
    r.capacity += bound;
  }
  return r;
}

}  // namespace tessaro::capacity
