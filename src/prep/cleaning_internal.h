// Helpers the table cleaner's source files share; not part of its interface.
#pragma once
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pyformat.h"

// Declared in the cleaner's own namespace: only its source files include this.
namespace tessaro::velmora::cleaning {

constexpr std::size_t kFieldLimit = 131072;  // characters, as the csv module allows

inline std::string shown(std::string_view s) { return support::pyformat::repr_string(s); }

inline std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + shown(path) + ": " + std::strerror(errno);
}

// Characters a text cell loses before its checksum is taken.
inline bool bad_char(char c) { return c == '"' || c == ',' || c == '(' || c == ')'; }

inline void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// An optional sign and decimal digits (any script), nothing else.
bool whole_number(std::string_view text, bool& neg, std::string& digits);

// Appends a key that is known to be new, skipping the object's search.
inline void push_unique(nlohmann::ordered_json& object, const std::string& key, long long value) {
  auto& items = object.get_ref<nlohmann::ordered_json::object_t&>();
  static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>>&>(items).emplace_back(key, value);
}

}  // namespace tessaro::velmora::cleaning
