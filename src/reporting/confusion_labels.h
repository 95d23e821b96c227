// The class labels that name the rows of the predictor section's confusion
// matrices: entry i names class index i.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessaro::reporting {

// classmap is the run's class mapping as literal text ("{}" when there is
// none; else a Python or JSON mapping from label text to class index).
// Throws std::invalid_argument when the text is no such mapping.
std::vector<std::string> confusion_matrix_labels(const std::string& classmap, long long n_classes);

// Stores the list under "confusion_matrix_labels" of the system-meter result.
void add_confusion_matrix_labels(nlohmann::ordered_json& system_meter, const std::string& classmap,
                                 long long n_classes);

}  // namespace tessaro::reporting
