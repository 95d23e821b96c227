// tessaro-backend: the backend's server mode.
#include "velmora/server.h"

int main(int argc, char** argv) { return tessaro::velmora::server::server_main(argc, argv); }
