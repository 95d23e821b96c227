/*
 * Converts networks to and from their file form and evaluates them. Writing goes from the Network
 * to an ordered JSON document, then to CBOR behind the magic line; reading runs the same steps
 * backwards and checks each layer before keeping it. Values are doubles in memory and take their
 * own precision only in the stored bytes. The matrix accessors and forward() index by the layer
 * widths without checking them again, so they depend on layers built by Layer::linear or accepted
 * by from_document.
 */
#include "network/network.h"

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/fs.h"
#include "support/json_bounded.h"
#include "support/text.h"

namespace tessaro::network {
namespace {

using Json = nlohmann::ordered_json;

// The newline belongs to the magic line only. kFormat is the document's own field, so a document
// kept without the magic line can still be recognised.
constexpr std::string_view kMagic = "tessaro network\n";
constexpr const char* kFormat = "tessaro network";
// from_document accepts exactly this number, so raising it makes files already written unreadable
// unless that check changes too.
constexpr int kVersion = 1;
// Far above any network written here; a file past it is refused before it
// is read.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;

// Being noreturn, it lets callers go on after a failed check without a return. load() catches this
// exception type to add the path.
[[noreturn]] void bad(const std::string& why) { throw std::runtime_error("not a network file: " + why); }

const char* dtype_name(DType t) { return t == DType::Float32 ? "float32" : "float64"; }

// Little-endian bytes of the values in the parameter's precision (this
// program runs on little-endian machines only).
std::vector<std::uint8_t> to_bytes(const Param& p) {
  std::vector<std::uint8_t> out;
  if (p.dtype == DType::Float32) {
    out.resize(p.values.size() * sizeof(float));
    for (std::size_t i = 0; i < p.values.size(); ++i) {
      const float f = static_cast<float>(p.values[i]);
      std::memcpy(out.data() + i * sizeof(float), &f, sizeof(float));
    }
  } else {
    out.resize(p.values.size() * sizeof(double));
    // An empty vector may hand out a null pointer, which memcpy does not allow even for zero
    // bytes.
    if (!p.values.empty()) std::memcpy(out.data(), p.values.data(), out.size());
  }
  return out;
}

// A record's text field, or "" when it is absent or not text.
std::string text_field(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json param_json(const Param& p) {
  Json j = Json::object();
  j["shape"] = p.shape;
  j["dtype"] = dtype_name(p.dtype);
  j["requires_grad"] = p.requires_grad;
  j["data"] = Json::binary(to_bytes(p));
  return j;
}

// The shape gives the element count and the dtype gives the width, and the byte count must agree
// with both before values is resized. Shape [2, 3] in float32 needs 6 * 4 = 24 bytes; an empty
// shape leaves n at 1, a single value.
Param param_from(const Json& j, const std::string& where) {
  if (!j.is_object()) bad(where + " is not a record");
  Param p;
  // value() returns a temporary that this reference keeps alive. A missing key yields null, which
  // the type test below refuses; the other fields are read the same way.
  const Json& shape = j.value("shape", Json());
  if (!shape.is_array()) bad(where + " has no shape");
  // The element count in checked arithmetic: a shape whose product
  // overflows would otherwise match the few bytes a crafted file holds.
  int64_t n = 1;
  for (const Json& s : shape) {
    // An unsigned number above the int64_t range turns negative in the conversion, so the sign
    // test refuses it as well.
    if (!s.is_number_integer() || s.get<int64_t>() < 0) bad(where + " has a bad shape");
    p.shape.push_back(s.get<int64_t>());
    if (__builtin_mul_overflow(n, p.shape.back(), &n)) bad(where + " has a shape too large to hold");
  }
  const std::string dtype = text_field(j, "dtype");
  if (dtype == "float32") {
    p.dtype = DType::Float32;
  } else if (dtype == "float64") {
    p.dtype = DType::Float64;
  } else {
    bad(where + " has an unknown element type");
  }
  const Json& grad = j.value("requires_grad", Json());
  if (!grad.is_boolean()) bad(where + " has no trainable flag");
  p.requires_grad = grad.get<bool>();
  const Json& data = j.value("data", Json());
  if (!data.is_binary()) bad(where + " has no data");
  const auto& bytes = data.get_binary();
  const std::size_t width = p.dtype == DType::Float32 ? sizeof(float) : sizeof(double);
  // Dividing the byte count avoids computing n * width, which could overflow for a large n.
  if (bytes.size() % width != 0 || bytes.size() / width != static_cast<uint64_t>(n))
    bad(where + " holds " + std::to_string(bytes.size()) + " bytes for " + std::to_string(n) + " values of " +
        std::to_string(width));
  p.values.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < p.values.size(); ++i) {
    if (p.dtype == DType::Float32) {
      float f;
      // Copying the bytes avoids reading them through a float pointer, which the aliasing rules
      // forbid.
      std::memcpy(&f, bytes.data() + i * width, width);
      p.values[i] = f;
    } else {
      std::memcpy(&p.values[i], bytes.data() + i * width, width);
    }
  }
  return p;
}

// Missing, fractional, zero and negative widths are all refused, so an accepted linear layer has
// at least one input and one output.
int64_t as_width(const Json& j, const char* key, const std::string& where) {
  const Json& v = j.value(key, Json());
  if (!v.is_number_integer() || v.get<int64_t>() < 1) bad(where + " has no " + key);
  return v.get<int64_t>();
}

// param_from has tied the data to the shape; this ties the shape to the widths. Together they
// guarantee that weight_matrix() finds out * in values.
void check_linear(const Layer& l, const std::string& where) {
  if (l.weight.shape != std::vector<int64_t>{l.out_features, l.in_features}) {
    bad(where + ": the weight's shape does not match the widths");
  }
  // An empty shape holds one value, so it fits a single output only. A one-output layer may also
  // store its bias with shape {1}.
  const bool scalar = l.bias.shape.empty() && l.out_features == 1;
  if (!scalar && l.bias.shape != std::vector<int64_t>{l.out_features}) {
    bad(where + ": the bias's shape does not match the output width");
  }
}

}  // namespace

// An empty shape gives 1, the count of a zero-dimensional value.
int64_t Param::numel() const {
  int64_t n = 1;
  for (int64_t s : shape) n *= s;
  return n;
}

// A value such as 0.1 becomes the nearest float, widened back to double. The values in memory then
// equal those a saved file gives back.
void Param::settle() {
  if (dtype != DType::Float32) return;
  for (double& v : values) v = static_cast<float>(v);
}

// A default Layer already is a rectifier. Its widths stay 0 and its parameters empty, so callers
// must test kind before using them.
Layer Layer::relu() { return Layer{}; }

Layer Layer::linear(const Eigen::MatrixXd& weight, const Eigen::VectorXd& bias, DType dtype, bool scalar_bias) {
  if (bias.size() != weight.rows()) throw std::invalid_argument("linear layer: one bias per output is needed");
  if (scalar_bias && bias.size() != 1) throw std::invalid_argument("linear layer: a scalar bias needs one output");
  Layer l;
  l.kind = Kind::Linear;
  l.in_features = weight.cols();
  l.out_features = weight.rows();
  l.weight.shape = {l.out_features, l.in_features};
  l.weight.dtype = dtype;
  // Eigen stores matrices by column unless told otherwise, so the elements are copied one by one
  // to get row-major order.
  for (Eigen::Index r = 0; r < weight.rows(); ++r)
    for (Eigen::Index c = 0; c < weight.cols(); ++c) l.weight.values.push_back(weight(r, c));
  // Without this the shape stays empty, which marks the bias as zero-dimensional; its one value is
  // stored either way.
  if (!scalar_bias) l.bias.shape = {l.out_features};
  l.bias.dtype = dtype;
  l.bias.values.assign(bias.data(), bias.data() + bias.size());
  l.weight.settle();
  l.bias.settle();
  return l;
}

Eigen::MatrixXd Layer::weight_matrix() const {
  Eigen::MatrixXd w(out_features, in_features);
  // With 3 inputs, element (1, 2) is read from index 1 * 3 + 2 = 5.
  for (int64_t r = 0; r < out_features; ++r)
    for (int64_t c = 0; c < in_features; ++c) w(r, c) = weight.values[static_cast<std::size_t>(r * in_features + c)];
  return w;
}

Eigen::VectorXd Layer::bias_vector() const {
  if (bias.shape.empty()) return Eigen::VectorXd::Constant(out_features, bias.values.at(0));
  // The map only views the stored values; returning a VectorXd copies them, so the result outlives
  // the layer.
  return Eigen::Map<const Eigen::VectorXd>(bias.values.data(), static_cast<Eigen::Index>(bias.values.size()));
}

int64_t Network::in_features() const {
  for (const Layer& l : layers)
    if (l.kind == Layer::Kind::Linear) return l.in_features;
  throw std::runtime_error("the network has no linear layer");
}

int64_t Network::out_features() const {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it)
    if (it->kind == Layer::Kind::Linear) return it->out_features;
  throw std::runtime_error("the network has no linear layer");
}

Eigen::MatrixXd Network::forward(const Eigen::MatrixXd& X) const {
  if (X.cols() != in_features()) {
    throw std::invalid_argument("the network takes " + std::to_string(in_features()) + " inputs, not " +
                                std::to_string(X.cols()));
  }
  Eigen::MatrixXd h = X;
  for (const Layer& l : layers) {
    if (l.kind == Layer::Kind::ReLU) {
      h = h.cwiseMax(0.0);
    } else {
      // Examples are rows, so the weight is transposed: 5 examples of 2 inputs with a 10 x 2
      // weight give 5 x 2 times 2 x 10, a 5 x 10 result. The bias is then added to each row.
      Eigen::MatrixXd next = h * l.weight_matrix().transpose();
      next.rowwise() += l.bias_vector().transpose();
      h = std::move(next);
    }
  }
  return h;
}

std::string Network::describe() const {
  std::string s = "Sequential(\n";
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Layer& l = layers[i];
    s += "  (" + std::to_string(i) + "): ";
    if (l.kind == Layer::Kind::ReLU) {
      s += "ReLU()\n";
    } else {
      // The bias is printed as a constant because each linear layer here carries one.
      s += "Linear(in_features=" + std::to_string(l.in_features) + ", out_features=" +
           std::to_string(l.out_features) + ", bias=True)\n";
    }
  }
  return s + ")";
}

std::vector<std::pair<int64_t, int64_t>> Network::linear_widths() const {
  std::vector<std::pair<int64_t, int64_t>> w;
  for (const Layer& l : layers)
    if (l.kind == Layer::Kind::Linear) w.emplace_back(l.in_features, l.out_features);
  return w;
}

nlohmann::ordered_json to_document(const Network& net) {
  Json layers = Json::array();
  for (const Layer& l : net.layers) {
    Json j = Json::object();
    if (l.kind == Layer::Kind::ReLU) {
      j["kind"] = "ReLU";
    } else {
      j["kind"] = "Linear";
      j["in_features"] = l.in_features;
      j["out_features"] = l.out_features;
      j["weight"] = param_json(l.weight);
      j["bias"] = param_json(l.bias);
    }
    layers.push_back(std::move(j));
  }
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // the keys in the file.
  Json doc = Json::object();
  doc["format"] = kFormat;
  doc["version"] = kVersion;
  doc["layers"] = std::move(layers);
  return doc;
}

Network from_document(const nlohmann::ordered_json& doc) {
  if (!doc.is_object() || text_field(doc, "format") != kFormat) bad("unknown format");
  // A missing version arrives as null, which differs from the number and is refused too.
  if (doc.value("version", Json()) != kVersion) bad("unknown version");
  const Json& layers = doc.value("layers", Json());
  if (!layers.is_array() || layers.empty()) bad("it holds no layers");
  Network net;
  int64_t width = -1;  // output width of the linear layer before
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string where = "layer " + std::to_string(i);
    const Json& j = layers[i];
    if (!j.is_object()) bad(where + " is not a record");
    const std::string kind = text_field(j, "kind");
    if (kind == "ReLU") {
      net.layers.push_back(Layer::relu());
      // A rectifier keeps the width of its input, so width is left alone and the next linear layer
      // is compared across it: 2 to 10, ReLU, 10 to 1 passes.
      continue;
    }
    if (kind != "Linear") bad(where + " is of unknown kind '" + support::text::cut_short(kind) + "'");
    Layer l;
    l.kind = Layer::Kind::Linear;
    l.in_features = as_width(j, "in_features", where);
    l.out_features = as_width(j, "out_features", where);
    l.weight = param_from(j.value("weight", Json()), where + " weight");
    l.bias = param_from(j.value("bias", Json()), where + " bias");
    check_linear(l, where);
    if (width != -1 && width != l.in_features) bad(where + " does not take the width of the layer before it");
    width = l.out_features;
    net.layers.push_back(std::move(l));
  }
  // front() is valid because layers was not empty and each pass of the loop added a layer or
  // threw.
  if (net.layers.front().kind != Layer::Kind::Linear) bad("the first layer is not a linear layer");
  return net;
}

std::string write(const Network& net) {
  const std::vector<std::uint8_t> body = Json::to_cbor(to_document(net));
  std::string bytes(kMagic);
  bytes.append(body.begin(), body.end());
  return bytes;
}

Network read(std::string_view bytes) {
  // On input shorter than the mark, substr gives a shorter view that compares unequal. Past this
  // test the second substr is within range.
  if (bytes.substr(0, kMagic.size()) != kMagic) bad("it does not start with the network file's mark");
  Json doc;
  try {
    doc = support::json_bounded::parse_cbor(bytes.substr(kMagic.size()));
  } catch (const std::exception& e) {
    bad(std::string("its body cannot be read (") + e.what() + ")");
  }
  // Kept outside the try block so that its errors are not reported as an unreadable body.
  return from_document(doc);
}

// The bytes are complete before write_output is called, so a failure while encoding leaves path
// untouched.
void save(const Network& net, const std::string& path) { support::fs::write_output(path, write(net)); }

Network load(const std::string& path) {
  const std::string bytes = support::fs::read_regular(path, kMaxFileBytes);
  try {
    return read(bytes);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

}  // namespace tessaro::network
