#include "core/logme.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "core/logging.h"

namespace tessaro::core::logme {
namespace {

std::string strip(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string basename_of(const char* path) {
  std::string p = path ? path : "";
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The text of a source line when the source is at hand; empty otherwise.
std::string source_line(const char* file, int line) {
  std::ifstream in(file ? file : "");
  std::string text;
  for (int i = 0; i < line && std::getline(in, text); ++i) {
  }
  return in ? strip(text) : std::string();
}

std::string kind_of(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(typeid(e).name());
}

}  // namespace

std::string LOGLEVEL() {
  const char* raw = std::getenv("KIVDEBUG");
  std::string level = raw ? raw : "ERROR";
  for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return level;
}

void configure_from_env() {
  if (logging::configured()) return;
  std::string name = LOGLEVEL();
  if (name == "NONE") {
    logging::disable_all();
    return;
  }
  auto level = logging::level_from_name(name);
  if (!level) throw std::invalid_argument("Unknown level: '" + name + "'");
  logging::basic_config({*level, logging::Layout::Plain, ""});
}

void logme(bool verbose, const std::string& logfile) {
  logging::basic_config({logging::DEBUG, logging::Layout::Timestamped, logfile});
  // A long-lived backend calls this once per split: adding an output per call
  // would repeat every line once more each time, so an equal output is reused.
  logging::add_console_output(verbose ? logging::INFO : logging::ERROR, logging::Layout::Bare,
                              /*unless_present=*/true);
}

void eprint(const std::string& text) {
  std::string line = text + "\n";
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

void printException(const char* file, int line) {
  std::string what = "unknown failure", kind = "unknown";
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    what = e.what();
    kind = kind_of(e);
  } catch (...) {
  }
  const std::string where = basename_of(file);
  logging::emit("root", logging::INFO, file,
                "EXCEPTION in (" + where + ", line " + std::to_string(line) + " \"" +
                    source_line(file, line) + "\"): " + what);
  logging::emit("root", logging::INFO, file,
                "Traceback:\nTraceback (most recent call last):\n  File \"" + where + "\", line " +
                    std::to_string(line) + "\n" + kind + ": " + what);
}

void banner(const std::string& text, const char* logger) {
  constexpr std::size_t pad_length = 100;
  TESSARO_LOG(logger, logging::INFO, std::string(pad_length, '#'));
  TESSARO_LOG(logger, logging::INFO, std::string(pad_length / 2, ' ') + text);
  TESSARO_LOG(logger, logging::INFO, std::string(pad_length, '#'));
}

}  // namespace tessaro::core::logme
