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
#include <vector>

#include "core/logging.h"
#include "core/throw_trace.h"

namespace tessaro::core::logme {
namespace {

std::string strip(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A source path from its project folder on ("src/tools/capacity.cpp"),
// whichever checkout or build folder compiled it; else its file name.
std::string project_path(const std::string& path) {
  std::size_t from = std::string::npos;
  for (const char* dir : {"/src/", "/tests/", "/bench/"}) {
    const auto at = path.rfind(dir);
    if (at != std::string::npos && (from == std::string::npos || at > from)) from = at;
  }
  if (from != std::string::npos) return path.substr(from + 1);
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text of a source line when the source is at hand; empty otherwise.
std::string source_line(const std::string& file, int line) {
  std::ifstream in;
#ifdef TESSARO_SOURCE_ROOT
  // Debug information may name a source relative to its build folder.
  if (!file.empty() && file[0] != '/') in.open(TESSARO_SOURCE_ROOT "/" + project_path(file));
#endif
  if (!in.is_open()) in.open(file);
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
  if (!logging::enabled_for(logging::INFO)) return;
  std::string what = "unknown failure", kind = "unknown";
  const void* thrown = nullptr;
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    what = e.what();
    kind = kind_of(e);
    thrown = dynamic_cast<const void*>(&e);
  } catch (...) {
  }
  // Innermost first; the handler's own place when the throw left no record.
  std::vector<throw_trace::Frame> frames = throw_trace::frames_of(thrown);
  if (frames.empty()) frames.push_back({file ? file : "", line, ""});
  const throw_trace::Frame& place = frames.front();
  logging::emit("root", logging::INFO, file,
                "EXCEPTION in (" + project_path(place.file) + ", line " + std::to_string(place.line) + " \"" +
                    source_line(place.file, place.line) + "\"): " + what);
  std::string trace = "Traceback:\nTraceback (most recent call last):\n";
  for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
    trace += "  File \"" + project_path(f->file) + "\", line " + std::to_string(f->line);
    if (!f->function.empty()) trace += ", in " + f->function;
    trace += "\n";
    const std::string text = source_line(f->file, f->line);
    if (!text.empty()) trace += "    " + text + "\n";
  }
  logging::emit("root", logging::INFO, file, trace + kind + ": " + what);
}

void banner(const std::string& text, const char* logger) {
  constexpr std::size_t pad_length = 100;
  TESSARO_LOG(logger, logging::INFO, std::string(pad_length, '#'));
  TESSARO_LOG(logger, logging::INFO, std::string(pad_length / 2, ' ') + text);
  TESSARO_LOG(logger, logging::INFO, std::string(pad_length, '#'));
}

}  // namespace tessaro::core::logme
