// The JSON reader, and the writer on whatever it reads: reading back what
// was written gives the same text.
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
  // Bytes that are not UTF-8 are written as U+FFFD, so two keys may become
  // one; from the second writing on the text is stable.
  const std::string again = pj::dumps(pj::loads(pj::dumps(v, 2)), 2);
  if (pj::dumps(pj::loads(again), 2) != again) std::abort();
  return 0;
}
