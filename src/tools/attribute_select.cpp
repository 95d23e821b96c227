/*
 * Turns a numeric table whose last column is the label into a ranking of its attribute columns,
 * delivered as a reduced table, an entry in the model state and one JSON line. run drives the
 * work: it checks the -keep indices against the table, lets Attribute_rank search, measures the
 * selected and forced columns once more for the final risk, and has summarize shape the outcome
 * without touching a file. Column indices are positions in the input table, except in
 * Summary::rank, which holds places among the output columns. Everything is computed in memory
 * before a file is written, and the line is printed after that.
 */
#include "tools/attribute_select.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>

#include "capacity/labels.h"
#include "core/logging.h"
#include "core/logme.h"
#include "core/vlmstate.h"
#include "prep/cleaning.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/options.h"
#include "support/pyformat.h"
#include "tools/failure.h"
#include "tools/table_io.h"

namespace tessaro::tools::attribute_select {
namespace {


void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

void banner(const std::string& text) { core::logme::banner(text); }

// The same text serves the log record and the JSON line, so it has to stay a valid JSON array; an
// empty list gives "[]".
std::string int_list(const ColumnList& l) {
  std::string s = "[";
  for (std::size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + std::to_string(l[i]);
  return s + "]";
}

// A float as JSON holds it: Python's repr, and the NaN/Infinity words that
// the readers' JSON decoder takes (a bare nan or inf would not decode).
std::string number(double x) {
  // A risk can really be NaN: with accuracy 1 the binomial tail is 0, and 0 times a column-set
  // count that overflowed to infinity is NaN.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return support::pyformat::float_repr(x);
}

// The -keep text: attribute indices separated by commas. Each must name an
// attribute column of the table.
ColumnList forced_columns(const std::string& text, int64_t n_attributes) {
  ColumnList out;
  // Without this return the loop would still run once and hand parse_int an empty piece.
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // For "3,7" the first comma is at 1, so the piece is "3" and start moves to 2; the next search
    // finds no comma and the piece is the rest, "7".
    const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto n = velmora::cleaning::parse_int(piece);
    if (!n) throw std::invalid_argument("invalid literal for int() with base 10: '" + piece + "' in -keep");
    // The label column sits at index n_attributes, so the upper test also keeps it from being
    // forced: with 5 attributes, 4 passes and 5 is refused.
    if (*n < 0 || *n >= n_attributes)
      throw std::out_of_range("-keep names attribute " + std::to_string(*n) + ", but the table's attributes are 0.." +
                              std::to_string(n_attributes - 1));
    out.push_back(*n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

int64_t class_count(const capacity::Table& t) {
  std::set<double> seen;
  const auto labels = t.col(t.cols() - 1);
  // Counts distinct whole parts, not the highest label plus one: 0, 1 and 1.5 make two classes.
  // Attribute_rank expects class indices 0..n_classes-1, which is why run calls clean_labels
  // before this.
  for (Eigen::Index r = 0; r < labels.size(); ++r) seen.insert(std::trunc(labels[r]));
  return static_cast<int64_t>(seen.size());
}

}  // namespace

// Worked example with 7 attributes: selected [4, 1], increase-risk [2] and forced [6] give
// chosen_ones [1, 2, 4, 6], rank [2, 0] and ignored columns [0, 3, 5].
Summary summarize(const RankResult& r, const ColumnList& forced, int64_t n_attributes, double overfit_risk) {
  Summary o;
  // The set merges both lists, drops repeats and sorts, so these columns keep their table order in
  // the output whatever order they were accepted in.
  std::set<int64_t> kept(r.min_cap_col_idx_list.begin(), r.min_cap_col_idx_list.end());
  kept.insert(r.increase_risk_idxs.begin(), r.increase_risk_idxs.end());
  o.chosen_ones.assign(kept.begin(), kept.end());
  o.chosen_ones.insert(o.chosen_ones.end(), forced.begin(), forced.end());
  // The rank follows the order of acceptance, and the search cannot miss because each selected
  // column went into the set above.
  for (int64_t c : r.min_cap_col_idx_list)
    o.rank.push_back(std::find(o.chosen_ones.begin(), o.chosen_ones.end(), c) - o.chosen_ones.begin());

  ColumnList ignored;
  for (int64_t c = 0; c < n_attributes; ++c)
    if (std::find(o.chosen_ones.begin(), o.chosen_ones.end(), c) == o.chosen_ones.end()) ignored.push_back(c);

  // Both arrays are opened here and closed by the "]" that begins the next piece of text when the
  // line is put together.
  std::string risks = "[", progression = "[";
  for (std::size_t i = 0; i < r.risk_progression.size(); ++i)
    risks += (i ? ", " : "") + number(r.risk_progression[i]);
  for (std::size_t i = 0; i < r.accuracy_progression.size(); ++i)
    progression += std::string(i ? ", " : "") + "[" + std::to_string(r.accuracy_progression[i].first) + ", " +
                   number(r.accuracy_progression[i].second) + "]";
  o.line = "{\"to_select_idxs\":" + int_list(r.min_cap_col_idx_list) + ", \"to_ignore_idxs\":" + int_list(ignored) +
           ", \"noncontributing_idxs\":" + int_list(r.increase_risk_idxs) +
           ", \"overfit_risk\":" + number(overfit_risk) + ", \"risk_progression\":" + risks +
           "], \"test_accuracy_progression\":" + progression + "], \"forced_idxs\":" + int_list(forced) +
           ", \"baseline_acc\":" + number(r.baseline_acc) + "}\n";
  return o;
}

void run(const std::vector<std::string>& args) {
  support::options::Parser parser("attribute_select", "Measure a system of data with its trained model");
  parser.add_positional("CLEANDATA", "Location of data, ex. /tmp/bank_clean.csv");
  parser.add_positional("ATTRIB_SELECTED_DATA",
                        "Output file. If just a ranking is desired pass this argument \"rank\"");
  parser.add({"json", false, false, "", "report measurements as json"});
  parser.add({"accuracy_aware", false, false, "", "Allow velmora to control Risk vs Accuracy Tradeoff"});
  parser.add({"k", true, false, "0", "limit the max number of attributes chosen"});
  parser.add({"optimize_test_accuracy", false, false, "", ""});
  parser.add({"O", true, false, "-1", "Favor a desired class"});
  parser.add({"just_rank", false, false, "", ""});
  parser.add({"keep", true, false, "", ""});
  // Writing the table over its input is the tool's in-place update.
  parser.files({"ATTRIB_SELECTED_DATA"}, {"CLEANDATA"}, true);
  // One function gives the state path to the parser's file rule and to VLMModel below, so the path
  // declared is the path that is read and saved.
  const auto state_file = [](const support::options::Parser& p) {
    return core::vlmstate::model_file_beside(p.get("CLEANDATA"));
  };
  parser.derived([&](const support::options::Parser& p) { return support::console_rule::updated(state_file(p)); });
  // Parsing stands outside the try block, so a bad command line leaves with its own exit status
  // and does not pass through end_failed.
  parser.parse(args);
  const long long k = parser.get_int("k");
  const long long optimize_class = parser.get_int("O");
  const std::string cleandata = parser.get("CLEANDATA");
  const std::string outfile = parser.get("ATTRIB_SELECTED_DATA");

  const std::string program = host_program();
  try {
    core::logme::configure_from_env();
    info("\n");
    banner("Starting Attribute Ranking.");

    core::vlmstate::VLMModel vlm(state_file(parser));
    // A missing state file is no error here: the ranking then goes into a fresh state. An existing
    // one is loaded first, so the save works from its contents.
    if (std::filesystem::exists(vlm.filename)) vlm.load();

    capacity::Table table = table_io::read_table(cleandata);
    if (table.rows() < 2 || table.cols() < 2)
      throw std::invalid_argument("attribute ranking needs at least two rows and one attribute column; " +
                                  cleandata + " has " + std::to_string(table.rows()) + " rows and " +
                                  std::to_string(table.cols()) + " columns");
    capacity::clean_labels(table);
    // A is both the number of attributes and the index of the label column; it is used in both
    // senses below.
    const int64_t C = table.cols(), R = table.rows(), A = C - 1;

    const ColumnList forced = forced_columns(parser.get("keep"), A);
    info("IDXS to keep: " + int_list(forced));

    // Very wide, short tables are ranked by generalization; -optimize_test_accuracy changes nothing.
    const bool optimize_test_accuracy = !(static_cast<double>(C) / static_cast<double>(R) > 2.0 && C > 30000);
    const int64_t n_classes = class_count(table);
    std::vector<int64_t> column_names(static_cast<std::size_t>(A));
    for (int64_t i = 0; i < A; ++i) column_names[static_cast<std::size_t>(i)] = i;

    RankOptions options;
    options.optimize_test_accuracy = optimize_test_accuracy;
    options.optimize_class = optimize_class;
    options.idxs_to_keep = forced;
    const RankResult ranked = Attribute_rank(table, n_classes, parser.has("just_rank"), k, column_names, options);

    // Increase-risk columns are left out of this final measurement although they stay in the
    // output table. Forced columns are measured but not counted in the set size given to
    // risk_overfit: 3 selected and 1 forced measure 4 columns with a size of 3.
    ColumnList measured = ranked.min_cap_col_idx_list;
    measured.insert(measured.end(), forced.begin(), forced.end());
    capacity::MeasureOptions final_columns;
    final_columns.collist = std::vector<int>(measured.begin(), measured.end());
    const double overfit_risk =
        risk_overfit(capacity::multiclasscapreq_np_fast(table, n_classes, final_columns),
                     static_cast<int64_t>(ranked.min_cap_col_idx_list.size()));

    const Summary outcome = summarize(ranked, forced, A, overfit_risk);

    // The reduced table replaces the input only once the result is complete,
    // and the result is printed only once the table and the state are saved:
    // a caller never reads a ranking whose table was not written. A table
    // for a device or a pipe comes once the state is in place.
    std::vector<Eigen::Index> out_cols(outcome.chosen_ones.begin(), outcome.chosen_ones.end());
    // The label goes last, so the written table has the same layout as the input and can be read
    // by the same rules.
    out_cols.push_back(A);
    const capacity::Table selected = table_io::columns(table, out_cols);
    // Has to be set before the call below, whose second writer saves vlm by reference.
    vlm.attribute_rank = outcome.rank;
    support::fs::write_devices_last({{outfile, [&] { table_io::write_table(outfile, selected); }},
                                     {vlm.filename, [&] { vlm.save(); }}});

    std::cout << outcome.line;
    std::cout.flush();
    banner("Ending Attribute Ranking.");
  } catch (const support::ToolExit&) {
    // Listed ahead of the general handler so that an exit status already decided passes through
    // unchanged.
    throw;
  } catch (const std::exception& e) {
    end_failed(program, e);
  }
}

}  // namespace tessaro::tools::attribute_select
