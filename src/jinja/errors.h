// Errors of the template engine. Every error that reaches a caller names the
// template and the line where it arose; what() reads
//   "<template>, line <n>: <message>".
#pragma once
#include <stdexcept>
#include <string>

namespace tessaro::jinja {

class TemplateError : public std::runtime_error {
 public:
  TemplateError(std::string message, std::string template_name = {}, int line = 0);

  const std::string& message() const { return message_; }
  const std::string& template_name() const { return template_name_; }
  int line() const { return line_; }
  bool has_location() const { return !template_name_.empty(); }

 private:
  static std::string compose(const std::string& m, const std::string& t, int line);
  std::string message_;
  std::string template_name_;
  int line_;
};

// Bad template text: unknown tag, unclosed block, bad expression.
class TemplateSyntaxError : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

// An Undefined value was used where a value is needed (attribute, arithmetic,
// ordering, call).
class UndefinedError : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

// The loader has no template of that name. message() is the loader's text
// (by default the name itself); name() is the requested name.
class TemplateNotFound : public TemplateError {
 public:
  explicit TemplateNotFound(std::string name, std::string message = {},
                            std::string template_name = {}, int line = 0);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A failure with no location yet; the renderer turns it into a TemplateError
// at the node being evaluated. Filters and host functions may throw it (or any
// std::exception) to report a bad argument.
class RenderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Undefined used in a forbidden way, before the location is known.
class UndefinedUse : public RenderError {
 public:
  using RenderError::RenderError;
};

}  // namespace tessaro::jinja
