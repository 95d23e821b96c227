/*
 * Turns the text of a class mapping into a list of labels ordered by class index and stores it in
 * the result JSON. The text is parsed as a literal, its entries are reduced to label and number
 * pairs, and sorting these gives the list.
 */
#include "reporting/confusion_labels.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "support/pyformat.h"
#include "support/pyliteral.h"

namespace tessaro::reporting {

namespace pl = support::pyliteral;

std::vector<std::string> confusion_matrix_labels(const std::string& classmap, long long n_classes) {
  std::vector<std::string> labels;
  // Without a mapping the indices serve as labels, so 3 classes give 0, 1 and 2. The class count
  // is used only in this case.
  if (classmap == "{}") {
    for (long long i = 0; i < n_classes; ++i) labels.push_back(std::to_string(i));
    return labels;
  }
  pl::Value parsed;
  try {
    parsed = pl::parse(classmap);
  } catch (const std::exception& e) {
    throw std::invalid_argument("class mapping is not a literal mapping: " + std::string(e.what()));
  }
  const auto* dict = std::get_if<pl::Dict>(&parsed.v);
  if (!dict) throw std::invalid_argument("class mapping is not a mapping: " + classmap);

  std::vector<std::pair<std::string, double>> pairs;
  for (const auto& [key, index] : *dict) {
    // A label written as a number names its class by its text form.
    const auto* text = std::get_if<std::string>(&key.v);
    const std::string label_text = text ? *text : support::pyformat::str(pl::to_json(key));
    const std::string* label = &label_text;
    double i = 0;
    // The index may be an integer, a float or a bool. All become double so that they can be
    // compared with each other.
    if (const auto* n = std::get_if<long long>(&index.v)) i = static_cast<double>(*n);
    else if (const auto* d = std::get_if<double>(&index.v)) i = *d;
    else if (const auto* b = std::get_if<bool>(&index.v)) i = *b ? 1 : 0;
    else throw std::invalid_argument("class index of '" + *label + "' is not a number");
    pairs.emplace_back(*label, i);
  }
  // Only the order of the indices matters: b at 5 and a at 2 give a, b. Equal indices keep the
  // order of the mapping.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  for (auto& p : pairs) labels.push_back(std::move(p.first));
  return labels;
}

void add_confusion_matrix_labels(nlohmann::ordered_json& system_meter, const std::string& classmap,
                                 long long n_classes) {
  system_meter["confusion_matrix_labels"] = confusion_matrix_labels(classmap, n_classes);
}

}  // namespace tessaro::reporting
