/*
 * Reads a table's column names, resolves the class to favour into an index and sums up what
 * cleaning decided. The class lookup rewrites the option record in place, while the summary only
 * reads the record and returns its result. Both prefer the remapping handed in by the caller over
 * the mapping typed on the command line. The summary is built twice from the same values, as a
 * JSON record and as Python-style text, so a new field belongs in both.
 */
#include "kiv/cleanstate.h"

#include <cmath>

#include "core/exitcodes.h"
#include "core/log.h"
#include "support/exits.h"
#include "support/pyformat.h"
#include "support/pyliteral.h"
#include "prep/cleaning.h"

namespace tessaro::kiv {

namespace lit = support::pyliteral;

std::optional<std::vector<std::string>> get_csv_file_header(const std::string& input_file, bool is_headerless) {
  velmora::cleaning::RecordReader reader(input_file);
  if (!reader.next()) {
    // An empty headerless table is a table of no columns, so nullopt is returned only when a
    // header was expected.
    if (is_headerless) return std::vector<std::string>{};
    return std::nullopt;
  }
  if (!is_headerless) return reader.row();
  // The width comes from the first record alone: three fields give "0", "1", "2".
  std::vector<std::string> numbers;
  for (std::size_t i = 0; i < reader.size(); ++i) numbers.push_back(std::to_string(i));
  return numbers;
}

std::string mapping_text(const Value& mapping) {
  if (mapping.empty()) return "{}";
  lit::Dict d;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) d.emplace_back(lit::Value(it.key()), lit::from_json(*it));
  return lit::write(lit::Value(d));
}

// Call it once per run: after a lookup args.optimize holds the index as text, and a second call
// would look that text up as a label.
Args& parse_dash_O(Args& args, const Value& remapping) {
  if (args.optimize == "all") {
    args.optimize_index = -1;
    return args;
  }
  // Stays null when neither source gives a mapping, which the object test below treats as having
  // none.
  Value mapping;
  if (!remapping.empty())
    mapping = remapping;
  else if (args.classmapping != "{}")
    mapping = Value::parse(args.classmapping);
  // A number as typed is cut toward zero: 2.9 names class 2.
  std::string label = args.optimize;
  std::optional<long long> number;
  // Infinite and NaN values stay plain labels, as they have no whole number to be cut to.
  // Normalizing also lets "1.0" find the key "1".
  if (auto v = velmora::cleaning::parse_float(args.optimize); v && std::isfinite(*v)) {
    number = static_cast<long long>(std::trunc(*v));
    label = std::to_string(*number);
  }
  // With no mapping a number is itself the class index, and a label that is no number leaves both
  // fields as they were.
  if (!mapping.is_object() || mapping.empty()) {
    if (number) {
      args.optimize = label;
      args.optimize_index = *number;
    }
    return args;
  }
  auto it = mapping.find(label);
  if (it == mapping.end()) {
    std::string keys = "dict_keys([";
    bool first = true;
    for (auto k = mapping.begin(); k != mapping.end(); ++k) {
      keys += (first ? "" : ", ") + support::pyformat::repr_string(k.key());
      first = false;
    }
    keys += "])";
    core::log::critical(core::exitcodes::kOptimizeLabelUnknown, core::exitcodes::optimize_label_unknown(label, keys));
    throw support::RunExit(core::exitcodes::kOptimizeLabelUnknown);
  }
  // The mapping may hold its index as a number or as text. With {"no": 0, "yes": 1}, "yes" sets
  // the index to 1 and optimize to "1".
  args.optimize_index = it->is_number() ? static_cast<long long>(it->get<double>()) : std::stoll(it->get<std::string>());
  args.optimize = std::to_string(args.optimize_index);
  return args;
}

namespace {

// Every item is followed by a comma, the last one too, which a Python list allows.
std::string quoted_items(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += "\"" + i + "\",";
  return s;
}

Value list_of(const std::vector<std::string>& items) {
  Value l = Value::array();
  for (const auto& i : items) l.push_back(i);
  return l;
}

}  // namespace

CleanReport get_clean_report(const Args& args, const std::string& classmap, const Value& remapping,
                             const std::vector<std::string>& ignorelabels, const std::vector<std::string>& igncol,
                             long long n_classes, long long n_attrs) {
  CleanReport r;
  const bool has_mapping = args.classmapping != "{}" || !remapping.empty();
  r.clean_report = Value::object();
  // A remapping is stored as an object, but the command line's mapping goes in as its unparsed
  // text.
  if (has_mapping) r.clean_report["class_mapping"] = !remapping.empty() ? remapping : Value(args.classmapping);
  r.clean_report["target"] = args.target;
  // The option's own text decides, here and for the columns: when it is empty the list is written
  // empty, whatever the vector holds.
  r.clean_report["ignore_labels"] = args.ignorelabels.empty() ? Value::array() : list_of(ignorelabels);
  r.clean_report["ignore_columns"] = args.ignorecolumns.empty() ? Value::array() : list_of(igncol);
  r.clean_report["num_attributes"] = n_attrs;
  r.clean_report["num_classes"] = n_classes;
  r.mappingstr = has_mapping ? "mapping=" + classmap : "mapping={}";
  r.targetstr = "target=\"" + args.target + "\"";
  r.ignorelabelstr = "ignorelabels=[" + (args.ignorelabels.empty() ? "" : quoted_items(ignorelabels)) + "]";
  r.ignorecolumnstr = "ignorecolumns=[" + (args.ignorecolumns.empty() ? "" : quoted_items(igncol)) + "]";
  r.text = "# State from cleaning and preprocessing\nnum_attr=" + std::to_string(n_attrs) +
           "\nn_classes=" + std::to_string(n_classes) + "\n" + r.mappingstr + "\n" + r.targetstr + "\n" +
           r.ignorelabelstr + "\n" + r.ignorecolumnstr + "\n";
  return r;
}

}  // namespace tessaro::kiv
