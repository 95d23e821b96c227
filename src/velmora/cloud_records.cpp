/*
 * Turns text from outside the program into checked values. Service replies and session keys share
 * one bounded parser, which reports excess size, excess nesting and bad syntax alike as
 * std::runtime_error. The field helpers then take single members out of the parsed object, and
 * read_session_key() combines them into a key record. A key file's bytes lose their line feeds in
 * key_text() before the text is parsed.
 */
#include "velmora/cloud_records.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "support/fs.h"
#include "support/json_bounded.h"

namespace tessaro::velmora::cloud {

namespace jb = support::json_bounded;

namespace {

// `what` names the record in the error: "the reply", "the session key".
Value bounded(std::string_view text, const std::string& what) {
  // Checked before parsing, so the parser does no work on an oversized text; exactly
  // MAX_RECORD_BYTES still passes.
  if (text.size() > MAX_RECORD_BYTES)
    throw std::runtime_error(what + " is larger than " + std::to_string(MAX_RECORD_BYTES) + " bytes");
  try {
    return jb::parse(text);
  } catch (const jb::TooDeep& e) {
    throw std::runtime_error(what + " " + e.what());
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error(what + " is not JSON");
  }
}

}  // namespace

Value json_value(std::string_view body) { return bounded(body, "the reply"); }

// Valid JSON that is no object, such as an array or a number, also gives nullopt, so callers may
// look up members without a further type check.
std::optional<Value> json_object(std::string_view body) {
  try {
    Value v = json_value(body);
    if (v.is_object()) return v;
  } catch (const std::runtime_error&) {
  }
  return std::nullopt;
}

std::string field_text(const Value& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return "";
  // With the replace handler, bytes that are not UTF-8 inside a nested value do not make dump()
  // throw.
  return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, Value::error_handler_t::replace);
}

int port_number(const Value& v, const std::string& what) {
  long long port = 0;
  bool ok = false;
  if (v.is_number_integer()) {
    port = v.get<long long>();
    // An unsigned number is tested in its own type, because a value above the long long range
    // changes in the conversion: 18446744073709551615 would read as -1.
    ok = !v.is_number_unsigned() || v.get<unsigned long long>() <= 65535;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    // The whole text must be digits for the port to count: "8080" passes, while "80x" stops early
    // and " 80" does not start. The range is checked below for both forms.
    ok = !s.empty() && ec == std::errc() && end == s.data() + s.size();
  }
  if (!ok || port < 1 || port > 65535) throw std::runtime_error(what + " is not a port number (1 to 65535)");
  return static_cast<int>(port);
}

SessionKey read_session_key(std::string_view text) {
  const Value v = bounded(text, "the session key");
  if (!v.is_object()) throw std::runtime_error("the session key is not a JSON object");
  // Presence is tested first, because field_text() gives "" for a missing member and would hide
  // its absence.
  if (!v.contains("userid") || !v.contains("token")) throw std::runtime_error("the session key has no userid or token");
  SessionKey key{field_text(v, "userid"), field_text(v, "token"), std::nullopt, std::nullopt};
  if (v.contains("port")) key.port = port_number(v["port"], "the session key's port");
  if (v.contains("server")) key.server = field_text(v, "server");
  return key;
}

std::string read_key_text(const std::string& path) {
  try {
    return key_text(support::fs::read_regular(path, MAX_RECORD_BYTES));
  } catch (const std::runtime_error& e) {
    // A type of its own lets Quantor::read_key_file() treat an unreadable file apart from other
    // runtime errors.
    throw KeyFileError(e.what());
  }
}

std::string key_text(std::string_view bytes) {
  std::string text(bytes);
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

}  // namespace tessaro::velmora::cloud
