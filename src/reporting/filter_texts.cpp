// Words and labels: model kinds, recommendation blocks, class labels and
// names looked up by position.
#include <algorithm>
#include <stdexcept>

#include "reporting/filter_util.h"

namespace tessaro::reporting::filters {

using namespace util;

// JSON null and the engine's Undefined are told apart here: null answers "None", a discarded value
// "undefined". Everything else counts as defined, including 0 and false.
std::string detectUndefined(const Value& variable) {
  debug("variable " + pystr(variable) + " is type " + type_name(variable));
  if (variable.is_null()) return "None";
  if (is_undefined(variable)) return "undefined";
  return "defined";
}

// The code must match exactly, case included, so "rf" is logged as unknown and gives empty text.
// Undefined also gives empty text, but without a warning.
std::string decodeClassifier(const Value& classifer_type) {
  if (is_undefined(classifer_type)) return "";
  if (classifer_type == "DT") return "Decision Tree";
  if (classifer_type == "RF") return "Random Forest";
  if (classifer_type == "NN") return "Neural Network";
  warning("Unknown classifier type '" + pystr(classifer_type) + "'");
  return "";
}

namespace {

// The items a Python for loop walks: list entries, mapping keys, or the
// code points of a text.
std::vector<Value> items_of(const Value& v) {
  std::vector<Value> out;
  if (v.is_array()) {
    out.assign(v.begin(), v.end());
  } else if (v.is_object()) {
    // Only the keys are taken, in the order the mapping holds them, because ordered_json keeps
    // insertion order.
    for (const auto& [key, _] : v.items()) out.emplace_back(key);
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // UTF-8 continuation bytes have the form 10xxxxxx, so j runs past them to the next lead byte.
    // For "é" (C3 A9) one entry of two bytes comes out. Since j starts at i + 1, each round moves
    // on by at least one byte.
    for (std::size_t i = 0; i < s.size();) {
      std::size_t j = i + 1;
      while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
    }
  } else {
    // Null, numbers and bools end here; formatRecommendations catches the exception and turns it
    // into its hyphens.
    throw std::invalid_argument("not iterable");
  }
  return out;
}

}  // namespace

// Puts the prefix before each entry and joins them with line breaks: ["a", "b"] with prefix "> "
// gives "> a" and "> b" on two lines. A plain text is walked by code point, so each character
// becomes an entry. One entry that is not text discards the lines built so far and yields the
// hyphens.
std::string formatRecommendations(const Value& blurbs, const Value& prefix_string) {
  if (is_undefined(blurbs)) return "";
  try {
    if (!prefix_string.is_string()) throw std::invalid_argument("prefix is not text");
    std::string result;
    for (const Value& blurb : items_of(blurbs)) {
      if (!blurb.is_string()) throw std::invalid_argument("entry is not text");
      if (!result.empty()) result += "\n";
      result += prefix_string.get<std::string>() + blurb.get<std::string>();
    }
    return result;
  } catch (const std::exception&) {
    warning("formatRecommendation error '" + pystr(blurbs) + "'");
    return "--------";
  }
}

// Looks for one list element equal to "-headerless"; a longer word that merely contains it does
// not count. An Undefined command is logged, while any other value that is no list quietly gives
// false.
bool isHeaderless(const Value& command) {
  if (is_undefined(command)) {
    warning("data.command is not defined. Is this an quantor report file?");
    return false;
  }
  if (!command.is_array()) return false;
  return std::any_of(command.begin(), command.end(),
                     [](const Value& w) { return w == "-headerless"; });
}

Value describeParameter(const Value&) {
  // Nothing fills the description table; every lookup misses.
  return nullptr;
}

// The order of the tests matters: a text is returned as it is before names is looked at, and
// without names the position comes back unchanged, even if it is not whole. With names ["a", "b"],
// 1 gives "b", 5 gives "-------" and a warning, and -1 gives "*******" with no warning.
Value lookupName(const Value& idx_or_string, const Value& names) {
  if (is_undefined(idx_or_string)) return "----------";
  if (idx_or_string.is_string()) return idx_or_string;
  bool no_names = is_undefined(names) || names.is_null() ||
                  ((names.is_array() || names.is_object() || names.is_string()) && names.empty());
  if (no_names) return idx_or_string;
  if (!is_whole(idx_or_string))
    throw std::invalid_argument("lookupName: position '" + pystr(idx_or_string) +
                                "' is not a whole number");
  if (!names.is_array())
    throw std::invalid_argument("lookupName: names must be a list, got " + type_name(names));
  long long idx = whole(idx_or_string, "position");
  // Has to come before the cast below, which would turn -1 into a huge unsigned number and report
  // it as a position past the end.
  if (idx < 0) return "*******";
  if (static_cast<unsigned long long>(idx) >= names.size()) {
    warning("lookup name not found for index " + std::to_string(idx));
    return "-------";
  }
  return names[static_cast<std::size_t>(idx)];
}

// A class count past this comes from a damaged or crafted run report: the
// list of numbers it asks for would cost time and memory out of all
// proportion (the learners refuse wider label sets too).
constexpr long long kMaxLabelCount = 1 << 16;

// The shape of mapp picks the method: Undefined counts up to label_count, a list gives the head of
// each entry, a mapping gives its keys sorted by index. The count is read only when mapp is
// Undefined.
Value extractLabelsFromMap(const Value& mapp, const Value& label_count) {
  if (is_undefined(mapp)) {
    if (is_undefined(label_count)) {
      debug("both labels and count are undefined.");
      return Value::array();
    }
    long long n = whole(label_count, "label count");
    // The limit itself is allowed: 65536 passes and 65537 throws, before any list is built.
    if (n > kMaxLabelCount)
      throw std::invalid_argument("extractLabelsFromMap: label count " + std::to_string(n) + " is more than " +
                                  std::to_string(kMaxLabelCount));
    Value labels = Value::array();
    // A count of 3 gives [0, 1, 2]; zero or a negative count gives an empty list.
    for (long long i = 0; i < n; ++i) labels.push_back(i);
    return labels;
  }
  if (mapp.is_array()) {
    // The list form is logged but still used: [["cat", 1], ["dog", 0]] gives ["cat", "dog"], since
    // the written order is kept and the second items are not read.
    warning("class mapping wrong format " + pystr(mapp));
    Value labels = Value::array();
    for (const Value& entry : mapp) {
      if (entry.is_array() && !entry.empty()) {
        labels.push_back(entry[0]);
      } else if (entry.is_string() && !entry.empty()) {
        // Takes the first code point, not the first byte, so "éa" gives "é" and no character is
        // cut in half.
        labels.push_back(items_of(entry).front());
      } else {
        throw std::invalid_argument("extractLabelsFromMap: entry '" + pystr(entry) +
                                    "' is not a (label, index) pair");
      }
    }
    return labels;
  }
  if (mapp.is_object()) {
    // Position i of the list names class index i, whatever order the
    // mapping was written in; equal indices keep their written order.
    std::vector<std::pair<std::string, double>> pairs;
    // One index that is no number switches off sorting for the whole mapping, so the 0 stored in
    // its place never decides an order.
    bool indexed = true;
    for (const auto& [label, index] : mapp.items()) {
      auto n = number(index);
      if (!n) indexed = false;
      pairs.emplace_back(label, n.value_or(0));
    }
    if (indexed)
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
    else
      warning("class mapping has indices that are not numbers " + pystr(mapp));
    Value labels = Value::array();
    for (const auto& p : pairs) labels.push_back(p.first);
    return labels;
  }
  return nullptr;
}

// Matches are found from left to right and the result is not searched again: removing "ab" from
// "aabb" leaves "ab".
std::string stripWord(const Value& blurb, const Value& strip_word) {
  if (!blurb.is_string() || !strip_word.is_string())
    throw std::invalid_argument("stripWord needs two texts");
  std::string text = blurb.get<std::string>();
  const std::string& word = strip_word.get_ref<const std::string&>();
  // An empty word would match at pos without moving it forward, and the loop below would never
  // end.
  if (word.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(word, pos)) != std::string::npos; pos = hit + word.size())
    out.append(text, pos, hit - pos);
  out.append(text, pos, std::string::npos);
  return out;
}

namespace {
// A static inside a function is built on first use, so it exists however early the folder is set
// or read.
std::string& template_dir_store() {
  static std::string dir;
  return dir;
}
}  // namespace

// Trailing slashes go, but a lone "/" stays: "/srv/t//" becomes "/srv/t".
void set_template_dir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  template_dir_store() = std::move(dir);
}

const std::string& template_dir() { return template_dir_store(); }

// Joins with one slash and does not check that the file exists. set_template_dir has to run first,
// as the folder is empty until then.
std::string getTemplateDir(const Value& template_file) {
  if (!template_file.is_string())
    throw std::invalid_argument("getTemplateDir needs a text, got " + type_name(template_file));
  return template_dir() + "/" + template_file.get<std::string>();
}

}  // namespace tessaro::reporting::filters
