// Helpers shared by the filter files: the renderer's log lines, Python-like
// text forms and the number conversions that float() and int() perform.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "reporting/filters.h"

namespace tessaro::reporting::filters::util {

inline constexpr const char* kLogger = "reporting.reporting";

void warning(const std::string& text);
void debug(const std::string& text);

// str() of a value as Python prints it; Undefined prints as "".
std::string pystr(const Value& v);
// The name of a value's Python type, for debug lines.
std::string type_name(const Value& v);

// A whole-number argument (bool counts as 0/1); throws std::invalid_argument
// naming `what` otherwise.
long long whole(const Value& v, const char* what);
// `n` copies of c (none for n <= 0) with a whole-number n.
std::string fill(const Value& n, char c);

// float(text): blanks around, optional sign, decimal or nan/inf; nullopt
// otherwise.
std::optional<double> parse_float(std::string_view text);
// int(text): blanks around, optional sign, decimal digits (underscores
// between digits allowed); nullopt otherwise.
std::optional<long long> parse_int(std::string_view text);

// True for JSON numbers of the integer kinds and for bools.
bool is_whole(const Value& v);
// Number as double (ints, floats, bools); nullopt for anything else.
std::optional<double> number(const Value& v);

// The local time of an epoch second; throws std::out_of_range for instants
// the conversion cannot represent (years outside 1 to 9999).
std::tm local_time(long long seconds);
// strftime by POSIX directives. A naive time carries no zone, so its %Z and
// %z expand to nothing, as Python writes them.
std::string format_time(const std::string& format, const std::tm& tm, bool naive);

}  // namespace tessaro::reporting::filters::util
