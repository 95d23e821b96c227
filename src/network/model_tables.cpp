/*
 * Turns the JSON weight tables of a model state into a double-precision Network and decides
 * whether a predictor is read from those tables or from the network file. The search goes from the
 * file name to the state and from the state to its tables; a missing state or an empty w_h leads
 * to the file. A malformed table throws instead of falling back, so a damaged state is never
 * quietly swapped for the file's network.
 */
#include "network/model_tables.h"

#include <filesystem>
#include <stdexcept>

namespace tessaro::network {
namespace {

using Value = core::vlmstate::Value;

// The first row fixes the column count that each later row must match, which is why it is checked
// before its size is read.
Eigen::MatrixXd matrix_of(const Value& rows, const char* name) {
  if (!rows.is_array() || rows.empty() || !rows[0].is_array() || rows[0].empty())
    throw std::runtime_error(std::string("the weight table ") + name + " is not a list of rows");
  const auto r = static_cast<Eigen::Index>(rows.size()), c = static_cast<Eigen::Index>(rows[0].size());
  Eigen::MatrixXd m(r, c);
  for (Eigen::Index i = 0; i < r; ++i) {
    const Value& row = rows[static_cast<std::size_t>(i)];
    if (!row.is_array() || static_cast<Eigen::Index>(row.size()) != c)
      throw std::runtime_error(std::string("the rows of the weight table ") + name + " differ in length");
    for (Eigen::Index j = 0; j < c; ++j) {
      const Value& v = row[static_cast<std::size_t>(j)];
      if (!v.is_number()) throw std::runtime_error(std::string("the weight table ") + name + " holds a non-number");
      m(i, j) = v.get<double>();
    }
  }
  return m;
}

// expected is the row count of the matching weight matrix, which gives Layer::linear its one bias
// per output.
Eigen::VectorXd vector_of(const Value& values, const char* name, Eigen::Index expected) {
  if (!values.is_array() || static_cast<Eigen::Index>(values.size()) != expected)
    throw std::runtime_error(std::string("the bias table ") + name + " does not hold " + std::to_string(expected) +
                             " numbers");
  Eigen::VectorXd v(expected);
  for (Eigen::Index i = 0; i < expected; ++i) {
    const Value& x = values[static_cast<std::size_t>(i)];
    if (!x.is_number()) throw std::runtime_error(std::string("the bias table ") + name + " holds a non-number");
    v(i) = x.get<double>();
  }
  return v;
}

bool empty_table(const Value& v) { return v.is_null() || (v.is_array() && v.empty()) || v == Value(""); }

}  // namespace

std::optional<Network> network_from_tables(const core::vlmstate::VLMModel& vlm) {
  if (empty_table(vlm.w_h)) return std::nullopt;
  Network net;
  const Eigen::MatrixXd w_h = matrix_of(vlm.w_h, "w_h");
  net.layers.push_back(Layer::linear(w_h, vector_of(vlm.b_h, "b_h", w_h.rows()), DType::Float64));
  // With an empty w_o the network is a single linear layer and b_o is not looked at.
  if (!empty_table(vlm.w_o)) {
    const Eigen::MatrixXd w_o = matrix_of(vlm.w_o, "w_o");
    // Layer::linear sees one layer at a time and would accept a mismatch. A w_h of 10 rows needs a
    // w_o of 10 columns.
    if (w_o.cols() != w_h.rows())
      throw std::runtime_error("the weight table w_o does not take the " + std::to_string(w_h.rows()) +
                               " hidden values of w_h");
    net.layers.push_back(Layer::relu());
    net.layers.push_back(Layer::linear(w_o, vector_of(vlm.b_o, "b_o", w_o.rows()), DType::Float64));
  }
  return net;
}

Network predictor_network(const core::vlmstate::VLMModel& vlm, const std::string& modelfile) {
  if (auto net = network_from_tables(vlm)) return *std::move(net);
  return load(modelfile);
}

Network predictor_network(const std::string& modelfile) {
  core::vlmstate::VLMModel vlm(core::vlmstate::state_named_after(modelfile));
  if (!std::filesystem::exists(vlm.filename)) return load(modelfile);
  vlm.load();
  return predictor_network(vlm, modelfile);
}

// Afterwards network_from_tables returns nullopt for this state, so predictor_network goes to the
// network file. Only the object in memory changes here.
void clear_tables(core::vlmstate::VLMModel& vlm) {
  // The values a new model state starts with.
  vlm.w_h = vlm.b_h = vlm.w_o = vlm.b_o = Value::array();
  vlm.n_output_logits = "";
}

}  // namespace tessaro::network
