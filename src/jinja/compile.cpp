/*
 * Names templates by hash on both sides of the embedding step: compile_templates writes each
 * listed template's text to a file named by its key, and EmbeddedLoader hashes a requested name to
 * find the table entry. The stored form is source text, not a parse tree, so a loaded template
 * still has to be parsed.
 */
#include "jinja/compile.h"

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>

namespace tessaro::jinja {

std::string template_key(const std::string& name) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string key = "tmpl_";
  for (unsigned char b : digest) {
    // High half first: byte 0x3f adds "3", then "f".
    key += hex[b >> 4];
    key += hex[b & 0xF];
  }
  return key;
}

EmbeddedLoader::EmbeddedLoader(EmbeddedTable table) : table_(table) {
  // The map points into the table's array, which must outlive the loader; of two equal keys the
  // first entry stays.
  for (std::size_t i = 0; i < table_.count; ++i) by_key_.emplace(table_.entries[i].key, &table_.entries[i]);
}

std::optional<std::string> EmbeddedLoader::load(const std::string& name) {
  std::string key = template_key(name);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) throw TemplateNotFound(name, name + " as " + key + " not found.");
  return std::string(reinterpret_cast<const char*>(it->second->data), it->second->size);
}

std::vector<std::string> EmbeddedLoader::list_templates() const {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < table_.count; ++i) names.emplace_back(table_.entries[i].name);
  return names;
}

std::size_t compile_templates(const Environment& env, const std::string& target_dir,
                              const std::function<void(const std::string&)>& log) {
  Loader* loader = env.loader();
  std::vector<std::string> names = loader ? loader->list_templates() : std::vector<std::string>{};
  if (names.empty()) throw TemplateError("the template loader lists no templates to compile");
  std::filesystem::create_directories(target_dir);
  for (const auto& name : names) {
    std::optional<std::string> source = loader->load(name);
    if (!source) throw TemplateNotFound(name);
    // The parsed template is dropped; only a thrown error matters here.
    env.from_string(*source, name);  // syntax check
    const std::string key = template_key(name);
    const std::filesystem::path out = std::filesystem::path(target_dir) / key;
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f << *source;
    // Flushing brings out buffered write errors, and a failed open, before the template is logged
    // as done.
    if (!f.flush()) throw TemplateError("cannot write " + out.string());
    if (log) log("Compiled \"" + name + "\" as " + key);
  }
  return names.size();
}

}  // namespace tessaro::jinja
