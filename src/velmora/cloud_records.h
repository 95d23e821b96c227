// What the cloud session reads from outside: the account service's JSON
// replies and the session key file. Every reader here bounds the size and
// the nesting of what it takes and checks the values it hands on, so a
// crafted reply or key file ends in a one-line error, never a signal.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaro::velmora::cloud {

using Value = nlohmann::ordered_json;

// The most a JSON reply or a session key file may hold; the service's
// replies and keys are a few hundred bytes.
constexpr std::size_t MAX_RECORD_BYTES = std::size_t{4} << 20;

// A JSON object from a reply body; nullopt when it is not one.
std::optional<Value> json_object(std::string_view body);
// The JSON value of a reply body. Throws std::runtime_error (one line)
// when it is not JSON, or too large or too deep.
Value json_value(std::string_view body);
// The field as text ("" when absent); other values as their JSON text.
std::string field_text(const Value& object, const char* name);
// A port given as a JSON integer or as decimal text: 1 to 65535. Throws
// std::runtime_error naming `what` otherwise.
int port_number(const Value& v, const std::string& what);

// The session key record: user id and token, and the service's port and
// host when the key names them.
struct SessionKey {
  std::string userid, token;
  std::optional<int> port;
  std::optional<std::string> server;
};
// Throws std::runtime_error (one line) when the text is no session key.
SessionKey read_session_key(std::string_view text);
struct KeyFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A key file's whole text with every line feed removed. Throws
// KeyFileError when it cannot be read or is too large.
std::string read_key_text(const std::string& path);
// The same for the bytes of a key file.
std::string key_text(std::string_view bytes);

}  // namespace tessaro::velmora::cloud
