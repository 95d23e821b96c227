/*
 * Measures how unevenly a trained model spreads its predictions when it is fed random rows drawn
 * from the value range of each attribute column. run takes the class count and the ranges from the
 * data table and picks a route by the model type in the state: the network is evaluated in this
 * process, while the other two supported types run a copied predictor stub in a python3 child.
 * Both routes take the rows as one flat array, row after row, and return one class number per row.
 * count_predictions and measure then reduce these to the most and the least predicted class. For a
 * model type outside these three no result is printed.
 */
#include "tools/bias_meter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/logging.h"
#include "core/logme.h"
#include "core/vlmstate.h"
#include "network/model_tables.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/options.h"
#include "support/pyformat.h"
#include "support/pyjson.h"
#include "support/rng.h"
#include "support/subprocess.h"
#include "tools/failure.h"
#include "tools/system_meter.h"

namespace tessaro::tools::bias_meter {

namespace fs = std::filesystem;
namespace pf = support::pyformat;
using core::vlmstate::VLMModel;
using Json = nlohmann::ordered_json;

namespace {

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

// Loads the copied predictor as the module "model" in a python3 of its own,
// the predictor's folder first on its search path, and classifies the rows
// that arrive on standard input as little-endian doubles. Whatever the
// module prints goes to standard error, so standard output carries the
// predictions alone.
constexpr const char* kClassifyHelper = R"PY(
import importlib.util, json, os, sys
import numpy
path, rows, cols, folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
out, sys.stdout = sys.stdout, sys.stderr
sys.path.insert(0, os.path.abspath(folder))
spec = importlib.util.spec_from_file_location("model", path)
model = importlib.util.module_from_spec(spec)
sys.modules["model"] = model
spec.loader.exec_module(model)
rands = numpy.frombuffer(sys.stdin.buffer.read(), dtype="<f8").reshape(rows, cols).copy()
predicted = numpy.asarray(getattr(model, "__classify")(rands), dtype=float).ravel()
out.write(json.dumps([float(x) for x in predicted]))
)PY";

// The copy the helper imports as "model" lives in a scratch folder of its
// own, never beside the user's files, where a model.py of theirs may be;
// the folder goes on every way out of the run, an ending signal included.
class CopiedModule {
 public:
  // If the copy fails, the exception leaves the constructor, but folder_ is already built and so
  // is still destroyed.
  explicit CopiedModule(const std::string& source) : folder_("tessaro-bias"), path_(folder_.path() + "/model.py") {
    fs::copy_file(source, path_);
  }
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // built from this folder's path.
  support::fs::ScratchDir folder_;
  std::string path_;
};

std::string little_endian_bytes(const std::vector<double>& values) {
  std::string bytes(values.size() * sizeof(double), '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    uint64_t bits;
    // Shifting the bit pattern gives the same byte order on any host, as the helper's "<f8" needs.
    // For 1.0 the bits are 0x3FF0000000000000, so the bytes are six zeros, then F0, then 3F.
    std::memcpy(&bits, &values[i], sizeof bits);
    for (int b = 0; b < 8; ++b) bytes[i * 8 + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return bytes;
}

std::vector<double> classify_with_module(const std::string& module, const std::string& folder,
                                         const std::vector<double>& rands, std::size_t cols) {
  support::subprocess::Options options;
  options.input = little_endian_bytes(rands);
  // After -c, Python numbers the remaining arguments from sys.argv[1], so their order here must
  // match the helper's. The input must hold exactly kRows * cols doubles, or its reshape fails.
  const auto r = support::subprocess::run(
      {"python3", "-c", kClassifyHelper, module, std::to_string(kRows), std::to_string(cols),
       folder.empty() ? "." : folder},
      options);
  // Handed on before the status is tested, so the child's own error text is not lost when the run
  // ends in the exception below.
  system_meter::forward_child_errors(r.err);
  if (r.status != 0) {
    throw std::runtime_error("the predictor module " + module + " could not classify the rows (status " +
                             std::to_string(r.status) + ")");
  }
  const Json predicted = support::pyjson::loads(r.out);
  if (!predicted.is_array()) throw std::runtime_error("the predictor module returned no list of classes");
  std::vector<double> out;
  out.reserve(predicted.size());
  for (const Json& p : predicted) out.push_back(p.get<double>());
  return out;
}

bool is_stub_name(const std::string& name) {
  // The length test comes first, so the two compares work on a name of exactly 19 characters:
  // "stub" at 0, digits at 4 to 15, ".py" at 16.
  if (name.size() != 4 + 12 + 3 || name.compare(0, 4, "stub") != 0 || name.compare(16, 3, ".py") != 0) {
    return false;
  }
  return std::all_of(name.begin() + 4, name.begin() + 16, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<double> network_predictions(const network::Network& net, const std::vector<double>& rands,
                                        std::size_t cols) {
  // Checked before the product in forward, which needs as many columns in X as the network has
  // inputs.
  if (net.in_features() != static_cast<int64_t>(cols)) {
    throw std::runtime_error("the network takes " + std::to_string(net.in_features()) +
                             " inputs but the data table has " + std::to_string(cols) + " attribute columns");
  }
  // The row count comes from the array's length; the floor of 1 prevents a division by zero when
  // there are no columns.
  const auto rows = static_cast<Eigen::Index>(rands.size() / std::max<std::size_t>(cols, 1));
  // The map has to be declared row-major because rands is laid out row after row, while MatrixXd
  // stores by column; the assignment copies the values into that order.
  const Eigen::MatrixXd X = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
      rands.data(), rows, static_cast<Eigen::Index>(cols));
  const Eigen::MatrixXd out = net.forward(X);
  std::vector<double> predicted(static_cast<std::size_t>(rows));
  for (Eigen::Index r = 0; r < rows; ++r) {
    Eigen::Index best = 0;
    // A single output has no largest column to look for, so its sign decides between classes 0 and
    // 1, with exactly zero counted as class 1.
    if (out.cols() == 1) {
      best = out(r, 0) >= 0 ? 1 : 0;
    } else {
      out.row(r).maxCoeff(&best);  // the first of equal outputs
    }
    predicted[static_cast<std::size_t>(r)] = static_cast<double>(best);
  }
  return predicted;
}

std::vector<long long> count_predictions(const std::vector<double>& predictions, long long n_classes) {
  std::vector<long long> eachclass(static_cast<std::size_t>(std::max(0LL, n_classes)), 0);
  for (double p : predictions) {
    // With 3 classes, 2.0 is counted, while -1, 3, 1.5 and NaN are left out without an error. The
    // range test also keeps the cast to an index within the vector.
    if (p >= 0 && p < static_cast<double>(n_classes) && std::trunc(p) == p) {
      ++eachclass[static_cast<std::size_t>(p)];
    }
  }
  return eachclass;
}

Bias measure(const std::vector<long long>& eachclass) {
  // On an empty vector both searches below would return end(), which must not be dereferenced.
  if (eachclass.empty()) throw std::runtime_error("no class to count predictions for");
  const auto hi = std::max_element(eachclass.begin(), eachclass.end());
  const auto lo = std::min_element(eachclass.begin(), eachclass.end());
  Bias b;
  // Both searches return the first of equal counts, so a tie goes to the lower class number; when
  // all counts are equal, both classes are 0 and the bias is 0.
  b.towards_class = hi - eachclass.begin();
  b.away_from_class = lo - eachclass.begin();
  // The difference becomes a double before the division, so the fraction survives: counts of 4025
  // and 3990 give 0.35. Counts of 6000, 3000 and 1000 give 50, towards class 0 and away from class
  // 2.
  b.model_bias = std::fabs(static_cast<double>(*hi - *lo) / 100);
  return b;
}

// Carries the full repr of the bias, where text_line rounds to two decimals; neither adds a line
// end, which run writes.
std::string json_line(const Bias& b) {
  return "{\"model_bias\":" + pf::float_repr(b.model_bias) + ", \"towards_class\":" +
         std::to_string(b.towards_class) + ", \"away_from_class\":" + std::to_string(b.away_from_class) + "}";
}

std::string text_line(const Bias& b) {
  return "Model bias:                         " + pf::format_value(Json(b.model_bias), ".2f") +
         "% higher chance to pick class " + std::to_string(b.towards_class) + " over class " +
         std::to_string(b.away_from_class);
}

long long class_count(const support::csv::NumericTable& table) {
  std::set<double> seen;
  const double* labels = table.column(table.cols - 1);
  for (std::size_t r = 0; r < table.rows; ++r) {
    // Labels are narrowed to float before truncation, which can change the class: 0.99999999
    // becomes 1 as a float and counts as class 1, not 0.
    seen.insert(std::trunc(static_cast<double>(static_cast<float>(labels[r]))));
  }
  return static_cast<long long>(seen.size());
}

// Needs at least one row, since col[0] starts the range, and a label column last, which is
// skipped; run checks the table's size before calling.
std::vector<double> random_rows(const support::csv::NumericTable& table) {
  const std::size_t attrs = table.cols - 1;
  std::vector<double> rows(kRows * attrs);
  auto& rng = support::rng::global();
  // The draws go column by column, so all kRows values of the first attribute come first. Swapping
  // the loops would give different rows for the same seed.
  for (std::size_t c = 0; c < attrs; ++c) {
    const double* col = table.column(c);
    float lo = static_cast<float>(col[0]), hi = lo;
    for (std::size_t r = 1; r < table.rows; ++r) {
      lo = std::min(lo, static_cast<float>(col[r]));
      hi = std::max(hi, static_cast<float>(col[r]));
    }
    const double low = lo, range = static_cast<double>(hi) - low;
    // A column from 2 to 10 turns a sample of 0.25 into 2 + 8 * 0.25 = 4, and a constant column
    // repeats its one value. The index lays the values out by row: with 3 attributes, row 2,
    // column 1 lands at 7.
    for (std::size_t i = 0; i < kRows; ++i) rows[i * attrs + c] = low + range * rng.random_sample();
  }
  return rows;
}

std::string pick_stub(const std::string& folder, const std::string& predictor) {
  const std::string own = fs::path(predictor).filename().string();
  // A predictor that already has a stub's name is taken as given, without a look at the folder, so
  // other stubs beside it do not matter.
  if (is_stub_name(own)) return predictor;
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder.empty() ? "." : folder)) {
    const std::string name = entry.path().filename().string();
    if (is_stub_name(name) && entry.is_regular_file()) found.push_back(name);
  }
  const std::string where = folder.empty() ? "the current folder" : folder;
  if (found.empty()) throw std::runtime_error("no predictor stub (stub, 12 digits, .py) in " + where);
  if (found.size() > 1) {
    // Directory iteration has no fixed order, so sorting keeps the message the same from run to
    // run.
    std::sort(found.begin(), found.end());
    std::string names;
    for (const auto& n : found) names += (names.empty() ? "" : ", ") + n;
    throw std::runtime_error("more than one predictor stub in " + where + ": " + names);
  }
  return system_meter::beside(folder, found.front());
}

void run(const std::vector<std::string>& args) {
  const std::string program = host_program();
  try {
    core::logme::configure_from_env();
    // Seeded before random_rows draws, so the same table gives the same rows on each run.
    support::rng::global().seed_(0);

    support::options::Parser parser("bias_meter", "Measure a system of data with its trained model");
    parser.add_positional("PYTHONPREDICTOR", "Name of the predictor");
    parser.add_positional("PYTORCHMODEL", "Name of the predictor");
    parser.add_positional("CLEANDATA", "Location of data, ex. /tmp/bank_clean.csv");
    parser.add({"json", false, false, "", "report measurements as json"});
    parser.files({}, {"PYTHONPREDICTOR", "PYTORCHMODEL", "CLEANDATA"});
    // The model state named after the network file, which the meter reads.
    const auto state_file = [](const support::options::Parser& p) {
      return core::vlmstate::state_named_after(p.get("PYTORCHMODEL"));
    };
    // The state is declared as an input only, because this tool loads it and never saves it.
    parser.derived([&](const support::options::Parser& p) {
      support::console_rule::Files files;
      files.inputs.push_back(state_file(p));
      return files;
    });
    parser.parse(args);
    const std::string predictor = parser.get("PYTHONPREDICTOR");
    const std::string network = parser.get("PYTORCHMODEL");
    const std::string cleandata = parser.get("CLEANDATA");
    info("Starting " + program + " on " + predictor);

    const support::csv::NumericTable table = support::csv::read_numeric(cleandata);
    if (table.rows < 2 || table.cols < 2) {
      throw std::runtime_error("the data table " + cleandata + " needs at least two rows and two columns");
    }
    const long long n_classes = class_count(table);

    VLMModel vlm(state_file(parser));
    // Unlike in attribute ranking, a missing state ends the run, because the model type that
    // chooses the route is read from it.
    if (!fs::exists(vlm.filename)) throw std::runtime_error("Could not find VLMState.");
    vlm.load();
    const std::vector<double> rands = random_rows(table);

    const Json kind = vlm.modeltype;
    // Stays empty when no route matches the model type, which is different from a route that
    // returned an empty list.
    std::optional<std::vector<double>> predicted;
    if (kind == Json(core::vlmstate::PTMODEL)) {
      // The network the predictor carries: the primed tables, not the
      // network file as it was grown.
      predicted = network_predictions(network::predictor_network(vlm, network), rands, table.cols - 1);
    } else if (kind == Json(core::vlmstate::ECMODEL) || kind == Json(core::vlmstate::XGBMODEL)) {
      // The stub runs from a scratch copy, so its original folder is passed along separately to
      // let it still import the modules beside it.
      const std::string folder = system_meter::folder_of(predictor);
      // Kept as a named object so that the scratch copy exists until the child process has
      // finished with it.
      const CopiedModule module(pick_stub(folder, predictor));
      predicted = classify_with_module(module.path(), folder, rands, table.cols - 1);
    }
    if (predicted) {
      const Bias bias = measure(count_predictions(*predicted, n_classes));
      std::cout << (parser.has("json") ? json_line(bias) : text_line(bias)) << '\n';
      std::cout.flush();
    }
    info("Ending " + program);
  } catch (const support::ToolExit&) {
    throw;
  } catch (const std::exception& e) {
    end_failed(program, e);
  }
}

}  // namespace tessaro::tools::bias_meter
