// Expected values were produced by numpy 1.24 (legacy RandomState) and
// Python 3.11's random module.
#include "support/rng.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tessaro::support::rng::PyRandom;
using tessaro::support::rng::RandomState;
using V = std::vector<int64_t>;

TEST(RandomState, MatchesNumpyAfterSeedZero) {
  RandomState r(0);
  EXPECT_EQ(r.permutation(10), (V{2, 8, 4, 9, 1, 6, 7, 3, 0, 5}));
  r.seed_(0);
  auto u = r.rand(3);
  ASSERT_EQ(u.size(), 3u);
  // Bit-exact, not approximately equal.
  EXPECT_EQ(u[0], 0.5488135039273248);
  EXPECT_EQ(u[1], 0.7151893663724195);
  EXPECT_EQ(u[2], 0.6027633760716439);
  r.seed_(0);
  EXPECT_EQ(r.randint(0, 100, 5), (V{44, 47, 64, 67, 67}));
  r.seed_(0);
  EXPECT_EQ(r.choice(3, 6, {0.2, 0.3, 0.5}), (V{2, 2, 2, 2, 1, 2}));
}

TEST(RandomState, RandintWideNegativeAndDegenerateRanges) {
  RandomState r(12345);
  // A range wider than 32 bits takes 64-bit draws; a one-value range takes
  // none; the full 32-bit range takes raw words.
  EXPECT_EQ(r.randint(-5, int64_t{1} << 33, 4),
            (V{4856350844, 170765732, 6580224541, 8402287356}));
  EXPECT_EQ(r.randint(7, 8, 2), (V{7, 7}));
  EXPECT_EQ(r.randint(0, int64_t{1} << 32, 2), (V{4142558326, 1983958385}));
  EXPECT_THROW(r.randint(3, 3, 1), std::invalid_argument);
}

TEST(RandomState, ShuffleUniformChoiceAndLargestSeed) {
  RandomState r(3);
  std::vector<int> a{0, 1, 2, 3, 4, 5, 6, 7};
  r.shuffle(a);
  EXPECT_EQ(a, (std::vector<int>{5, 7, 4, 6, 3, 1, 0, 2}));
  r.seed_(4294967295u);
  EXPECT_EQ(r.choice(7, 5), (V{3, 2, 4, 4, 0}));
}

TEST(RandomState, ChoiceRejectsBadProbabilities) {
  RandomState r(0);
  EXPECT_THROW(r.choice(3, 1, {0.5, 0.5}), std::invalid_argument);
  EXPECT_THROW(r.choice(2, 1, {0.5, 0.6}), std::invalid_argument);
  EXPECT_THROW(r.choice(2, 1, {1.5, -0.5}), std::invalid_argument);
  EXPECT_THROW(r.choice(0, 1), std::invalid_argument);
}

TEST(RandomState, GlobalIsOneSharedInstance) {
  auto& g = tessaro::support::rng::global();
  g.seed_(0);
  EXPECT_EQ(tessaro::support::rng::global().randint(0, 100, 1), (V{44}));
}

TEST(PyRandom, MatchesPythonRandom) {
  PyRandom p(0);
  std::vector<uint64_t> bits;
  for (int i = 0; i < 5; ++i) bits.push_back(p.getrandbits(3));
  EXPECT_EQ(bits, (std::vector<uint64_t>{6, 3, 6, 7, 3}));

  // A seed of two 32-bit words, draws wider than one word.
  p.seed_((uint64_t{1} << 40) + 5);
  EXPECT_EQ(p.getrandbits(40), 569101979940u);
  EXPECT_EQ(p.getrandbits(40), 727003120297u);
  EXPECT_EQ(p.random(), 0.9257865475671585);

  p.seed_(7);
  std::vector<int> x{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  p.shuffle(x);
  EXPECT_EQ(x, (std::vector<int>{8, 3, 1, 4, 7, 0, 9, 6, 2, 5}));
}
