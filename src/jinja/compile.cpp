#include "jinja/compile.h"

#include <openssl/sha.h>

namespace tessaro::jinja {

std::string template_key(const std::string& name) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string key = "tmpl_";
  for (unsigned char b : digest) {
    key += hex[b >> 4];
    key += hex[b & 0xF];
  }
  return key;
}

EmbeddedLoader::EmbeddedLoader(EmbeddedTable table) : table_(table) {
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

}  // namespace tessaro::jinja
