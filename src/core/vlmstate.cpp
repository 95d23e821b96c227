/*
 * Moves a model's facts between memory and disk, re-codes table columns and renders the facts as
 * Python text. Writing lays down a header and one CBOR record; loading checks the header, parses
 * the record and moves the named fields into the members. Both directions go through kStored,
 * which ties a field's name to its member. The columns and mappings must be recorded before
 * re-coding, which adds a code for each new value it meets, so a state saved afterwards carries
 * the added codes. get_model_info gathers the facts whose mapping keys model_info_literal turns
 * into numbers.
 */
#include "core/vlmstate.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/logging.h"
#include "support/fs.h"
#include "support/json_bounded.h"
#include "support/pyformat.h"
#include "support/pyliteral.h"
#include "support/rng.h"
#include "support/text.h"

namespace tessaro::core::vlmstate {
namespace {

// A data-only file: this header, then one CBOR record. The header tells a
// model state from any other file before a byte of the record is trusted.
constexpr char kMagic[] = "TESSARO-VLM/1\n";
// sizeof counts the terminating NUL, which is not part of the file: 14 bytes of header remain, and
// the CBOR record starts at byte 14.
constexpr std::size_t kMagicLen = sizeof kMagic - 1;

using Member = Value VLMModel::*;

// Every stored field but `filename`, in constructor order.
const std::pair<const char*, Member> kStored[] = {
    {"logits_dict", &VLMModel::logits_dict},
    {"default_label", &VLMModel::default_label},
    {"split_feats_dict", &VLMModel::split_feats_dict},
    {"split_vals_dict", &VLMModel::split_vals_dict},
    {"yes_children_dict", &VLMModel::yes_children_dict},
    {"n_output_logits", &VLMModel::n_output_logits},
    {"n_boosters", &VLMModel::n_boosters},
    {"w_h", &VLMModel::w_h},
    {"b_h", &VLMModel::b_h},
    {"w_o", &VLMModel::w_o},
    {"b_o", &VLMModel::b_o},
    {"start_label", &VLMModel::start_label},
    {"leaf_labels", &VLMModel::leaf_labels},
    {"energy_thresholds", &VLMModel::energy_thresholds},
    {"datafiles", &VLMModel::datafiles},
    {"templates", &VLMModel::templates},
    {"pcatrue", &VLMModel::pcatrue},
    {"pca_obj", &VLMModel::pca_obj},
    {"modeltype", &VLMModel::modeltype},
    {"model", &VLMModel::model},
    {"systemmeter", &VLMModel::systemmeter},
    {"list_of_cols_to_normalize", &VLMModel::list_of_cols_to_normalize},
    {"pca_mean", &VLMModel::pca_mean},
    {"components", &VLMModel::components},
    {"whiten", &VLMModel::whiten},
    {"explained_variance", &VLMModel::explained_variance},
    {"mappings", &VLMModel::mappings},
    {"n_components", &VLMModel::n_components},
    {"accuracy", &VLMModel::accuracy},
    {"n_classes", &VLMModel::n_classes},
    {"train_perc", &VLMModel::train_perc},
    {"test_perc", &VLMModel::test_perc},
    {"target_acc", &VLMModel::target_acc},
    {"numthresholds", &VLMModel::numthresholds},
    {"attribute_rank", &VLMModel::attribute_rank},
    {"measurement_dict", &VLMModel::measurement_dict},
    {"system_meter_dict", &VLMModel::system_meter_dict},
    {"train_capacity_result", &VLMModel::train_capacity_result},
    {"MEC", &VLMModel::MEC},
    {"capacity_utilized", &VLMModel::capacity_utilized},
    {"RF_importance_ranking", &VLMModel::RF_importance_ranking},
    {"mem", &VLMModel::mem},
    {"xgb_str", &VLMModel::xgb_str},
    {"val_accuracy", &VLMModel::val_accuracy},
    {"xgb_version", &VLMModel::xgb_version},
};

// The fields `load` takes over, in the order it takes them.
const char* const kCopyOrder[] = {
    "datafiles", "templates", "pcatrue", "pca_obj", "modeltype", "model", "systemmeter",
    "list_of_cols_to_normalize", "pca_mean", "components", "whiten", "explained_variance",
    "mappings", "n_components", "accuracy", "n_classes", "target_acc", "numthresholds",
    "attribute_rank", "train_perc", "test_perc", "measurement_dict", "system_meter_dict",
    "train_capacity_result", "MEC", "capacity_utilized", "RF_importance_ranking", "xgb_str",
    "xgb_version", "val_accuracy", "default_label", "energy_thresholds", "leaf_labels",
    "start_label", "n_boosters", "w_h", "b_h", "w_o", "b_o", "n_output_logits",
    "split_vals_dict", "split_feats_dict", "yes_children_dict", "logits_dict"};

// Searches kStored by text. The names come from kCopyOrder, not from the file, so a miss means the
// two tables disagree and is reported as a logic error. A new field that load should take over
// needs an entry in both.
Member member_of(const std::string& name) {
  for (const auto& [n, m] : kStored)
    if (name == n) return m;
  throw std::logic_error("no model-state field " + name);
}

// Far above any model state written here; a file past it is refused
// before it is read.
constexpr std::size_t kMaxStateBytes = std::size_t{1} << 30;

std::string read_all(const std::string& path) { return support::fs::read_regular(path, kMaxStateBytes); }

Value decode(const std::string& path, const std::string& bytes) {
  // A file shorter than the header, even an empty one, compares unequal and is refused here, so
  // the substr below never starts past the end.
  if (bytes.compare(0, kMagicLen, kMagic) != 0)
    throw std::runtime_error(path + " is not a model state file");
  Value doc;
  try {
    doc = support::json_bounded::parse_cbor(std::string_view(bytes).substr(kMagicLen));
  } catch (const support::json_bounded::TooDeep& e) {
    throw std::runtime_error("model state file " + path + " " + e.what());
  } catch (const nlohmann::detail::exception&) {
    throw std::runtime_error("model state file " + path + " is damaged or truncated");
  }
  // The order matters: contains comes before the non-const operator[], which would otherwise
  // insert a null "fields" into the document.
  if (!doc.is_object() || !doc.contains("fields") || !doc["fields"].is_object())
    throw std::runtime_error("model state file " + path + " holds no model state");
  return doc;
}

// JSON booleans do not count as numbers here, so a code of true is refused rather than read as 1.
double as_double(const Value& v) {
  if (v.is_number()) return v.get<double>();
  throw std::invalid_argument("column mapping code is not a number");
}

// Mapping keys are the texts of numbers; lookups compare the numbers.
double key_number(const std::string& key) {
  char* end = nullptr;
  double d = std::strtod(key.c_str(), &end);
  // Refuses a key with no number at its start, such as an empty one, and a key with text left
  // over, such as "5.0x". strtod also reads "nan" and "inf", which column_norm and
  // model_info_literal rely on.
  if (end == key.c_str() || *end != '\0')
    throw std::invalid_argument("column mapping key is not a number: " + support::text::cut_short(key));
  return d;
}

}  // namespace

VLMModel::VLMModel(std::string file) : filename(std::move(file)) {
  // Numbers drawn from the global generator after this point start the seed 0 sequence again, so
  // constructing a second model in the middle of a run restarts it for all users of that
  // generator.
  support::rng::global().seed_(0);
}

// Reading and decoding finish before a member changes, so a file refused there leaves the object
// as it was. A lacking field is found only inside the loop, when the fields before it in
// kCopyOrder are already replaced. The stored filename and mem are not taken over: both members
// keep their present values.
void VLMModel::load() {
  logging::emit("root", logging::INFO, __FILE__, "Loading VLMState with filename: " + filename);
  Value doc = decode(filename, read_all(filename));
  Value& stored = doc["fields"];
  for (const char* name : kCopyOrder) {
    auto it = stored.find(name);
    if (it == stored.end())
      throw std::runtime_error("model state file " + filename + " lacks the field " + name);
    // Moving empties the stored value, which is harmless because each name occurs once in
    // kCopyOrder and the document is dropped at the end.
    this->*member_of(name) = std::move(*it);
  }
}

void VLMModel::save() const {
  support::fs::OutputFile out(filename);
  write_to(out);
  // Reached only when write_to has finished; if that throws, the output is never committed.
  out.commit();
}

void VLMModel::write_to(support::fs::OutputFile& out) const {
  logging::emit("root", logging::INFO, __FILE__, "Saving VLMState with filename: " + filename);
  Value fields = Value::object();
  for (const auto& [name, m] : kStored) {
    fields[name] = this->*m;
    // The ordered JSON type keeps insertion order, so adding filename right after
    // energy_thresholds puts it where the constructor order has it.
    if (std::strcmp(name, "energy_thresholds") == 0) fields["filename"] = filename;
  }
  Value doc = Value::object();
  doc["format"] = "tessaro model state";
  doc["version"] = 1;
  doc["fields"] = std::move(fields);
  std::vector<std::uint8_t> body = Value::to_cbor(doc);
  std::string bytes(kMagic, kMagicLen);
  bytes.append(body.begin(), body.end());
  out.write(bytes);
}

// The model and its kind change together; type is one of PTMODEL, ECMODEL and XGBMODEL, and is
// stored without a check.
void VLMModel::setModel(Value m, int type) {
  model = std::move(m);
  modeltype = type;
}

void VLMModel::set_split(Value train, Value test) {
  train_perc = std::move(train);
  test_perc = std::move(test);
}

// Returns copies, so later changes to the model do not show in the result. Some keys differ from
// the member names: MEC becomes model_cap, components becomes pca_components and mappings becomes
// column_mappings, the key that model_info_literal looks for.
Value VLMModel::get_model_info() const {
  Value info = Value::object();
  info["model_cap"] = MEC;
  info["energy_thresholds"] = energy_thresholds;
  info["leaf_labels"] = leaf_labels;
  info["default_label"] = default_label;
  info["list_of_cols_to_normalize"] = list_of_cols_to_normalize;
  info["pcatrue"] = pcatrue;
  info["whiten"] = whiten;
  info["start_label"] = start_label;
  info["n_boosters"] = n_boosters;
  info["w_h"] = w_h;
  info["b_h"] = b_h;
  info["w_o"] = w_o;
  info["b_o"] = b_o;
  // The analysis' arrays are kept as plain lists already.
  info["pca_mean"] = pca_mean;
  info["pca_components"] = components;
  info["explained_variance"] = explained_variance;
  info["column_mappings"] = mappings;
  info["n_output_logits"] = n_output_logits;
  info["split_vals_dict"] = split_vals_dict;
  info["split_feats_dict"] = split_feats_dict;
  info["yes_children_dict"] = yes_children_dict;
  info["logits_dict"] = logits_dict;
  return info;
}

// The two lists run in parallel: Normalize applies the k-th mapping to the k-th listed column, so
// they must be given in the same order.
void VLMModel::NormalizedColumns(Value list_of_cols, Value column_mappings) {
  list_of_cols_to_normalize = std::move(list_of_cols);
  mappings = std::move(column_mappings);
}

support::csv::NumericTable& VLMModel::Normalize(support::csv::NumericTable& data_arr) {
  if (!list_of_cols_to_normalize.is_array() || list_of_cols_to_normalize.empty()) return data_arr;
  // mappings starts as an empty text and becomes a list only once recorded; until then the table
  // passes through unchanged.
  if (!mappings.is_array()) return data_arr;
  // The shorter list decides: with three columns and two mappings, only the first two columns are
  // re-coded.
  std::size_t n = std::min(list_of_cols_to_normalize.size(), mappings.size());
  for (std::size_t k = 0; k < n; ++k) {
    const Value& idx = list_of_cols_to_normalize[k];
    // The integer test must come first, since get would convert a fractional index such as 1.5 to
    // 1. Indices count from zero, so a table of 3 columns accepts 0 to 2.
    if (!idx.is_number_integer() || idx.get<long long>() < 0 ||
        static_cast<std::size_t>(idx.get<long long>()) >= data_arr.cols)
      throw std::out_of_range("column " + support::text::cut_short(idx.dump()) + " to re-code is outside the table of " +
                              std::to_string(data_arr.cols) + " columns");
    std::size_t c = idx.get<std::size_t>();
    // The table is stored column by column: with 100 rows, column 2 starts at element 200.
    double* col = data_arr.data.data() + c * data_arr.rows;
    std::vector<double> values(col, col + data_arr.rows);
    // The mapping is passed by reference, so codes for new values stay in the model. The column is
    // overwritten only after all its values have codes; if column_norm throws, this column keeps
    // its raw values.
    std::vector<double> codes = column_norm(values, mappings[k]);
    std::copy(codes.begin(), codes.end(), col);
  }
  return data_arr;
}

// The analysis is kept twice: as one record in pca_obj, which getPCA returns, and as separate
// fields, which get_model_info reads. A change to one copy must be made to the other.
void VLMModel::addPCA(const PcaFacts& pca) {
  pcatrue = true;
  Value obj = Value::object();
  obj["mean"] = pca.mean;
  obj["components"] = pca.components;
  obj["n_components"] = pca.n_components;
  obj["whiten"] = pca.whiten;
  obj["explained_variance"] = pca.explained_variance;
  pca_obj = std::move(obj);
  pca_mean = pca.mean;
  components = pca.components;
  n_components = pca.n_components;
  logging::emit("root", logging::INFO, __FILE__,
                "Adding PCA with " + std::to_string(pca.n_components) + " components to vlmstate " +
                    filename);
  whiten = pca.whiten;
  explained_variance = pca.explained_variance;
}

void VLMModel::removePCA() {
  pcatrue = false;
  pca_obj = Value();
  pca_mean = Value::array();
  components = Value::array();
  // Back to the initial empty text, not false, because the saved state keeps the kind of each
  // value.
  whiten = "";
  explained_variance = Value::array();
}

// pcatrue is a JSON value, so only the boolean true matches; a stored number 1 would count as no
// analysis.
Value VLMModel::getPCA() const { return pcatrue == true ? pca_obj : Value(0); }

// Builds a number-to-code table from the mapping's texts, then walks the column and extends both
// when a value is missing. With codes 0 for 5 and 1 for 7, the column 5, 9, 9, 7 gives 0, 2, 2, 1,
// and the mapping gains 9 with code 2.
std::vector<double> column_norm(const std::vector<double>& column, Value& mappings) {
  if (!mappings.is_object()) throw std::invalid_argument("column mapping is not a record");
  // NaN never equals itself, so it gets a slot of its own: one code for all.
  std::map<double, double> codes;
  std::optional<double> nan_code;
  std::optional<double> largest;
  for (auto it = mappings.begin(); it != mappings.end(); ++it) {
    double key = key_number(it.key()), code = as_double(it.value());
    if (std::isnan(key)) {
      if (!nan_code) nan_code = code;
    } else {
      // Negative zero is stored as plain zero, so both share one code. emplace keeps the first
      // entry: if "5" and "5.0" are both keys, the earlier one's code is used.
      codes.emplace(key == 0.0 ? 0.0 : key, code);
    }
    // Takes in every entry, including NaN and repeated numbers whose codes are not used, so a new
    // code cannot collide with one already in the mapping.
    if (!largest || code > *largest) largest = code;
  }
  std::vector<double> out;
  out.reserve(column.size());
  for (double v : column) {
    std::optional<double> found;
    if (std::isnan(v)) {
      found = nan_code;
    } else if (auto it = codes.find(v == 0.0 ? 0.0 : v); it != codes.end()) {
      found = it->second;
    }
    if (!found) {
      // Only a missing value needs an entry to count on from: an empty column with an empty
      // mapping gives an empty result without an error.
      if (!largest) throw std::invalid_argument("column mapping has no entries to extend");
      long long code = static_cast<long long>(*largest) + 1;
      mappings[support::pyformat::float_repr(v)] = code;
      found = static_cast<double>(code);
      largest = *found;
      // Remembers the new code for the rest of the column; without this, a second occurrence would
      // be given another code and overwrite the first in the mapping.
      if (std::isnan(v)) nan_code = found;
      else codes.emplace(v == 0.0 ? 0.0 : v, *found);
    }
    out.push_back(*found);
  }
  return out;
}

// The path is relative, so the templates folder is looked up from the process's current directory.
// Binary mode keeps the bytes, line endings included, as they are in the file.
std::string insertModule(const std::string& filename) {
  std::string path = std::string(TEMPLATEDIR) + "/" + filename;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string model_file_beside(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "model.vlm";
  // Keeps the slash itself: "out/net.pt" gives "out/model.vlm", and "/net.pt" gives "/model.vlm".
  return path.substr(0, slash + 1) + "model.vlm";
}

std::string state_named_after(const std::string& modelfile) {
  // The length test keeps the unsigned subtraction from wrapping on names under three characters,
  // which give just ".vlm". The ending itself is not checked: "net.pt" gives "net.vlm", but
  // "net.onnx" gives "net.o.vlm".
  return modelfile.substr(0, modelfile.size() < 3 ? 0 : modelfile.size() - 3) + ".vlm";
}

std::string model_info_literal(const Value& info) {
  namespace pl = support::pyliteral;
  pl::Value lit = pl::from_json(info);
  // info must be a JSON object, as get_model_info returns; for any other kind std::get throws
  // std::bad_variant_access.
  auto& entries = std::get<pl::Dict>(lit.v);
  for (auto& [key, value] : entries) {
    // Other entries stay as converted, and so does column_mappings while it is still the initial
    // text and not a list.
    if (key != pl::Value("column_mappings") || !std::holds_alternative<pl::List>(value.v)) continue;
    for (pl::Value& mapping : std::get<pl::List>(value.v)) {
      if (!std::holds_alternative<pl::Dict>(mapping.v)) continue;
      for (auto& [k, code] : std::get<pl::Dict>(mapping.v)) {
        const std::string text = std::get<std::string>(k.v);
        // Keeps integer and floating keys apart: "5" becomes 5, while "5.0" and "1e3" become 5.0
        // and 1000.0. The letter n sends "nan" and "inf" to the floating branch, since stoll would
        // throw on them.
        if (text.find_first_of(".eEn") == std::string::npos) {
          k = pl::Value(std::stoll(text));
        } else {
          // NaN and the infinities have no literal: they stay texts, which
          // the reader takes back and the predictor turns into numbers.
          const double d = key_number(text);
          k = std::isfinite(d) ? pl::Value(d) : pl::Value(text);
        }
      }
    }
  }
  return pl::write(lit);
}

}  // namespace tessaro::core::vlmstate
