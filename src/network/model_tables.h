// The network a written predictor carries. Priming leaves its weights in the
// model state's weight tables (w_h, b_h and, with a hidden layer, w_o, b_o),
// not in the network file, and the rigor runs may replace the state with a
// better run's. The tools that measure or export "the model" therefore read
// the tables when they are there, so that they see the very network the
// predictor program evaluates.
#pragma once
#include <optional>
#include <string>

#include "core/vlmstate.h"
#include "network/network.h"

namespace tessaro::network {

// The network the weight tables describe, in double precision: x·w_hᵀ + b_h,
// then, when w_o is non-empty, a rectifier and ·w_oᵀ + b_o. nullopt while
// w_h is empty (no primed network). Throws std::runtime_error for tables
// whose sizes do not fit together.
std::optional<Network> network_from_tables(const core::vlmstate::VLMModel& vlm);

// The network a predictor written from the state evaluates: its tables when
// a priming filled them, else the network file at `modelfile`.
Network predictor_network(const core::vlmstate::VLMModel& vlm, const std::string& modelfile);

// The same, with the model state beside the network file (its name without
// the last three characters, then ".vlm"); a missing state means an
// unprimed network.
Network predictor_network(const std::string& modelfile);

// A newly grown network makes earlier tables meaningless: back to empty.
void clear_tables(core::vlmstate::VLMModel& vlm);

}  // namespace tessaro::network
