// JSON and CBOR from outside the program, read with their nesting bounded:
// a crafted text must run neither the reader nor a later walk over the
// value (a copy, a dump) out of stack.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace tessaro::support::json_bounded {

// Deeper than anything the program writes or reads on purpose.
constexpr std::size_t MAX_DEPTH = 200;

struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("nests deeper than " + std::to_string(MAX_DEPTH) + " levels") {}
};

// Throws nlohmann::ordered_json::parse_error for malformed input and TooDeep
// for input nested deeper than MAX_DEPTH.
nlohmann::ordered_json parse(std::string_view text);
nlohmann::ordered_json parse_cbor(std::string_view bytes);

}  // namespace tessaro::support::json_bounded
