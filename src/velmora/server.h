// The backend's server mode: the operation table over XML-RPC on /RPC2,
// over TLS unless told otherwise, one request at a time.
#pragma once

namespace tessaro::velmora::server {

// The tessaro-backend program; answers the process's exit status.
int server_main(int argc, char** argv);

}  // namespace tessaro::velmora::server
