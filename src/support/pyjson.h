// JSON exactly as Python's json.dumps writes it, and a reader that accepts
// the NaN/Infinity/-Infinity that json.dumps may emit.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessaro::support::pyjson {

// json.dumps(v) (indent < 0: ", " and ": " separators on one line) or
// json.dumps(v, indent=n). ensure_ascii as Python's default: non-ASCII
// becomes \uXXXX (surrogate pairs above the BMP). Floats are written with
// Python's repr (1e+16, 2.0, NaN, Infinity, -Infinity).
std::string dumps(const nlohmann::ordered_json& v, int indent = -1);

// Parses JSON that may hold NaN, Infinity and -Infinity as bare words.
// Throws std::invalid_argument on malformed text.
nlohmann::ordered_json loads(std::string_view text);

}  // namespace tessaro::support::pyjson
