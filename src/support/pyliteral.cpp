/*
 * Reads Python literal text into Value trees, writes the trees back as source, and converts them
 * to and from JSON. Parser walks the text once with a single cursor, pos_, which its methods
 * share: each container or scalar method starts on its first character and leaves the cursor just
 * past its last. The methods recurse through value(), which carries the nesting depth. The
 * anonymous helpers hold Python's rules for number equality and dict keys, so comparison, lookup
 * and duplicate keys in a literal treat 1, 1.0 and True alike. Failures are thrown, so no partly
 * built tree reaches the caller.
 */
#include "support/pyliteral.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "support/pyformat.h"
#include "support/pyformat_detail.h"

namespace tessaro::support::pyliteral {
namespace {

// Merges several lambdas into one callable, so std::visit chooses the branch by the type of the
// stored alternative. The using line puts their call operators in one overload set.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas, whose types have no name to write down.
template <class... F>
Overload(F...) -> Overload<F...>;

// The number a value stands for in comparisons (bool and int are numbers in
// Python); false for anything else.
bool as_number(const Value& v, bool& is_int, long long& i, double& d) {
  if (auto b = std::get_if<bool>(&v.v)) { is_int = true; i = *b ? 1 : 0; return true; }
  if (auto p = std::get_if<long long>(&v.v)) { is_int = true; i = *p; return true; }
  if (auto p = std::get_if<double>(&v.v)) { is_int = false; d = *p; return true; }
  return false;
}

// The range test must come before the cast, because casting a double outside long long is
// undefined. Its negated form also turns away NaN. The upper bound is exclusive since 2**63 itself
// does not fit.
bool int_equals_double(long long i, double d) {
  // Exact comparison, as Python does: 2**53 + 1 != 2.0**53.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return false;
  return static_cast<long long>(d) == i;
}

// Linear search with Python equality, so looking for 1.0 finds a pair stored under 1 or True. The
// first match wins.
const Value* find_key(const Dict& d, const Value& key) {
  for (const auto& kv : d)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

// Order does not matter, as in Python. Equal sizes plus a one-way lookup suffice as long as keys
// are unique in each dict, which the parser ensures for literals it reads.
bool dict_equals(const Dict& a, const Dict& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* other = find_key(b, k);
    if (!other || *other != v) return false;
  }
  return true;
}

// A tuple is only as hashable as its items: (1, 2) may be a key, (1, [2]) may not.
bool hashable(const Value& v) {
  if (std::holds_alternative<List>(v.v) || std::holds_alternative<Dict>(v.v)) return false;
  if (auto t = std::get_if<Tuple>(&v.v))
    for (const auto& item : t->items)
      if (!hashable(item)) return false;
  return true;
}

void write_to(std::string& out, const Value& value);

// A text equal for exactly the keys Python's dict treats as the same key
// (1, 1.0 and True are one key), so big dict literals stay linear to read.
std::string key_text(const Value& key) {
  bool is_int = false;
  long long i = 0;
  double d = 0;
  if (as_number(key, is_int, i, d)) {
    // Whole floats take the integer spelling, so 1.0 gives "i1" like 1 and True, and -0.0 gives
    // "i0". The magnitude limit keeps the cast within long long.
    if (!is_int && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      is_int = true;
      i = static_cast<long long>(d);
    }
    return is_int ? "i" + std::to_string(i) : "f" + pyformat::float_repr(d);
  }
  if (auto t = std::get_if<Tuple>(&key.v)) {
    std::string out = "t(";
    // Each item is prefixed with its length, so that neighbouring texts cannot run together into
    // the same key. The tuple (1, 'a') becomes "t(2:i12:sa)".
    for (const auto& item : t->items) out += std::to_string(key_text(item).size()) + ":" + key_text(item);
    return out + ")";
  }
  if (auto str = std::get_if<std::string>(&key.v)) return "s" + *str;
  // Only None is left here for the parser, which refuses lists and dicts through hashable() before
  // asking for a key text.
  return "n";
}

// Appends to one shared string through the whole recursion, so nested containers need no temporary
// strings of their own.
void write_to(std::string& out, const Value& value) {
  std::visit(Overload{
                 [&](const None&) { out += "None"; },
                 [&](bool b) { out += b ? "True" : "False"; },
                 [&](long long i) { out += std::to_string(i); },
                 [&](double d) { out += pyformat::float_repr(d); },
                 [&](const std::string& s) { out += pyformat::repr_string(s); },
                 [&](const List& l) {
                   out.push_back('[');
                   for (std::size_t k = 0; k < l.size(); ++k) {
                     if (k) out += ", ";
                     write_to(out, l[k]);
                   }
                   out.push_back(']');
                 },
                 [&](const Tuple& t) {
                   out.push_back('(');
                   for (std::size_t k = 0; k < t.items.size(); ++k) {
                     if (k) out += ", ";
                     write_to(out, t.items[k]);
                   }
                   // Without this comma a one-item tuple would be written as (1), which reads back
                   // as the plain number 1.
                   if (t.items.size() == 1) out.push_back(',');
                   out.push_back(')');
                 },
                 [&](const Dict& d) {
                   out.push_back('{');
                   for (std::size_t k = 0; k < d.size(); ++k) {
                     if (k) out += ", ";
                     write_to(out, d[k].first);
                     out += ": ";
                     write_to(out, d[k].second);
                   }
                   out.push_back('}');
                 },
             },
             value.v);
}

// Recursive descent over one literal. Nothing is evaluated: names other than
// True/False/None, calls, operators and comprehensions are refused.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The end-of-text check is what limits the input to one literal: "1 2" and "'a' 'b'" both fail
  // here, so adjacent strings are not joined.
  Value document() {
    Value v = value(0);
    blanks();
    if (pos_ != s_.size()) fail("unexpected text after the literal");
    return v;
  }

 private:
  // Deep enough for any table we write; shallow enough for the stack.
  static constexpr int kMaxDepth = 200;

  [[noreturn]] void fail(const std::string& what) const { fail_at(what, pos_); }
  // Takes an explicit offset for errors noticed after the cursor has moved on, such as an
  // unterminated string, which is reported at its opening quote.
  [[noreturn]] void fail_at(const std::string& what, std::size_t at) const {
    throw std::invalid_argument("not a Python literal: " + what + " at offset " + std::to_string(at));
  }

  // The end of the text reads as a NUL character, so callers can test the next character without a
  // bounds check of their own.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  // A backslash directly before a newline counts as blank, like Python's line continuation.
  // Comments are not skipped, so a '#' ends the blanks and is refused by whoever reads next.
  void blanks() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') ++pos_;
      else if (c == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') pos_ += 2;
      else break;
    }
  }

  // Bytes from 0x80 up count as name characters, so a non-ASCII word is reported whole instead of
  // being cut in the middle of a UTF-8 sequence.
  static bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  Value value(int depth) {
    // The outermost value has depth 0 and each container passes depth + 1, so depth 200 is still
    // read and 201 is refused before any further recursion.
    if (depth > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth));
    blanks();
    char c = peek();
    switch (c) {
      case '[': return Value(sequence(']', depth));
      case '(': return paren(depth);
      case '{': return dict(depth);
      case '\'': case '"': return Value(string());
      // A sign always leads to number(), so "-True" fails there with "expected a number".
      case '-': case '+': case '.': return number();
      default: break;
    }
    if (c >= '0' && c <= '9') return number();
    if (ident_char(c)) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && ident_char(s_[pos_])) ++pos_;
      // The whole word is taken before comparing, so "Trueish" is an unknown name and not True
      // followed by stray text.
      std::string_view word = s_.substr(start, pos_ - start);
      if (word == "True") return Value(true);
      if (word == "False") return Value(false);
      if (word == "None") return Value(None{});
      fail_at("unknown name '" + std::string(word) + "'", start);
    }
    fail(pos_ >= s_.size() ? "unexpected end of text" : "unexpected character");
  }

  // Items up to `close`, trailing comma allowed; the opening bracket is at pos_.
  List sequence(char close, int depth) {
    ++pos_;
    List items;
    while (true) {
      blanks();
      // Testing for the closing bracket before each item accepts both the empty sequence and a
      // trailing comma. In "[1,]" the loop returns here on its second round, while "[,]" fails in
      // value().
      if (peek() == close) { ++pos_; return items; }
      items.push_back(value(depth + 1));
      blanks();
      if (peek() == ',') { ++pos_; continue; }
      if (peek() == close) { ++pos_; return items; }
      fail(std::string("expected ',' or '") + close + "'");
    }
  }

  // "()" and "(x,)" are tuples; "(x)" is only x in parentheses.
  Value paren(int depth) {
    ++pos_;
    blanks();
    if (peek() == ')') { ++pos_; return Value(Tuple{}); }
    Value first = value(depth + 1);
    blanks();
    if (peek() == ')') { ++pos_; return first; }
    if (peek() != ',') fail("expected ',' or ')'");
    // The rest is a sequence whose opening is the comma after the first item.
    List rest = sequence(')', depth);
    rest.insert(rest.begin(), std::move(first));
    return Value(Tuple{std::move(rest)});
  }

  Value dict(int depth) {
    ++pos_;
    Dict items;
    // Maps each key's text to its position in items, which avoids comparing a new key with all
    // earlier ones.
    std::unordered_map<std::string, std::size_t> index;
    while (true) {
      blanks();
      if (peek() == '}') { ++pos_; return Value(std::move(items)); }
      // Kept so that an unhashable key is reported where it begins, not where it ends.
      std::size_t key_at = pos_;
      Value key = value(depth + 1);
      if (!hashable(key)) fail_at("unhashable dict key", key_at);
      blanks();
      if (peek() != ':') fail("expected ':'");
      ++pos_;
      Value v = value(depth + 1);
      // items.size() is the position a new pair will take. In {1: 'a', True: 'b'} both keys have
      // the text "i1", so the second one only replaces the value and the result is {1: 'b'}. The
      // key text must be made before key is moved away.
      auto [slot, fresh] = index.emplace(key_text(key), items.size());
      if (fresh) items.emplace_back(std::move(key), std::move(v));
      else items[slot->second].second = std::move(v);  // first place, last value
      blanks();
      if (peek() == ',') { ++pos_; continue; }
      if (peek() == '}') { ++pos_; return Value(std::move(items)); }
      fail("expected ',' or '}'");
    }
  }

  // Requires exactly n digits. With n at most 8 the result just fits 32 bits, so v cannot
  // overflow.
  unsigned hex_digits(int n) {
    unsigned v = 0;
    for (int k = 0; k < n; ++k) {
      int d = pyformat::detail::hex_value(peek());
      if (d < 0) fail("truncated \\x, \\u or \\U escape");
      v = v * 16 + static_cast<unsigned>(d);
      ++pos_;
    }
    return v;
  }

  std::string string() {
    std::size_t start = pos_;
    char q = s_[pos_++];
    // Checked before reading on, since ''' would otherwise pass as an empty string followed by
    // another quote. A plain '' differs in its third character and returns empty in the loop.
    if (s_.substr(start, 3) == std::string(3, q) ) fail("triple-quoted strings are not supported");
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail_at("unterminated string", start);
      char c = s_[pos_++];
      if (c == q) return out;
      if (c == '\n' || c == '\r') fail_at("unterminated string", start);
      if (c != '\\') { out.push_back(c); continue; }
      if (pos_ >= s_.size()) fail_at("unterminated string", start);
      char e = s_[pos_++];
      switch (e) {
        // An escaped newline joins two source lines and adds nothing to the string.
        case '\n': break;
        case '\\': case '\'': case '"': out.push_back(e); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'v': out.push_back('\v'); break;
        // The two digits name a code point, not a raw byte, so \xe9 is stored as the two-byte
        // UTF-8 form of U+00E9.
        case 'x': pyformat::detail::append_utf8(out, hex_digits(2)); break;
        case 'u': case 'U': {
          char32_t cp = hex_digits(e == 'u' ? 4 : 8);
          if (cp > 0x10FFFF) fail("escape outside the Unicode range");
          // A lone surrogate has no UTF-8 form.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          pyformat::detail::append_utf8(out, cp);
          break;
        }
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
          unsigned v = static_cast<unsigned>(e - '0');
          // Up to three octal digits in all, the first being e. For \101, v goes 1, 8, 65, which
          // is 'A'.
          for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) v = v * 8 + static_cast<unsigned>(s_[pos_++] - '0');
          pyformat::detail::append_utf8(out, v);
          break;
        }
        case 'N': fail("\\N{...} escapes are not supported");
        default:
          // Python keeps an unknown escape as it stands.
          out.push_back('\\');
          out.push_back(e);
      }
    }
  }

  // The sign is kept apart from the digits, so the range check below works on the magnitude.
  // Blanks may follow the sign, as in "- 1".
  Value number() {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-' || peek() == '+') {
      negative = peek() == '-';
      ++pos_;
      blanks();
    }
    std::size_t digits_at = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ - from;
    };
    std::size_t whole = digits();
    bool is_float = false;
    std::size_t frac = 0;
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      frac = digits();
    }
    // One side of the point may be empty, so "1." and ".5" pass, but a lone "." or a bare sign
    // does not.
    if (whole == 0 && frac == 0) fail_at("expected a number", start);
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) fail("malformed exponent");
    }
    // Refuses digits that run into a name character: "1_000", "0x1f" and "5j" all stop here.
    if (ident_char(peek())) fail("malformed number");
    std::string text(s_.substr(digits_at, pos_ - digits_at));
    if (!is_float) {
      // Python allows repeated zeros but not "007", so only a leading zero with some nonzero digit
      // after it is refused.
      if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos)
        fail_at("leading zeros in an integer", digits_at);
      unsigned long long magnitude = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), magnitude);
      // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
      // without the minus are not.
      if (r.ec != std::errc() || magnitude > (negative ? 9223372036854775808ULL : 9223372036854775807ULL))
        fail_at("integer out of the 64-bit range", digits_at);
      // Negating in unsigned arithmetic wraps without overflow, which matters for 2**63, whose
      // positive form has no long long value.
      return Value(negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude));
    }
    double d = pyformat::detail::parse_decimal(text);
    // Negating after the conversion keeps the sign of -0.0.
    return Value(negative ? -d : d);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Numbers are compared by value before the type check, since True, 1 and 1.0 are different
// alternatives. Containers compare their items through this same operator, so [1, 2.0] equals
// [1.0, 2], but a list never equals a tuple.
bool Value::operator==(const Value& o) const {
  bool ai = false, bi = false;
  long long ia = 0, ib = 0;
  double da = 0, db = 0;
  if (as_number(*this, ai, ia, da) && as_number(o, bi, ib, db)) {
    if (ai && bi) return ia == ib;
    if (!ai && !bi) return da == db;
    return ai ? int_equals_double(ia, db) : int_equals_double(ib, da);
  }
  if (v.index() != o.v.index()) return false;
  return std::visit(Overload{
                        [](const None&) { return true; },
                        [&](const std::string& s) { return s == std::get<std::string>(o.v); },
                        [&](const List& l) { return l == std::get<List>(o.v); },
                        [&](const Tuple& t) { return t.items == std::get<Tuple>(o.v).items; },
                        [&](const Dict& d) { return dict_equals(d, std::get<Dict>(o.v)); },
                        [](const auto&) { return false; },
                    },
                    v);
}

// Gives nullptr for a value that is no dict as well as for an absent key. The pointer refers into
// this value's own dict and dies when that dict changes.
const Value* Value::find(const Value& key) const {
  const Dict* d = std::get_if<Dict>(&v);
  return d ? find_key(*d, key) : nullptr;
}

std::string write(const Value& v) {
  std::string out;
  write_to(out, v);
  return out;
}

Value parse(std::string_view text) { return Parser(text).document(); }

nlohmann::ordered_json to_json(const Value& value) {
  using Json = nlohmann::ordered_json;
  return std::visit(Overload{
                        [](const None&) { return Json(nullptr); },
                        [](bool b) { return Json(b); },
                        [](long long i) { return Json(i); },
                        [](double d) { return Json(d); },
                        [](const std::string& s) { return Json(s); },
                        [](const List& l) {
                          // Starting from an explicit array keeps an empty list as []; a default
                          // Json would be null.
                          Json out = Json::array();
                          for (const auto& item : l) out.push_back(to_json(item));
                          return out;
                        },
                        [](const Tuple& t) {
                          Json out = Json::array();
                          for (const auto& item : t.items) out.push_back(to_json(item));
                          return out;
                        },
                        [](const Dict& d) {
                          Json out = Json::object();
                          for (const auto& [k, item] : d) {
                            const auto* s = std::get_if<std::string>(&k.v);
                            // Keys that are not text are written as literals, so None becomes
                            // "None" and (1, 2) becomes "(1, 2)". If 1 and '1' are both keys they
                            // meet under "1", and the later value stays.
                            out[s ? *s : write(k)] = to_json(item);
                          }
                          return out;
                        },
                    },
                    value.v);
}

Value from_json(const nlohmann::ordered_json& j) {
  using Json = nlohmann::ordered_json;
  switch (j.type()) {
    case Json::value_t::null: return Value(None{});
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(static_cast<long long>(j.get<std::int64_t>()));
    // The JSON library's parser stores non-negative integers as unsigned, so this is the usual
    // path for them. Values above INT64_MAX have no place in long long and are refused rather than
    // wrapped.
    case Json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw std::invalid_argument("integer out of the 64-bit range: " + std::to_string(u));
      return Value(static_cast<long long>(u));
    }
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get<std::string>());
    case Json::value_t::array: {
      List out;
      out.reserve(j.size());
      for (const auto& item : j) out.push_back(from_json(item));
      return Value(std::move(out));
    }
    case Json::value_t::object: {
      Dict out;
      out.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(Value(it.key()), from_json(it.value()));
      return Value(std::move(out));
    }
    // Binary and discarded values end up here.
    default: throw std::invalid_argument("binary values have no Python literal form");
  }
}

}  // namespace tessaro::support::pyliteral
