/*
 * Converts between ordered JSON values and text in the style of Python's json module. Writing
 * recurses through the value and appends to a single string, with numbers and escapes matching
 * Python's spelling. Reading is one forward pass in which a shared position moves through the text
 * and each parse method leaves it just after what it consumed. Bad input ends in
 * std::invalid_argument giving line, column and offset. Decoding, hex digits and decimal numbers
 * come from the pyformat helpers, so both areas treat them alike.
 */
#include "support/pyjson.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "support/pyformat.h"
#include "support/pyformat_detail.h"

namespace tessaro::support::pyjson {
namespace {

using Json = nlohmann::ordered_json;

void hex4(std::string& out, unsigned v) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
}

// ensure_ascii=True: everything outside printable ASCII is escaped. Bytes that
// are not UTF-8 cannot come from a Python str; they are written as U+FFFD.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t c = 0;
    // decode_utf8() moves i even when it fails, by one byte, so the loop always advances and each
    // bad byte gives one replacement character.
    if (!pyformat::detail::decode_utf8(s, i, c)) c = 0xFFFD;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // Code points past four hex digits are written as a surrogate pair. For U+1F600, v is
        // 0xF600; its top bits 0x3D give d83d and its low ten bits 0x200 give de00.
        if (c >= 0x10000) {
          unsigned v = static_cast<unsigned>(c) - 0x10000;
          hex4(out, 0xD800 | (v >> 10));
          hex4(out, 0xDC00 | (v & 0x3FF));
        } else {
          hex4(out, static_cast<unsigned>(c));
        }
    }
  }
  out.push_back('"');
}

// These cases must come before float_repr(), which spells them nan and inf. Reader::value()
// accepts the same three words, so they can be read back.
void write_float(std::string& out, double x) {
  if (std::isnan(x)) out += "NaN";
  else if (std::isinf(x)) out += x < 0 ? "-Infinity" : "Infinity";
  else out += pyformat::float_repr(x);
}

// Call it only with indent at 0 or more, as a negative value would turn into a huge size. An
// indent of 2 at level 3 gives 6 spaces.
void newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

// A negative indent puts everything on one line, such as {"a": [1, 2]}; 0 or more puts each item
// on its own line. The level is that of v itself, so items are indented at level + 1.
void write(std::string& out, const Json& v, int indent, int level) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: write_float(out, v.get<double>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array:
    case Json::value_t::object: {
      bool object = v.is_object();
      // Returning early keeps an empty container as {} or [] in indented output, with no line
      // break inside.
      if (v.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out.push_back(object ? '{' : '[');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // With indentation the comma stands alone, since a line break follows and a space would
        // trail at the end of the line.
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        if (object) {
          write_string(out, it.key());
          out += ": ";
        }
        write(out, it.value(), indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out.push_back(object ? '}' : ']');
      return;
    }
    default: throw std::invalid_argument("Object of type bytes is not JSON serializable");
  }
}

// A recursive-descent reader over the whole text; nesting is bounded so a
// hostile file cannot exhaust the stack.
class Reader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit Reader(std::string_view text) : s_(text) {}

  // The second skip allows trailing blanks; anything after them is an error, so the text holds
  // exactly one value.
  Json document() {
    skip_blanks();
    Json v = value(0);
    skip_blanks();
    if (pos_ != s_.size()) fail("Extra data");
    return v;
  }

 private:
  static constexpr int kMaxDepth = 1000;

  [[noreturn]] void fail(const std::string& what) const { fail_at(what, pos_); }

  [[noreturn]] void fail_at(const std::string& what, std::size_t at) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i)
      if (s_[i] == '\n') { ++line; line_start = i + 1; }
    throw std::invalid_argument(what + ": line " + std::to_string(line) + " column " +
                                std::to_string(at - line_start + 1) + " (char " +
                                std::to_string(at) + ")");
  }

  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // On a mismatch the position stays put, so value() reports the error at the start of the word.
  bool take(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json value(int depth) {
    // The outermost value has depth 0 and each container passes depth + 1, so a value at depth
    // 1000 is read and one at 1001 is refused.
    if (depth > kMaxDepth) fail("Nesting too deep");
    if (pos_ >= s_.size()) fail("Expecting value");
    switch (s_[pos_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 'n': if (take("null")) return nullptr; break;
      case 't': if (take("true")) return true; break;
      case 'f': if (take("false")) return false; break;
      case 'N': if (take("NaN")) return std::numeric_limits<double>::quiet_NaN(); break;
      case 'I': if (take("Infinity")) return std::numeric_limits<double>::infinity(); break;
      case '-':
        // Must be tried before number(), which demands a digit after the minus.
        if (take("-Infinity")) return -std::numeric_limits<double>::infinity();
        return number();
      default:
        if (s_[pos_] >= '0' && s_[pos_] <= '9') return number();
    }
    fail("Expecting value");
  }

  Json number() {
    std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) fail_at("Expecting value", start);
    // A leading zero is the whole integer part. "012" yields 0 and leaves "12" for the caller to
    // reject.
    if (s_[pos_] == '0') ++pos_;
    else while (digit()) ++pos_;
    bool integral = true;
    // The point is taken only with a digit after it; "1." reads as 1 and the point stays behind as
    // unexpected text.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      integral = false;
      ++pos_;
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t mark = pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digit()) {
        integral = false;
        while (digit()) ++pos_;
      } else {
        pos_ = mark;  // "1e" is the number 1 followed by junk, as in Python
      }
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integral) {
      std::int64_t i = 0;
      // Signed is tried first, then unsigned, so 9223372036854775808 is held exactly as unsigned,
      // while 18446744073709551616 falls through to a double.
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) return i;
      std::uint64_t u = 0;
      r = std::from_chars(first, last, u);
      if (r.ec == std::errc() && r.ptr == last) return u;
      // Beyond 64 bits Python keeps an exact int; the nearest double is the
      // closest we can hold.
    }
    return pyformat::detail::parse_decimal(std::string_view(first, static_cast<std::size_t>(last - first)));
  }

  // Reads without moving pos_, which lets string() look ahead at a second escape. Errors point at
  // the 'u', one before the digits.
  unsigned hex4_at(std::size_t at) {
    if (at + 4 > s_.size()) fail_at("Invalid \\uXXXX escape", at - 1);
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      int d = pyformat::detail::hex_value(s_[k]);
      if (d < 0) fail_at("Invalid \\uXXXX escape", at - 1);
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  std::string string() {
    // The opening quote's position is kept because an unterminated string is reported there, not
    // at the end of the text.
    std::size_t start = pos_++;
    std::string out;
    while (true) {
      std::size_t run = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
             static_cast<unsigned char>(s_[pos_]) >= 0x20)
        ++pos_;
      // Ordinary characters are appended in whole runs. Bytes from 0x80 up are copied as they
      // stand, without a UTF-8 check.
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) fail_at("Unterminated string starting at", start);
      char c = s_[pos_];
      if (c == '"') { ++pos_; return out; }
      if (c != '\\') fail("Invalid control character at");
      if (++pos_ >= s_.size()) fail_at("Unterminated string starting at", start);
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = hex4_at(pos_);
          pos_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            // The position moves past the second escape only if it is a low half; otherwise it is
            // read again as an escape of its own.
            unsigned low = hex4_at(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              // Joins the halves, ten bits each: d83d and de00 give 0x10000 + 0xF400 + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          // A lone surrogate has no UTF-8 form; it becomes U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          pyformat::detail::append_utf8(out, cp);
          break;
        }
        default: fail_at("Invalid \\escape", pos_ - 2);
      }
    }
  }

  Json array(int depth) {
    ++pos_;
    Json out = Json::array();
    skip_blanks();
    // An empty list is accepted only here, before any item. After a comma value() must find
    // something, so "[1,]" fails with "Expecting value".
    if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return out; }
    while (true) {
      skip_blanks();
      out.push_back(value(depth + 1));
      skip_blanks();
      if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
      if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return out; }
      fail("Expecting ',' delimiter");
    }
  }

  Json object(int depth) {
    ++pos_;
    Json out = Json::object();
    // ordered_json looks keys up linearly; an index keeps big objects linear.
    auto& items = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        *out.get_ptr<Json::object_t*>());
    // Maps each key to its position in items. Positions are stored instead of pointers because the
    // vector moves its elements when it grows.
    std::unordered_map<std::string, std::size_t> index;
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return out; }
    while (true) {
      skip_blanks();
      if (pos_ >= s_.size() || s_[pos_] != '"')
        fail("Expecting property name enclosed in double quotes");
      std::string key = string();
      skip_blanks();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_blanks();
      Json v = value(depth + 1);
      auto found = index.find(key);
      if (found != index.end()) {
        // The key keeps its first place and takes the newest value: {"a":1,"b":2,"a":3} gives a =
        // 3, then b = 2.
        items[found->second].second = std::move(v);  // the last one wins, as in a dict
      } else {
        // Must run before the next line, which moves key away and changes the size that serves as
        // its position.
        index.emplace(key, items.size());
        items.emplace_back(std::move(key), std::move(v));
      }
      skip_blanks();
      if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
      if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return out; }
      fail("Expecting ',' delimiter");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string dumps(const nlohmann::ordered_json& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

nlohmann::ordered_json loads(std::string_view text) { return Reader(text).document(); }

}  // namespace tessaro::support::pyjson
