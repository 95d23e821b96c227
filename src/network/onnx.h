// The network as an ONNX graph in double precision: one input of 1 x d
// doubles, one Gemm per linear layer (weights and biases stored in the
// file as doubles), one Relu per rectifier, and the output "f(x)" of
// 1 x k holding the last layer's raw values.
#pragma once
#include <string>

#include "network/network.h"

namespace tessaro::network::onnx_graph {

constexpr const char* kInputName = "input";
constexpr const char* kOutputName = "f(x)";

// The serialized ModelProto.
std::string to_onnx(const Network& net);
// A readable description of the graph that to_onnx writes: its inputs and
// stored parameters with their shapes, one line per node, and its output.
std::string describe_graph(const Network& net);

}  // namespace tessaro::network::onnx_graph
