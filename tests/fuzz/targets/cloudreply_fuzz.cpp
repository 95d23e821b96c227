// The account service's replies, read as the session reads them: the
// sign-in reply's fields, the backend start's port and the checksum.
#include <cstdlib>

#include "fuzz_input.h"
#include "velmora/cloud_records.h"

namespace cloud = tessaro::velmora::cloud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto body = tessaro::fuzz::text_of(data, size);
  if (auto reply = cloud::json_object(body)) {
    const cloud::Value copy = *reply;  // copies and dumps walk the whole value
    (void)cloud::field_text(copy, "userid");
    (void)cloud::field_text(copy, "token");
    (void)cloud::field_text(copy, "key");
    try {
      const int port = cloud::port_number(copy.at("rpcport"), "rpcport");
      if (port < 1 || port > 65535) std::abort();
    } catch (const std::runtime_error&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
  try {
    (void)cloud::json_value(body).at("crc32");
  } catch (const std::runtime_error&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
