/*
 * Finds a shared library relative to the running executable, opens it at most once per process and
 * builds engines through the one C function looked up in it. load() and make() share a cached
 * function pointer behind a mutex, so the first successful call pays for opening and later ones
 * reuse it. make() gives the caller ownership of the new engine.
 */
#include "network/torch_engine.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace tessaro::network::torch_engine {
namespace {

constexpr const char* kPlugin = "libtessaro_torch.so";
constexpr const char* kFactory = "tessaro_torch_engine_new";

using Factory = Engine* (*)();

Factory open_plugin() {
  const std::string path = plugin_path();
  if (!std::filesystem::exists(path))
    throw std::runtime_error("the network training library is missing: " + path);
  // RTLD_NOW resolves undefined functions here, so an incomplete install fails with a message
  // instead of in the middle of training.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    throw std::runtime_error("cannot load the network training library: " + std::string(why ? why : path));
  }
  auto factory = reinterpret_cast<Factory>(::dlsym(lib, kFactory));
  if (!factory) throw std::runtime_error("the network training library lacks " + std::string(kFactory) + ": " + path);
  return factory;  // the library stays open for the life of the process
}

}  // namespace

std::string plugin_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A program at /opt/t/bin/x gives /opt/t/lib/tessaro/; an unreadable link puts the working
  // directory in place of /opt/t/bin.
  const std::filesystem::path folder = ec ? std::filesystem::current_path() : exe.parent_path();
  return (folder.parent_path() / "lib" / "tessaro" / kPlugin).string();
}

namespace {

Factory factory() {
  // A failed load is tried again by the next caller, and reported to each.
  static std::mutex mu;
  static Factory loaded = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (!loaded) loaded = open_plugin();
  return loaded;
}

}  // namespace

void load() { (void)factory(); }

std::unique_ptr<Engine> make() { return std::unique_ptr<Engine>(factory()()); }

}  // namespace tessaro::network::torch_engine
