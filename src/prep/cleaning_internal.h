// Helpers the table cleaner's source files share; not part of its interface.
#pragma once
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

// put_plain_decimal for a cell with 16 readable bytes from its start (a
// field read in place) and room for 18 bytes at out: cells in repr layout
// ([-]D[.F], see put_plain_decimal) are told apart with one compare per
// kind of character over the whole cell and copied in one 16-byte store.
inline char* put_decimal_in_place(char* out, std::string_view t) {
#if defined(__SSE2__)
  const std::size_t n = t.size();
  if (n == 0 || n > 16) return put_plain_decimal(out, t);
  const char* const s = t.data();
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  auto bits = [](__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); };
  const uint32_t valid = (1u << n) - 1;
  const uint32_t digits =
      bits(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('/')), _mm_cmplt_epi8(v, _mm_set1_epi8(':')))) & valid;
  const uint32_t dot = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))) & valid;
  const uint32_t minus = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))) & valid;
  if ((digits | dot | minus) != valid || (minus & ~1u) != 0 || (dot & (dot - 1)) != 0) {
    // Not [-]digits[.digits]: a decimal at all only if it starts as one.
    const char c = s[0];
    if ((c < '0' || c > '9') && c != '-' && c != '+' && c != '.') return nullptr;
    return put_plain_decimal(out, t);
  }
  const int point = dot != 0 ? __builtin_ctz(dot) : static_cast<int>(n);
  const int int0 = static_cast<int>(minus), n_int = point - int0;
  const uint32_t zeros = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('0'))) & valid;
  const bool leading_zero = ((zeros >> int0) & 1) != 0;
  if (n_int < 1 || n_int > 15 || (leading_zero && n_int > 1)) return put_plain_decimal(out, t);
  // The fraction's non-zero digits: none makes a whole number.
  const uint32_t fraction = digits & ~zeros & ~((2u << point) - 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  if (fraction == 0) {
    out[point] = '.';
    out[point + 1] = '0';
    return out + point + 2;
  }
  const int last = 32 - __builtin_clz(fraction), first = __builtin_ctz(fraction);
  const bool fits = leading_zero ? first - point - 1 <= 3 && last - first <= 15 : n_int + (last - point - 1) <= 15;
  return fits ? out + last : put_plain_decimal(out, t);
#else
  return put_plain_decimal(out, t);
#endif
}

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
