// Helpers shared by the cloud session's files: its logger, the request
// frame and the console prompts.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/logging.h"
#include "velmora/cloud_records.h"
#include "velmora/https.h"

namespace tessaro::velmora::cloud {

constexpr const char* LOGGER = "velmora.cloudconnect";
// Sign-in, password change and usage ping wait this long for the
// connection and then for each piece of the reply.
constexpr long LOGIN_TIMEOUT = 5;
// ... and this long for the whole exchange, however steadily the bytes come
// (cloudconnect::TEST_DEADLINE_ENV may shorten it).
constexpr long LOGIN_DEADLINE = 60;
// Bounds a sign-in, password change or usage ping request: the waits above
// and a reply of at most MAX_RECORD_BYTES.
void limit_as_sign_in(https::Request& r);
// The user family (start, terminate, wipe, transfers): the connection must
// come within this time, and the reply may stall no longer than USER_STALL.
constexpr long USER_CONNECT_TIMEOUT = 30;
constexpr long USER_STALL = 300;

inline void log_at(int level, const std::string& text) { TESSARO_LOG(LOGGER, level, text); }
inline void debug(const std::string& text) { log_at(core::logging::DEBUG, text); }

// The reply as a debug line shows it: token and key left out.
std::string shown(const std::optional<Value>& reply);

// Reads one line from standard input, acting on Ctrl-C within a tenth of a
// second; without echo when `secret` and standard input is a terminal.
// At end of input throws NoAnswer when standard input is no terminal, else
// std::runtime_error.
std::string read_line(const std::string& prompt, bool secret);

}  // namespace tessaro::velmora::cloud
