// XML-RPC requests for the operation table: what the server mode hands the
// body of each POST on /RPC2.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/rpcserver.h"

namespace tessaro::velmora::xmlrpc {

// One request body, checked and parsed: its operation and arguments, or the
// fault response that refuses it.
struct Call {
  std::string method;
  rpcserver::Value args;
  std::string refusal;       // a whole fault response; empty for a call to run
  std::size_t elements = 0;  // the elements the body holds, by which parsing it costs
};

// Checks a body without parsing it: its refusal, or the elements it holds.
// One pass, by the body's size.
Call check_call(const std::string& body);
// Parses a body that check_call let through, once, into `call`'s operation
// and arguments (or its refusal). It costs by the elements and touches no
// state of the operations: the server parses every request without waiting
// for its turn.
void parse_call(const std::string& body, Call& call);
// Both.
Call read_call(const std::string& body);
// The text of a body's first parameter, a string value read as the parser
// reads it (blanks around a <string> element, references, CDATA sections),
// found without parsing the body: the session token of a call that takes
// one. Nothing when other markup is inside or it is longer than any token.
std::optional<std::string> first_text_param(std::string_view body);

// How an operation runs: rpcserver::call, or the server's turn around it.
using Runner = std::function<rpcserver::Value(const std::string& op, const rpcserver::Value& args)>;

// The response XML of a read call: its refusal, or its operation's result,
// the errors of the operation as faults. What `run` throws that is no
// std::exception passes through.
std::string answer(const Call& call, const Runner& run = rpcserver::call);

// Reads and answers one XML-RPC request (its XML body).
std::string handle_request(const std::string& body);

}  // namespace tessaro::velmora::xmlrpc
