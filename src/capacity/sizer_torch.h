// The network capacity measure of capacity/sizer.h for a torch module: the
// linear layers among its leaves, depth first in child order, every kind of
// container entered. Header-only, so that only code that already holds a
// torch module links the tensor library.
#pragma once
#include <torch/torch.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "capacity/sizer.h"

namespace tessaro::capacity {

namespace detail {
inline void leaf_layers(const torch::nn::Module& network, std::vector<std::shared_ptr<torch::nn::Module>>& layers) {
  for (const auto& child : network.children()) {
    if (child->children().empty()) {
      layers.push_back(child);
    } else {
      leaf_layers(*child, layers);
    }
  }
}
}  // namespace detail

// input_size is accepted for callers that pass it and is not used.
inline SizerResult sizer(const torch::nn::Module& model, std::optional<int64_t> /*input_size*/ = std::nullopt) {
  std::vector<std::shared_ptr<torch::nn::Module>> layers;
  detail::leaf_layers(model, layers);
  std::vector<std::pair<int64_t, int64_t>> widths;
  for (const auto& layer : layers) {
    // Activations, normalizations and other leaves hold no thresholds.
    if (const auto* linear = dynamic_cast<const torch::nn::LinearImpl*>(layer.get()))
      widths.emplace_back(linear->options.in_features(), linear->options.out_features());
  }
  return sizer(widths);
}

}  // namespace tessaro::capacity
