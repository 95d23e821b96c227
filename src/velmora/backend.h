// The facade's handle on a backend: the in-process operation table of a
// local run, or the XML-RPC client of a backend server.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tessaro::velmora {

using Value = nlohmann::ordered_json;

class RpcBackend {
 public:
  virtual ~RpcBackend() = default;
  // Calls an operation by name with positional arguments.
  virtual Value call(const std::string& op, const Value& args) = 0;
  // The pause between two busy questions of a long job's wait, cut short
  // by a console interrupt. A backend that can tell when its job ends may
  // return earlier.
  virtual void pause(double seconds);
  // The caller gives up on the running job (an interrupt ends the run): a
  // backend that runs it in this process ends its programs and hands the
  // standard streams back, so that the run's last words reach the console.
  virtual void abandon() {}
  // Asks the running job to end early with what it has; the job stays busy
  // until it has. A remote backend's job goes on.
  virtual void stop() {}
};

// The in-process backend (rpcserver) of a local run.
class LocalBackend : public RpcBackend {
 public:
  Value call(const std::string& op, const Value& args) override;
  void pause(double seconds) override;
  void abandon() override;
  void stop() override;
};

// A fault answered by a backend server.
struct RpcFault : std::runtime_error {
  int code;
  RpcFault(int c, const std::string& text) : std::runtime_error(text), code(c) {}
};

// XML-RPC over HTTPS (or HTTP) to <url>/RPC2, verifying the server's
// certificate: against cafile when given, else the system's authorities.
// A call the server turns away as busy (503) is sent again after the delay
// it asks, a few times at most.
class XmlRpcBackend : public RpcBackend {
 public:
  explicit XmlRpcBackend(std::string url, std::string cafile = "", double timeout_seconds = 0);
  Value call(const std::string& op, const Value& args) override;

 private:
  std::string url_, cafile_;
  double timeout_;
};

}  // namespace tessaro::velmora
