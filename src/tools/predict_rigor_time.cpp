// predict_rigor_time TRAININGFILE VALFILE [-num_seeds S]: how long a build
// with effort S will take here: S - 1 further network builds, each grown
// (the build-time benchmarks) and primed (a timed trial), with a margin of
// 1.1 on every part. A network that has reached its target needs none.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "capacity/result.h"
#include "core/logging.h"
#include "core/logme.h"
#include "core/vlmstate.h"
#include "network/builder.h"
#include "network/preprocess.h"
#include "support/exits.h"
#include "support/options.h"
#include "support/rng.h"
#include "tools/predict_build_time.h"
#include "tools/predict_sgd_time.h"
#include "tools/failure.h"

namespace tessaro::tools::predict_rigor_time {
namespace {

namespace pbt = predict_build_time;
namespace sgd = predict_sgd_time;
using core::vlmstate::VLMModel;
using network::now_seconds;

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

// The field name serves only the error message. The exception reaches the general handler in run,
// so a stored state with a non-numeric accuracy or target ends the tool instead of counting as
// unfinished.
double number(const core::vlmstate::Value& v, const char* field) {
  if (!v.is_number()) throw std::runtime_error(std::string("the model state's ") + field + " is not a number");
  return v.get<double>();
}

// A network whose accuracy has reached its target needs no further builds.
bool target_reached(const VLMModel& vlm) {
  // The kind is tested first, so a state of another model kind answers false without its accuracy
  // fields being read. Reaching the target exactly counts as reached.
  return vlm.modeltype.is_number() && vlm.modeltype.get<double>() == core::vlmstate::PTMODEL &&
         number(vlm.target_acc, "target_acc") <= number(vlm.accuracy, "accuracy");
}

}  // namespace

// Times one table load, one build and one priming trial on the caller's own data, then multiplies
// the sum by the number of extra seeds. The tables pass from here through pbt::prepare, and the
// later steps work on the prepared copies.
void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  // Seeding comes before anything draws from the shared generator, so repeated runs on the same
  // files start from the same state.
  support::rng::global().seed_(0);
  support::options::Parser parser("predict_rigor_time", "Predict time to build and prime neural network model with Rigor");
  parser.add_positional("TRAININGFILE", "Cleaned training data as CSV (produced by Velmora(tm))");
  parser.add_positional("VALFILE", "Cleaned validation data as CSV (produced by Velmora(tm))");
  parser.add({"num_seeds", true, false, "10", "Increase this to trade off higher accuracy for compute time"});
  parser.add({"b", true, false, "64", "batch size(increase from 100 if you have a GPU to speed up training)"});
  parser.add({"b_per_e", true, false, "1000", "minibatches per epoch"});
  parser.add({"verbose", false, false, "", "Output intermediate results"});
  parser.add({"json", false, false, "", "report measurements as json"});
  parser.files({}, {"TRAININGFILE", "VALFILE"});
  // The stored model state is read; preprocessing saves a scratch one.
  parser.derived([](const support::options::Parser& p) {
    const std::string tables = p.get("TRAININGFILE");
    support::console_rule::Files files;
    files.inputs.push_back(core::vlmstate::model_file_beside(tables));
    files.outputs.push_back(pbt::dummy_state_beside(tables));
    return files;
  });
  parser.parse(args);
  const long long seeds = parser.get_int("num_seeds"), b = parser.get_int("b"), b_per_e = parser.get_int("b_per_e");
  const bool json = parser.has("json");
  const std::string program = host_program(), trainingfile = parser.get("TRAININGFILE");
  auto print = [&](double seconds) { pbt::print_time_estimate("estimate_rigor_secs", seconds, json); };
  try {
    info("Starting " + program + " on " + trainingfile);
    info("Loading Data");
    const double load_since = now_seconds();
    network::Table train = network::read_table(trainingfile);
    network::Table val = network::read_table(parser.get("VALFILE"));
    // The class count is taken while train still holds the table, because prepare takes it over by
    // move further down. The count falls inside the timed load.
    const int64_t k = network::class_count(train);
    const double load_time = now_seconds() - load_since;
    info("Done Loading Data");

    // Constructing the model only names its file, hence the separate existence test before load.
    VLMModel stored(core::vlmstate::model_file_beside(trainingfile));
    if (!std::filesystem::exists(stored.filename)) throw std::runtime_error("Could not find VLMState.");
    stored.load();
    // This test stands ahead of the measurements because they are the slow part. A finished
    // network gets a printed estimate of zero, so a caller reading the output still finds a
    // figure.
    if (target_reached(stored)) {
      print(0.0);
      info("Accuracy Target Achieved");
      info("Ending " + program);
      return;
    }

    info("Running Measurements");
    // Preprocessing saves the state it is given: a scratch one, never the
    // stored model state.
    VLMModel scratch(pbt::dummy_state_beside(trainingfile));
    // Both tables are moved away here. From this line on only p.train and p.val may be used.
    pbt::Prepared p = pbt::prepare(std::move(train), std::move(val), scratch, k);
    info("Done Loading Data\n");
    // Each measured part takes its margin here, and the sum takes another 1.1 in time_estim below.
    // Ten seconds of preprocessing therefore enter the estimate as 10 * 1.1 * 1.1 = 12.1 seconds
    // per build.
    const double build_time = p.preprocess_time * 1.1 + pbt::growth_time(p, k, false) * 1.1;

    // The trial network as priming would start it, on the shuffled table.
    const int64_t n = p.train.rows(), d = p.train.cols() - 1;
    // The capacity is measured on the prepared rows, since these are what the trial trains on.
    const capacity::CapacityResult results = network::measure(p.train, k);
    // A table with only a label column has no inputs. Without this check the floating division
    // below would give an infinity or not-a-number, which has no valid conversion to an integer
    // width.
    if (d == 0) throw std::domain_error("division by zero");
    // The hidden width is the whole number of capacity units per input column: a capacity of 100
    // over 8 columns gives 12.5, cut to 12, and width_cap may lower it further.
    const int64_t decpts = std::min(static_cast<int64_t>(std::trunc(static_cast<double>(results.capacity) / d)),
                                    pbt::width_cap(n, k));
    const std::unique_ptr<sgd::Engine> engine = network::torch_engine::make();
    const sgd::FloatTable train_f = sgd::float_table(p.train), val_f = sgd::float_table(p.val);
    // One or two classes share a single output, while three or more get one output each.
    sgd::set_up_trial(*engine, sgd::trial_network(d, decpts, k <= 2 ? 1 : k), train_f, val_f, 33, 1.0);
    network::priming::PlateauSchedule plateau_scheduler(0.5, 4);
    // The batch is limited to the row count, so 64 on a table of 40 rows becomes 40. Only the
    // elapsed time of the four epochs is used, and the trial's accuracy is dropped.
    const double T = sgd::train_model(*engine, plateau_scheduler, train_f, val_f, 4, 0.999, 0.01,
                                      std::min<int64_t>(b, n), b_per_e)
                         .time_elapsed;
    const double kk = static_cast<double>(k);
    // The trial is scaled by the class count as well as its logarithm. With T = 2 seconds and 4
    // classes the factor ahead of pbt::ln is 12.5 * 2 * 4 = 100.
    const double primetime = 12.5 * (T * kk * pbt::ln(kk));
    // The first build is taken as done, so the default of 10 seeds counts nine more and a single
    // seed gives zero.
    const double time_estim =
        (primetime * 1.1 + build_time * 1.1 + load_time * 1.1) * static_cast<double>(seeds - 1);
    info("Estimated time to build and prime model with effort: " + network::dhms(time_estim));
    print(time_estim);
    info("Ending " + program);
  } catch (const support::ToolExit&) {
    // Rethrown ahead of the general handler so that an exit already decided keeps its own status.
    throw;
  } catch (const std::exception& e) {
    end_failed(program, e);
  }
}

}  // namespace tessaro::tools::predict_rigor_time
