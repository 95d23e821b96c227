// The split_trainval tool: divides a clean table into a training part and a
// validation part, stratified by class, and records the division in the
// model state beside the input.
#pragma once
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "capacity/capacity.h"

namespace tessaro::tools::split_trainval {

// VALIDATIONCSV -inputfile PATH [-trainfile PATH] [-riskoverfit]
// [--cleanfile] [-forcesplit N]. Fails with ToolExit{2} on a bad command
// line and ToolExit{-1} on any other failure.
void run(const std::vector<std::string>& args);

// Tries training shares of 50 to 90 % and keeps the one whose training and
// validation parts need the closest network capacity (ties to the larger
// share). Returns (training part, validation part, training measurement).
// n_classes is accepted for the callers' sake and changes nothing.
std::tuple<capacity::Table, capacity::Table, capacity::CapacityResult> multicapacity_based_train_val_split(
    const capacity::Table& data_np_arr, int64_t n_classes);

// The choice itself: capacities (training, validation) of the candidates
// 5..9 in order; -1 marks a capacity that could not be measured.
int choose_share(const std::vector<std::pair<int64_t, int64_t>>& capacities);

}  // namespace tessaro::tools::split_trainval
