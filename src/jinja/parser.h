// Turns template text into a syntax tree.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "jinja/ast.h"
#include "jinja/lexer.h"

namespace tessaro::jinja {

// Throws TemplateSyntaxError naming `name` and the line.
std::shared_ptr<const ast::Module> parse(std::string_view source, const std::string& name, const LexOptions& opts);

}  // namespace tessaro::jinja
