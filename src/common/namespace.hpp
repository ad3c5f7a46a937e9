// The module's global names, looked up at each use, and the builtins module's names.
#pragma once

#include "common/ref.hpp"

namespace ns {

// The value of a global name of the module at this moment: its namespace first, then the
// builtins module; NameError when neither has it. Never cached, so a rebinding counts at once.
// `name` is a string literal.
Ref global(PyObject* module, const char* name);

// The builtins module's `name` at this moment, or NameError. `name` is a string literal.
Ref builtin(const char* name);

}  // namespace ns
