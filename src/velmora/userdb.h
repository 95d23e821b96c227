// The server mode's user store and its cloud-credential companion.
#pragma once
#include <map>
#include <optional>
#include <string>

#include "velmora/rpcserver.h"

namespace tessaro::velmora {

// Users from a CSV file with the header email,token,userid; a user's folder
// is <usersdir>/<userid>. Only the listed tokens are accepted.
class CsvUserDb : public rpcserver::UserStore {
 public:
  // Throws std::runtime_error when the file cannot be read or is malformed.
  CsvUserDb(const std::string& dbfname, const std::string& usersdir);
  rpcserver::UserRecord authenticate_token(const std::string& token) override;
  std::size_t size() const { return users_.size(); }

 private:
  struct User {
    std::string email, token, userid;
  };
  std::vector<User> users_;
  std::string usersdir_;
};

// The cloud environment's credentials. This build runs in no cloud
// environment, so it is never set up.
namespace aws {
inline bool environment_is_setup() { return false; }
inline std::optional<std::string> get_sql_uri() { return std::nullopt; }
}  // namespace aws

}  // namespace tessaro::velmora
