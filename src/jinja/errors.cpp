/*
 * Builds the text of what() from a message and an optional location, and keeps the parts for
 * callers that need them separately.
 */
#include "jinja/errors.h"

namespace tessaro::jinja {

std::string TemplateError::compose(const std::string& m, const std::string& t, int line) {
  // Without a template name the line number is left out too.
  if (t.empty()) return m;
  if (line <= 0) return t + ": " + m;
  return t + ", line " + std::to_string(line) + ": " + m;
}

// The base class is initialised first, so compose reads the strings before they are moved.
TemplateError::TemplateError(std::string message, std::string template_name, int line)
    : std::runtime_error(compose(message, template_name, line)),
      message_(std::move(message)),
      template_name_(std::move(template_name)),
      line_(line) {}

TemplateNotFound::TemplateNotFound(std::string name, std::string message,
                                   std::string template_name, int line)
    : TemplateError(message.empty() ? name : message, std::move(template_name), line),
      name_(std::move(name)) {}

}  // namespace tessaro::jinja
