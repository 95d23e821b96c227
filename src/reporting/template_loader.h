// Where the renderer's templates come from.
#pragma once
#include <memory>

#include "jinja/environment.h"

namespace tessaro::reporting {

std::shared_ptr<jinja::Loader> default_template_loader();

}  // namespace tessaro::reporting
