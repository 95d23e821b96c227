// Text operations of Python's str that the filters and methods share.
// Widths and positions count Unicode code points, not bytes. Case mapping
// covers ASCII letters only.
#pragma once
#include <string>
#include <vector>

namespace tessaro::jinja::text {

std::string upper(const std::string& s);
std::string lower(const std::string& s);
std::string capitalize(const std::string& s);
// Jinja's title: each word after a blank or an opening bracket capitalised.
std::string title(const std::string& s);
std::string strip(const std::string& s, const std::string& chars, bool left, bool right);
// str.split(sep, maxsplit); sep null splits on runs of blanks.
std::vector<std::string> split(const std::string& s, const std::string* sep, long long maxsplit);
std::string replace(const std::string& s, const std::string& old, const std::string& with, long long count);
// ljust ('l'), rjust ('r'), center ('c') with a one-character fill.
std::string pad(const std::string& s, long long width, char how, const std::string& fill = " ");
// Jinja's truncate.
std::string truncate(const std::string& s, long long length, bool killwords, const std::string& end, long long leeway);
// Jinja's wordwrap (greedy, no hyphen breaking).
std::string wordwrap(const std::string& s, long long width, bool break_long_words, const std::string& wrapstring);
// Jinja's indent.
std::string indent(const std::string& s, const std::string& indention, bool first, bool blank);

}  // namespace tessaro::jinja::text
