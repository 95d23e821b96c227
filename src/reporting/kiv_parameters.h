// The glossary of the main command line's option words, and the two filters
// through which the HTML report explains a run's command line.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace tessaro::reporting::kiv_parameters {

using Value = nlohmann::ordered_json;

// Key (option word without its leading hyphens) -> entry with the fields
// longname, shortname, is_simple ("yes"/"no"/"maybe"), desc and link.
const Value& parameters();

// The documentation address every entry carries.
extern const char* const kLink;

// The entry for a command word that starts with "-", or null.
Value get_parameter(const Value& parameter1);
// False only for "-rank" followed by a word that starts with a digit.
bool decode_maybe_param(const Value& parameter1, const Value& parameter2);

}  // namespace tessaro::reporting::kiv_parameters
