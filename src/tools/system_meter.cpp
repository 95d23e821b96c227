/*
 * Runs an external predictor on a table, and on its training and validation parts if it was split,
 * and turns the reports into measures of accuracy, generalization and memorization. The report on
 * the clean table becomes the record, which measure extends with the figures of the parts and
 * judge with the overfitting verdict. The order matters: judge needs the Measures that measure
 * returns, and the text report reads keys that both have written. The finished record is printed
 * as JSON or as text and then saved in the model state.
 */
#include "tools/system_meter.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "core/exitcodes.h"
#include "core/logging.h"
#include "core/logme.h"
#include "support/exits.h"
#include "support/regular_file.h"
#include "support/options.h"
#include "support/pyformat.h"
#include "support/pyjson.h"
#include "support/subprocess.h"
#include "tools/failure.h"

namespace tessaro::tools::system_meter {

namespace pf = support::pyformat;
using core::vlmstate::VLMModel;

namespace {

// The ratio divides the label entropy in resilience_to_noise, so it has to stay above zero.
constexpr double kGenratioFloor = 0.0001;

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

void banner(const std::string& text) { core::logme::banner(text); }

// Python's float division: a zero divisor is an error, never inf or nan.
double divide(double a, double b) {
  if (b == 0) throw std::domain_error("float division by zero");
  return a / b;
}

// Returns a reference into the record, not a copy, so the record must outlive the result. The name
// in whose tells the user which of the reports lacks the key.
const Json& field(const Json& record, const std::string& key, const std::string& whose) {
  if (!record.is_object()) throw std::runtime_error(whose + " is not a JSON object");
  auto it = record.find(key);
  if (it == record.end()) throw std::runtime_error(whose + " has no '" + key + "'");
  return *it;
}

double number(const Json& v, const std::string& what) {
  if (!v.is_number()) throw std::runtime_error("'" + what + "' is not a number: " + v.dump());
  return v.get<double>();
}

double number(const Json& record, const std::string& key, const std::string& whose) {
  return number(field(record, key, whose), key);
}

// Checks that the value is numeric but hands back the JSON value itself. Copied into the record it
// keeps its type, so an integer accuracy stays an integer.
const Json& accuracy_field(const Json& report, const std::string& key, const std::string& whose) {
  const Json& v = field(field(report, "accuracy", whose), key, whose + "'s accuracy");
  number(v, key);
  return v;
}

double accuracy_of(const Json& report, const std::string& key, const std::string& whose) {
  return accuracy_field(report, key, whose).get<double>();
}

std::string normalise_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // A carriage return with a line feed after it counts as one line end, so "a\r\nb\rc" becomes
      // three lines and not four.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The last line that is not blank, without its line end.
std::string last_line(const std::string& text) {
  // Blank characters at the end are skipped first, then the search goes back to the preceding line
  // feed. For "x\nerror: bad\n\n" the result is "error: bad", and text of blanks alone gives an
  // empty string.
  const auto end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  const auto newline = text.find_last_of('\n', end);
  const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  return text.substr(start, end + 1 - start);
}

// One validation run of the predictor. A run that exits non-zero, or whose
// output is not exactly one JSON object, is a failed measurement: its figures
// must never pass for a result.
Json validation_report(const std::string& predictor, const std::string& data) {
  // The predictor would wait on a FIFO for ever and read a device without
  // end: both files must be regular ones.
  for (const std::string* file : {&predictor, &data}) {
    struct stat st;
    ::close(support::fs::open_regular(*file, st));
  }
  const auto r = support::subprocess::run(
      {"python3", predictor, data, "-validate", "-headerless", "-cleanfile", "-json"});
  // Forwarded before the status is looked at, so warnings from a successful run reach the user as
  // well.
  forward_child_errors(r.err);
  if (r.status != 0) {
    // The predictor's own last word (a missing library, a table it refuses)
    // says more than the scratch files it ran on, which are gone by the
    // time a user reads the message.
    const std::string why = last_line(r.err);
    const std::string status = "ended with status " + std::to_string(r.status);
    if (!why.empty()) throw std::runtime_error("the predictor " + status + ": " + why);
    throw std::runtime_error("the predictor " + predictor + " " + status + " on " + data);
  }
  Json report;
  try {
    // Line ends are unified before parsing. A parse failure is wrapped so that the message names
    // the predictor and the table.
    report = support::pyjson::loads(normalise_line_ends(r.out));
  } catch (const std::exception& e) {
    throw std::runtime_error("the predictor " + predictor + " printed no valid report on " + data +
                             ": " + e.what());
  }
  if (!report.is_object()) {
    throw std::runtime_error("the predictor " + predictor + " printed no report object on " + data);
  }
  return report;
}

// A confusion matrix written back as numpy's tolist() would: integers stay
// integers unless a real is among the cells, which makes every cell real.
Json matrix_list(const Json& m, const std::string& whose) {
  if (!m.is_array()) throw std::runtime_error(whose + "'s confusion_matrix is not a list");
  bool any_real = false;
  for (const Json& row : m) {
    // An entry that is not itself a list is treated as a row of one cell, so flat and nested
    // matrices go through the same check.
    const Json cells = row.is_array() ? row : Json::array({row});
    for (const Json& c : cells) {
      if (!c.is_number()) throw std::runtime_error(whose + "'s confusion_matrix holds a non-number");
      any_real = any_real || c.is_number_float();
    }
  }
  // An all-integer matrix is returned untouched. Otherwise [[3, 1.5], [0, 2]] becomes [[3.0, 1.5],
  // [0.0, 2.0]], and flat entries are converted without gaining a list around them.
  if (!any_real) return m;
  Json out = Json::array();
  for (const Json& row : m) {
    if (!row.is_array()) {
      out.push_back(row.get<double>());
      continue;
    }
    Json r = Json::array();
    for (const Json& c : row) r.push_back(c.get<double>());
    out.push_back(std::move(r));
  }
  return out;
}

bool data_split(const VLMModel& vlm) {
  // The share is cut to its integer part: 0.2 becomes 0 and counts as split, while 1.0 means that
  // the validation part was the whole table. A share that is not a number throws.
  return std::trunc(number(vlm.test_perc, "test_perc")) != 1.0;
}

// The runs on the training and validation parts and the figures drawn from
// all runs.
Measures measure(Json& record, const VLMModel& vlm, const std::string& predictor,
                 const std::string& folder) {
  // The record comes in holding the clean-table report. The figures of the parts are added under
  // their own names, and the general ones in Measures are still read from the clean-table run.
  Measures m;
  m.split = data_split(vlm);
  double genratio;
  if (m.split) {
    // A network is measured on its own pair of part files, and other model kinds use train.csv and
    // val.csv.
    const auto [train_file, val_file] = part_files(folder, vlm.modeltype == Json(core::vlmstate::PTMODEL));
    const std::string tw = "the training report", vw = "the validation report";

    const Json train = validation_report(predictor, train_file);
    const Json trainacc = accuracy_field(train, "model_accuracy", tw);
    const Json train_correct = field(train, "number_correct", tw);
    const Json train_count = field(train, "instance_count", tw);
    const Json train_matrix = matrix_list(field(train, "confusion_matrix", tw), tw);

    // The validation run starts only after the training report has yielded the fields read above,
    // so a malformed training report fails without a second run.
    const Json val = validation_report(predictor, val_file);
    const Json valacc = accuracy_field(val, "model_accuracy", vw);
    const Json val_correct = field(val, "number_correct", vw);
    const Json val_count = field(val, "instance_count", vw);
    const Json val_matrix = matrix_list(field(val, "confusion_matrix", vw), vw);
    const Json val_stats = field(val, "multiclass_stats", vw);
    const Json train_stats = field(train, "multiclass_stats", tw);

    record["train_accuracy"] = trainacc;
    record["validation_accuracy"] = valacc;
    record["validation_number_correct"] = val_correct;
    record["train_number_correct"] = train_correct;
    record["train_instance_count"] = train_count;
    record["val_instance_count"] = val_count;
    record["train_confusion_matrix"] = train_matrix;
    record["validation_confusion_matrix"] = val_matrix;
    record["train_multiclass_stats"] = train_stats;
    record["val_multiclass_stats"] = val_stats;
    // For a split table the training part's ratio replaces the clean table's in the record. The
    // record keeps the value as reported, while Measures carries the one held to the floor.
    const Json& ratio = field(train, "generalization_ratio", tw);
    genratio = number(ratio, "generalization_ratio");
    record["generalization_ratio"] = ratio;
  } else {
    genratio = number(record, "generalization_ratio", "the clean-table report");
  }
  // Not-a-number fails the comparison and takes the floor too.
  m.genratio = genratio > kGenratioFloor ? genratio : kGenratioFloor;

  record["split_train"] = vlm.train_perc;
  record["split_val"] = vlm.test_perc;
  const std::string cw = "the clean-table report";
  m.numclasses = field(record, "classes", cw);
  m.classbalance = field(record, "classbalance", cw);
  m.bestguess = accuracy_of(record, "best_guess", cw);
  m.acc = accuracy_of(record, "model_accuracy", cw);
  m.H = number(record, "shannon_entropy_of_labels", cw);
  m.model_cap = field(record, "model_capacity", cw);
  m.count = field(record, "instance_count", cw);
  m.classifier_type = field(record, "classifier_type", cw);
  // Must come after the entropy and the ratio have been filled in. Zero entropy, as from a table
  // with one class, makes this call throw.
  record["resilience_to_noise"] = resilience_to_noise(m.H, m.genratio);
  return m;
}

// Checks the index before use because the class number can come from the command line and the list
// from a report or a stored state.
double share_at(const Json& list, long long i, const std::string& what) {
  if (!list.is_array() || i < 0 || static_cast<std::size_t>(i) >= list.size()) {
    throw std::runtime_error(what + " has no entry for class " + std::to_string(i));
  }
  return number(list[static_cast<std::size_t>(i)], what);
}

// Compares generalization per bit of label entropy with what the class balance alone would give.
// The ratio in Measures is already held above zero, so the index can be inverted.
void judge_overall(Json& record, const Measures& m) {
  if (!m.classbalance.is_array()) throw std::runtime_error("'classbalance' is not a list");
  double S = 0;
  for (const Json& p : m.classbalance) {
    const double share = number(p, "classbalance");
    S += (1.0 - share) * share;
  }
  // Two equal classes give S = 0.25 + 0.25 = 0.5 and a baseline of 2. A single class gives S = 0,
  // which divide refuses.
  const double baseline = divide(1.0, S);
  const double q = divide(m.genratio, m.H);
  const double index = divide(divide(m.genratio, m.H), baseline);
  // With a ratio of 6, an entropy of 1 and a baseline of 2 the index is 3: no overfitting, and a
  // memorized fraction of 1/3. Equality with the baseline counts as overfitting.
  record["overfitting"] = q <= baseline;
  record["generalization_index"] = index;
  record["percent_data_memorized"] = divide(1.0, index);
}

// Judges one class against the rest, treating the table as a two-class problem with shares p_a and
// 1 - p_a. The verdict uses the stored training measurement, not the ratio in Measures.
void judge_favoured(Json& record, long long c, const Measures& m, const VLMModel& vlm) {
  const double p_a = share_at(m.classbalance, c, "classbalance");
  const double newclassbalance[2] = {p_a, 1.0 - p_a};
  double sum = 0;
  for (double v : newclassbalance) sum += (1.0 - v) * v;
  const double two_class_baseline = divide(1.0, sum);
  const double count = number(m.count, "instance_count");
  const double random_label_capacity = divide(count, two_class_baseline);
  // With p_a = 0.5 and 1000 rows the two-class baseline is 2, the random capacity 500, the class's
  // part of it 250 and the final baseline 0.25.
  const double class_specific_random_MEC = std::trunc(random_label_capacity * p_a);
  const double baseline = divide(class_specific_random_MEC, count);

  // This is the array split_trainval stores. Entries 20 and 22 are read below, hence the demand
  // for more than 22 elements.
  const Json& tcr = vlm.train_capacity_result;
  if (!tcr.is_array() || tcr.size() <= 22) {
    throw std::runtime_error("the model state holds no capacity measurement of the training part");
  }
  const double n = share_at(tcr[20], c, "num_corrects_per_class");
  const double t = share_at(tcr[22], c, "param_count_per_class");
  // A class without parameters is counted as having one, which keeps the division defined. With 40
  // correct rows and 16 parameters the ratio is 2.5, and against a baseline of 0.25 the index is
  // 10.
  const double genratio = divide(n, std::max(t, 1.0));
  if (genratio != 0.0) {
    const double index = divide(genratio, baseline);
    record["overfitting"] = genratio <= baseline;
    record["generalization_index"] = index;
    // Held to 1.0 in the record itself. judge_overall stores its fraction unlimited, and the text
    // report limits it when printing.
    record["percent_data_memorized"] = std::min(divide(1.0, index), 1.0);
  } else {
    // A class with no correct rows has a ratio of zero, and inverting its index would throw, so
    // the three results are set directly.
    record["overfitting"] = false;
    record["generalization_index"] = 0.0;
    record["percent_data_memorized"] = 0.0;
  }
}

// Must accept the same cases as judge. The text report reads percent_data_memorized and
// overfitting when this is true, and field throws if judge has not written them.
bool memorization_judged(long long O, const Json& classifier_type) {
  return O == -1 || (O >= 0 && classifier_type == Json("DT"));
}

// Python's str() of a record value, or of its integer part.
std::string as_stored(const Json& v) { return pf::str(v); }
std::string as_integer(const Json& v, const std::string& what) {
  // The value is cut toward zero, so a count reported as 97.0 prints as 97. Infinities and
  // not-a-number are refused because they cannot be converted to an integer.
  const double x = number(v, what);
  if (!std::isfinite(x)) throw std::runtime_error("cannot convert '" + what + "' to integer");
  return pf::str(Json(static_cast<long long>(std::trunc(x))));
}
std::string fixed(double x, const char* spec = ".2f") { return pf::format_value(Json(x), spec); }

// The label with its colon, padded so that the value starts in column 38.
std::string label(const std::string& text) {
  std::string s = text;
  if (s.size() < 37) s.append(37 - s.size(), ' ');
  return s;
}

// Writes a line and flushes it at once, so the lines already finished are out if a later figure
// throws. It holds only a reference, so the stream must outlive it.
class Lines {
 public:
  explicit Lines(std::ostream& out) : out_(out) {}
  void operator()(const std::string& line) {
    out_ << line << '\n';
    out_.flush();
  }

 private:
  std::ostream& out_;
};

// Shared by the two-class and the many-class report. The lines on the split and its parts appear
// only if the table was split, since measure adds those keys to the record in that case alone.
void accuracy_lines(Lines& print, const Json& record, const Measures& m, const VLMModel& vlm) {
  const std::string cw = "the result record";
  if (m.split) {
    const double train_share = number(vlm.train_perc, "train_perc");
    const double val_share = number(vlm.test_perc, "test_perc");
    print(label("Training/Validation Split:") + std::to_string(pf::round0(100 * train_share)) + ":" +
          std::to_string(pf::round0(100 * val_share)) + "%");
  }
  print(label("Best-guess accuracy:") + fixed(m.bestguess) + "%");
  if (m.split) {
    print(label("Training accuracy:") + fixed(number(record, "train_accuracy", cw)) + "% (" +
          as_integer(field(record, "train_number_correct", cw), "train_number_correct") + "/" +
          as_stored(field(record, "train_instance_count", cw)) + " correct)");
    print(label("Validation accuracy:") + fixed(number(record, "validation_accuracy", cw)) + "% (" +
          as_integer(field(record, "validation_number_correct", cw), "validation_number_correct") +
          "/" + as_stored(field(record, "val_instance_count", cw)) + " correct)");
  }
  print(label("Overall Model accuracy:") + fixed(m.acc) + "% (" +
        as_integer(field(record, "number_correct", cw), "number_correct") + "/" + as_stored(m.count) +
        " correct)");
  // The distance from the best guess to 100 percent is the most a model could gain. A best guess
  // of 62.5 and an accuracy of 90 give an improvement of 27.5 out of a possible 37.5.
  const double possible = pf::round(100 - m.bestguess, 2);
  print(label("Overall Improvement over best guess:") + fixed(m.acc - m.bestguess) + "% (of possible " +
        pf::float_repr(possible) + "%)");
  print(label("Model capacity (MEC):") + pf::format_value(m.model_cap, ".0f") + " bits");
}

void capacity_tail(Lines& print, const Measures& m) {
  print(label("Generalization ratio:") + fixed(pf::round(m.genratio, 2)) + " bits/bit");
  const double cap = number(m.model_cap, "model_capacity");
  // Multiplying by 100, cutting and dividing again leaves two decimals without rounding up. A gain
  // of 27.5 over a capacity of 12 gives 229.17, cut to 229 and printed as 2.29. A capacity of zero
  // throws.
  const double efficiency = std::trunc(divide(100 * (m.acc - m.bestguess), cap)) / 100.0;
  print(label("Model efficiency:") + fixed(efficiency) + "%/parameter");
}

// The counts and the percentages of the four outcomes come from separate keys of the record. All
// eight are read and checked before the first line is printed, so a missing one does not leave
// half a section.
void two_class_section(Lines& print, const Json& record, const Measures& m, const VLMModel& vlm) {
  const std::string cw = "the result record";
  const double num_FN = number(record, "false_negative_instances", cw);
  const double num_TP = number(record, "true_positive_instances", cw);
  const double num_FP = number(record, "false_positive_instances", cw);
  const double num_TN = number(record, "true_negative_instances", cw);
  const double TN = number(record, "true_negatives", cw);
  const double TP = number(record, "true_positives", cw);
  const double FP = number(record, "false_positives", cw);
  const double FN = number(record, "false_negatives", cw);
  // The denominator stands first in each entry, ahead of the numerator.
  struct Rate {
    const char* text;
    double denominator, numerator;
  };
  const Rate rates[] = {
      {"True Pos. Rate/Sensitivity/Recall:", num_TP + num_FN, num_TP},
      {"True Neg. Rate/Specificity:", num_TN + num_FP, num_TN},
      {"Precision:", num_TP + num_FP, num_TP},
      {"F-1 Measure:", 2 * num_TP + num_FP + num_FN, 2 * num_TP},
      {"False Negative Rate/Miss Rate:", num_FN + num_TP, num_FN},
      {"Critical Success Index:", num_TP + num_FN + num_FP, num_TP},
  };

  print(label("System Type:") + "Binary classifier");
  accuracy_lines(print, record, m, vlm);
  // The record is const here, so indexing cannot add a missing key. The contains test has to come
  // first.
  if (m.classifier_type == Json("NN") && record.contains("capacity_utilized_by_nn")) {
    print(label("Model Capacity Utilized:") + pf::format_value(record["capacity_utilized_by_nn"], ".0f") +
          " bits");
  }
  capacity_tail(print, m);
  print("System behavior");
  const std::string count = as_stored(m.count);
  auto outcome = [&](const char* text, double percent, const Json& n, const char* key) {
    print(label(text) + fixed(percent) + "% (" + as_integer(n, key) + "/" + count + ")");
  };
  // These four lookups depend on the checked reads at the top of the function, which have
  // established that the keys exist.
  outcome("True Negatives:", TN, record["true_negative_instances"], "true_negative_instances");
  outcome("True Positives:", TP, record["true_positive_instances"], "true_positive_instances");
  outcome("False Negatives:", FN, record["false_negative_instances"], "false_negative_instances");
  outcome("False Positives:", FP, record["false_positive_instances"], "false_positive_instances");
  for (const Rate& r : rates) {
    // A rate with nothing to divide by is left out of the report. If no row was predicted
    // positive, true and false positives sum to zero and the precision line is missing.
    if (std::trunc(r.denominator) != 0) print(label(r.text) + fixed(r.numerator / r.denominator));
  }
}

}  // namespace

void forward_child_errors(const std::string& err) {
  if (err.empty()) return;
  std::cerr << err;
  // A missing final line feed is supplied so that the next message starts on its own line.
  if (err.back() != '\n') std::cerr << '\n';
  std::cerr.flush();
}

// Gives an empty string for a bare file name and "/" for a file in the root, so beside can tell
// the two apart. Repeated slashes are trimmed: "a/b//c.csv" gives "a/b".
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  std::string folder = path.substr(0, slash);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder.empty() ? "/" : folder;
}

std::string beside(const std::string& folder, const std::string& name) {
  // An empty folder means the current directory. Joining it with a slash would point at the root
  // instead.
  if (folder.empty()) return name;
  if (folder == "/") return "/" + name;
  return folder + "/" + name;
}

// The training file comes first and the validation file second, and callers unpack the pair in
// that order.
std::pair<std::string, std::string> part_files(const std::string& folder, bool network) {
  return {beside(folder, network ? "train_unchanged.csv" : "train.csv"),
          beside(folder, network ? "val_unchanged.csv" : "val.csv")};
}

// The base-10 logarithm of entropy over ratio: 2 divided by 0.02 is 100, which gives 2. A zero
// ratio throws in divide, and a quotient of zero or below throws here, where the logarithm would
// not be finite.
double resilience_to_noise(double H, double genratio) {
  const double quotient = divide(H, genratio);
  if (quotient <= 0) throw std::domain_error("math domain error");
  return std::log(quotient) / std::log(10.0);
}

// A class number given for a model that is not a decision tree adds no memorization figures, and
// neither does a number below -1. The comparison with the best guess is written in every case.
void judge(Json& record, long long O, const Measures& m, const VLMModel& vlm) {
  if (O == -1) {
    judge_overall(record, m);
  } else if (O >= 0 && m.classifier_type == Json("DT")) {
    judge_favoured(record, O, m, vlm);
  }
  if (m.classifier_type == Json("RF")) record["RF_attribute_ranking"] = vlm.RF_importance_ranking;
  record["below_best_guess"] = m.acc < m.bestguess;
}

std::string confusion_block(const Json& matrix) {
  if (!matrix.is_array()) throw std::runtime_error("'confusion_matrix' is not a list");
  // Returned early because an empty matrix has neither rows to print nor a total to divide by.
  if (matrix.empty()) return " ";
  std::vector<std::vector<double>> rows;
  double total = 0;
  std::size_t cells = 0;
  for (const Json& row : matrix) {
    std::vector<double> r;
    const Json items = row.is_array() ? row : Json::array({row});
    for (const Json& c : items) r.push_back(number(c, "confusion_matrix"));
    // The total runs over the whole matrix, so the printed percentages are shares of all instances
    // and not of a row.
    for (double c : r) total += c;
    cells += r.size();
    rows.push_back(std::move(r));
  }
  // numpy elides all but three items at each end of an axis once the whole
  // array holds more than 1000 cells.
  const bool summarize = cells > 1000;
  // An axis is shortened only if it has more than twice this many items, so one of six or fewer
  // prints in full even in a large matrix.
  constexpr std::size_t kEdge = 3;
  auto picked = [&](std::size_t n) {
    std::vector<long> idx;  // -1 stands for the "..." in place of the middle
    const bool elide = summarize && n > 2 * kEdge;
    for (std::size_t i = 0; i < n; ++i) {
      if (elide && i == kEdge) {
        idx.push_back(-1);
        // The loop's own increment follows, so the next index is n - 3. For ten items the result
        // is 0, 1, 2, -1, 7, 8, 9.
        i = n - kEdge - 1;
        continue;
      }
      idx.push_back(static_cast<long>(i));
    }
    return idx;
  };

  std::string block;
  for (long ri : picked(rows.size())) {
    if (!block.empty()) block.push_back('\n');
    if (ri < 0) {
      block += " ...";
      continue;
    }
    const auto& row = rows[static_cast<std::size_t>(ri)];
    std::string line = " [";
    for (long ci : picked(row.size())) {
      // A matrix of [50, 10] and [5, 35] has a total of 100 and prints " [50.00% 10.00%]" above "
      // [5.00% 35.00%]".
      const std::string cell =
          ci < 0 ? "..." : fixed(pf::round(row[static_cast<std::size_t>(ci)] / total * 100.0, 2)) + "%";
      // Wraps before a cell that would take the line past 73 characters. Both line starts are two
      // characters long, so the second test keeps a fresh line from wrapping again before it holds
      // a cell.
      if (line.size() + cell.size() > 73 && line.size() > 2) {
        line.pop_back();
        block += line + "\n";
        line = "  ";
      }
      line += cell + " ";
    }
    // Removes the space left by the last cell. An empty row has none and prints as " []".
    if (line.back() == ' ') line.pop_back();
    block += line + "]";
  }
  return block;
}

// The record must already have passed through measure and judge, as several of the lines need keys
// they add. Reading goes through field and number, so a gap in the record becomes an exception
// naming the key.
void print_text_report(std::ostream& out, const Json& record, long long O, const Measures& m,
                       const VLMModel& vlm) {
  Lines print(out);
  // Any classifier type other than NN and RF is reported as a decision tree.
  const std::string kind = m.classifier_type == Json("NN")   ? "Neural Network"
                           : m.classifier_type == Json("RF") ? "Random Forest"
                                                             : "Decision Tree";
  print("Classifier Type:                    " + kind);
  // The class count may be stored as an integer or a real, so it is compared as a number. Only two
  // classes have the true and false outcome lines.
  if (number(m.numclasses, "classes") == 2) {
    two_class_section(print, record, m, vlm);
  } else {
    print(label("System Type:") + pf::str(m.numclasses) + "-way classifier");
    accuracy_lines(print, record, m, vlm);
    capacity_tail(print, m);
  }

  print("Confusion Matrix:");
  print(confusion_block(field(record, "confusion_matrix", "the result record")));
  print(label("Avg. noise resilience per instance:") +
        fixed(number(record, "resilience_to_noise", "the result record")) + "dB");
  if (memorization_judged(O, m.classifier_type)) {
    // The stored value is a fraction and can exceed 1 when the index is below 1. An index of 0.5
    // gives 2.0, which would print as 200 percent without the limit.
    const double memorized =
        std::min(number(record, "percent_data_memorized", "the result record") * 100.0, 100.0);
    print(label("Percent of Data Memorized:") + fixed(memorized) + "%");
    if (pf::truthy(field(record, "overfitting", "the result record"))) {
      print("Warning: The prediction model overfits the training data.");
    }
  }
  if (m.acc < m.bestguess) print("Warning: The prediction model is less accurate overall than the best guess.");
  if (!m.split) print("Note: Unable to split dataset. The predictor was trained and evaluated on the same data.");
}

void run(const std::vector<std::string>& args) {
  // Determined outside the try block because the handler at the end needs the name.
  const std::string program = host_program();
  try {
    core::logme::configure_from_env();
    info("\n");
    banner("Starting System Meter.");

    support::options::Parser parser("system_meter", "Measure a system of data with its trained model");
    parser.add_positional("PYTHONPREDICTOR", "Name of the predictor");
    parser.add_positional("PYTORCHMODEL", "Name of the predictor");
    parser.add_positional("CLEANDATA", "Location of data, ex. /tmp/bank_clean.csv");
    parser.add({"json", false, false, "", "report measurements as json"});
    parser.add({"O", true, false, "-1", "consider that a single class was favored"});
    parser.files({}, {"PYTHONPREDICTOR", "PYTORCHMODEL", "CLEANDATA"});
    // Used for the declared files and again for the model opened below, so the two cannot name
    // different paths.
    const auto state_file = [](const support::options::Parser& p) {
      return beside(folder_of(p.get("CLEANDATA")), "model.vlm");
    };
    // Which parts it reads depends on the state's model kind: both pairs count.
    parser.derived([&](const support::options::Parser& p) {
      support::console_rule::Files files = support::console_rule::updated(state_file(p));
      for (const bool network : {false, true}) {
        const auto [train, val] = part_files(folder_of(p.get("CLEANDATA")), network);
        files.inputs.insert(files.inputs.end(), {train, val});
      }
      return files;
    });
    parser.parse(args);
    const long long O = parser.get_int("O");
    const std::string predictor = parser.get("PYTHONPREDICTOR");
    const std::string cleandata = parser.get("CLEANDATA");
    const bool json = parser.has("json");

    const std::string folder = folder_of(cleandata);
    VLMModel vlm(state_file(parser));
    if (std::filesystem::exists(vlm.filename)) vlm.load();
    info("Starting " + program + " on " + predictor);

    // This run on the full clean table comes first, and its report is the base that everything
    // else is added to.
    Json record = validation_report(predictor, cleandata);
    info("model type: " + pf::str(vlm.modeltype));
    // Extends the record in place and returns the figures that judge and the text report share.
    const Measures m = measure(record, vlm, predictor, folder);
    judge(record, O, m, vlm);

    if (json) {
      // Standard output gets the record alone in this mode, so it can be parsed directly.
      std::cout << support::pyjson::dumps(record) << '\n';
      std::cout.flush();
    } else {
      print_text_report(std::cout, record, O, m, vlm);
    }
    // Stored after printing, so a report that fails on the way leaves the saved state unchanged.
    // Text and JSON runs save the same record.
    vlm.system_meter_dict = record;
    vlm.save();

    info("Ending " + program);
    banner("Ending System Meter.");
  } catch (const support::ToolExit&) {
    // An exit raised by the parser or a helper passes through with its status, without being
    // reported a second time by end_failed.
    throw;
  } catch (const std::exception& e) {
    end_failed(program, e);
  }
}

}  // namespace tessaro::tools::system_meter
