// Evaluates a written ONNX graph of Gemm and Relu nodes on one row, node by
// node from the parsed file: the reference the export is checked against.
#pragma once
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <Eigen/Dense>
#include <map>
#include <string>

namespace tessaro::onnx_eval {

// A tensor without dimensions becomes 1 x 1 and a one-dimensional one a column. The data is flat
// and row by row while Eigen stores columns, so the index is computed: in a 2 x 3 tensor, entry
// (1, 2) is value 5.
inline Eigen::MatrixXd tensor_of(const onnx::TensorProto& t) {
  const int64_t rows = t.dims_size() >= 1 ? t.dims(0) : 1, cols = t.dims_size() == 2 ? t.dims(1) : 1;
  EXPECT_EQ(t.data_type(), onnx::TensorProto::DOUBLE);
  Eigen::MatrixXd m(rows, cols);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) m(r, c) = t.double_data(static_cast<int>(r * cols + c));
  return m;
}

inline Eigen::RowVectorXd evaluate(const onnx::ModelProto& model, const Eigen::RowVectorXd& x) {
  const onnx::GraphProto& g = model.graph();
  std::map<std::string, Eigen::MatrixXd> values;
  for (const auto& init : g.initializer()) values[init.name()] = tensor_of(init);
  values[g.input(0).name()] = x;
  for (const auto& node : g.node()) {
    // References into a std::map stay valid when other entries are inserted. The lookup throws if
    // a node comes before the one that produces its input.
    const Eigen::MatrixXd& a = values.at(node.input(0));
    if (node.op_type() == "Relu") {
      values[node.output(0)] = a.cwiseMax(0.0);
      continue;
    }
    EXPECT_EQ(node.op_type(), "Gemm");
    bool trans_b = false;
    // Of the Gemm attributes only transB is read, so the result is right for graphs that leave the
    // others at their defaults.
    for (const auto& attr : node.attribute())
      if (attr.name() == "transB") trans_b = attr.i() == 1;
    const Eigen::MatrixXd& b = values.at(node.input(1));
    Eigen::MatrixXd y = a * (trans_b ? Eigen::MatrixXd(b.transpose()) : b);
    const Eigen::MatrixXd& c = values.at(node.input(2));
    // A bias of one value is added to every output column; otherwise column j takes entry j.
    for (Eigen::Index j = 0; j < y.cols(); ++j) y(0, j) += c.size() == 1 ? c(0, 0) : c(j, 0);
    values[node.output(0)] = y;
  }
  return values.at(g.output(0).name());
}

}  // namespace tessaro::onnx_eval
