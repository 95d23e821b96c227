/*
 * Renders a network as an ONNX graph, either as serialized model bytes or as readable text. Each
 * layer becomes one node in a chain: a linear layer a Gemm with its weight and bias as
 * initializers, a rectifier a Relu. The wiring lies entirely in the names, since each node's input
 * is the output name of the node before it, and both renderings take those names from the same
 * list, indexed by layer position.
 */
#include "network/onnx.h"

#include <onnx/onnx_pb.h>

#include <stdexcept>

namespace tessaro::network::onnx_graph {
namespace {

constexpr int kOpset = 13;

// weight and bias stay empty for a rectifier.
struct NodeNames {
  std::string input, output, weight, bias;
};

// Names of each layer's node: parameters are named after their layer's
// position ("0.weight"), outputs "h<position>", the last one "f(x)".
std::vector<NodeNames> names_of(const Network& net) {
  std::vector<NodeNames> out;
  std::string previous = kInputName;
  for (std::size_t i = 0; i < net.layers.size(); ++i) {
    NodeNames n;
    n.input = previous;
    // Three layers run from the input through h0 and h1 to the output name; a single layer joins
    // input and output directly.
    n.output = i + 1 == net.layers.size() ? kOutputName : "h" + std::to_string(i);
    if (net.layers[i].kind == Layer::Kind::Linear) {
      n.weight = std::to_string(i) + ".weight";
      n.bias = std::to_string(i) + ".bias";
    }
    previous = n.output;
    out.push_back(n);
  }
  return out;
}

// Both precisions are written as DOUBLE, because Gemm needs one element type for all its inputs
// and the graph input is double. A zero-dimensional bias adds no dims, which ONNX reads as a
// scalar and broadcasts.
void add_tensor(onnx::GraphProto& g, const std::string& name, const Param& p) {
  onnx::TensorProto* t = g.add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::DOUBLE);
  for (int64_t s : p.shape) t->add_dims(s);
  for (double v : p.values) t->add_double_data(v);
}

void set_type(onnx::ValueInfoProto* v, const std::string& name, int64_t cols) {
  v->set_name(name);
  auto* tensor = v->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(onnx::TensorProto::DOUBLE);
  // The first dimension is fixed at 1, so the graph declares one example per run.
  tensor->mutable_shape()->add_dim()->set_dim_value(1);
  tensor->mutable_shape()->add_dim()->set_dim_value(cols);
}

// {10, 2} gives "Double(10, 2)" and an empty shape "Double()".
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "Double(";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + ")";
}

}  // namespace

std::string to_onnx(const Network& net) {
  if (net.layers.empty() || net.layers.back().kind != Layer::Kind::Linear) {
    throw std::invalid_argument("the network does not end in a linear layer");
  }
  onnx::ModelProto model;
  model.set_ir_version(onnx::IR_VERSION);
  model.set_producer_name("tessaro");
  // The domain is left unset, which means the standard ONNX operators, where Gemm and Relu are
  // defined.
  model.add_opset_import()->set_version(kOpset);
  onnx::GraphProto* g = model.mutable_graph();
  g->set_name("network");
  set_type(g->add_input(), kInputName, net.in_features());
  const std::vector<NodeNames> names = names_of(net);
  for (std::size_t i = 0; i < net.layers.size(); ++i) {
    const Layer& l = net.layers[i];
    const NodeNames& n = names[i];
    onnx::NodeProto* node = g->add_node();
    node->set_name("node" + std::to_string(i));
    node->add_input(n.input);
    node->add_output(n.output);
    if (l.kind == Layer::Kind::ReLU) {
      node->set_op_type("Relu");
      continue;
    }
    node->set_op_type("Gemm");
    // Gemm tells its inputs apart by position: data, weight, then bias.
    node->add_input(n.weight);
    node->add_input(n.bias);
    // Weights are stored out x in, so Gemm must transpose them to compute the same product as
    // Network::forward(). Without this a square weight would still fit and give wrong results.
    onnx::AttributeProto* trans_b = node->add_attribute();
    trans_b->set_name("transB");
    trans_b->set_type(onnx::AttributeProto::INT);
    trans_b->set_i(1);
    add_tensor(*g, n.weight, l.weight);
    add_tensor(*g, n.bias, l.bias);
  }
  set_type(g->add_output(), kOutputName, net.out_features());
  std::string bytes;
  if (!model.SerializeToString(&bytes)) throw std::runtime_error("the ONNX graph could not be serialized");
  return bytes;
}

// The first loop lists the parameters as graph inputs, the second prints one line per node. A
// network without a linear layer throws from in_features().
std::string describe_graph(const Network& net) {
  const std::vector<NodeNames> names = names_of(net);
  std::string s = "graph(%" + std::string(kInputName) + " : " + shape_text({1, net.in_features()});
  for (std::size_t i = 0; i < net.layers.size(); ++i) {
    const Layer& l = net.layers[i];
    if (l.kind != Layer::Kind::Linear) continue;
    s += ",\n      %" + names[i].weight + " : " + shape_text(l.weight.shape);
    s += ",\n      %" + names[i].bias + " : " + shape_text(l.bias.shape);
  }
  s += "):\n";
  // A rectifier has no width of its own, so the last linear layer's output width is carried along
  // for its line.
  int64_t width = net.in_features();
  for (std::size_t i = 0; i < net.layers.size(); ++i) {
    const Layer& l = net.layers[i];
    const NodeNames& n = names[i];
    if (l.kind == Layer::Kind::Linear) width = l.out_features;
    s += "  %" + n.output + " : " + shape_text({1, width}) + " = ";
    if (l.kind == Layer::Kind::Linear) {
      s += "Gemm[transB=1](%" + n.input + ", %" + n.weight + ", %" + n.bias + ")\n";
    } else {
      s += "Relu(%" + n.input + ")\n";
    }
  }
  return s + "  return (%" + std::string(kOutputName) + ")\n";
}

}  // namespace tessaro::network::onnx_graph
