// Initial weights of the growing networks. They come from a generator of
// their own that follows the tensor library's CPU generator (a Mersenne
// Twister seeded by manual_seed, single-precision uniforms from 24 random
// bits), so a seeded build draws the same weights without loading that
// library.
#pragma once
#include <cstdint>
#include <vector>

namespace tessaro::network::init {

// Reseeds the process-wide weight generator.
void manual_seed(uint64_t seed);

// Xavier-uniform values (gain 1) for a rows x cols weight matrix: fan-in
// cols, fan-out rows, each value uniform in [-a, a] with
// a = sqrt(3) * sqrt(2 / (rows + cols)). Row-major; single precision.
std::vector<float> xavier_uniform(int64_t rows, int64_t cols);

}  // namespace tessaro::network::init
