// The table cleaner on any bytes as a user's table: the cleaning pass and
// the strict cleaner, with and without a header.
#include <fstream>
#include <stdexcept>

#include "fuzz_input.h"
#include "prep/cleaning.h"

namespace cl = tessaro::velmora::cleaning;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = tessaro::fuzz::scratch_dir() + "/table.csv";
  static const std::string out = tessaro::fuzz::scratch_dir() + "/clean.csv";
  std::ofstream(in, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
  const bool headerless = size % 2;
  try {
    cl::clean(in, out, "", headerless);
  } catch (const std::runtime_error&) {  // refusals, ToolExit among them
  }
  try {
    cl::StrictState state;
    cl::strict_clean(in, out, state, size % 3 == 0 ? 2 : -1, headerless);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
