// tessaro-backend: the backend's server mode.
#include "support/openmp.h"
#include "velmora/server.h"

int main(int argc, char** argv) {
  tessaro::support::openmp::passive_waits();
  return tessaro::velmora::server::server_main(argc, argv);
}
