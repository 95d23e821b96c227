/*
 * Shortens, upper-cases and compares the endings of byte strings.
 */
#include "support/text.h"

#include <cctype>

namespace tessaro::support::text {

std::string cut_short(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  // Steps back over continuation bytes: "a" plus a two-byte character, cut at 2, gives "a...". The
  // dots come on top of `most`.
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace tessaro::support::text
