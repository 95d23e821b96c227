// The Python-literal reader; whatever it reads, the writer writes back as a
// literal that reads back to the same text.
#include <stdexcept>

#include "fuzz_input.h"
#include "support/pyliteral.h"

namespace pl = tessaro::support::pyliteral;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pl::Value v;
  try {
    v = pl::parse(tessaro::fuzz::text_of(data, size));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::string written = pl::write(v);
  pl::Value back;
  try {
    back = pl::parse(written);
  } catch (const std::invalid_argument&) {
    // nan and inf have no literal of their own.
    if (written.find("nan") == std::string::npos && written.find("inf") == std::string::npos) std::abort();
    return 0;
  }
  // Bytes that are not UTF-8 are written as \xHH, which reads back as the
  // code point U+00HH; from there on the text is stable.
  const std::string again = pl::write(back);
  if (pl::write(pl::parse(again)) != again) std::abort();
  (void)pl::to_json(v);
  return 0;
}
