// The client facade: the one way the driver reaches the backend. It keeps
// the session (file moves and the session token), the backend handle and the
// cloud session used for usage pings, and offers every backend operation as
// a class-level call: inputs are uploaded, base names are sent, long jobs are
// waited for.
#pragma once
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/backend.h"
#include "prep/cleaning.h"
#include "velmora/errors.h"
#include "velmora/session.h"

namespace tessaro::velmora {

using OptPath = std::optional<std::string>;

namespace meter {

// Seconds between two busy questions while a long job runs.
constexpr int HEARTBEATFREQ = 5;
// Buffered output chunks at which the table cleaner writes its buffer.
constexpr long long IOBUF = cleaning::IOBUF;

// The account service's host: a setting with no built-in value. While it is
// empty no usage ping is sent.
std::string& SERVER();

// The facade's module state; empty until a set-up operation fills it.
struct State {
  std::shared_ptr<MeterSession> quantor;
  std::shared_ptr<MeterSession> server_quantor;
  std::shared_ptr<RpcBackend> rpcserver;
};
State& state();

// Stand-ins for tests: how to make a cloud session for a server and port
// (default: Quantor), how to sign out (default: remove the stored keys), and
// how to reach a backend server at a URL (default: XmlRpcBackend).
struct CloudHooks {
  std::function<std::shared_ptr<MeterSession>(const std::string& server, int port)> make_session;
  std::function<void()> logout;
  std::function<std::shared_ptr<RpcBackend>(const std::string& url)> make_backend;
};
CloudHooks& cloud_hooks();

// Asked between the pauses of a long job's wait: true when the user asked to
// interrupt (the driver clears its own flag). A rigor run's wait then ends
// quietly; any other wait throws support::Interrupted.
void set_interrupt_check(std::function<bool()> check);

}  // namespace meter

class Meter {
 public:
  static std::string about();
  static double version();

  static std::string datameter(OptPath filename = {}, bool upload = false, bool json = false);
  // (ranking text or the backend's JSON, ignored columns joined by ",").
  // A table whose width differs from csvheader prints a message and throws
  // support::RunExit{1}.
  static std::pair<std::string, std::string> attributerank(const std::vector<std::string>& csvheader,
                                                           OptPath filename = {}, bool returnjson = false,
                                                           bool just_rank = false, long long topn = 0,
                                                           long long optimize_class = -1,
                                                           const std::vector<long long>& col_idxs_to_keep = {});
  static std::string modelmeter(OptPath modelname = {}, bool json = false);
  static std::string systemmeter(const std::string& pythonpredictor = "a.py", OptPath modelname = {},
                                 OptPath cleandata = {}, bool json = false, long long optimize_class = -1,
                                 bool upload = false);
  static std::string biasmeter(const std::string& pythonpredictor = "a.py", OptPath modelname = {},
                               OptPath cleandata = {}, bool json = false);
  static std::string estimateBuildTime(OptPath trainfile = {}, OptPath valfile = {}, long long rigor = 1,
                                       bool json = false);
  static std::string estimateRigorTime(OptPath trainfile = {}, OptPath valfile = {}, long long rigor = 10,
                                       bool json = false);
  // No backend offers this operation: the call fails after its uploads.
  static Value measuredBalance(OptPath trainprobfile = {}, OptPath valprobfile = {}, OptPath trainfile = {},
                               OptPath valfile = {});
  static std::string estimatePrimingTime(OptPath modelfile = {}, OptPath trainfile = {}, OptPath valfile = {},
                                         bool json = false);

  // The split and the builds throw JobFailed when their tool failed, with
  // the tool's one-line reason (as do the data meter and the ranking).
  static void splitTrainVal(OptPath filename = {}, const std::string& trainfile = "train.csv",
                            const std::string& valfile = "val.csv", bool download = false,
                            bool riskoverfit = false, bool cleanfile = false, bool upload = false,
                            long long forcesplit = -1);
  static void buildModel(OptPath modelfile = {}, OptPath trainfile = {}, OptPath valfile = {},
                         OptPath targetfile = {}, long long rigor = 1, bool balance = false);
  static void buildMEModel(OptPath modelfile = {}, OptPath trainfile = {}, OptPath valfile = {},
                           OptPath targetfile = {}, double target = 1.0);
  static void buildXGBModel(OptPath modelfile = {}, OptPath trainfile = {}, OptPath valfile = {});
  static void rigorRun(OptPath modelfile = {}, OptPath cleanfile = {}, OptPath targetfile = {},
                       long long rigor = 10, long long optimize_class = -1, bool balance = false,
                       bool upload = false, long long forcesplit = -1);
  static void primeModel(OptPath modelfile = {}, OptPath trainfile = {}, OptPath valfile = {},
                         OptPath targetfile = {}, double target = 1.0, long long favor_class = -1,
                         bool balance = false);

  static void printModel(OptPath modelfile = {});
  static void getONNXModel(const std::string& onnxfile, OptPath modelfile = {}, bool visualize = false);
  static void toPythonPredictor(OptPath vlmfile = {}, bool turbo = false);
  static std::string get_model_info();
  // Why the backend's last job failed, in one line (its tool's reason);
  // empty when it succeeded.
  static std::string lastJobFailure();

  // The facade's own strict table cleaner; nothing in the run uses it.
  static cleaning::StrictCleanResult clean(const std::string& filename, const std::string& outfile,
                                           int rounding = -1, bool headerless = false,
                                           const Value& mapping = Value::object());

  static bool exists(const std::string& localfile);
  static void upload(const std::string& filename);
  static void download(const std::string& remotefilename, const std::string& localfilename = "");
  static void prepareTemplates();
  static void finishTemplates();
  static bool wipe(const std::string& server = meter::SERVER(), int port = 8080);
  static bool terminate(const std::string& server = meter::SERVER(), int port = 8080);
  static void chpasswd(const std::string& server = meter::SERVER(), int port = 8080);
  static void logout();

  static void dontconnect(const std::string& server = meter::SERVER(), int port = 8080, bool quiet = false);
  static void lightconnect(const std::string& server = meter::SERVER(), int port = 8080,
                           const std::optional<std::string>& user_email = {},
                           const std::optional<std::string>& user_pswd = {});
  static void connect(const std::string& server = meter::SERVER(), int port = 8080, bool quiet = false);
  static void server_ping(const std::string& server, int port);
  // A console interrupt while signing in or at an account prompt: says
  // "CTRL-C" and ends the run with -3. A request to end the process (TERM,
  // HUP) keeps its own code.
  [[noreturn]] static void interrupted_at_sign_in();
};

}  // namespace tessaro::velmora
