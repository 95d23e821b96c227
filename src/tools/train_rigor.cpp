#include "tools/train_rigor.h"

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/exitcodes.h"
#include "core/logging.h"
#include "core/logme.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/interrupt.h"
#include "support/options.h"
#include "support/pyformat.h"
#include "support/rng.h"
#include "tools/failure.h"
#include "tools/launcher.h"
#include "tools/system_meter.h"
#include "tools/table_io.h"

namespace tessaro::tools::train_rigor {

namespace fs = std::filesystem;
using core::vlmstate::VLMModel;
using Table = capacity::Table;

namespace {

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

std::vector<long double> as_long_doubles(const Value& v, const char* what) {
  if (!v.is_array()) throw std::runtime_error(std::string("the model state holds no ") + what);
  std::vector<long double> out;
  for (const auto& x : v) {
    if (!x.is_number()) throw std::runtime_error(std::string("the model state's ") + what + " are not numbers");
    out.push_back(x.get<long double>());
  }
  return out;
}

double as_double(const Value& v, const char* what) {
  if (!v.is_number()) throw std::runtime_error(std::string("the model state's ") + what + " is not a number");
  return v.get<double>();
}

// The folder part of a path; "." when it names none.
std::string folder_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The copies of that state kept in the working folder while the runs go:
// the one they began with, and the best so far.
std::string old_state(const std::string& user) { return user + "/old.vlm"; }
std::string best_state(const std::string& user) { return user + "/best.vlm"; }

// A copy through the writer of every output: whole or not at all, so a
// failed write (a full disk, a file-size limit) never leaves half a model
// state; a missing source is an error.
void copy_file(const std::string& from, const std::string& to) {
  if (!fs::is_regular_file(from)) throw std::runtime_error("cannot copy " + from + ": no such file");
  support::fs::copy_output(from, to);
}

void remove_file(const std::string& path) {
  if (!fs::remove(path)) throw std::runtime_error("cannot remove " + path + ": no such file");
}

void remove_if_present(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

double score(const VLMModel& vlm) {
  const double test = vlm.test_perc.get<double>();
  return vlm.accuracy.get<double>() * (1.0 - test) + vlm.val_accuracy.get<double>() * test;
}

// The share of a validation table's rows that the state's threshold tables
// classify as labelled.
double dt_val_accuracy(const std::string& valfile, const VLMModel& vlm, int64_t n_classes) {
  const Table val = table_io::read_table(valfile);
  if (val.rows() == 0 || val.cols() < 2) throw std::runtime_error(valfile + ": no validation rows to score");
  const std::vector<double> preds = dt_classify(val.leftCols(val.cols() - 1), vlm.energy_thresholds,
                                                vlm.start_label, vlm.default_label, n_classes, vlm.leaf_labels);
  Eigen::Index right = 0;
  for (Eigen::Index r = 0; r < val.rows(); ++r) right += preds[static_cast<std::size_t>(r)] == val(r, val.cols() - 1);
  return static_cast<double>(right) / static_cast<double>(val.rows());
}

std::string percent(double acc) { return support::pyformat::float_repr(support::pyformat::round(acc * 100.0, 2)); }

// Starts a tool of a run. A stop request, which also stops the tool, ends
// the run: what the tool left is no model to score.
void launch_step(const std::vector<std::string>& cmd) {
  launcher::run(cmd);
  support::interrupt::stop_point();
}

std::vector<std::string> tool_command(const RebuildOptions& o, const char* tool, const std::string& modelfile,
                                      const std::string& trainfile, const std::string& valfile) {
  return {o.backend_dir + "/" + tool, modelfile, trainfile, valfile};
}

// The working files of one run, in the working folder.
struct RunFiles {
  std::string modelfile, trainfile, valfile, filename, vlmfile, unchanged_valfile, unchanged_trainfile;
  // What the network builder keeps of the split as it came.
  std::string grown_train_copy, grown_val_copy;
  // The state the run's tools share, beside their tables.
  std::string tools_state;

  RunFiles(const std::string& user, long long i) {
    const std::string stem = user + "/run" + std::to_string(i);
    modelfile = stem + ".pt";
    trainfile = stem + "_train.csv";
    valfile = stem + "_val.csv";
    filename = stem + ".csv";
    vlmfile = stem + ".vlm";
    unchanged_valfile = stem + "_unchanged_val.csv";
    unchanged_trainfile = stem + "_unchanged_train.csv";
    grown_train_copy = stem + "_train_unchanged.csv";
    grown_val_copy = stem + "_val_unchanged.csv";
    tools_state = core::vlmstate::model_file_beside(filename);
  }
};

class Rigor {
 public:
  explicit Rigor(const support::options::Parser& p)
      : modelfile_(p.get("MODELFILE")),
        cleanfile_(p.get("CLEANFILE")),
        num_seeds_(p.get_int("num_seeds")),
        forcesplit_(p.get_int("forcesplit")) {
    rebuild_.backend_dir = p.get("backend_dir");
    rebuild_.optimize_for_class = p.get_int("optimize_for_class");
    rebuild_.balance = p.has("balance");
  }

  void start();
  void runs();
  void finish();
  // After a failure: the best state so far is the state file again, and the
  // current run's files go.
  void put_best_back() noexcept;

 private:
  void one_run(long long i);
  void judge(long long i, double acc, const RunFiles& f);
  void remove_run_files(const RunFiles& f);
  void restore_best();

  std::string modelfile_, cleanfile_;
  long long num_seeds_, forcesplit_;
  RebuildOptions rebuild_;

  Table clean_data_;
  std::vector<Eigen::Index> order_;  // the rows of the reshuffled copy
  std::string user_, path_to_bestvlm_, path_to_default_vlm_, model_type_;
  int64_t n_classes_ = 0;
  std::vector<double> train_accs_, val_accs_;
  double best_acc_ = 0.0;
  std::optional<RunFiles> best_run_;     // network runs: whose kept copies are best
  std::optional<RunFiles> current_run_;  // while a run's files exist
  bool best_saved_ = false;
};

void Rigor::start() {
  support::rng::global().seed_(0);
  clean_data_ = table_io::read_table(cleanfile_);
  if (clean_data_.rows() == 0 || clean_data_.cols() == 0) throw std::runtime_error(cleanfile_ + ": no rows");
  user_ = folder_of(cleanfile_);
  path_to_bestvlm_ = best_state(user_);
  // The state the pre-rigor build left named after the model file; the
  // runs put the best of them back there.
  path_to_default_vlm_ = core::vlmstate::state_named_after(modelfile_);
  const auto labels = clean_data_.col(clean_data_.cols() - 1);
  n_classes_ = static_cast<int64_t>(std::set<double>(labels.data(), labels.data() + labels.size()).size());

  VLMModel oldvlm(path_to_default_vlm_);
  oldvlm.load();
  if (oldvlm.modeltype == core::vlmstate::PTMODEL)
    model_type_ = "NN";
  else if (oldvlm.modeltype == core::vlmstate::XGBMODEL)
    model_type_ = "RF";
  else if (oldvlm.modeltype == core::vlmstate::ECMODEL)
    model_type_ = "DT";
  // The copies live in the working folder, never in the process's current one.
  copy_file(path_to_default_vlm_, old_state(user_));
  copy_file(path_to_default_vlm_, path_to_bestvlm_);
  best_saved_ = true;
  if (model_type_.empty()) throw std::runtime_error("the model state holds no model kind that can be rebuilt");
  if (model_type_ == "DT") oldvlm.val_accuracy = dt_val_accuracy(system_meter::part_files(user_, false).second, oldvlm, n_classes_);

  best_acc_ = score(oldvlm);
  train_accs_.push_back(oldvlm.accuracy.get<double>());
  val_accs_.push_back(oldvlm.val_accuracy.get<double>());
  info("Initial Best Acc: " + support::pyformat::float_repr(best_acc_));
  remove_file(path_to_default_vlm_);
  order_.resize(static_cast<std::size_t>(clean_data_.rows()));
  std::iota(order_.begin(), order_.end(), Eigen::Index{0});
}

void Rigor::runs() {
  for (long long i = 0; i < num_seeds_ - 1; ++i) {
    try {
      support::interrupt::stop_point();
      one_run(i);
    } catch (const support::interrupt::Stopped&) {
      info("Runs ended early on request; keeping the best model so far.");
      remove_if_present(path_to_default_vlm_);
      if (current_run_) remove_run_files(*current_run_);
      current_run_.reset();
      return;
    }
  }
}

void Rigor::one_run(long long i) {
  const RunFiles& f = current_run_.emplace(user_, i);
  support::rng::global().shuffle(order_);
  Table shuffled(clean_data_.rows(), clean_data_.cols());
  for (Eigen::Index r = 0; r < shuffled.rows(); ++r)
    shuffled.row(r) = clean_data_.row(order_[static_cast<std::size_t>(r)]);
  table_io::write_table(f.filename, shuffled);

  launch_step({rebuild_.backend_dir + "/split_trainval", f.valfile, "-inputfile", f.filename, "-trainfile",
               f.trainfile, "--cleanfile", "-forcesplit", std::to_string(forcesplit_)});
  if (model_type_ == "DT")
    build_dt(rebuild_, f.modelfile, f.trainfile, f.valfile);
  else if (model_type_ == "RF")
    build_rf(rebuild_, f.modelfile, f.trainfile, f.valfile);
  else
    build_nn(rebuild_, f.modelfile, f.trainfile, f.valfile);

  VLMModel vlm(path_to_default_vlm_);
  vlm.load();
  if (model_type_ == "DT") {
    vlm.val_accuracy = dt_val_accuracy(f.valfile, vlm, n_classes_);
    vlm.save();
  }
  train_accs_.push_back(vlm.accuracy.get<double>());
  val_accs_.push_back(vlm.val_accuracy.get<double>());
  judge(i, score(vlm), f);
  remove_file(path_to_default_vlm_);
  remove_run_files(f);
  current_run_.reset();
}

void Rigor::judge(long long i, double acc, const RunFiles& f) {
  if (!(acc > best_acc_)) return;  // ties keep the earlier best; NaN never wins
  info("Updating best model to run " + std::to_string(i) + ".");
  best_acc_ = acc;
  copy_file(path_to_default_vlm_, path_to_bestvlm_);
  if (model_type_ == "NN") {
    copy_file(f.grown_train_copy, f.unchanged_trainfile);
    copy_file(f.grown_val_copy, f.unchanged_valfile);
    if (best_run_) {
      remove_if_present(best_run_->unchanged_trainfile);
      remove_if_present(best_run_->unchanged_valfile);
    }
    best_run_ = f;
  } else {
    const auto [train, val] = system_meter::part_files(user_, false);
    copy_file(f.valfile, val);
    copy_file(f.trainfile, train);
  }
}

void Rigor::remove_run_files(const RunFiles& f) {
  for (const auto* p : {&f.modelfile, &f.trainfile, &f.valfile, &f.filename, &f.vlmfile, &f.grown_train_copy,
                        &f.grown_val_copy, &f.tools_state})
    remove_if_present(*p);
}

// The best state becomes the state file again (with, for a network run, the
// tables it was built from) and the copies kept for it go.
void Rigor::restore_best() {
  copy_file(path_to_bestvlm_, path_to_default_vlm_);
  if (best_run_) {
    const auto [train, val] = system_meter::part_files(user_, true);
    copy_file(best_run_->unchanged_valfile, val);
    copy_file(best_run_->unchanged_trainfile, train);
    remove_if_present(best_run_->unchanged_trainfile);
    remove_if_present(best_run_->unchanged_valfile);
  }
  remove_if_present(path_to_bestvlm_);
  best_saved_ = false;
}

void Rigor::finish() {
  restore_best();
  info("         --- Run Summaries ---");
  info("Train Acc" + std::string(20, ' ') + "Val Acc");
  for (std::size_t k = 0; k < train_accs_.size(); ++k)
    info(" " + percent(train_accs_[k]) + std::string(24, ' ') + percent(val_accs_[k]));
  core::logme::banner("Ending Train Rigor.");
}

void Rigor::put_best_back() noexcept {
  if (current_run_) remove_run_files(*current_run_);
  if (!best_saved_) return;
  try {
    restore_best();
  } catch (const std::exception& e) {
    TESSARO_LOG("root", core::logging::ERROR, std::string("The best model state stays in ") + path_to_bestvlm_ +
                                                 ": " + e.what());
  }
}

}  // namespace

std::vector<double> dt_classify(const Eigen::Ref<const Eigen::MatrixXd>& rows, const Value& energy_thresholds,
                                const Value& start_label, const Value& default_label, int64_t n_classes,
                                const Value& leaf_labels) {
  const std::vector<long double> cuts = as_long_doubles(energy_thresholds, "energy thresholds");
  std::vector<double> preds(static_cast<std::size_t>(rows.rows()), 0.0);
  if (rows.rows() == 0) return preds;
  const bool two = n_classes == 2;
  const long long start = two ? static_cast<long long>(as_double(start_label, "start label")) : 0;
  const std::vector<long double> leaves =
      two ? std::vector<long double>{} : as_long_doubles(leaf_labels, "leaf labels");
  std::optional<double> fallback;
  for (Eigen::Index r = 0; r < rows.rows(); ++r) {
    long double energy = 0.0L;
    for (Eigen::Index c = 0; c < rows.cols(); ++c) energy += rows(r, c);
    // Cuts strictly below the energy, less one: the band, -1 below the lowest.
    const auto bin = std::lower_bound(cuts.begin(), cuts.end(), energy) - cuts.begin() - 1;
    double& out = preds[static_cast<std::size_t>(r)];
    if (bin < 0) {
      if (!fallback) fallback = as_double(default_label, "default label");
      out = *fallback;
    } else if (two) {
      out = static_cast<double>((bin + start) % 2);
    } else {
      if (static_cast<std::size_t>(bin) >= leaves.size())
        throw std::runtime_error("the model state's leaf labels name no class for band " + std::to_string(bin));
      out = static_cast<double>(leaves[static_cast<std::size_t>(bin)]);
    }
  }
  return preds;
}

VLMModel update_filename(const std::string& vlmpath, const std::string& filename) {
  if (!fs::exists(vlmpath)) throw std::invalid_argument("Could not find VLMState.");
  VLMModel vlm(vlmpath);
  vlm.load();
  vlm.filename = filename;
  vlm.save();
  return vlm;
}

void build_dt(const RebuildOptions& o, const std::string& modelfile, const std::string& trainfile,
              const std::string& valfile) {
  launch_step(tool_command(o, "buildMEClassifier", modelfile, trainfile, valfile));
}

void build_rf(const RebuildOptions& o, const std::string& modelfile, const std::string& trainfile,
              const std::string& valfile) {
  launch_step(tool_command(o, "measured_xgboost", modelfile, trainfile, valfile));
}

void build_nn(const RebuildOptions& o, const std::string& modelfile, const std::string& trainfile,
              const std::string& valfile) {
  auto grow = tool_command(o, "autosizing_thermal_NN", modelfile, trainfile, valfile);
  auto prime = tool_command(o, "train_pytorch_sigmoid", modelfile, trainfile, valfile);
  if (o.optimize_for_class >= 0) {
    grow.insert(grow.end(), {"-optimize_for_class", std::to_string(o.optimize_for_class)});
    prime.insert(prime.end(), {"-O", std::to_string(o.optimize_for_class)});
  }
  if (o.balance) {
    grow.push_back("-balance");
    prime.push_back("-balance_batches");
  }
  launch_step(grow);
  launch_step(prime);
}

void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  support::options::Parser parser("train_rigor", "Build and Train PyTorch model generated by Velmora(tm)");
  parser.add_positional("MODELFILE", "Filename of Original model(from pre-rigor attempt) (produced by Velmora(tm))");
  parser.add_positional("CLEANFILE", "Cleaned data as CSV (produced by Velmora(tm))");
  parser.add({"num_seeds", true, false, "10", "Increase this to trade off higher accuracy for compute time"});
  parser.add({"backend_dir", true, false, "~/quantor/backend/", "Backend Directory"});
  parser.add({"w_rand", false, false, "", "Try random weights instead of w=1(for QC)"});
  parser.add({"w_zip", false, false, "", "Try zip dist weights instead of w=1(for QC)"});
  parser.add({"optimize_for_class", true, false, "-1", "Optimize For a specific class over others"});
  parser.add({"balance", false, false, "", "balance data"});
  parser.add({"forcesplit", true, false, "-1", "50 for 50% 60 for 60%..."});
  // The model file is updated in place; the table is only read.
  parser.files({"MODELFILE"}, {"CLEANFILE"});
  parser.derived([](const support::options::Parser& p) {
    support::console_rule::Files files = support::console_rule::updated(core::vlmstate::state_named_after(p.get("MODELFILE")));
    const std::string user = folder_of(p.get("CLEANFILE"));
    files.outputs.push_back(old_state(user));
    files.outputs.push_back(best_state(user));
    // The state the runs' tools share beside their tables, and the parts a
    // winning run leaves for the system meter: which pair depends on the
    // state's model kind, so both count. A threshold model is scored on its
    // validation part first.
    const std::string shared = core::vlmstate::model_file_beside(p.get("CLEANFILE"));
    files.inputs.push_back(shared);
    files.outputs.push_back(shared);
    for (const bool network : {false, true}) {
      const auto [train, val] = system_meter::part_files(user, network);
      files.outputs.insert(files.outputs.end(), {train, val});
      if (!network) files.inputs.push_back(val);
    }
    return files;
  });
  parser.parse(args);
  // The pre-rigor state is one of the scored states, so fewer than one is no run.
  if (parser.get_int("num_seeds") < 1) parser.fail("argument -num_seeds: must be 1 or more");

  const std::string program = host_program();
  Rigor rigor(parser);
  try {
    info("\n");
    core::logme::banner("Starting Train Rigor.");
    info("Starting " + program + " on " + parser.get("CLEANFILE"));
    rigor.start();
    rigor.runs();
    rigor.finish();
  } catch (const support::ToolExit&) {
    throw;
  } catch (const std::exception& e) {
    rigor.put_best_back();
    end_failed(program, e);
  }
}

}  // namespace tessaro::tools::train_rigor
