/*
 * Holds the build's version strings; the header's extern declarations give these const pointers
 * external linkage, so other sources can link to them.
 */
#include "core/version.h"

namespace tessaro::core::version {

const char* const KIV_FULL_VERSION = "v1.006-19-prod";
const char* const KIV_SHORT_VERSION = "latest";
const char* const KIV_STAGE = "prod";
const char* const KIV_PEP = "1.006.19";
const char* const KIV_SRV_FULL_TAG = "tessaro/kiv_srv:v1.006-19-prod";
const char* const KIV_SRV_SHORT_TAG = "tessaro/kiv_srv:latest";

}  // namespace tessaro::core::version
