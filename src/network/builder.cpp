/*
 * Runs a network build from two table files to a saved network and its model state. build reads
 * and copies the tables, preprocesses them, overwrites the inputs and hands the result to grow,
 * which sets the capacity bound, trains, logs accuracies and returns the network as text. The
 * network file is written only after growth has succeeded.
 */
#include "network/builder.h"

#include <errno.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>

#include "core/logging.h"
#include "core/logme.h"
#include "core/vlmstate.h"
#include "network/growth.h"
#include "network/model_tables.h"
#include "network/preprocess.h"
#include "prep/cleaning.h"
#include "support/csv.h"
#include "support/fs.h"
#include "support/pyformat.h"
#include "support/rng.h"

namespace tessaro::network {
namespace {

namespace pyf = support::pyformat;
using core::vlmstate::VLMModel;


void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

void banner(const std::string& text) { core::logme::banner(text); }

// Python's float // and % for a positive divisor.
double floordiv(double a, double b) { return std::floor(a / b); }
// fmod takes the sign of a, so a negative remainder is moved up by b: pymod(-1, 60) gets -1 from
// fmod and returns 59.
double pymod(double a, double b) {
  const double m = std::fmod(a, b);
  return m != 0.0 && m < 0.0 ? m + b : m;
}

// Growth and validation, the same for both network kinds: the network
// file's text.
template <class Net, class Accuracy>
std::string grow(Net& net, Table& train, const Table& val, const BuildArgs& a, double preprocess_time, int64_t n_classes,
          Accuracy accuracy) {
  // The bound must be set before progessive_train, whose loop compares it with the size of the
  // next larger network.
  const capacity::CapacityResult c = measure(train, n_classes);
  net.Upper_Bound_MEC = c.capacity;
  net.best_guess_accuracy = c.bestguess / 100.0;
  const Growth g = net.progessive_train(train, val, a.stop_cond, a.verbose, -1);
  info("\nDone Training");
  const double time_elapsed = (now_seconds() - g.since) + preprocess_time;
  info(pyf::format("{:.0f} training examples left unlearned", {g.num_unlearned}));
  const double val_acc = accuracy(net, val), train_acc = accuracy(net, train);
  info(pyf::format("Training Accuracy:   {:.2f}%", {pyf::round(train_acc * 100.0, 2)}));
  info(pyf::format("Validation Accuracy: {:.2f}%", {pyf::round(val_acc * 100.0, 2)}));
  info("ONeuron PreTraining completed in " + dhms(time_elapsed));
  info("Saving Model...");
  return network::write(net.to_network());
}

}  // namespace

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t class_count(const Table& t) {
  std::set<double> seen;
  // Truncation goes toward zero, so labels 0, 0.7 and 1 become 0, 0 and 1: two classes.
  for (Eigen::Index r = 0; r < t.rows(); ++r) seen.insert(std::trunc(t(r, t.cols() - 1)));
  return static_cast<int64_t>(seen.size());
}

Table read_table(const std::string& path) {
  support::csv::NumericTable t = support::csv::read_numeric(path);
  // The Map views t.data column by column, MatrixXd's default order, and owns nothing; the
  // returned Table takes the values before t is destroyed.
  return Eigen::Map<Eigen::MatrixXd>(t.data.data(), static_cast<Eigen::Index>(t.rows),
                                     static_cast<Eigen::Index>(t.cols));
}

void write_table(const std::string& path, const Table& t) {
  support::fs::write_output(path, velmora::cleaning::table_text(t));
}

// The four characters are cut whatever they are: train.csv gives train_unchanged.csv, and a path
// shorter than four gives just _unchanged.csv.
std::string unchanged_copy_name(const std::string& path) {
  return path.substr(0, path.size() < 4 ? 0 : path.size() - 4) + "_unchanged.csv";
}

namespace {

std::string state_file(const BuildArgs& a) { return core::vlmstate::model_file_beside(a.modelfile); }

}  // namespace

support::console_rule::Files derived_files(const BuildArgs& a) {
  support::console_rule::Files files = support::console_rule::updated(state_file(a));
  files.outputs.push_back(unchanged_copy_name(a.valfile));
  files.outputs.push_back(unchanged_copy_name(a.trainingfile));
  return files;
}

// For 93784 seconds, one day leaves 7384, which holds 2 hours; the remaining 184 hold 3 minutes,
// and 93784 mod 60 is 4: "1d 2h 3m 4s".
std::string dhms(double t) {
  const double day = floordiv(t, 86400), rest = pymod(t, 86400);
  return pyf::format("{:.0f}d {:.0f}h {:.0f}m {:.0f}s",
                     {day, floordiv(rest, 3600), floordiv(pymod(rest, 3600), 60), pymod(t, 60)});
}

void build(const BuildArgs& a) {
  info("\n");
  banner("Starting Autosizing NN.");
  info("Starting building on " + a.trainingfile);
  info("Loading Data");
  VLMModel vlm(state_file(a));
  if (std::filesystem::exists(vlm.filename)) vlm.load();

  Table train = read_table(a.trainingfile);
  vlm.n_components = static_cast<int64_t>(train.cols()) - 1;
  int64_t n_classes = class_count(train);
  Table val = read_table(a.valfile);
  // Both copies must be written before the inputs are overwritten below. They are the parsed
  // numbers rendered again, not the bytes of the files.
  write_table(unchanged_copy_name(a.valfile), val);
  write_table(unchanged_copy_name(a.trainingfile), train);

  PreprocessResult p = preprocess(train, val, vlm, n_classes);
  write_table(a.valfile, p.val);
  write_table(a.trainingfile, p.train);
  // Balancing comes after the tables are written back, so it changes what the network is grown on
  // but not the training file.
  if (a.balance) p.train = balance(p.train, n_classes);
  info("Done Loading Data\n");
  // Reseeding here makes growth start from the same generator state, however many numbers were
  // drawn from it earlier.
  support::rng::global().seed_(0);
  vlm.n_classes = n_classes;

  const int64_t d = p.train.cols() - 1;
  std::string netfile;
  // One or two classes take the binary network, whose validate expects the labels 0 and 1.
  if (n_classes > 2) {
    AutoSizingNNMulti net(n_classes, d);
    netfile = grow(net, p.train, p.val, a, p.preprocess_time_elapsed, n_classes,
                   [](const AutoSizingNNMulti& n, const Table& t) { return n.validate(t); });
  } else {
    AutoSizingNN net(d);
    netfile = grow(net, p.train, p.val, a, p.preprocess_time_elapsed, n_classes,
                   [](const AutoSizingNN& n, const Table& t) { return n.validate(t).first; });
  }
  info("\nNow go run SGD training yourself or use our optimized blazingly fast code(we suggest the latter)");
  if (p.do_pca) info("Train and Validation files preprocessed");
  // Tables of a network primed earlier in this folder no longer describe
  // model.pt; priming fills them again for this one.
  clear_tables(vlm);
  // A network file for a device or a pipe comes once the state is in place.
  support::fs::write_devices_last({{a.modelfile, [&] { support::fs::write_output(a.modelfile, netfile); }},
                                   {vlm.filename, [&] { vlm.save(); }}});
  banner("Ending Autosizing NN.");
  info(std::string("Ending ") + (program_invocation_name ? program_invocation_name : ""));
}

}  // namespace tessaro::network
