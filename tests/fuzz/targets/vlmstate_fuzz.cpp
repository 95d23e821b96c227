// The model-state loader on any bytes as model.vlm, then the model facts
// text that the driver reads back.
#include <fstream>
#include <stdexcept>

#include "core/vlmstate.h"
#include "fuzz_input.h"
#include "support/pyliteral.h"

namespace vs = tessaro::core::vlmstate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = tessaro::fuzz::scratch_dir() + "/model.vlm";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  vs::VLMModel m(path);
  try {
    m.load();
  } catch (const std::runtime_error&) {
    return 0;
  }
  try {
    tessaro::support::pyliteral::parse(vs::model_info_literal(m.get_model_info()));
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
