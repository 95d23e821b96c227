// Random draws that reproduce numpy's legacy generator (np.random.seed,
// rand, randint, permutation, shuffle, choice) and Python's random module
// seeding, bit for bit. Never use <random> distributions for results.
#pragma once
#include <cstdint>
#include <vector>

namespace tessaro::support::rng {

// numpy.random.RandomState: MT19937 seeded by init_genrand(seed) as
// np.random.seed(int) does.
class RandomState {
 public:
  explicit RandomState(uint32_t seed = 0) { seed_(seed); }
  void seed_(uint32_t seed);
  uint32_t next_uint32();
  double random_sample();                       // 53-bit [0, 1)
  std::vector<double> rand(std::size_t n);       // n draws of random_sample
  // randint(low, high, size): uniform in [low, high) by masked rejection.
  std::vector<int64_t> randint(int64_t low, int64_t high, std::size_t size);
  int64_t randint(int64_t low, int64_t high);
  // permutation(n) and shuffle(x) as numpy's legacy Fisher-Yates.
  std::vector<int64_t> permutation(int64_t n);
  template <class T> void shuffle(std::vector<T>& x) {
    for (std::size_t i = x.size(); i > 1; --i) {
      std::size_t j = static_cast<std::size_t>(interval(i - 1));
      std::swap(x[i - 1], x[j]);
    }
  }
  // choice(a, size, replace=True, p): cumulative-sum search as numpy does.
  std::vector<int64_t> choice(int64_t a, std::size_t size, const std::vector<double>& p);
  std::vector<int64_t> choice(int64_t a, std::size_t size);  // uniform, with replacement
  // numpy's rk_interval: uniform integer in [0, max] by masked rejection.
  uint64_t interval(uint64_t max);

 private:
  uint32_t mt_[624];
  int mti_ = 625;
};

// The process-wide generator that stands for numpy's global one; reset with
// global().seed_(0) wherever the system reseeds.
RandomState& global();

// Python's random.Random: seeded from an int by init_by_array as
// random.seed(n) does; getrandbits, random().
class PyRandom {
 public:
  explicit PyRandom(uint64_t seed = 0) { seed_(seed); }
  void seed_(uint64_t seed);
  uint32_t next_uint32();
  uint64_t getrandbits(int k);   // k <= 64
  double random();
  // random.shuffle(x) (Python >= 3.11 _randbelow by getrandbits rejection).
  template <class T> void shuffle(std::vector<T>& x) {
    for (std::size_t i = x.size(); i > 1; --i) {
      std::size_t j = static_cast<std::size_t>(randbelow(i));
      std::swap(x[i - 1], x[j]);
    }
  }
  uint64_t randbelow(uint64_t n);

 private:
  uint32_t mt_[624];
  int mti_ = 625;
};

}  // namespace tessaro::support::rng
