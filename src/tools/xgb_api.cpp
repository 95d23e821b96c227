/*
 * Opens the shared library, resolves its entry points by name into a table and hands out a
 * reference to one process-wide copy. xgb() holds a mutex across the load, so callers that arrive
 * during the first load wait for it. The loaded flag is set after load() returns, so an exception
 * leaves it false.
 */
#include "tools/xgb_api.h"

#include <dlfcn.h>

#include <iostream>
#include <mutex>
#include <type_traits>
#include <stdexcept>
#include <string>

namespace tessaro::tools {
namespace {

constexpr const char* kLibrary = "libxgboost.so.0";

void log_to_stderr(const char* message) { std::cerr << (message ? message : "") << '\n'; }

XgbApi load() {
  // RTLD_NOW makes an unresolved dependency fail here and not in the middle of training;
  // RTLD_LOCAL keeps the library's symbols out of later global lookups.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    throw std::runtime_error(std::string("cannot load the tree-boosting library: ") + (why ? why : kLibrary));
  }
  // The cast takes its type from the table's field, so a pointer has the signature the C header
  // declares.
  auto bind = [lib](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (!fn) throw std::runtime_error(std::string("the tree-boosting library lacks ") + name);
  };
  XgbApi api{};
#define TESSARO_BIND(name) bind(api.name, #name)
  TESSARO_BIND(XGBGetLastError);
  TESSARO_BIND(XGBRegisterLogCallback);
  TESSARO_BIND(XGBSetGlobalConfig);
  TESSARO_BIND(XGDMatrixCreateFromMat);
  TESSARO_BIND(XGDMatrixSetFloatInfo);
  TESSARO_BIND(XGDMatrixFree);
  TESSARO_BIND(XGBoosterCreate);
  TESSARO_BIND(XGBoosterFree);
  TESSARO_BIND(XGBoosterSetParam);
  TESSARO_BIND(XGBoosterUpdateOneIter);
  TESSARO_BIND(XGBoosterEvalOneIter);
  TESSARO_BIND(XGBoosterPredictFromDMatrix);
  TESSARO_BIND(XGBoosterDumpModelEx);
  TESSARO_BIND(XGBoosterFeatureScore);
#undef TESSARO_BIND
  api.XGBRegisterLogCallback(&log_to_stderr);
  return api;  // the library stays open for the life of the process
}

}  // namespace

const XgbApi& xgb() {
  // A failed load is retried by the next caller, and reported to each.
  static std::mutex mu;
  static XgbApi api{};
  static bool loaded = false;
  std::lock_guard<std::mutex> lock(mu);
  if (!loaded) {
    api = load();
    loaded = true;
  }
  return api;
}

}  // namespace tessaro::tools
