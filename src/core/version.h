// The version strings this build carries, as the release build's stamping
// run wrote them.
#pragma once

namespace tessaro::core::version {

extern const char* const KIV_FULL_VERSION;
extern const char* const KIV_SHORT_VERSION;
extern const char* const KIV_STAGE;
extern const char* const KIV_PEP;
extern const char* const KIV_SRV_FULL_TAG;
extern const char* const KIV_SRV_SHORT_TAG;

}  // namespace tessaro::core::version
