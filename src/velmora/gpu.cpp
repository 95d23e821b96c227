#include "velmora/gpu.h"

#include <dlfcn.h>

namespace tessaro::velmora {

// The tensor library reaches a GPU only through its CUDA part, which is not
// linked: without it installed there is no device to use, and asking costs
// nothing; with it, the CUDA runtime it brings counts the devices.
bool cuda_available() {
  void* torch_cuda = ::dlopen("libtorch_cuda.so", RTLD_LAZY | RTLD_LOCAL);
  if (!torch_cuda) return false;
  using DeviceCount = int (*)(int*);
  auto count = reinterpret_cast<DeviceCount>(::dlsym(torch_cuda, "cudaGetDeviceCount"));
  int n = 0;
  const bool available = count && count(&n) == 0 && n > 0;
  ::dlclose(torch_cuda);
  return available;
}

}  // namespace tessaro::velmora
