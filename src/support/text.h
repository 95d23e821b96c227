// Outside text as messages quote it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro::support::text {

// How much of an outside name or value a message shows.
constexpr std::size_t SHOWN = 64;
// How much of a whole record from outside (a peer's fault text, a reply in
// a debug line) a message shows.
constexpr std::size_t SHOWN_RECORD = 1024;

// The text as an error or fault quotes what came from outside: the first
// `most` bytes, cut at the start of a UTF-8 character, then "..." when
// anything was left out. A crafted name of megabytes makes a short line.
std::string cut_short(std::string_view text, std::size_t most = SHOWN);

// The text with its ASCII letters in upper case (option words, metavars).
std::string upper(std::string s);

bool ends_with(std::string_view s, std::string_view tail);

}  // namespace tessaro::support::text
