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

// Room enough for any one cell of a clean table: a number's text or a CRC.
constexpr std::size_t kMaxCellText = 32;

// Copies a cell's text (n <= 32 bytes) in two overlapping fixed-size moves,
// touching no byte outside either range: a library call per cell costs more
// than the copy itself.
inline char* put_short(char* p, const char* s, std::size_t n) {
  if (n >= 16) {
    std::memcpy(p, s, 16);
    std::memcpy(p + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(p, s, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(p, s, 4);
    std::memcpy(p + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    p[0] = s[0];
    p[n / 2] = s[n / 2];
    p[n - 1] = s[n - 1];
  }
  return p + n;
}

inline char* put_uint(char* p, uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

inline void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, put_uint(buf, v));
}

// The clean-table text of an ASCII decimal cell ([sign] digits [. digits]
// [e [sign] digits]) written at p, mostly straight from its digits; nullptr
// (nothing written) for any other cell.
char* put_plain_decimal(char* p, std::string_view field);

// Writes field's clean-table text at p (at most kMaxCellText bytes) and
// returns its end; append_converted in cleaning.h appends the same text.
char* put_converted(char* p, std::string_view field);
// The same for a field that put_plain_decimal refused.
char* put_number_or_hash(char* p, std::string_view field);

// An optional sign and decimal digits (any script), nothing else.
bool whole_number(std::string_view text, bool& neg, std::string& digits);

// Appends a key that is known to be new, skipping the object's search.
inline void push_unique(nlohmann::ordered_json& object, const std::string& key, long long value) {
  auto& items = object.get_ref<nlohmann::ordered_json::object_t&>();
  static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>>&>(items).emplace_back(key, value);
}

}  // namespace tessaro::velmora::cleaning
