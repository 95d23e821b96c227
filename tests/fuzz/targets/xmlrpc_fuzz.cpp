// The server's request handler on any bytes as an HTTP body: the cheap
// reading of its token, the XML-RPC reading, the operation table's token and
// argument checks and the answer.
// Tools do not run here (a stand-in runner answers at once).
#include <sys/stat.h>

#include <stdexcept>

#include "fuzz_input.h"
#include "one_user.h"
#include "velmora/rpcserver.h"
#include "velmora/xmlrpc.h"

namespace rs = tessaro::velmora::rpcserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    ::mkdir((tessaro::fuzz::scratch_dir() + "/u").c_str(), 0700);
    rs::configure(std::make_shared<tessaro::fuzz::OneUser>(), tessaro::fuzz::scratch_dir());
    return true;
  }();
  (void)ready;
  const std::string body(tessaro::fuzz::text_of(data, size));
  (void)tessaro::velmora::xmlrpc::first_text_param(body);
  const std::string answer = tessaro::velmora::xmlrpc::handle_request(body);
  if (answer.find("<methodResponse>") == std::string::npos) std::abort();
  while (!rs::wait_idle(0)) {
  }
  return 0;
}
