/*
 * Produces repeatable random draws from two generators that share one Mersenne Twister core but
 * differ in seeding and in how they cut words down to a range. Seeding fills the state array and
 * marks it used up, so the first draw renews the whole block. Every higher-level draw then takes
 * words from genrand() in a fixed order and number. Results therefore depend on the exact sequence
 * of calls, and a word drawn more, less or in another order changes everything after it.
 */
#include "support/rng.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tessaro::support::rng {
namespace {

// Number of state words; it must match the size of mt_ in both classes.
constexpr int kN = 624;
constexpr int kM = 397;

void init_genrand(uint32_t* mt, uint32_t s) {
  mt[0] = s;
  for (int i = 1; i < kN; ++i) {
    mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
  }
}

// Reference MT19937 init_by_array, which Python's random.seed(int) uses.
void init_by_array(uint32_t* mt, const uint32_t* key, std::size_t len) {
  init_genrand(mt, 19650218u);
  std::size_t i = 1, j = 0;
  // Covers every state word and every key word at least once. With 624 steps from i = 1, the 623rd
  // wraps and the last changes mt[1], so the second loop starts at i = 2.
  for (std::size_t k = std::max<std::size_t>(kN, len); k; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] +
            static_cast<uint32_t>(j);
    ++i;
    ++j;
    if (i >= kN) {
      mt[0] = mt[kN - 1];
      i = 1;
    }
    if (j >= len) j = 0;
  }
  for (std::size_t k = kN - 1; k; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
    ++i;
    if (i >= kN) {
      mt[0] = mt[kN - 1];
      i = 1;
    }
  }
  // A nonzero word rules out the all-zero state, from which the recurrence would give only zeros.
  mt[0] = 0x80000000u;
}

// Returns the next word, first renewing all 624 in place when they are used up.
uint32_t genrand(uint32_t* mt, int& mti) {
  static const uint32_t mag01[2] = {0u, 0x9908b0dfu};
  if (mti >= kN) {
    int kk = 0;
    for (; kk < kN - kM; ++kk) {
      uint32_t y = (mt[kk] & 0x80000000u) | (mt[kk + 1] & 0x7fffffffu);
      mt[kk] = mt[kk + kM] ^ (y >> 1) ^ mag01[y & 1u];
    }
    // From index 227 on, the word mixed in is one already renewed in this pass, so the loops must
    // run upwards and in this order.
    for (; kk < kN - 1; ++kk) {
      uint32_t y = (mt[kk] & 0x80000000u) | (mt[kk + 1] & 0x7fffffffu);
      mt[kk] = mt[kk + (kM - kN)] ^ (y >> 1) ^ mag01[y & 1u];
    }
    uint32_t y = (mt[kN - 1] & 0x80000000u) | (mt[0] & 0x7fffffffu);
    mt[kN - 1] = mt[kM - 1] ^ (y >> 1) ^ mag01[y & 1u];
    mti = 0;
  }
  // The shifts and masks work on a copy; changing the stored word would alter the next block.
  uint32_t y = mt[mti++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= (y >> 18);
  return y;
}

// Joins the top 27 bits of a and the top 26 of b into a 53-bit integer and divides by 2**53, so
// the largest result is just below 1.
double to_double53(uint32_t a, uint32_t b) {
  return ((a >> 5) * 67108864.0 + (b >> 6)) / 9007199254740992.0;
}

// Copies the highest set bit into all lower ones, giving the smallest 2**k - 1 that covers max: 5
// becomes 7.
uint64_t mask_for(uint64_t max) {
  uint64_t mask = max;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  return mask;
}

}  // namespace

// ---- numpy legacy RandomState ----

void RandomState::seed_(uint32_t seed) {
  init_genrand(mt_, seed);
  mti_ = kN;
}

uint32_t RandomState::next_uint32() { return genrand(mt_, mti_); }

double RandomState::random_sample() {
  // Separate statements fix which word comes first; as call arguments their order would be
  // unspecified.
  uint32_t a = next_uint32();
  uint32_t b = next_uint32();
  return to_double53(a, b);
}

std::vector<double> RandomState::rand(std::size_t n) {
  std::vector<double> out(n);
  for (auto& v : out) v = random_sample();
  return out;
}

uint64_t RandomState::interval(uint64_t max) {
  // Returns without using up a word, which keeps later draws in step.
  if (max == 0) return 0;
  const uint64_t mask = mask_for(max);
  uint64_t value;
  if (max <= 0xffffffffu) {
    // For max = 5 the mask is 7, and a 6 or 7 is thrown away and drawn again. A modulo would
    // favour some values and use a different number of words.
    while ((value = (next_uint32() & mask)) > max) {
    }
  } else {
    // numpy's 64-bit draw from MT19937: high word first.
    do {
      uint64_t hi = next_uint32();
      uint64_t lo = next_uint32();
      value = ((hi << 32) | lo) & mask;
    } while (value > max);
  }
  return value;
}

std::vector<int64_t> RandomState::randint(int64_t low, int64_t high, std::size_t size) {
  if (low >= high) {
    throw std::invalid_argument("randint: low >= high (" + std::to_string(low) + ", " +
                                std::to_string(high) + ")");
  }
  // Inclusive range as numpy's bounded generator takes it; the masked
  // rejection for ranges within 32 bits draws one 32-bit word per try, the
  // same sequence as rk_interval.
  const uint64_t rng = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) - 1;
  std::vector<int64_t> out(size);
  for (auto& v : out) {
    uint64_t draw;
    if (rng == 0xffffffffu) {
      draw = next_uint32();
    } else if (rng == ~uint64_t{0}) {
      uint64_t hi = next_uint32();
      draw = (hi << 32) | next_uint32();
    } else {
      draw = interval(rng);
    }
    // The unsigned sum wraps to the right signed value: -3 plus a draw of 6 gives 3.
    v = static_cast<int64_t>(static_cast<uint64_t>(low) + draw);
  }
  return out;
}

int64_t RandomState::randint(int64_t low, int64_t high) { return randint(low, high, 1)[0]; }

std::vector<int64_t> RandomState::permutation(int64_t n) {
  if (n < 0) throw std::invalid_argument("permutation: negative size");
  std::vector<int64_t> out(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = i;
  shuffle(out);
  return out;
}

std::vector<int64_t> RandomState::choice(int64_t a, std::size_t size,
                                         const std::vector<double>& p) {
  if (a <= 0) throw std::invalid_argument("choice: a must be greater than 0");
  if (p.size() != static_cast<std::size_t>(a)) {
    throw std::invalid_argument("choice: a and p must have same size");
  }
  std::vector<double> cdf(p.size());
  double sum = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Written negated so that NaN is refused too.
    if (!(p[i] >= 0)) throw std::invalid_argument("choice: probabilities are not non-negative");
    sum += p[i];
    cdf[i] = sum;
  }
  // numpy's tolerance: sqrt of double epsilon.
  if (std::fabs(sum - 1.0) > std::sqrt(2.220446049250313e-16)) {
    throw std::invalid_argument("choice: probabilities do not sum to 1");
  }
  const double last = cdf.back();
  // Makes the last entry exactly 1, so a draw below 1 always finds an index inside the table.
  for (auto& c : cdf) c /= last;
  std::vector<int64_t> out(size);
  for (auto& v : out) {
    const double u = random_sample();
    // Picks the first entry above u. With p = {0.2, 0.3, 0.5} a draw of 0.4 gives index 1. An
    // entry of probability 0 repeats the sum before it and is never picked.
    v = std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin();
  }
  return out;
}

std::vector<int64_t> RandomState::choice(int64_t a, std::size_t size) {
  if (a <= 0) throw std::invalid_argument("choice: a must be greater than 0");
  // Draws masked integers, not doubles, so it gives another sequence than equal weights in p
  // would.
  return randint(0, a, size);
}

RandomState& global() {
  // Built with seed 0 on first use; all callers advance this one state.
  static RandomState state(0);
  return state;
}

// ---- Python random.Random ----

void PyRandom::seed_(uint64_t seed) {
  // The int's 32-bit words, least significant first; zero is one word.
  uint32_t key[2] = {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
  // The length affects the mixing, so a zero high word must be left out: 5 is the key {5}, 2**32 +
  // 5 is {5, 1}.
  init_by_array(mt_, key, (seed >> 32) ? 2 : 1);
  mti_ = kN;
}

uint32_t PyRandom::next_uint32() { return genrand(mt_, mti_); }

uint64_t PyRandom::getrandbits(int k) {
  if (k < 0 || k > 64) throw std::invalid_argument("getrandbits: k must be in 0..64");
  if (k == 0) return 0;
  // Keeps the top k bits. k = 0 has returned already, as shifting by 32 would be undefined.
  if (k <= 32) return next_uint32() >> (32 - k);
  // The low word comes first here, unlike in RandomState::interval(). For k = 40 the second word
  // is shifted by 24 and adds 8 bits.
  const uint64_t lo = next_uint32();
  const uint64_t hi = next_uint32() >> (64 - k);
  return (hi << 32) | lo;
}

double PyRandom::random() {
  uint32_t a = next_uint32();
  uint32_t b = next_uint32();
  return to_double53(a, b);
}

uint64_t PyRandom::randbelow(uint64_t n) {
  // Without this the loop below would never end, as no r is less than 0.
  if (n == 0) return 0;
  int k = 0;
  // Counts the bits of n itself, not n - 1: for n = 8 it draws 4 bits and rejects 8 to 15. Using 3
  // bits would change the sequence.
  for (uint64_t m = n; m; m >>= 1) ++k;
  uint64_t r = getrandbits(k);
  while (r >= n) r = getrandbits(k);
  return r;
}

}  // namespace tessaro::support::rng
