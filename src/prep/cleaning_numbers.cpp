#include "prep/cleaning.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "prep/cleaning_internal.h"

namespace tessaro::velmora::cleaning {

// ---- numbers --------------------------------------------------------------

namespace {

// First code points of the Unicode runs of decimal digits 0-9.
constexpr std::array<uint32_t, 66> kDigitZeros = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,
    0xc66,   0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,
    0x1810,  0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,
    0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066,
    0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0,
    0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2,
    0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

// Non-ASCII code points that count as white space.
constexpr std::array<uint32_t, 19> kSpaces = {0x85,   0xa0,   0x1680, 0x2000, 0x2001,
                                              0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                              0x2007, 0x2008, 0x2009, 0x200a, 0x2028,
                                              0x2029, 0x202f, 0x205f, 0x3000};

// Decodes one code point of valid or invalid UTF-8; invalid bytes give
// 0xFFFFFFFF (never a digit or a space).
uint32_t decode(std::string_view s, std::size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (n < 0 || i + static_cast<std::size_t>(n) > s.size()) return 0xFFFFFFFF;
  uint32_t cp = b & (0x3F >> n);
  for (int k = 0; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (c & 0x3F);
    ++i;
  }
  return cp;
}

// Python's first step of float()/int(): non-ASCII digits become ASCII
// digits and non-ASCII white space a blank; anything else non-ASCII makes
// the text invalid. Then surrounding ASCII white space is stripped.
bool to_ascii(std::string_view s, std::string& out) {
  out.clear();
  bool ascii = true;
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) { ascii = false; break; }
  if (ascii) {
    out.assign(s.data(), s.size());
  } else {
    for (std::size_t i = 0; i < s.size();) {
      uint32_t cp = decode(s, i);
      if (cp < 127) { out.push_back(static_cast<char>(cp)); continue; }
      if (std::find(kSpaces.begin(), kSpaces.end(), cp) != kSpaces.end()) { out.push_back(' '); continue; }
      auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), cp);
      if (it == kDigitZeros.begin() || cp - *(it - 1) > 9) return false;
      out.push_back(static_cast<char>('0' + (cp - *(it - 1))));
    }
  }
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = out.size();
  while (b < e && space(out[b])) ++b;
  while (e > b && space(out[e - 1])) --e;
  out.erase(e);
  out.erase(0, b);
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Copies a run of digits with single underscores between them into out.
// Returns the count of digits (0 when there is no run or an underscore is
// misplaced, in which case ok is cleared).
std::size_t take_digits(const std::string& s, std::size_t& i, std::string& out, bool& ok) {
  std::size_t n = 0;
  while (i < s.size()) {
    if (digit(s[i])) { out.push_back(s[i++]); ++n; continue; }
    if (s[i] == '_' && n > 0 && i + 1 < s.size() && digit(s[i + 1])) { ++i; continue; }
    if (s[i] == '_') ok = false;
    break;
  }
  return n;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

}  // namespace

std::optional<double> parse_float(std::string_view text) {
  // Most cells are plain ASCII decimals: read them in place.
  if (!text.empty()) {
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i < text.size() && (digit(text[i]) || text[i] == '.')) {
      double v = 0;
      auto r = std::from_chars(text.data() + i, text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return text[0] == '-' ? -v : v;
    }
    // Text cells: an ASCII start that no number text can have.
    const unsigned char c0 = static_cast<unsigned char>(text[0]);
    if (c0 < 0x80 && !digit(text[0]) && std::strchr("+-. \t\n\v\f\riInN", text[0]) == nullptr) return std::nullopt;
  }
  thread_local std::string s, lit;
  if (!to_ascii(text, s) || s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') { neg = s[0] == '-'; ++i; }
  std::string_view rest(s.data() + i, s.size() - i);
  if (iequals(rest, "inf") || iequals(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  lit.clear();
  bool ok = true;
  std::size_t int_digits = take_digits(s, i, lit, ok);
  std::size_t frac_digits = 0;
  if (ok && i < s.size() && s[i] == '.') {
    lit.push_back('.');
    ++i;
    if (i < s.size() && s[i] == '_') ok = false;
    frac_digits = take_digits(s, i, lit, ok);
  }
  if (!ok || int_digits + frac_digits == 0) return std::nullopt;
  long long exp10 = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) { eneg = s[i] == '-'; ++i; }
    std::string edigits;
    if (take_digits(s, i, edigits, ok) == 0 || !ok) return std::nullopt;
    for (char d : edigits) exp10 = std::min<long long>(exp10 * 10 + (d - '0'), 1000000000LL);
    if (eneg) exp10 = -exp10;
    lit.push_back('e');
    lit += std::to_string(exp10);
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero: tell them apart by the
    // decimal order of the first significant digit.
    std::size_t first = lit.find_first_of("123456789");
    std::size_t point = lit.find('.');
    if (point == std::string::npos) point = lit.find('e');
    if (point == std::string::npos) point = lit.size();
    long long order = exp10 + (static_cast<long long>(point) - static_cast<long long>(first));
    v = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

bool whole_number(std::string_view text, bool& neg, std::string& digits) {
  thread_local std::string s;
  if (!to_ascii(text, s) || s.empty()) return false;
  std::size_t i = 0;
  neg = false;
  if (s[0] == '+' || s[0] == '-') { neg = s[0] == '-'; ++i; }
  digits.clear();
  bool ok = true;
  return take_digits(s, i, digits, ok) > 0 && ok && i == s.size();
}

std::optional<long long> parse_int(std::string_view text) {
  thread_local std::string digits;
  bool neg = false;
  if (!whole_number(text, neg, digits)) return std::nullopt;
  long long v = 0;
  for (char d : digits) {
    if (v > (std::numeric_limits<long long>::max() - (d - '0')) / 10) {
      v = std::numeric_limits<long long>::max();
      break;
    }
    v = v * 10 + (d - '0');
  }
  return neg ? -v : v;
}

namespace {

// Writers put a cell's text at p and return the end; kMaxCellText bounds
// what one writes.

char* put(char* p, const char* text, std::size_t n) { return put_short(p, text, n); }

char* put_zeros(char* p, int n) {
  for (int i = 0; i < n; ++i) *p++ = '0';
  return p;
}

// Python's repr of a finite non-zero magnitude given as its shortest
// significant digits d1 d2 ... (nd of them, no leading or trailing zero) and
// its decimal exponent e (the value is d1.d2... x 10^e): positional notation
// for -4 <= e < 16, else d1.d2...e±XX.
char* put_repr_digits(char* p, const char* digits, int nd, int e) {
  const auto n = static_cast<std::size_t>(nd);
  if (e >= -4 && e < 16) {
    if (e < 0) {
      p = put(p, "0.", 2);
      p = put_zeros(p, -e - 1);
      return put(p, digits, n);
    }
    if (nd <= e + 1) {
      p = put(p, digits, n);
      p = put_zeros(p, e + 1 - nd);
      return put(p, ".0", 2);
    }
    p = put(p, digits, static_cast<std::size_t>(e + 1));
    *p++ = '.';
    return put(p, digits + e + 1, static_cast<std::size_t>(nd - e - 1));
  }
  *p++ = digits[0];
  if (nd > 1) {
    *p++ = '.';
    p = put(p, digits + 1, n - 1);
  }
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  const int a = e < 0 ? -e : e;
  if (a < 10) *p++ = '0';
  return std::to_chars(p, p + 3, a).ptr;
}

char* put_number_text(char* p, double x);

}  // namespace

// The common cell: [sign] ASCII digits [. digits] [e [sign] digits]. With at
// most 15 significant digits and a magnitude well inside the normal range,
// such a decimal comes back from its nearest double as its own digits (15
// digits always survive the round trip, and no shorter text can reach the
// same double), so repr(float(text)) is written straight from the text,
// with no conversion either way; other decimals go through their double.
// Anything else returns nullptr.
char* put_plain_decimal(char* out, std::string_view t) {
  const char* p = t.data();
  const char* const end = p + t.size();
  const char* const text = p;
  bool neg = false;
  if (p != end && (*p == '-' || *p == '+')) neg = *p++ == '-';
  const char* const int0 = p;
  while (p != end && digit(*p)) ++p;
  const char* const int1 = p;
  const char* frac0 = p;
  if (p != end && *p == '.') {
    frac0 = ++p;
    while (p != end && digit(*p)) ++p;
  }
  const char* const frac1 = p;
  if (int1 == int0 && frac1 == frac0) return nullptr;
  int exp10 = 0;
  if (p == end) {
    // Most cells are already in repr layout: [-]D[.F] with D a digit run
    // without leading zeros (or a single 0). Their text is their repr once
    // the fraction loses its trailing zeros ("1.50" is 1.5, "7" and "7.00"
    // are 7.0), as long as the decimal exponent stays positional (at most
    // 15 digits before the point, at most three zeros after "0.").
    const auto n_int = int1 - int0;
    if (*text != '+' && n_int > 0 && n_int <= 15 && (*int0 != '0' || n_int == 1)) {
      const char* d = frac1;
      while (d != frac0 && d[-1] == '0') --d;
      if (d == frac0) return put(put(out, text, static_cast<std::size_t>(int1 - text)), ".0", 2);
      if (*int0 != '0') {
        if (n_int + (d - frac0) <= 15) return put(out, text, static_cast<std::size_t>(d - text));
      } else {
        const char* s = frac0;
        while (*s == '0') ++s;
        if (s - frac0 <= 3 && d - s <= 15) return put(out, text, static_cast<std::size_t>(d - text));
      }
    }
  } else {
    if (*p != 'e' && *p != 'E') return nullptr;
    ++p;
    bool eneg = false;
    if (p != end && (*p == '-' || *p == '+')) eneg = *p++ == '-';
    const char* e0 = p;
    for (; p != end && digit(*p) && p - e0 < 4; ++p) exp10 = exp10 * 10 + (*p - '0');
    if (p == e0 || p != end) return nullptr;
    if (eneg) exp10 = -exp10;
  }

  // The significant digits run from the first non-zero digit to the last,
  // across the point: [a, b) in the integer part, then [c, d) in the fraction.
  const char *a = int0, *b = int1, *c = frac0, *d = frac1;
  int e = static_cast<int>(int1 - int0) - 1 + exp10;
  while (a != b && *a == '0') ++a;
  e -= static_cast<int>(a - int0);
  if (a == b) {
    while (c != d && *c == '0') ++c;
    e -= static_cast<int>(c - frac0);
    if (c == d) return neg ? put(out, "-0.0", 4) : put(out, "0.0", 3);  // every digit is 0
    while (d[-1] == '0') --d;
  } else {
    while (d != c && d[-1] == '0') --d;
    if (d == c)
      while (b[-1] == '0') --b;
  }
  const auto n_int = static_cast<std::size_t>(b - a), n_frac = static_cast<std::size_t>(d - c);
  if (n_int + n_frac > 15 || e < -300 || e > 300) {
    // Longer or extreme decimals: through their double.
    if (auto v = parse_float(t)) return put_number_text(out, *v);
    return nullptr;
  }
  char digits[32];
  put(put(digits, a, n_int), c, n_frac);
  if (neg) *out++ = '-';
  return put_repr_digits(out, digits, static_cast<int>(n_int + n_frac), e);
}

namespace {

char* put_number_text(char* p, double x) {
  if (std::isnan(x)) return put(p, "nan", 3);
  if (std::isinf(x)) return x < 0 ? put(p, "-inf", 4) : put(p, "inf", 3);
  if (std::signbit(x)) {
    *p++ = '-';
    x = -x;
  }
  if (x == 0) return put(p, "0.0", 3);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  // buf holds d[.ddd]e±XX: the first digit moves onto the point, so that
  // the significant digits run on, then the exponent follows the 'e'.
  const char* digits = buf;
  if (buf[1] == '.') buf[1] = buf[0], digits = buf + 1;
  const char* q = digits + 1;
  while (*q != 'e') ++q;
  const int nd = static_cast<int>(q - digits);
  int e = 0;
  for (const char* d = q + 2; d < r.ptr; ++d) e = e * 10 + (*d - '0');
  return put_repr_digits(p, digits, nd, q[1] == '-' ? -e : e);
}

}  // namespace

void append_number_text(std::string& out, double x) {
  char buf[kMaxCellText];
  out.append(buf, put_number_text(buf, x));
}

std::string number_text(double x) {
  std::string s;
  append_number_text(s, x);
  return s;
}

std::string integer_text(double whole) {
  if (!std::isfinite(whole)) throw std::overflow_error("cannot convert float infinity or NaN to integer");
  bool neg = whole < 0;
  double a = std::fabs(whole);
  if (a < 9007199254740992.0) {
    long long v = static_cast<long long>(a);
    if (v == 0) return "0";
    return (neg ? "-" : "") + std::to_string(v);
  }
  // Exact digits of mantissa * 2^exp in base 1e9 limbs.
  int exp = 0;
  double m = std::frexp(a, &exp);
  uint64_t mant = static_cast<uint64_t>(std::ldexp(m, 53));
  exp -= 53;
  std::vector<uint32_t> limbs;  // little-endian, base 1e9
  while (mant) { limbs.push_back(static_cast<uint32_t>(mant % 1000000000ULL)); mant /= 1000000000ULL; }
  for (int k = 0; k < exp; ++k) {
    uint64_t carry = 0;
    for (auto& l : limbs) {
      uint64_t v = static_cast<uint64_t>(l) * 2 + carry;
      l = static_cast<uint32_t>(v % 1000000000ULL);
      carry = v / 1000000000ULL;
    }
    if (carry) limbs.push_back(static_cast<uint32_t>(carry));
  }
  std::string s = neg ? "-" : "";
  s += std::to_string(limbs.back());
  for (std::size_t k = limbs.size() - 1; k-- > 0;) {
    std::string part = std::to_string(limbs[k]);
    s.append(9 - part.size(), '0');
    s += part;
  }
  return s;
}

uint32_t crc32_of(std::string_view text) {
  uLong c = ::crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    c = ::crc32(c, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(c);
}

namespace {
uint32_t crc_without_bad_chars(std::string_view field) {
  uLong c = ::crc32(0L, Z_NULL, 0);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= field.size(); ++i) {
    if (i == field.size() || bad_char(field[i])) {
      if (i > start)
        c = ::crc32(c, reinterpret_cast<const Bytef*>(field.data() + start), static_cast<uInt>(i - start));
      start = i + 1;
    }
  }
  return static_cast<uint32_t>(c);
}

}  // namespace

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    uint32_t cp = decode(text, i);
    bool space = cp == ' ' || (cp >= '\t' && cp <= '\r') || (cp >= 0x1c && cp <= 0x1f) ||
                 std::find(kSpaces.begin(), kSpaces.end(), cp) != kSpaces.end();
    if (!space) return false;
  }
  return true;
}

std::string remove_bad_chars(std::string_view x) {
  std::string out;
  out.reserve(x.size());
  for (char c : x)
    if (!bad_char(c)) out.push_back(c);
  return out;
}

char* put_number_or_hash(char* p, std::string_view field) {
  if (auto v = parse_float(field)) return put_number_text(p, *v);
  return put_uint(p, crc_without_bad_chars(field));
}

char* put_converted(char* p, std::string_view field) {
  if (char* end = put_plain_decimal(p, field)) return end;
  return put_number_or_hash(p, field);
}

void append_converted(std::string& out, std::string_view field) {
  char buf[kMaxCellText];
  out.append(buf, put_converted(buf, field));
}

std::string convert_field(std::string_view field) {
  std::string s;
  append_converted(s, field);
  return s;
}


}  // namespace tessaro::velmora::cleaning
