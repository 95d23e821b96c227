// model_meter_pt MODELFILE [-json]: the capacity of a stored network, of
// each of its linear layers, and its efficiency (capacity per trainable
// parameter).
#include <iostream>

#include "capacity/sizer.h"
#include "core/logging.h"
#include "core/logme.h"
#include "network/network.h"
#include "support/exits.h"
#include "support/options.h"
#include "support/pyformat.h"
#include "support/rng.h"
#include "tools/failure.h"

namespace tessaro::tools::model_meter_pt {
namespace {

using support::pyformat::float_repr;

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

// The separator goes before each item except the first, so an empty vector gives "[]" and the
// items 3 and 5 give "[3, 5]". The callable has to return a std::string, because the separator is
// a plain C string and needs one to be joined to.
template <class T, class Text>
std::string list_text(const std::vector<T>& items, Text text) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + text(items[i]);
  return s + "]";
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A parameter's values as nested lists, row by row.
std::string values_text(const network::Param& p) {
  auto item = [](double v) { return float_repr(v); };
  // Parameters with fewer than two dimensions print as one flat list. The test also keeps back()
  // below from being called on an empty shape.
  if (p.shape.size() < 2) return list_text(p.values, item);
  const auto cols = static_cast<std::size_t>(p.shape.back());
  std::vector<std::string> rows;
  // Values are stored row after row, so each slice of cols values is one row: shape 2 by 3 with
  // six values gives slices starting at 0 and 3. The slicing relies on the value count being a
  // multiple of cols.
  for (std::size_t at = 0; at < p.values.size(); at += cols) {
    rows.push_back(list_text(std::vector<double>(p.values.begin() + at, p.values.begin() + at + cols), item));
  }
  return list_text(rows, [](const std::string& r) { return r; });
}

// Gathers pointers into net, weight before bias within each linear layer, so net must outlive the
// result and its layers must not be moved meanwhile. Parameters that do not require a gradient are
// left out and thus count neither in the log nor in the efficiency.
std::vector<const network::Param*> trainable(const network::Network& net) {
  std::vector<const network::Param*> out;
  for (const auto& l : net.layers) {
    if (l.kind != network::Layer::Kind::Linear) continue;
    for (const network::Param* p : {&l.weight, &l.bias})
      if (p->requires_grad) out.push_back(p);
  }
  return out;
}

}  // namespace

void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  support::rng::global().seed_(0);
  support::options::Parser parser("model_meter_pt", "Measures efficiency of a model");
  parser.add_positional("MODELFILE", "Filename of model");
  parser.add({"json", false, false, "", "report measurements as json"});
  parser.files({}, {"MODELFILE"});
  parser.parse(args);
  // Fetched before the try block so that the failure handler can name the program too.
  const std::string program = host_program();
  try {
    info("Starting " + program + " on " + parser.get("MODELFILE"));
    const network::Network net = network::load(parser.get("MODELFILE"));
    // The capacity comes from the layer widths alone; the weight values have no influence on it.
    const capacity::SizerResult size = capacity::sizer(net.linear_widths());
    const std::vector<const network::Param*> params = trainable(net);
    int64_t P = 0;
    for (const network::Param* p : params) P += p->numel();

    info("Model capacity (MEC):    " + std::to_string(size.capacity) + " bits");
    info("Layer capacities (MEC):    " + list_text(size.capacities, [](int64_t c) { return std::to_string(c); }));
    info("Layer Shapes:" + list_text(net.linear_widths(), [](const auto& w) {
           return quoted("(" + std::to_string(w.first) + ", " + std::to_string(w.second) + ")");
         }));
    info("Param Shapes:" + list_text(params, [](const network::Param* p) {
           return quoted("Size(" + list_text(p->shape, [](int64_t s) { return std::to_string(s); }) + ")");
         }));
    info("Parameters:");
    info(list_text(params, [](const network::Param* p) { return values_text(*p); }));
    info("Number Parameters:   " + std::to_string(P) + " params");

    const double C = static_cast<double>(size.capacity);
    // The division waits until a branch asks for it, because a network without trainable
    // parameters makes it throw. A capacity of 12 bits over 8 parameters gives 1.5.
    auto efficiency = [&] {
      if (P == 0) throw std::domain_error("float division by zero");
      return C / static_cast<double>(P);
    };
    if (parser.has("json")) {
      // The whole line is built before anything is written, so a failing division leaves standard
      // output empty in this mode.
      const std::string line = "{\"model_capacity\":" + float_repr(C) + ", \"architecture_efficiency\":" +
                               float_repr(efficiency()) + "}";
      std::cout << line << '\n';
    } else {
      std::cout << "Architecture capacity (MEC):     " << size.capacity << " bits\n";
      // Flushed before the efficiency is computed, so the capacity line is already out if the
      // division throws.
      std::cout.flush();
      const double E = efficiency();
      std::cout << "Architecture efficiency:   " << float_repr(E) << " bits/parameter\n";
    }
    std::cout.flush();
    info("Ending " + program);
  } catch (const support::ToolExit&) {
    // A ToolExit passes through unchanged and does not reach end_failed.
    throw;
  } catch (const std::exception& e) {
    end_failed(program, e);
  }
}

}  // namespace tessaro::tools::model_meter_pt
