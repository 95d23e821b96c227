/*
 * Gives the filters one way to mark Undefined, write log lines and turn loosely typed values into
 * C++ numbers. Undefined is carried as a discarded JSON value, which the text helpers test for
 * before handing a value to the Python formatter. Number conversion comes in two styles: whole and
 * fill throw on a wrong type, while number, parse_float and parse_int return nullopt and leave the
 * reaction to the caller. Both parsers trim blanks, take off one sign, remove underscores and then
 * require from_chars to use up the whole text.
 */
#include "reporting/filter_util.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "core/logging.h"
#include "support/pyformat.h"

namespace tessaro::reporting::filters {

Value undefined() { return Value(Value::value_t::discarded); }
bool is_undefined(const Value& v) { return v.is_discarded(); }

namespace util {

void warning(const std::string& text) {
  TESSARO_LOG(kLogger, core::logging::WARNING, text);
}

void debug(const std::string& text) {
  TESSARO_LOG(kLogger, core::logging::DEBUG, text);
}

std::string pystr(const Value& v) {
  if (is_undefined(v)) return "";
  return support::pyformat::str(v);
}

std::string type_name(const Value& v) {
  return is_undefined(v) ? "Undefined" : support::pyformat::type_name(v);
}

// Goes by the stored type, not the value: the float 3.0 is not whole. Bools need their own test
// because the JSON library does not class them as numbers.
bool is_whole(const Value& v) {
  return v.is_number_integer() || v.is_boolean();
}

std::optional<double> number(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  // Unsigned is tested first because is_number_integer is also true for it, and reading a value
  // above the signed range as long long would make it negative.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<unsigned long long>());
  if (v.is_number_integer()) return static_cast<double>(v.get<long long>());
  if (v.is_number_float()) return v.get<double>();
  return std::nullopt;
}

long long whole(const Value& v, const char* what) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  throw std::invalid_argument(std::string(what) + " must be a whole number, got '" + pystr(v) +
                              "'");
}

std::string fill(const Value& n, char c) {
  long long count = whole(n, "width");
  // The sign is tested before the cast, which would turn -1 into an enormous length.
  return count > 0 ? std::string(static_cast<std::size_t>(count), c) : std::string();
}

namespace {

// Only narrows the view; the characters still belong to the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Python accepts single underscores between digits in numerals.
std::optional<std::string> drop_underscores(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out += s[i];
      continue;
    }
    bool digit_before = i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]));
    bool digit_after = i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]));
    // "1_000" becomes "1000", while "_1", "1_" and "1__0" are refused.
    if (!digit_before || !digit_after) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<double> parse_float(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars accepts a minus itself, so without this test "+-5" would pass as a number.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  auto cleaned = drop_underscores(s);
  if (!cleaned) return std::nullopt;
  // from_chars takes no hexadecimal in the general format, as float() does.
  double x = 0;
  const char* first = cleaned->data();
  const char* last = first + cleaned->size();
  auto [ptr, ec] = std::from_chars(first, last, x, std::chars_format::general);
  // Text left over, as in "1.5x", refuses the whole input. A number out of range still gets past
  // here, since from_chars then consumes all of it.
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow goes to inf in Python; underflow to 0.
    x = std::strtod(cleaned->c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -x : x;
}

std::optional<long long> parse_int(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Requires a digit right after the sign, which rules out empty text and a second sign.
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return std::nullopt;
  auto cleaned = drop_underscores(s);
  if (!cleaned) return std::nullopt;
  unsigned long long magnitude = 0;
  const char* first = cleaned->data();
  const char* last = first + cleaned->size();
  auto [ptr, ec] = std::from_chars(first, last, magnitude);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  // The negative range reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are not.
  if (magnitude > 9223372036854775807ULL + (negative ? 1ULL : 0ULL)) return std::nullopt;
  // Negating while still unsigned avoids the signed overflow that the smallest value would cause.
  return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

}  // namespace util
}  // namespace tessaro::reporting::filters
