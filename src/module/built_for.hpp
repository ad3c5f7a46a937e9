// The interpreter version ("X.Y") the module is built for, in a file of its own so that a build
// claiming another version recompiles nothing else.
#pragma once

namespace module {

extern const char kBuiltFor[];

}  // namespace module
