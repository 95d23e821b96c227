// The backend's version number and about banner, and the two conversions
// between a version number and a (major, first digit, rest) triple.
//
// Header-only so that the tool table can offer the `backendversion` command
// without the tools depending on the service library.
#pragma once
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/pyformat.h"

namespace tessaro::velmora::backendversion {

constexpr double VERSION = 0.991;

inline std::string version_text() { return support::pyformat::float_repr(VERSION); }
inline std::string ABOUT() { return "Tessaro Velmora(tm) Backend v" + version_text(); }

struct Triple {
  long long first = 0, second = 0, third = 0;
  bool operator==(const Triple& o) const {
    return first == o.first && second == o.second && third == o.third;
  }
};

namespace detail {
inline long long decimal(const std::string& s) {
  if (s.empty()) throw std::invalid_argument("invalid literal for int() with base 10: ''");
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) throw std::invalid_argument("invalid literal for int() with base 10: '" + s + "'");
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9')
      throw std::invalid_argument("invalid literal for int() with base 10: '" + s + "'");
  return std::stoll(s);
}
}  // namespace detail

// "1.105" -> (1, 1, 5); "1.2.3" -> (1, 2, 0). No point, or nothing after it:
// std::out_of_range; chunks that are no decimal integers: std::invalid_argument.
inline Triple totriple(const std::string& vstr) {
  std::vector<std::string> chunks;
  std::size_t start = 0;
  for (;;) {
    auto dot = vstr.find('.', start);
    chunks.push_back(vstr.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (chunks.size() < 2) throw std::out_of_range("list index out of range: no '.' in " + vstr);
  const std::string& major = chunks[0];
  const std::string& minor = chunks[1];
  if (minor.empty()) throw std::out_of_range("string index out of range: nothing after '.'");
  Triple t;
  t.first = detail::decimal(major);
  t.second = detail::decimal(minor.substr(0, 1));
  t.third = minor.size() < 2 ? 0 : detail::decimal(minor.substr(1));
  return t;
}
inline Triple totriple(double versionasfloat) {
  return totriple(support::pyformat::float_repr(versionasfloat));
}

// Elements after the third are ignored; fewer than three: std::out_of_range.
inline double tofloat(const std::vector<double>& versionastriple) {
  if (versionastriple.size() < 3) throw std::out_of_range("tuple index out of range");
  return versionastriple[0] + versionastriple[1] / 10.0 + versionastriple[2] / 100.0;
}

// The module run as a program: prints the version.
inline void run(const std::vector<std::string>&) { std::cout << version_text() << "\n"; }

}  // namespace tessaro::velmora::backendversion
