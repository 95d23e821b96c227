/*
 * Divides a table into training and validation rows, measures the capacity the training rows need
 * and stores the shares and the measurement in the model state. The run reads the table,
 * optionally cleans its labels, and then takes one of three routes: the whole table as both parts,
 * a share given by the caller, or a choice among five shares by capacity. The random generator is
 * seeded before the table is shuffled, so the division is repeatable. Files are prepared first and
 * committed as a group, and output that cannot be staged follows them.
 */
#include "tools/split_trainval.h"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "capacity/labels.h"
#include "core/exitcodes.h"
#include "core/logging.h"
#include "core/logme.h"
#include "core/vlmstate.h"
#include "prep/cleaning.h"
#include "support/csv.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/options.h"
#include "support/rng.h"
#include "tools/failure.h"
#include "tools/table_io.h"

namespace tessaro::tools::split_trainval {

using capacity::CapacityResult;
using capacity::Table;
using table_io::read_table;

namespace {

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

void banner(const std::string& text, bool leading_break) {
  if (leading_break) info("\n");
  core::logme::banner(text);
}

// Reads the label column as one run of memory from its first element, which holds only while Table
// stores its columns contiguously. The early return protects the index cols() - 1 on a table
// without columns.
int64_t distinct_labels(const Table& t) {
  if (t.cols() == 0) return 0;
  std::set<double> seen(t.col(t.cols() - 1).data(), t.col(t.cols() - 1).data() + t.rows());
  return static_cast<int64_t>(seen.size());
}

// Labels are cut to their integer part before counting, so 1.2 and 1.7 are one class here but two
// in distinct_labels.
int64_t distinct_whole_labels(const Table& t) {
  if (t.cols() == 0) return 0;
  std::set<double> seen;
  for (Eigen::Index r = 0; r < t.rows(); ++r) seen.insert(std::trunc(t(r, t.cols() - 1)));
  return static_cast<int64_t>(seen.size());
}

// Whole rows move, so each label stays with its values. Every call draws a new permutation and
// advances the shared generator, so an extra call would change the later draws.
Table shuffled_rows(const Table& t) {
  std::vector<int64_t> perm = support::rng::global().permutation(t.rows());
  Table out(t.rows(), t.cols());
  for (Eigen::Index r = 0; r < t.rows(); ++r) out.row(r) = t.row(perm[static_cast<std::size_t>(r)]);
  return out;
}

}  // namespace

// Needs at least one pair, because the first map entry is read without a check. The map sorts by
// difference, so that entry is the closest match.
int choose_share(const std::vector<std::pair<int64_t, int64_t>>& capacities) {
  std::map<int64_t, int> dicty;
  int j = 5;
  for (const auto& [c_train, c_val] : capacities) {
    // An unmeasured capacity on either side gets the largest possible difference and loses to any
    // ordinary one. If no candidate could be measured, they all share this key and the last share
    // is returned.
    const int64_t diff = (c_train == -1 || c_val == -1) ? std::numeric_limits<int64_t>::max()
                                                        : std::llabs(c_train - c_val);
    // Assignment overwrites an equal difference, which is how ties go to the larger share. The
    // pairs (100, 90), (80, 85), (70, 75) leave 10 -> 5 and 5 -> 7, so 7 is returned.
    dicty[diff] = j++;
  }
  return dicty.begin()->second;
}

std::tuple<Table, Table, CapacityResult> multicapacity_based_train_val_split(const Table& data_np_arr,
                                                                             int64_t /*n_classes*/) {
  // The candidates are all cut from this one shuffled table, so they differ in share and not in
  // row order.
  const Table shuffled = shuffled_rows(data_np_arr);
  std::vector<CapacityResult> train_results;
  std::vector<std::pair<int64_t, int64_t>> capacities;
  for (int j = 5; j <= 9; ++j) {
    auto [train, val] = capacity::safe_class_split(shuffled, j);
    const int64_t train_classes = distinct_labels(train), val_classes = distinct_labels(val);
    // Every class puts at least one row into training and, at these shares,
    // every class of two or more rows at least one into validation: the
    // validation part lacks exactly the classes of a single row.
    if (train_classes >= 2 && val_classes < 2) {
      // Reached only when training has two or more classes. A table with a single class throughout
      // is not refused here.
      const std::string classes = std::to_string(train_classes);
      throw std::runtime_error(
          val_classes == 0 ? "the split left the validation part with no rows: each of the table's " + classes +
                                 " classes has one row, and a class of one row goes wholly to training"
                           : "the split left the validation part with a single class: only one of the table's " +
                                 classes +
                                 " classes has more than one row, and a class of one row goes wholly to training");
    }
    train_results.push_back(capacity::multiclasscapreq_np_fast(train, train_classes));
    const CapacityResult val_result = capacity::multiclasscapreq_np_fast(val, val_classes);
    capacities.emplace_back(train_results.back().capacity, val_result.capacity);
  }
  const int split_num = choose_share(capacities);
  // The chosen share is cut again instead of keeping five pairs of tables. This relies on
  // safe_class_split giving the same parts for the same table and share, or the stored measurement
  // would belong to other rows.
  auto [train, val] = capacity::safe_class_split(shuffled, split_num);
  // Results are stored from share 5 upwards, so share 7 is found at index 2.
  return {std::move(train), std::move(val), train_results[static_cast<std::size_t>(split_num - 5)]};
}

// Parsing happens before the try block, so command-line errors keep their own exit status.
// Everything after it reports through end_failed.
void run(const std::vector<std::string>& args) {
  support::options::Parser parser("split_trainval", "Splits a dataset into training and validation set.");
  parser.add_positional("VALIDATIONCSV", "Validation (output) file");
  parser.add({"trainfile", true, false, "", "Training (output) file, if not povided use stdout"});
  parser.add({"inputfile", true, true, "", "Input file, if not povided use stdin"});
  parser.add({"riskoverfit", false, false, "", "train=test"});
  parser.add({"cleanfile", false, false, "", "done cleanlabels"});
  parser.add({"forcesplit", true, false, "-1", "50 for 50% 60 for 60%..."});
  parser.files({"VALIDATIONCSV", "trainfile"}, {"inputfile"});
  const auto state_file = [](const support::options::Parser& p) {
    return core::vlmstate::model_file_beside(p.get("inputfile"));
  };
  parser.derived([&](const support::options::Parser& p) { return support::console_rule::updated(state_file(p)); });
  parser.parse(args);
  const long long forcesplit = parser.get_int("forcesplit");
  const std::string valfile = parser.positional().at(0);
  const std::string inputfile = parser.get("inputfile");
  const std::string trainfile = parser.get("trainfile");

  try {
    core::logme::configure_from_env();
    core::logme::logme(false);
    banner("Starting Data Splitting.", true);
    support::rng::global().seed_(0);

    core::vlmstate::VLMModel vlm(state_file(parser));
    // A missing state file is accepted: the split is then recorded in a fresh state.
    if (std::filesystem::exists(vlm.filename)) vlm.load();

    // Every output is written out first and put in place together at the
    // end: a run that stops on the way (a signal, a failure before the
    // group) has replaced none of them, its input included; a signal never
    // splits the group. The training rows on standard output tell the
    // caller the split is done, so they come last, once every file is in
    // place, and a failure prints none of them; so does a part named for a
    // device or a pipe, which takes its rows as they are written.
    Table table = read_table(inputfile);
    // Stays null when cleanfile is given, and the later null tests then skip both the commit and
    // the entry in the list of placed files.
    std::unique_ptr<support::fs::OutputFile> relabelled;
    if (!parser.has("cleanfile")) {
      capacity::clean_labels(table);
      relabelled = table_io::written_table(inputfile, table);
    }
    const int64_t n_classes = distinct_whole_labels(table);

    Table train, val;
    CapacityResult measured;
    // Tested first, so riskoverfit wins over forcesplit. Both shares become 1.0, and system_meter
    // reads a validation share of 1 as a table that was not split.
    if (parser.has("riskoverfit")) {
      measured = capacity::multiclasscapreq_np_fast(table, n_classes);
      train = table;
      val = table;
    } else if (forcesplit == -1) {
      std::tie(train, val, measured) = multicapacity_based_train_val_split(table, n_classes);
    } else {
      // The table itself is replaced by its shuffled form. Dividing by 10 brings the percentage to
      // the scale of the automatic candidates, so 80 becomes 8.0.
      table = shuffled_rows(table);
      std::tie(train, val) = capacity::safe_class_split(table, static_cast<double>(forcesplit) / 10);
      measured = capacity::multiclasscapreq_np_fast(train, n_classes);
    }

    // The shares come from the rows each part actually received, not from the requested share: 803
    // training rows out of 1000 are stored as 0.803.
    const double rows = static_cast<double>(table.rows());
    vlm.set_split(static_cast<double>(train.rows()) / rows, static_cast<double>(val.rows()) / rows);
    vlm.train_capacity_result = measured.to_json();
    // The state is written only after the split and its measurement have succeeded, and it is not
    // committed until the group below.
    support::fs::OutputFile state(vlm.filename);
    vlm.write_to(state);

    const bool val_staged = support::fs::is_staged(valfile);
    const bool train_staged = !trainfile.empty() && support::fs::is_staged(trainfile);
    std::unique_ptr<support::fs::OutputFile> val_out, train_out;
    if (val_staged) val_out = table_io::written_table(valfile, val);
    if (train_staged) train_out = table_io::written_table(trainfile, train);
    {
      // The object's lifetime marks the group, so a commit moved outside these braces would no
      // longer belong to it.
      support::fs::CommitTogether together;
      if (relabelled) relabelled->commit();
      state.commit();
      if (val_out) val_out->commit();
      if (train_out) train_out->commit();
    }
    std::vector<std::string> placed;
    if (relabelled) placed.push_back(inputfile);
    placed.push_back(vlm.filename);
    if (val_out) placed.push_back(valfile);
    if (train_out) placed.push_back(trainfile);
    // Registered after the group has closed and before the unstaged writes, which can still fail
    // when the files are already in place.
    support::fs::mark_outputs_in_place(std::move(placed));
    if (!val_staged) table_io::write_table(valfile, val);
    if (!trainfile.empty() && !train_staged) table_io::write_table(trainfile, train);
    if (trainfile.empty()) {
      std::cout << velmora::cleaning::table_text(train);
      std::cout.flush();
    }
    banner("Ending Data Splitting.", false);
  } catch (const support::ToolExit&) {
    throw;
  } catch (const std::exception& e) {
    end_failed("split_trainval", e);
  }
}

}  // namespace tessaro::tools::split_trainval
