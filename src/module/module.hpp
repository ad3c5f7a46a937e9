// What the other folders use of the module: its global names and the kept built-ins.
#pragma once

#include "common/ref.hpp"

namespace module {

// The value of a global name of the module at this moment: its namespace first, then the
// builtins module; NameError when neither has it. Never cached, so a rebinding counts at once.
// `name` is a string literal.
Ref global(PyObject* module, const char* name);

// The built-in `input` taken when the module was loaded.
PyObject* input();

// Writes one object's text form and a line end to standard output through the built-in
// `print`, taken at the first use and kept from then on.
bool print(PyObject* object);

}  // namespace module
