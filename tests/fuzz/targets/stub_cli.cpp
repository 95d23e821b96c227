// Stand-ins for the two facts the command line of `tessaro` asks of the
// rest of the program, so its parser can be fuzzed on its own.
#include <string>

namespace tessaro {
namespace kiv {
bool canLocal() { return true; }
}  // namespace kiv
namespace velmora::meter {
std::string& SERVER() {
  static std::string server;
  return server;
}
}  // namespace velmora::meter
}  // namespace tessaro
