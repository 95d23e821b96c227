// XML-RPC requests for the operation table: what the server mode hands the
// body of each POST on /RPC2.
#pragma once
#include <string>

namespace tessaro::velmora::xmlrpc {

// Answers one XML-RPC request (its XML body) with the response XML; errors
// of an operation become faults.
std::string handle_request(const std::string& body);

}  // namespace tessaro::velmora::xmlrpc
