// The table of templates embedded at build time. Defined by the generated
// source of the tessaro_templates library; link it to use this.
#pragma once
#include "jinja/compile.h"

namespace tessaro::jinja {

EmbeddedTable embedded_templates();

}  // namespace tessaro::jinja
