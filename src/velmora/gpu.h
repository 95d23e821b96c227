// Whether the tensor library sees a usable CUDA device.
#pragma once

namespace tessaro::velmora {
bool cuda_available();
}
