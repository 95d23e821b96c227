// Splits template text into tokens: plain text, the delimiters of {{ }} and
// {% %}, and the expression tokens inside them. Comments and raw blocks are
// resolved here, as are the whitespace rules (-, +, trim_blocks,
// lstrip_blocks); the parser sees only what is left.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::jinja {

enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
  Tok type;
  std::string text;  // text, name, operator or decoded string literal
  int line = 1;
  long long ival = 0;
  double fval = 0.0;
};

struct LexOptions {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
};

// Throws TemplateSyntaxError naming `name` and the line.
std::vector<Token> tokenize(std::string_view source, const std::string& name, const LexOptions& opts);

}  // namespace tessaro::jinja
