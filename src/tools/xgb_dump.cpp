/*
 * Parses the text dump of a boosted forest into per-tree node arrays and renders them as
 * dictionary texts in Python syntax. update_vlmstate drives it: it splits the dump into lines,
 * finds the header lines, has make_tree read one tree per kept header, and moves the arrays into
 * one list per table. The model state is written after the last tree has parsed, so a malformed
 * dump throws with the state still as it was.
 */
#include "tools/xgb_dump.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "support/pyformat.h"

namespace tessaro::tools::measured_xgboost {
namespace {

// std::from_chars skips no white space, so a node line's indentation has to go before its id can
// be read.
std::string without_tabs(std::string_view line) {
  std::string s;
  s.reserve(line.size());
  for (char c : line) {
    if (c != '\t') s.push_back(c);
  }
  return s;
}

// Position of `what` in s, or a conversion error naming the line.
std::size_t find_or_fail(const std::string& s, std::string_view what, std::size_t from = 0) {
  const std::size_t at = s.find(what, from);
  if (at == std::string::npos) {
    throw std::invalid_argument("tree dump line without '" + std::string(what) + "': '" + s + "'");
  }
  return at;
}

// The whole text must be one decimal integer. from_chars stops at the first foreign character, so
// "7x" is caught by ptr != end, and "+7" is refused because from_chars takes no plus sign.
int64_t to_int(std::string_view text, std::string_view line) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw std::invalid_argument("invalid integer '" + std::string(text) + "' in tree dump line '" +
                                std::string(line) + "'");
  }
  return v;
}

float to_float(std::string_view text, std::string_view line) {
  float v = 0.0f;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // Values beyond the range of a 32-bit float read as the nearest one (0 or
  // an infinity); only malformed text is refused.
  if (text.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) || ptr != end) {
    throw std::invalid_argument("invalid number '" + std::string(text) + "' in tree dump line '" +
                                std::string(line) + "'");
  }
  // from_chars leaves v untouched when the value is out of range, so the text is read again by
  // strtof, which needs a terminated copy: "1e50" gives infinity, "1e-60" gives 0.
  if (ec == std::errc::result_out_of_range) v = std::strtof(std::string(text).c_str(), nullptr);
  return v;
}

// The shortest number that reads back as v once rounded to 32 bits, in the
// predictor's own number form. A shortest decimal lying so close to a
// rounding boundary that its 64-bit reading would round elsewhere is
// written as v's exact value instead.
std::string float32_text(float v) {
  // A split between two values past the 32-bit range is an infinity: it is
  // written as a number the program can read.
  if (std::isinf(v)) return v > 0 ? "float('inf')" : "-float('inf')";
  char digits[64];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), v);
  double shortest = 0.0;
  // Reading the short digits as a double, instead of widening v, is what keeps 0.1f as 0.1 and not
  // 0.10000000149011612.
  std::from_chars(digits, written.ptr, shortest);
  if (static_cast<float>(shortest) != v) shortest = static_cast<double>(v);
  return support::pyformat::float_repr(shortest);
}

// Guards the array writes in make_tree: a tree of 5 node lines accepts ids 0 to 4.
std::size_t checked_index(int64_t node_id, std::size_t n) {
  if (node_id < 0 || static_cast<uint64_t>(node_id) >= n) {
    throw std::out_of_range("tree dump node " + std::to_string(node_id) + " outside a tree of " +
                            std::to_string(n) + " nodes");
  }
  return static_cast<std::size_t>(node_id);
}

// Splits at LF and drops a CR before it. A final line break adds no empty line, while an empty
// line in the middle is kept as an empty string.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text, start, stop - start);
    start = end + 1;
  }
  return lines;
}

template <class T>
std::string list_text(const std::vector<T>& values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += ", ";
    if constexpr (std::is_same_v<T, float>) {
      s += float32_text(values[i]);
    } else {
      s += std::to_string(values[i]);
    }
  }
  return s + "]";
}

// The separator depends on total_boosters and not on the size of d: with 2 entries and a total of
// 3, the text ends in ", }", which a Python dictionary literal allows.
template <class T>
std::string dict_text(const std::vector<std::pair<int64_t, std::vector<T>>>& d, int64_t total_boosters) {
  std::string s = "{";
  for (std::size_t idx = 0; idx < d.size(); ++idx) {
    s += std::to_string(d[idx].first) + ": array(" + list_text(d[idx].second) + ")";
    if (static_cast<int64_t>(idx) < total_boosters - 1) s += ", ";
  }
  return s + "}";
}

}  // namespace

// For "3:[f12<-1.5e-05] yes=7,no=8,missing=7" this gives node 3, attribute 12, value -1.5e-05 and
// yes child 7. The no and missing children are not read.
Branch parse_branch(std::string_view raw) {
  const std::string line = without_tabs(raw);
  Branch b;
  b.node_id = to_int(std::string_view(line).substr(0, find_or_fail(line, ":")), line);
  const std::size_t yes = find_or_fail(line, "yes");
  const std::size_t comma = find_or_fail(line, ",");
  // yes + 4 is the position after "yes=". A comma before it would make the length below wrap
  // around; a comma right at it gives an empty text, which to_int refuses.
  if (comma < yes + 4) throw std::invalid_argument("tree dump line without a yes child: '" + line + "'");
  b.yes_child = to_int(std::string_view(line).substr(yes + 4, comma - (yes + 4)), line);
  const std::size_t f = find_or_fail(line, "f");
  const std::size_t close = find_or_fail(line, "]");
  if (close < f) throw std::invalid_argument("tree dump line without a split condition: '" + line + "'");
  const std::string_view condition = std::string_view(line).substr(f, close - f);
  const std::size_t lt = condition.find('<');
  if (lt == std::string_view::npos) throw std::invalid_argument("tree dump line without '<': '" + line + "'");
  // The condition starts at its "f", so '<' is at position 1 or later and lt - 1 cannot wrap. In
  // "f12<-1.5e-05" lt is 3 and the attribute is the two characters after "f".
  b.split_feat = to_int(condition.substr(1, lt - 1), line);
  b.split_val = to_float(condition.substr(lt + 1), line);
  return b;
}

Leaf parse_leaf(std::string_view raw) {
  const std::string line = without_tabs(raw);
  Leaf l;
  l.node_id = to_int(std::string_view(line).substr(0, find_or_fail(line, ":")), line);
  // Everything after "leaf=" must be the number, so a line with statistics behind the value is
  // refused by to_float.
  l.logit = to_float(std::string_view(line).substr(find_or_fail(line, "leaf=") + 5), line);
  return l;
}

Tree make_tree(std::size_t line_index_start, const std::vector<std::string>& lines) {
  std::size_t end = line_index_start + 1;
  while (end < lines.size() && lines[end].find("booster") == std::string::npos) ++end;
  const std::size_t first = std::min(line_index_start + 1, end);
  const std::size_t n = end - first;
  Tree t;
  t.split_vals.assign(n, 0.0f);
  t.yes_children.assign(n, 0);
  t.split_feats.assign(n, 0);
  t.logits.assign(n, 0.0f);
  for (std::size_t i = first; i < end; ++i) {
    if (lines[i].find("leaf") != std::string::npos) {
      ++t.n_leaves;
      const Leaf l = parse_leaf(lines[i]);
      const std::size_t at = checked_index(l.node_id, n);
      // A leaf keeps the zeros assigned above in split_vals and split_feats; a branch likewise
      // keeps a zero logit.
      t.yes_children[at] = -1;
      t.logits[at] = l.logit;
    } else {
      const Branch b = parse_branch(lines[i]);
      const std::size_t at = checked_index(b.node_id, n);
      t.split_vals[at] = b.split_val;
      t.split_feats[at] = b.split_feat;
      t.yes_children[at] = b.yes_child;
    }
  }
  return t;
}

std::string write_dict_on_one_line(const std::vector<std::pair<int64_t, std::vector<float>>>& d,
                                   int64_t total_boosters) {
  return dict_text(d, total_boosters);
}

std::string write_dict_on_one_line(const std::vector<std::pair<int64_t, std::vector<int64_t>>>& d,
                                   int64_t total_boosters) {
  return dict_text(d, total_boosters);
}

void update_vlmstate(core::vlmstate::VLMModel& vlm, int64_t max_iter, const std::string& string_xgboost_model) {
  const std::vector<std::string> lines = split_lines(string_xgboost_model);
  std::vector<std::size_t> headers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("booster") != std::string::npos) headers.push_back(i);
  }
  // n_classes is a JSON value; anything but an integer counts as 0 and ends in the exception
  // below.
  const int64_t n_classes = vlm.n_classes.is_number_integer() ? vlm.n_classes.get<int64_t>() : 0;
  const int64_t total_boosters = n_classes * max_iter;
  if (total_boosters <= 0) {
    throw std::invalid_argument("no trees to keep (" + std::to_string(n_classes) + " classes, " +
                                std::to_string(max_iter) + " iterations)");
  }

  int64_t total_leaves = 0;
  std::vector<std::pair<int64_t, std::vector<float>>> split_vals, logits;
  std::vector<std::pair<int64_t, std::vector<int64_t>>> split_feats, yes_children;
  // Trees are keyed by their position in the dump. With 3 classes and max_iter 10, headers 0 to 29
  // are kept and the later ones are dropped.
  for (std::size_t number = 0; number < headers.size() && static_cast<int64_t>(number) < total_boosters; ++number) {
    Tree t = make_tree(headers[number], lines);
    total_leaves += t.n_leaves;
    const auto key = static_cast<int64_t>(number);
    split_vals.emplace_back(key, std::move(t.split_vals));
    yes_children.emplace_back(key, std::move(t.yes_children));
    split_feats.emplace_back(key, std::move(t.split_feats));
    logits.emplace_back(key, std::move(t.logits));
  }

  vlm.n_boosters = total_boosters;
  const double trees = static_cast<double>(total_boosters);
  // Mean leaves per tree times log2 of the tree count, cut to a whole number: 4 trees with 20
  // leaves give 5 * 2 = 10. A single tree gives 0, since log2(1) is 0.
  vlm.MEC = static_cast<int64_t>(std::trunc((static_cast<double>(total_leaves) / trees) * std::log2(trees)));
  vlm.split_vals_dict = write_dict_on_one_line(split_vals, total_boosters);
  vlm.split_feats_dict = write_dict_on_one_line(split_feats, total_boosters);
  vlm.yes_children_dict = write_dict_on_one_line(yes_children, total_boosters);
  vlm.logits_dict = write_dict_on_one_line(logits, total_boosters);
  // Saving comes last so that the tree count, MEC and the four tables are stored together.
  vlm.save();
}

}  // namespace tessaro::tools::measured_xgboost
