// predict_build_time TRAININGFILE VALFILE: how long growing the auto-sizing
// network on these tables will take here, from timings of the builder's
// elementary steps scaled by the table's size.
#include "tools/predict_build_time.h"

#include <cmath>
#include <deque>
#include <iostream>
#include <stdexcept>

#include "core/logging.h"
#include "core/logme.h"
#include "network/builder.h"
#include "network/preprocess.h"
#include "support/exits.h"
#include "support/options.h"
#include "support/pyformat.h"
#include "support/pyjson.h"
#include "support/rng.h"
#include "tools/failure.h"
#include "tools/system_meter.h"

namespace tessaro::tools::predict_build_time {
namespace {

namespace pyf = support::pyformat;
using network::Table;
using network::now_seconds;

constexpr int kSteps = 10000;
constexpr int kShuffles = 10;

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

// The label becomes part of the format string, so it must not contain a percent sign of its own.
void log_seconds(const char* what, double seconds) { info(pyf::percent(std::string(what) + ": %.2es", seconds)); }

// Keeps benchmarked results observable, so no evaluation is optimized away.
volatile double sink = 0;

}  // namespace

// The negated comparison also rejects NaN. std::log by itself would return minus infinity for zero
// and NaN for negative numbers instead of throwing, and the estimate would carry on with them.
double ln(double x) {
  if (!(x > 0)) throw std::domain_error("math domain error");
  return std::log(x);
}

double forward_pass_time(int64_t m, int64_t n_classes) {
  const network::MultiPerceptron p(n_classes, m);
  const double start = now_seconds();
  // Drawing the input falls inside the timed span, but it happens once and is spread over all
  // kSteps evaluations.
  const std::vector<double> drawn = support::rng::global().rand(static_cast<std::size_t>(m));
  const Eigen::Map<const Eigen::RowVectorXd> x(drawn.data(), static_cast<Eigen::Index>(m));
  int64_t votes = 0;
  for (int i = 0; i < kSteps; ++i) votes += p.forward(x);
  const double end = now_seconds();
  sink = static_cast<double>(votes);
  return (end - start) / kSteps;
}

double update_time(int64_t m) {
  const double start = now_seconds();
  const std::vector<double> drawn = support::rng::global().rand(static_cast<std::size_t>(m));
  const Eigen::VectorXd first = Eigen::Map<const Eigen::VectorXd>(drawn.data(), static_cast<Eigen::Index>(m));
  const Eigen::VectorXd* x = &first;
  // Every vector stays until the end; a deque keeps earlier ones in place.
  std::deque<Eigen::VectorXd> kept;
  // Reading one element of each extended vector into a sum that ends in the volatile sink gives
  // the copies a visible use.
  double touched = 0;
  for (int i = 0; i < kSteps; ++i) {
    Eigen::VectorXd extended(m + 1);
    extended[0] = 1.0;
    extended.tail(m) = *x;
    touched += extended[m];
    kept.push_back(x->array() + 1.0);
    // The next step reads the vector just stored, so the steps form a chain. Since all results are
    // kept, memory grows with m: a width of 100 holds 10000 vectors of 800 bytes, about 8 MB.
    x = &kept.back();
  }
  // The clock is read before kept is destroyed, so releasing the vectors is not part of the
  // figure.
  const double end = now_seconds();
  sink = touched;
  return (end - start) / kSteps;
}

double shuffle_time(Table& arr) {
  const double start = now_seconds();
  for (int i = 0; i < kShuffles; ++i) network::shuffle_rows(arr);
  return (now_seconds() - start) / kShuffles;
}

std::string time_estimate(const std::string& key, double seconds, bool json) {
  if (!json) return network::dhms(seconds);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc[key] = seconds;
  return support::pyjson::dumps(doc);
}

void print_time_estimate(const std::string& key, double seconds, bool json) {
  std::cout << time_estimate(key, seconds, json) << '\n';
  std::cout.flush();
}

std::string dummy_state_beside(const std::string& trainingfile) {
  return system_meter::beside(system_meter::folder_of(trainingfile), "dummy.vlm");
}

// For 1000 rows and 2 classes this is 6.908 / 0.693 = 9.97, cut to 9; a single row gives 0. Both
// logarithms are taken before the zero test, so a row count below 1 reports the domain error even
// when there is only one class.
int64_t width_cap(int64_t n, int64_t n_classes) {
  const double num = ln(static_cast<double>(n)), den = ln(static_cast<double>(n_classes));
  if (den == 0) throw std::domain_error("float division by zero");
  return static_cast<int64_t>(std::trunc(num / den));
}

Prepared prepare(Table train, Table val, core::vlmstate::VLMModel& vlm, int64_t n_classes) {
  network::PreprocessResult r = network::preprocess(train, std::move(val), vlm, n_classes);
  Prepared p;
  p.train = std::move(r.train);
  p.val = std::move(r.val);
  p.preprocess_time = r.preprocess_time_elapsed;
  // The cap uses the row count after preprocessing, read from p because r.train has already been
  // moved from. If preprocessing proposes 12 neurons for 1000 rows of 2 classes, m becomes 9.
  p.m = std::min(r.m, width_cap(p.train.rows(), n_classes));
  return p;
}

double growth_time(Prepared& p, int64_t n_classes, bool log_steps) {
  // The class column is not an input, so the hidden-layer benchmarks run at one less than the
  // table's column count.
  const int64_t n = p.train.rows(), n_val = p.val.rows(), d = p.train.cols() - 1;
  auto& rng = support::rng::global();
  // Reseeding makes the drawn inputs independent of how many random numbers preprocessing used.
  rng.seed_(0);
  const double t_f = forward_pass_time(d, n_classes);
  if (log_steps) log_seconds("Hidden Forward Pass time", t_f);
  const double t_b = update_time(d);
  if (log_steps) log_seconds("Hidden Backward Pass time", t_b);
  const double t_s = shuffle_time(p.train);
  if (log_steps) log_seconds("Shuffle time", t_s);

  // The number of row presentations for training one neuron, before the factor 1.1: 1000 rows give
  // about 6908. An empty table throws here through ln.
  const double L = static_cast<double>(n) * ln(static_cast<double>(n));
  // Each of the m hidden neurons is charged 1.1 L forward passes with updates, one shuffle, and 2n
  // + n_val plain forward passes. With n = 1000 and n_val = 200 that is about 7599 training
  // presentations and 2200 evaluations per neuron.
  const double T_hidden =
      static_cast<double>(p.m) * (L * 1.1 * (t_f + t_b) + t_s + static_cast<double>(2 * n + n_val) * t_f);
  if (log_steps) info("Hidden Neurons Training to be completed in at most " + network::dhms(T_hidden));

  // The shuffles and draws above advanced the generator, so it is reset to start the second round
  // from the same state as the first.
  rng.seed_(0);
  // The output neuron takes the hidden neurons as its inputs, so this round runs at width m
  // instead of d.
  const double t_f2 = forward_pass_time(p.m, n_classes);
  if (log_steps) log_seconds("Output Forward Pass time", t_f2);
  const double t_b2 = update_time(p.m);
  if (log_steps) log_seconds("Output Backward Pass time", t_b2);
  // The output neuron is trained once, hence no factor m. Its evaluations are 1.1 (n + n_val),
  // 1320 in the example above, and the shuffle time measured earlier is reused.
  return T_hidden + (L * 1.1 * (t_f2 + t_b2) + 1.1 * static_cast<double>(n + n_val) * t_f2 + t_s);
}

void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  support::rng::global().seed_(0);
  support::options::Parser parser("predict_build_time", "Predict Time to Train model piece by piece");
  parser.add_positional("TRAININGFILE", "Cleaned training data as CSV (produced by Velmora(tm))");
  parser.add_positional("VALFILE", "Cleaned validation data as CSV (produced by Velmora(tm))");
  parser.add({"verbose", false, false, "", "Output Intermediate Prints"});
  parser.add({"num_seeds", true, false, "1", "Increase this to trade off higher accuracy for compute time"});
  parser.add({"json", false, false, "", "report measurements as json"});
  parser.files({}, {"TRAININGFILE", "VALFILE"});
  // Preprocessing saves its scratch model state beside the tables.
  parser.derived([](const support::options::Parser& p) {
    support::console_rule::Files files;
    // This must be the same path that run later gives to the VLMModel, which is why both call
    // dummy_state_beside.
    files.outputs.push_back(dummy_state_beside(p.get("TRAININGFILE")));
    return files;
  });
  parser.parse(args);
  // Read before the try block, so an error raised here does not go through end_failed.
  const long long seeds = parser.get_int("num_seeds");
  const std::string program = host_program(), trainingfile = parser.get("TRAININGFILE");
  try {
    info("Starting " + program + " on " + trainingfile);
    info("Loading Data");
    // The load time covers opening the scratch state as well as reading both tables.
    const double load_since = now_seconds();
    core::vlmstate::VLMModel vlm(dummy_state_beside(trainingfile));
    Table train = network::read_table(trainingfile);
    Table val = network::read_table(parser.get("VALFILE"));
    const double t_load = now_seconds() - load_since;
    info("Done Loading Data");
    info("Running Capacity");
    // The classes have to be counted before train is moved into prepare on the next line.
    const int64_t c = network::class_count(train);
    Prepared p = prepare(std::move(train), std::move(val), vlm, c);
    info("Done Loading Data\n");

    const double T = growth_time(p, c, true);
    // Loading and preprocessing are paid once, growth once per seed, and both get a tenth on top.
    // With 20 s of loading and preprocessing, T = 100 s and 3 seeds, E is 22 + 330 = 352 s.
    const double E = (p.preprocess_time + t_load) * 1.1 + static_cast<double>(seeds) * T * 1.1;
    info("Estimated time to build model: " + network::dhms(E));
    print_time_estimate("estimate_build_secs", E, parser.has("json"));
    info("Ending " + program);
  } catch (const support::ToolExit&) {
    throw;
  } catch (const std::exception& e) {
    end_failed(program, e);
  }
}

}  // namespace tessaro::tools::predict_build_time
