#include "network/init.h"

#include <cmath>
#include <mutex>
#include <random>

namespace tessaro::network::init {
namespace {

struct Generator {
  std::mutex mu;
  std::mt19937 mt{0};  // the engine's output sequence is fixed by the standard
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

void manual_seed(uint64_t seed) {
  Generator& g = generator();
  std::lock_guard<std::mutex> lock(g.mu);
  g.mt.seed(static_cast<std::mt19937::result_type>(seed & 0xffffffffu));
}

std::vector<float> xavier_uniform(int64_t rows, int64_t cols) {
  const double std_dev = std::sqrt(2.0 / static_cast<double>(rows + cols));
  const float a = static_cast<float>(std::sqrt(3.0) * std_dev);
  const float from = -a, to = a;
  std::vector<float> out(static_cast<std::size_t>(rows * cols));
  Generator& g = generator();
  std::lock_guard<std::mutex> lock(g.mu);
  for (float& v : out) {
    // 24 random bits as a fraction of 2^24, scaled in double and rounded once.
    const double x = static_cast<double>(g.mt() & ((1u << 24) - 1)) * (1.0 / (1u << 24));
    v = static_cast<float>(x * static_cast<double>(to - from) + static_cast<double>(from));
  }
  return out;
}

}  // namespace tessaro::network::init
