// What the facade needs of a session: moving files to and from the user's
// folder on the backend side and supplying the session token. The local
// session and the cloud session both offer it.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tessaro::velmora {

class MeterSession {
 public:
  virtual ~MeterSession() = default;
  // True once signed in; false when refused.
  virtual bool login(const std::optional<std::string>& user_email = {},
                     const std::optional<std::string>& user_pswd = {}, bool disable_demo = false) = 0;
  virtual bool change_passwd() = 0;
  virtual bool terminate() = 0;
  virtual void download(const std::string& remotefname, const std::string& localfname = "") = 0;
  virtual std::string remote_crc32(const std::string& remotefname) = 0;
  virtual bool exists(const std::string& fname, const std::string& dirname = "") = 0;
  virtual bool upload(const std::string& fname, const std::string& dirname = "") = 0;
  virtual void prepareTemplates() = 0;
  virtual void finishTemplates() = 0;
  virtual int getRPCport() = 0;
  virtual int getPort() = 0;
  virtual std::string getActualServer() = 0;
  virtual std::string getToken() = 0;
  // The local session answers nothing (false); the cloud one true.
  virtual bool wipe() = 0;
  // Why the last sign-in could not reach the account service: the host
  // and port it tried, or that none is configured ("" when it was reached).
  virtual std::string service_problem() const { return ""; }
  // The usage ping; sessions that cannot send one do nothing.
  virtual void server_ping(const nlohmann::ordered_json& /*payload*/, const std::string& /*server*/,
                           int /*port*/) {}
};

}  // namespace tessaro::velmora
