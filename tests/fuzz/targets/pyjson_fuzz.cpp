// The JSON reader, and the writer on whatever it reads.
#include <stdexcept>

#include "fuzz_input.h"
#include "support/pyjson.h"

namespace pj = tessaro::support::pyjson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::ordered_json v;
  try {
    v = pj::loads(tessaro::fuzz::text_of(data, size));
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::string once = pj::dumps(v, 2);
  if (pj::dumps(pj::loads(once), 2) != once) std::abort();
  return 0;
}
