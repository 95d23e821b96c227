#include "velmora/gpu.h"

#include <torch/cuda.h>

namespace tessaro::velmora {
bool cuda_available() { return torch::cuda::is_available(); }
}  // namespace tessaro::velmora
