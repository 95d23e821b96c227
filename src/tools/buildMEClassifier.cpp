/*
 * Builds a classifier that looks at one number per row, the sum of its attributes, and writes it
 * out as a Python script. run loads the model state and the training table, compute_thresholds
 * sweeps the rows from the highest energy down and cuts wherever the majority class changes, and
 * predictor_source turns the cuts into NumPy code. The cuts are found highest first but emitted
 * ascending, because the script looks them up by binary search. The same cuts and labels also go
 * into the model state, so script and state have to change together.
 */
#include "tools/buildMEClassifier.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/logging.h"
#include "core/logme.h"
#include "support/csv.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/npsum.h"
#include "support/options.h"
#include "support/pyformat.h"
#include "support/rng.h"
#include "tools/failure.h"

namespace tessaro::tools::buildMEClassifier {
namespace {

using support::pyformat::float_repr;

constexpr const char* kLogger = "buildMEClassifier";

void info(const std::string& text) { TESSARO_LOG(kLogger, core::logging::INFO, text); }

// A Python list literal, since prefunc pastes the result into the generated script; no values give
// [].
std::string float_list(const std::vector<double>& values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += ", ";
    s += float_repr(values[i]);
  }
  return s + "]";
}

std::string pair_list(const std::vector<ThresholdPair>& pairs) {
  std::string s = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) s += ", ";
    s += "(" + float_repr(pairs[i].cut) + ", " + std::to_string(pairs[i].label) + ")";
  }
  return s + "]";
}

// Weights fall with an attribute's rank: the best-ranked attribute weighs 1/2,
// the next 1/3, and so on. Without a ranking they fall by column position.
std::vector<double> zip_weights(const core::vlmstate::VLMModel* vlm, Eigen::Index d) {
  // compute_thresholds lets the state default to null, and only the weighted path needs it.
  if (!vlm) throw std::invalid_argument("weighted energies need the model state");
  std::vector<double> w(static_cast<std::size_t>(d));
  const auto& rank = vlm->attribute_rank;
  if (rank.is_null()) {
    // Three columns weigh 1/2, 1/3 and 1/4 from left to right.
    for (Eigen::Index i = 0; i < d; ++i) w[static_cast<std::size_t>(i)] = 1.0 / (static_cast<double>(i) + 2.0);
    return w;
  }
  // A ranking of another length would leave columns without a weight or write past the end of w,
  // so it is refused before the loop.
  if (!rank.is_array() || static_cast<Eigen::Index>(rank.size()) != d) {
    throw std::invalid_argument("the attribute ranking does not list each of the " + std::to_string(d) +
                                " attributes");
  }
  for (std::size_t j = 0; j < rank.size(); ++j) {
    const auto& r = rank[j];
    // The range is checked before the entry is used: an entry of -2 would divide by zero below.
    if (!r.is_number_integer() || r.get<int64_t>() < 0 || r.get<int64_t>() >= d) {
      throw std::invalid_argument("the attribute ranking names no attribute at entry " + std::to_string(j));
    }
    // Entry j sets the weight of column j: the ranking [2, 0, 1] gives 1/4, 1/2 and 1/3.
    w[j] = 1.0 / (static_cast<double>(r.get<int64_t>()) + 2.0);
  }
  return w;
}

// The midpoint of two neighbouring group energies, low < high. Readers put
// an energy equal to a cut below it, so the cut must lie in [low, high):
// when the midpoint rounds up onto high (the two are adjacent doubles) or
// the sum overflows, the cut moves to the largest double below high.
double cut_between(double low, double high) {
  // For 3 and 4 the cut is 3.5. An overflowed sum is infinite and fails one of the comparisons
  // below; a NaN from infinities of opposite sign fails both.
  const double mid = (high + low) / 2.0;
  if (mid >= low && mid < high) return mid;
  return std::nextafter(high, low);
}

// The training table, refused when it cannot hold examples with attributes:
// fewer than two rows or fewer than two columns.
Eigen::MatrixXd load_table(const std::string& path) {
  support::csv::NumericTable t = support::csv::read_numeric(path);
  if (t.rows < 2) throw std::runtime_error(path + ": the table needs at least two rows");
  if (t.cols < 2) throw std::runtime_error(path + ": the table needs attribute columns and a class column");
  // The map only views t.data, column by column; returning a MatrixXd copies the values out before
  // t is destroyed.
  return Eigen::Map<Eigen::MatrixXd>(t.data.data(), static_cast<Eigen::Index>(t.rows),
                                     static_cast<Eigen::Index>(t.cols));
}

// Counts class values after dropping fractions, so 0, 1 and 1.5 make two classes.
// compute_thresholds takes this count as the exclusive limit for labels, so a table holding just
// classes 0 and 2 counts two and is refused at its first row of class 2.
int64_t distinct_whole_labels(const Eigen::MatrixXd& t) {
  std::set<double> seen;
  for (Eigen::Index r = 0; r < t.rows(); ++r) seen.insert(std::trunc(t(r, t.cols() - 1)));
  return static_cast<int64_t>(seen.size());
}

void banner(const std::string& text) { core::logme::banner(text, kLogger); }

}  // namespace

Thresholds compute_thresholds(const Eigen::Ref<const Eigen::MatrixXd>& arr, int64_t n_classes,
                              const core::vlmstate::VLMModel* vlm, bool w_zip) {
  info("Computing energies...");
  const Eigen::Index n = arr.rows();
  if (n == 0 || arr.cols() == 0) throw std::invalid_argument("the training table has no rows");
  if (n_classes < 1) throw std::invalid_argument("the class count must be at least 1");
  const Eigen::Index d = arr.cols() - 1;

  Thresholds out;
  if (w_zip) out.w = zip_weights(vlm, d);

  // Summed as the predictor sums (numpy's row sum), so that every row lands
  // in the same band here and there.
  std::vector<const double*> attributes;
  // The matrix is stored by column, so each column is one contiguous run; the pointers hold only
  // as long as arr does.
  for (Eigen::Index c = 0; c < d; ++c) attributes.push_back(arr.col(c).data());
  const std::vector<double> energies =
      out.w ? support::npsum::weighted_row_sums(attributes, *out.w, static_cast<std::size_t>(n))
            : support::npsum::row_sums(attributes, static_cast<std::size_t>(n));
  std::vector<int64_t> classes(static_cast<std::size_t>(n));
  for (Eigen::Index r = 0; r < n; ++r) {
    const double e = energies[static_cast<std::size_t>(r)];
    // A NaN would break the ordering the sort relies on, and since it does not equal itself, the
    // grouping loop would never move past it.
    if (std::isnan(e)) throw std::invalid_argument("row " + std::to_string(r) + " has an energy that is not a number");
    const double label = arr(r, d);
    // A negative class would silently count for another class; refuse it like
    // one that is too large.
    if (!(label >= 0.0) || std::trunc(label) >= static_cast<double>(n_classes)) {
      throw std::invalid_argument("row " + std::to_string(r) + " has class " + float_repr(label) +
                                  ", outside 0.." + std::to_string(n_classes - 1));
    }
    // The fraction is dropped as in distinct_whole_labels: 1.7 counts as class 1.
    classes[static_cast<std::size_t>(r)] = static_cast<int64_t>(label);
  }

  support::rng::global().seed_(0);
  std::vector<std::size_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // Row numbers are sorted, not the rows, so energies and classes stay addressable by row. Equal
  // energies end up side by side, which the grouping below needs.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return energies[a] > energies[b]; });

  if (n < 20) {
    info("Energies: " + float_list(energies));
    std::string pairs = "[";
    for (std::size_t i = 0; i < order.size(); ++i) {
      pairs += (i ? ", (" : "(") + float_repr(energies[order[i]]) + ", " + float_repr(static_cast<double>(classes[order[i]])) + ")";
    }
    info("(Energy, Label): " + pairs + "]");
  }
  info("Clustering...");

  // One row of counts serves every group: a group's row is read only while
  // the group is swept.
  std::vector<double> counts(static_cast<std::size_t>(n_classes));
  // The first group has no band above it to close, so last_energy and default_label mean nothing
  // until it is done.
  bool have_previous = false;
  for (std::size_t i = 0; i < order.size();) {
    const double energy = energies[order[i]];
    std::fill(counts.begin(), counts.end(), 0.0);
    std::size_t j = i;
    // The row at i matches itself, so j ends at least one past i and the outer loop advances.
    for (; j < order.size() && energies[order[j]] == energy; ++j) counts[static_cast<std::size_t>(classes[order[j]])] += 1.0;
    const auto top = std::max_element(counts.begin(), counts.end());  // first of equal counts
    const int64_t majority = top - counts.begin();
    // Every row of the group will be given the majority class, so just the rows of that class are
    // right.
    out.n_correct += *top;
    // last_energy and default_label still describe the group above here, so this must run before
    // they are overwritten: the band being closed gets the old class.
    if (have_previous && out.default_label != majority) {
      out.thresholds.push_back({cut_between(energy, out.last_energy), out.default_label});
    }
    out.last_energy = energy;
    out.default_label = majority;
    have_previous = true;
    i = j;
  }
  // A single majority class throughout leaves no place to cut. One cut at the largest double keeps
  // the list non-empty for its readers, and finite energies fall at or below it, to the default.
  if (out.thresholds.empty()) out.thresholds.push_back({std::numeric_limits<double>::max(), out.default_label});
  if (out.thresholds.size() < 20) info("Thresholds(Energy Cut, Class): " + pair_list(out.thresholds));
  return out;
}

void prefunc(std::ostream& f, int64_t /*numthresholds*/, const std::vector<ThresholdRow>& thresholds,
             int64_t numclasses, bool w_zip, const std::optional<std::vector<double>>& w) {
  if (w_zip && !w) throw std::invalid_argument("weighted energies need their weights");
  std::vector<double> cuts, labels;
  for (const auto& row : thresholds) {
    cuts.push_back(row.cut);
    labels.push_back(row.label);
  }
  f << "# Imports -- external\n";
  f << "import numpy as np # For numpy see: http://numpy.org\n";
  f << "from numpy import array\n";
  f << "energy_thresholds = array(" << float_list(cuts) << ")\n";
  // With two classes the tail works out the class from the band number, so it needs no label
  // array.
  if (numclasses != 2) f << "labels = array(" << float_list(labels) << ")\n";
  if (w_zip) f << "w = array(" << float_list(*w) << ")\n";
  f << "def eqenergy(rows):\n";
  // In 64 bits and over C-ordered rows, numpy sums each row as the builder
  // did, so the cuts fall between the same energies on every platform.
  const char* summand = w_zip ? "w * rows" : "rows";
  f << "    return np.sum(np.ascontiguousarray(" << summand << ", dtype=np.float64), axis=1)\n";
  f << "def classify(rows):\n";
  f << "    energys = eqenergy(rows)\n";
  // A stream that fails ignores the writes after it, so one test at the end covers them all.
  if (!f) throw std::runtime_error("the predictor source could not be written");
}

std::string predictor_source(const Thresholds& t, int64_t n_classes, int64_t n_attributes, bool w_zip) {
  std::vector<ThresholdRow> table;
  // Reversed into ascending order, which np.searchsorted requires of energy_thresholds.
  for (auto it = t.thresholds.rbegin(); it != t.thresholds.rend(); ++it) {
    table.push_back({it->cut, static_cast<double>(it->label)});
  }
  const auto k = static_cast<int64_t>(table.size());
  std::ostringstream f;
  prefunc(f, k, table, n_classes, w_zip, t.w);
  const bool two = n_classes == 2;
  if (two) {
    // Neighbouring bands differ in class, so with two classes they alternate and the class above
    // the lowest cut fixes all the others.
    f << "    start_label = " << static_cast<int64_t>(table.at(0).label) << "\n";
  } else {
    f << "\n";
  }
  f << "    def thresh_search(input_energys):\n";
  // With cuts 2 and 4.5 and start_label 0, energy 5 gets index 1 and class (1 + 0) % 2 = 1, energy
  // 3 gets index 0 and class 0, and energy 1 gets -1 and so the default. side='left' puts an
  // energy equal to a cut below it, as cut_between assumes.
  f << "        numers = np.searchsorted(energy_thresholds, input_energys, side='left')-1\n";
  f << "        indys = np.argwhere(np.logical_and(numers<=len(energy_thresholds), numers>=0)).reshape(-1)\n";
  f << "        defaultindys = np.argwhere(np.logical_not(np.logical_and(numers<=len(energy_thresholds), "
       "numers>=0))).reshape(-1)\n";
  f << "        outputs = np.zeros(input_energys.shape[0])\n";
  if (two) {
    f << "        outputs[indys] = (numers[indys] + start_label) % 2\n";
  } else {
    f << "        outputs[indys] = labels[numers[indys]]\n";
  }
  f << "        if list(defaultindys):\n";
  f << "            outputs[defaultindys] = " << t.default_label << "\n";
  f << "        return outputs\n";
  f << "    return thresh_search(energys)\n";
  f << "\n";
  f << "numthresholds = " << k << "\n";
  if (w_zip) f << "#for weights\nnumthresholds += " << n_attributes << "\n";
  return f.str();
}

void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  std::cout << "WARNING: USE THIS PROGRAM AT YOUR OWN RISK. IT OVERWRITES THE INPUT FILES.\n";
  std::cout.flush();

  support::options::Parser parser("buildMEClassifier", "Minimum Effort Classifier");
  parser.add_positional("MODELFILE", "Filename of model to save to (by default saves as Python)");
  parser.add_positional("TRAININGFILE", "Cleaned training data as CSV (produced by Velmora(tm))");
  parser.add_positional("VALFILE", "Cleaned validation data as CSV (produced by Velmora(tm))");
  parser.add({"verbose", false, false, "", "Output Intermediate Prints"});
  parser.add({"stopat", true, false, "1.0", "Max Accuracy Threshold 0-1.0"});
  parser.add({"w_zip", false, false, "", "Try zip distribution weights instead of w=1"});
  parser.files({"MODELFILE"}, {"TRAININGFILE", "VALFILE"});
  // Shared by the path declaration and the load below, so both mean the same state file.
  const auto state_file = [](const support::options::Parser& p) {
    return core::vlmstate::model_file_beside(p.get("MODELFILE"));
  };
  parser.derived([&](const support::options::Parser& p) { return support::console_rule::updated(state_file(p)); });
  parser.parse(args);
  const double stopat = parser.get_double("stopat");
  const bool w_zip = parser.has("w_zip");
  const std::string modelfile = parser.get("MODELFILE");
  const std::string trainingfile = parser.get("TRAININGFILE");

  const std::string program = host_program();
  try {
    info("\n");
    banner("Starting Build DT Classifier.");
    info("Starting " + program + " on " + trainingfile);
    info("Creating/Loading State...");
    core::vlmstate::VLMModel vlm(state_file(parser));
    // Must come before compute_thresholds, because zip_weights reads the attribute ranking from
    // the loaded state.
    if (std::filesystem::exists(vlm.filename)) vlm.load();

    info("Loading...");
    const Eigen::MatrixXd table = load_table(trainingfile);
    const int64_t n_classes = distinct_whole_labels(table);
    vlm.n_classes = n_classes;
    const int64_t d = table.cols() - 1;
    const int64_t rows = table.rows();

    const Thresholds t = compute_thresholds(table, n_classes, &vlm, w_zip);

    info("Saving model file " + modelfile + "...");
    // Built in memory before anything is written, so a failure up to here leaves both files as
    // they were.
    const std::string source = predictor_source(t, n_classes, d, w_zip);

    std::vector<double> cuts, labels;
    // The same ascending order as in predictor_source, so state and script agree on band numbers.
    for (auto it = t.thresholds.rbegin(); it != t.thresholds.rend(); ++it) {
      cuts.push_back(it->cut);
      labels.push_back(static_cast<double>(it->label));
    }
    const auto k = static_cast<int64_t>(cuts.size());
    vlm.setModel(modelfile, core::vlmstate::ECMODEL);
    vlm.n_components = d;
    // Three cuts and four weighted attributes give 7 here, as in the script's last lines, while
    // MEC stays 3.
    vlm.numthresholds = k + (w_zip ? d : 0);
    vlm.default_label = t.default_label;
    vlm.target_acc = stopat;
    vlm.energy_thresholds = cuts;
    if (n_classes > 2) {
      vlm.leaf_labels = labels;
    } else {
      // The last threshold found has the lowest cut, so for two classes this equals the
      // start_label in the script.
      vlm.start_label = t.thresholds.back().label;
    }
    vlm.MEC = k;
    vlm.accuracy = t.n_correct / static_cast<double>(rows);
    // The source is written whole or not at all, so a failed build never
    // leaves a half-written model file behind; for a device or a pipe it
    // comes once the state is in place.
    support::fs::write_devices_last({{modelfile, [&] { support::fs::write_output(modelfile, source); }},
                                     {vlm.filename, [&] { vlm.save(); }}});

    info("Ending " + program);
    banner("Ending Build DT Classifier.");
  } catch (const support::ToolExit&) {
    // A ToolExit already carries its status and must not be turned into the general failure below.
    throw;
  } catch (const std::exception& e) {
    end_failed(program, e, kLogger);
  }
}

}  // namespace tessaro::tools::buildMEClassifier
