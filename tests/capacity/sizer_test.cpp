/*
 * Checks that sizer lists one capacity per Linear layer, weights plus biases, limited by the
 * capacity of the layer before, and that the total is their sum.
 */
#include <gtest/gtest.h>

#include <torch/torch.h>

#include "capacity/sizer_torch.h"

namespace nn = torch::nn;
using tessaro::capacity::sizer;

TEST(Sizer, LayersAreCappedByTheLayerBefore) {
  nn::Sequential narrow_then_wide(nn::Linear(10, 20), nn::ReLU(), nn::Linear(20, 2));
  auto r = sizer(*narrow_then_wide);
  // 10*20+20 = 220 and 20*2+2 = 42; 42 is already below 220, so nothing is cut.
  EXPECT_EQ(r.capacities, (std::vector<int64_t>{220, 42}));
  EXPECT_EQ(r.capacity, 262);

  // The last layer has 3*100+100 = 400 parameters of its own but is held to the 4*3+3 = 15 before
  // it.
  nn::Sequential bottleneck(nn::Linear(4, 3), nn::ReLU(), nn::Linear(3, 100));
  r = sizer(*bottleneck);
  EXPECT_EQ(r.capacities, (std::vector<int64_t>{15, 15}));
  EXPECT_EQ(r.capacity, 30);
}

TEST(Sizer, NestedContainersAndOtherLeaves) {
  nn::Sequential inner(nn::Linear(2, 2), nn::ReLU());
  nn::ModuleList outer;
  outer->push_back(inner);
  outer->push_back(nn::BatchNorm2d(2));
  outer->push_back(nn::Dropout(0.5));
  outer->push_back(nn::Linear(2, 1));
  auto r = sizer(*outer);
  // 2*2+2 = 6 and 2*1+1 = 3; the ReLU, BatchNorm and Dropout leaves add no entry.
  EXPECT_EQ(r.capacities, (std::vector<int64_t>{6, 3}));
  EXPECT_EQ(r.capacity, 9);

  nn::Linear bare(3, 3);  // the network itself is never one of its layers
  r = sizer(*bare);
  EXPECT_EQ(r.capacity, 0);
  EXPECT_TRUE(r.capacities.empty());
}
