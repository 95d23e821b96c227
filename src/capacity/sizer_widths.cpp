#include <algorithm>

#include "capacity/sizer.h"

namespace tessaro::capacity {

// Kept apart from the module walk so that readers of network files measure
// without the tensor library.
SizerResult sizer(const std::vector<std::pair<int64_t, int64_t>>& linear_widths) {
  SizerResult r;
  int64_t bound = int64_t{1} << 31;
  for (const auto& [in, out] : linear_widths) {
    bound = std::min(bound, (in + 1) * out);
    r.capacities.push_back(bound);
    r.capacity += bound;
  }
  return r;
}

}  // namespace tessaro::capacity
