// The `datetime` of a report's render context: a template turns epoch
// seconds into a local, zone-less date and time with fromtimestamp and
// formats it with strftime.
#pragma once
#include "jinja/value.h"

namespace tessaro::reporting {

jinja::Value date_facility();

}  // namespace tessaro::reporting
