// The Python methods that templates call on data values: "…".format(…),
// d.items(), d.get(k), s.upper(), …
#pragma once
#include <string>

#include "jinja/value.h"

namespace tessaro::jinja::methods {

// Calls obj.name(args) when `obj` has such a method; false when it has none
// (the caller then tries an attribute of that name).
bool call(const Value& obj, const std::string& name, const CallArgs& args, Value& out);

}  // namespace tessaro::jinja::methods
