// The session key file: read from disk as the sign-in reads it, then taken
// apart into the key record. A key that is accepted names a usable port.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "velmora/cloud_records.h"

namespace cloud = tessaro::velmora::cloud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = tessaro::fuzz::scratch_dir() + "/.velmora.key";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  try {
    const cloud::SessionKey key = cloud::read_session_key(cloud::read_key_text(path));
    if (key.port && (*key.port < 1 || *key.port > 65535)) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
