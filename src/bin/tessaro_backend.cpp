// tessaro-backend: the backend's server mode.
#include "support/openmp.h"
#include "support/stdout_check.h"
#include "velmora/server.h"

int main(int argc, char** argv) {
  tessaro::support::stdout_check::begin();
  tessaro::support::openmp::passive_waits();
  // server_main runs while the arguments are evaluated, so end starts only after the server has
  // returned its status.
  return tessaro::support::stdout_check::end("tessaro-backend", tessaro::velmora::server::server_main(argc, argv));
}
