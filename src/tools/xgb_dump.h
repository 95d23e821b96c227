// Reading the boosted forest's plain-text tree dump into node arrays, and
// writing the kept trees into the model state as one-line dictionary texts
// that the predictor pastes into its source. The booster keeps its split and
// leaf values as 32-bit floats and prints each with enough digits to read
// back as that float; they are read and kept as 32-bit floats, so that the
// predictor compares and sums exactly what the booster does.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/vlmstate.h"

namespace tessaro::tools::measured_xgboost {

struct Branch {
  int64_t node_id = 0;
  float split_val = 0.0f;
  int64_t yes_child = 0;
  int64_t split_feat = 0;
};
struct Leaf {
  int64_t node_id = 0;
  float logit = 0.0f;
};

// Node arrays of one tree, indexed by node id. A leaf has yes_children -1;
// a branch sends a row whose split attribute is below split_vals to
// yes_children, any other row to yes_children + 1.
struct Tree {
  std::vector<float> split_vals;
  std::vector<int64_t> yes_children;
  std::vector<int64_t> split_feats;
  std::vector<float> logits;
  int64_t n_leaves = 0;
};

// One node line each ("3:[f12<-1.5e-05] yes=7,no=8,missing=7", "4:leaf=0.25"),
// tabs ignored. Throw std::invalid_argument when a number cannot be read.
Branch parse_branch(std::string_view line);
Leaf parse_leaf(std::string_view line);

// The tree whose header ("booster[i]:") is lines[line_index_start]: its node
// lines run to the next header or the end. Throws std::out_of_range for a
// node id outside 0..n-1 (n node lines).
Tree make_tree(std::size_t line_index_start, const std::vector<std::string>& lines);

// "{0: array([0.5, 0.0]), 1: array([-1])}": one entry per tree in tree order.
// A 32-bit value is written as the shortest number that reads back as it
// (the printed 0.194000006 as 0.194): the predictor rounds the table to 32
// bits.
std::string write_dict_on_one_line(const std::vector<std::pair<int64_t, std::vector<float>>>& d,
                                   int64_t total_boosters);
std::string write_dict_on_one_line(const std::vector<std::pair<int64_t, std::vector<int64_t>>>& d,
                                   int64_t total_boosters);

// Keeps the trees of the first max_iter iterations (vlm.n_classes trees
// each), sets n_boosters, MEC and the four tree tables, then saves vlm.
// Throws std::invalid_argument when no tree is to be kept.
void update_vlmstate(core::vlmstate::VLMModel& vlm, int64_t max_iter, const std::string& string_xgboost_model);

}  // namespace tessaro::tools::measured_xgboost
