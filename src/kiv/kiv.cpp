// The run frame: start of a run, session set-up and the final clean-up.
#include "kiv/kiv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>

#include "core/exitcodes.h"
#include "core/kiv_version.h"
#include "core/log.h"
#include "core/logging.h"
#include "kiv/argparse.h"
#include "kiv/driver.h"
#include "kiv/interrupts.h"
#include "kiv/output_checks.h"
#include "kiv/predictor_step.h"
#include "kiv/probes.h"
#include "kiv/spinner.h"
#include "kiv/startup.h"
#include "network/torch_engine.h"
#include "support/capture.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/pyformat.h"
#include "support/text.h"
#include "velmora/errors.h"
#include "velmora/local.h"
#include "velmora/meter.h"
#include "velmora/virtualos.h"

namespace tessaro::kiv {

namespace ec = core::exitcodes;
using support::text::upper;
namespace log = core::log;
using velmora::Meter;

namespace {

constexpr const char* LOGGER = "kiv";
constexpr const char* kPipGuide = "https://pip.pypa.io/en/stable/installation/";

// The exit-time action the session set-up registers (wipe or terminate).
std::function<void()>& exit_handler() {
  static std::function<void()> f;
  return f;
}

// The words as recorded: a LOGIN command's password word never appears.
std::vector<std::string> masked(const std::vector<std::string>& words) {
  std::vector<std::string> out = words;
  for (std::size_t at : password_positions(words)) out[at] = kiv::argparse::HIDDEN_WORD;
  return out;
}

// Removes the files this run made, whatever way the run ends.
struct FinalAction {
  Run& run;
  ~FinalAction() {
    remove_clean_and_stub();
    run.scratch_folder.reset();
  }
};

}  // namespace

std::optional<long long> column_number(const std::string& word) { return velmora::cleaning::parse_int(word); }

void load() {
  log::configure_from_env();
  reporting::attach_to_run_log();
  startup();
}

std::string Run::model_kind() const {
  return a.forcemodel && !a.forcemodel->empty() ? *a.forcemodel : DEFAULTMODEL;
}

void Run::fail(int code, const std::string& message) {
  log::critical(code, message);
  throw support::RunExit(code);
}

int Run::main() {
  FinalAction final_action{*this};
  try {
    start();
    name_downloads();
    session_setup();
    check_working_folder();
    output_name();
    acquire_inputs();
    select_columns();
    clean();
    cleanonly_and_model_kind();
    guarded_region();
  } catch (const support::RunExit& e) {
    // A stop that came before the run ends outranks an ending as a success.
    if (!e.has_code || e.code == 0) check_interrupt();
    throw;
  }
  check_interrupt();
  return 0;
}

void Run::start() {
  save_sysstdout();
  install_interrupt_handler(InterruptMode::Host);
  args.assign(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  log::command(masked(args));
  a = quantor_argparse(args);
  quantor_argparse_checker(a);
  if (a.forcesplit == 100) {
    a.riskoverfit = true;
    a.forcesplit = -1;
  }
  // With its fraction: the predictor's header reports the time from here.
  starttime = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (a.quiet) a.verbosity = 0;
  log::set_how_verbose(static_cast<int>(a.verbosity));
  Spinner::set_verbose_level(static_cast<int>(a.verbosity));
  log::session("server", a.server);
  const std::string compiled_as = canLocal() ? " (local execution)" : " (cloud)";
  log::session("kiv_version", core::kiv_version::KivVersion::get_version());
  log::session("compiled_as", compiled_as);
  log::session("velmora_version_min", support::pyformat::float_repr(MINVERSION));
  log::session("velmora_version_max", support::pyformat::float_repr(MAXVERSION));
  // Before anything is opened for writing, the JSON report's probe included.
  check_output_files(a);
  log::set_json_out(a.json, a.yes);
  a.quiet = true;
  warnings = 0;
  check_interrupt();
}

// The scratch clean table is made in the current folder (the backend tools
// find it by name there): a folder that cannot take it is refused before
// any input is fetched or question asked.
void Run::check_working_folder() {
  if (::access(".", W_OK | X_OK) == 0) return;
  const int err = errno;
  std::error_code ignored;
  fail(ec::kCleanFailed, ec::working_folder_unwritable(std::filesystem::current_path(ignored).string(),
                                                        std::strerror(err)));
}

void Run::session_setup() {
  if (a.runlocalonly)
    local_session();
  else
    cloud_session();
  const double v = Meter::version();
  if (v > MAXVERSION) fail(ec::kServerTooNew, ec::server_too_new(support::pyformat::float_repr(v)));
  if (v < MINVERSION) fail(ec::kServerTooOld, ec::server_too_old(support::pyformat::float_repr(v)));
  check_interrupt();
  set_interrupt_mode(InterruptMode::Abort);
  if (a.runlocalonly)
    exit_handler() = [] { Meter::wipe(); };
  else
    exit_handler() = [] { Meter::terminate(); };
  sysargs = argv;
  if (!sysargs.empty()) sysargs[0] = "tessaro";
}

void Run::local_session() {
  const std::string word = upper(a.input.at(0));
  if (word == "TERMINATE" || word == "WIPE") {
    log::critical(ec::kCloudCommandLocal, ec::kCloudCommandLocalMessage);
    reporting.print_basic();
    throw support::RunExit(ec::kCloudCommandLocal);
  }
  if (!canLocal()) {
    log::critical(ec::kNeedsCloud, ec::kNeedsCloudMessage);
    reporting.print_basic();
    throw support::RunExit(ec::kNeedsCloud);
  }
  const std::string kind = model_kind();
  auto missing = velmora::checkLibraries(kind == "NN" && !a.nopriming && !a.measureonly && !a.cleanonly);
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : " ") + m;
    if (velmora::hasPIP()) {
      log::error("Please run the following command:");
      log::error("python3 -m pip install " + names);
    } else {
      log::error("The following libraries are missing:" + names);
      log::error("Please install them using your favorite Python3 package manager.");
      log::error(std::string("We recommend pip: ") + kPipGuide);
    }
    if (std::find(missing.begin(), missing.end(), "torch") != missing.end()) {
      const std::string plugin = network::torch_engine::plugin_path();
      log::error(ec::network_plugin_unusable(plugin, path_exists(plugin)));
    }
    fail(ec::kMissingLocalLibraries, ec::kMissingLocalLibrariesMessage);
  }
  account_command(word);
  try {
    Meter::dontconnect(a.server, 8080, a.quiet);
  } catch (const velmora::WorkingFolderError& e) {
    // Not a refused sign-in: say which folder and why.
    log::critical(ec::kNotAuthorized, ec::working_folder_failed(e.what()), log::Failure(e));
    reporting.print_basic();
    throw support::RunExit(ec::kNotAuthorized);
  } catch (const std::exception& e) {
    TESSARO_LOG(LOGGER, core::logging::WARNING, std::string("dontconnect exception: ") + e.what());
    log::critical(ec::kNotAuthorized, ec::kNotAuthorizedMessage, log::Failure(e));
    reporting.print_basic();
    throw support::RunExit(ec::kNotAuthorized);
  }
}

// Runs one step of a session command that talks to the account service and
// ends the run by the step's real cause when it fails: an answer that cannot
// come (35), a refused sign-in (38), a service that cannot be reached or
// fails (42), an interrupt (-3). `way` says how to do without a terminal.
void Run::on_account(const char* way, const std::function<void()>& step) {
  try {
    step();
  } catch (const velmora::NoAnswer& e) {
    fail(ec::kNoAnswer, ec::error_text(ec::no_answer(e.prompt, way)) + ".");
  } catch (const velmora::Refused& e) {
    fail(ec::kNotAuthorized, ec::error_text(e.what()));
  } catch (const velmora::AuthenticationError& e) {
    fail(ec::kNotAuthorized, ec::error_text(e.what()));
  } catch (const velmora::ConnectionError& e) {
    fail(ec::kCannotConnect, ec::error_text(e.what()));
  } catch (const support::Interrupted&) {
    Meter::interrupted_at_sign_in();
  }
}

// LOGIN, LOGOUT and CHPASSWD act on the account alike on both paths and end
// the run; any other word returns.
void Run::account_command(const std::string& word) {
  const int port = static_cast<int>(a.port);
  if (word == "CHPASSWD") {
    on_account(ec::kChangePasswordWithoutTerminal, [&] {
      Meter::lightconnect(a.server, port);
      Meter::chpasswd(a.server, port);
    });
    TESSARO_LOG(LOGGER, core::logging::DEBUG, "User password changed.");
    reporting.print_basic();
    throw support::RunExit::without_code();
  }
  if (word == "LOGIN") {
    Meter::logout();
    std::optional<std::string> email, pswd;
    if (a.input.size() > 1) email = a.input[1];
    if (a.input.size() > 2) pswd = a.input[2];
    on_account(ec::kLoginWithoutTerminal, [&] { Meter::lightconnect(a.server, port, email, pswd); });
    log::note("User logged in.");
    reporting.print_basic();
    throw support::RunExit::without_code();
  }
  if (word == "LOGOUT") {
    Meter::logout();
    TESSARO_LOG(LOGGER, core::logging::DEBUG, "User logged out.");
    reporting.print_basic();
    throw support::RunExit::without_code();
  }
}

// The cloud session: reached only where the in-process backend is missing.
void Run::cloud_session() {
  if (!canRemote()) fail(ec::kMissingHttpsLibrary, ec::missing_https_library());
  const std::string word = upper(a.input.at(0));
  const int port = static_cast<int>(a.port);
  if (word == "TERMINATE") {
    on_account(ec::kLoginWithoutTerminal, [&] { Meter::lightconnect(a.server, port); });
    if (!Meter::terminate(a.server, port)) fail(ec::kTerminateFailed, ec::kTerminateFailedMessage);
    log::note("All cloud processes terminated.");
    reporting.print_basic();
    throw support::RunExit(0);
  }
  if (word == "WIPE") {
    on_account(ec::kLoginWithoutTerminal, [&] { Meter::lightconnect(a.server, port); });
    if (!Meter::terminate(a.server, port) || !Meter::wipe(a.server, port))
      fail(ec::kWipeFailed, ec::kWipeFailedMessage);
    log::note("All cloud files wiped.");
    reporting.print_basic();
    throw support::RunExit(0);
  }
  account_command(word);
  try {
    Meter::connect(a.server, port, a.quiet);
  } catch (const std::exception& e) {
    log::warning(e.what(), log::Failure(e));
    log::critical(ec::kCannotConnect, ec::cannot_connect(a.server, std::to_string(a.port)), log::Failure(e));
    throw support::RunExit(ec::kCannotConnect);
  }
}

void leave(int status) {
  // Whatever way the run ended (a stop before the session's own clean-up
  // was set up included), no scratch of it outlives it: the working
  // folder, the scratch tables, a table half written. Tool jobs still
  // running can make no more.
  support::fs::remove_scratch();
  if (velmora::virtualos::jobs_running() > 0) {
    support::capture::flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  std::exit(status);
}

int main(const std::vector<std::string>& argv) {
  Run run(argv);
  auto at_exit = [] {
    if (!exit_handler()) return;
    try {
      exit_handler()();
    } catch (...) {
    }
  };
  int code = 0;
  try {
    code = log::reporter_main([&] { return run.main(); });
  } catch (const support::RunExit& e) {
    at_exit();
    if (e.has_code && e.code != 0) throw;
    if (const int stopped = stop_after_report()) return stopped;
    throw;
  } catch (...) {
    at_exit();
    throw;
  }
  at_exit();
  if (code == 0) code = predictor_step::write_waiting_predictor();
  if (code == 0)
    if (const int stopped = stop_after_report()) return stopped;
  return code;
}

}  // namespace tessaro::kiv
