// The user store of the fuzz targets that reach the backend's operations:
// one user "u" whose token is "t", with a folder under the fuzz scratch dir.
#pragma once

#include <string>

#include "fuzz_input.h"
#include "velmora/rpcserver.h"

namespace tessaro::fuzz {

class OneUser : public velmora::rpcserver::UserStore {
 public:
  velmora::rpcserver::UserRecord authenticate_token(const std::string& token) override {
    velmora::rpcserver::UserRecord r;
    r.valid = token == "t";
    r.userid = "u";
    r.userdir = scratch_dir() + "/u";
    return r;
  }
};

}  // namespace tessaro::fuzz
