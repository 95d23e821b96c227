/*
 * Turns template names into parsed templates: a loader supplies the text, from_string parses it
 * under the environment's settings, and get_template keeps the result in a cache guarded by a
 * mutex. Templates hold a plain pointer back to the environment that made them.
 */
#include "jinja/environment.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jinja/parser.h"

namespace tessaro::jinja {

std::optional<std::string> MemoryLoader::load(const std::string& name) {
  auto it = sources_.find(name);
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemoryLoader::list_templates() const {
  std::vector<std::string> names;
  for (const auto& [k, v] : sources_) names.push_back(k);
  return names;
}

std::optional<std::string> FileSystemLoader::load(const std::string& name) {
  // Only plain relative names below the folder.
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return std::nullopt;
  // Checks each segment, so "a/../b" and "a//b" are refused while "a..b" passes.
  std::stringstream parts(name);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (part == ".." || part.empty()) return std::nullopt;
  std::filesystem::path p = std::filesystem::path(dir_) / name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> FileSystemLoader::list_templates() const {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir_, ec), end;
  // A missing or unreadable folder sets ec, which ends the loop and gives an empty list instead of
  // an exception.
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) names.push_back(std::filesystem::relative(it->path(), dir_).generic_string());
  }
  // Directory order is unspecified; sorting makes the list repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Environment::Environment(std::shared_ptr<Loader> loader, Settings settings)
    : loader_(std::move(loader)), settings_(settings) {
  add_builtin_tests(tests_);
  // The filters keep the addresses of both tables. The mutex member makes the environment
  // non-copyable, so these addresses hold for its lifetime.
  add_builtin_filters(filters_, tests_);
  add_builtin_globals(globals_);
}

std::function<bool(const std::string&)> Environment::autoescape_for(std::vector<std::string> extensions) {
  for (auto& e : extensions) {
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    e = "." + e;
  }
  return [extensions](const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The dot is part of the suffix: for "html", "PAGE.HTML" matches but "page.xhtml" does not.
    for (const auto& e : extensions)
      if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return true;
    return false;
  };
}

std::shared_ptr<const Template> Environment::get_template(const std::string& name) const {
  {
    // The lock is released before loading and parsing, so a slow template does not hold up other
    // threads. Failures are not cached.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
  }
  if (!loader_) throw TemplateNotFound(name, "no loader for template '" + name + "'");
  std::optional<std::string> source = loader_->load(name);
  if (!source) throw TemplateNotFound(name);
  auto t = from_string(*source, name);
  std::lock_guard<std::mutex> lock(mu_);
  // Two threads may have parsed the same name; emplace keeps the first result and both callers get
  // that one.
  return cache_.emplace(name, std::move(t)).first->second;
}

std::shared_ptr<const Template> Environment::from_string(std::string_view source, const std::string& name) const {
  LexOptions opts{settings_.trim_blocks, settings_.lstrip_blocks, settings_.keep_trailing_newline};
  // Decided once per template, so a later set_autoescape does not change templates already cached.
  bool escape = autoescape_ ? autoescape_(name) : false;
  return std::make_shared<const Template>(this, parse(source, name, opts), escape);
}

}  // namespace tessaro::jinja
