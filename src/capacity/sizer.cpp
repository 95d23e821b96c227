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
  std::vector<std::pair<int64_t, int64_t>> widths;
  for (const auto& layer : layers) {
    // Activations, normalizations and other leaves hold no thresholds.
    const auto* linear = dynamic_cast<const torch::nn::LinearImpl*>(layer.get());
    if (linear) widths.emplace_back(linear->options.in_features(), linear->options.out_features());
  }
  return sizer(widths);
}

}  // namespace tessaro::capacity
