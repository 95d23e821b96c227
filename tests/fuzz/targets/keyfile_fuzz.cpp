// The session key file's bytes, taken as the sign-in takes them: line
// feeds dropped, then read as the key record. A key that is accepted names
// a usable port.
#include <cstdlib>

#include "fuzz_input.h"
#include "velmora/cloud_records.h"

namespace cloud = tessaro::velmora::cloud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const cloud::SessionKey key = cloud::read_session_key(cloud::key_text(tessaro::fuzz::text_of(data, size)));
    if (key.port && (*key.port < 1 || *key.port > 65535)) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
