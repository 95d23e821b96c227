// The network file (model.pt): a feed-forward stack of linear layers and
// rectifiers, self-describing and data-only. The builder writes it; the
// priming trainer, the meters, the printer, the ONNX export and the
// estimators read it through this module alone.
//
// Layout of the file: the magic line "tessaro network\n", then one CBOR map
// {"format": "tessaro network", "version": 1, "layers": [...]}. A layer is
// {"kind": "Linear", "in_features": i, "out_features": o, "weight": P,
// "bias": P} or {"kind": "ReLU"}; a parameter P is {"shape": [...],
// "dtype": "float32" | "float64", "requires_grad": bool, "data": bytes}
// with the values row-major, little-endian, in the parameter's own
// precision.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

namespace tessaro::network {

enum class DType { Float32, Float64 };

// One parameter array as stored. Values are held as doubles; a Float32
// parameter holds only values that are exact single-precision numbers.
struct Param {
  std::vector<int64_t> shape;  // empty: a zero-dimensional value
  std::vector<double> values;  // row-major
  DType dtype = DType::Float64;
  bool requires_grad = true;

  int64_t numel() const;
  // Rounds the values to single precision when dtype is Float32.
  void settle();
};

struct Layer {
  enum class Kind { Linear, ReLU };
  Kind kind = Kind::ReLU;
  int64_t in_features = 0, out_features = 0;  // Linear only
  Param weight;  // out x in
  Param bias;    // out values, or zero-dimensional when out is 1

  static Layer relu();
  // A linear layer from an out x in weight and its bias (out values, or a
  // single value kept zero-dimensional when scalar_bias is set).
  static Layer linear(const Eigen::MatrixXd& weight, const Eigen::VectorXd& bias, DType dtype,
                      bool scalar_bias = false);
  Eigen::MatrixXd weight_matrix() const;  // out x in
  Eigen::VectorXd bias_vector() const;    // out values (a scalar bias repeated)
};

struct Network {
  std::vector<Layer> layers;

  int64_t in_features() const;   // of the first linear layer
  int64_t out_features() const;  // of the last linear layer
  // Raw outputs for each row of X (rows are examples), in double precision.
  Eigen::MatrixXd forward(const Eigen::MatrixXd& X) const;
  // The container's text form: "Sequential(\n  (0): Linear(in_features=2,
  // out_features=10, bias=True)\n  (1): ReLU()\n ...)".
  std::string describe() const;
  // Widths (in, out) of the linear layers, in order.
  std::vector<std::pair<int64_t, int64_t>> linear_widths() const;
};

// The file's bytes, and the network they hold. read() throws
// std::runtime_error for anything that is not a well-formed network file
// (wrong magic, unknown kind, shapes that disagree with the widths, data of
// the wrong length, consecutive layers that do not fit together).
std::string write(const Network& net);
Network read(std::string_view bytes);

// The same document as a value (without the magic line), for keeping a
// network inside another record such as the model state's `model` field.
nlohmann::ordered_json to_document(const Network& net);
Network from_document(const nlohmann::ordered_json& doc);

// save() replaces path whole (temporary file and rename); load() names the
// path in its errors.
void save(const Network& net, const std::string& path);
Network load(const std::string& path);

}  // namespace tessaro::network
