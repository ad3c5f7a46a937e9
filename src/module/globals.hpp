// The module's own use of the kept built-ins during a load.
#pragma once

#include "common/ref.hpp"

namespace module {

bool keep_builtins();        // the interpreter's builtins module, taken once
PyObject* builtins_module();  // borrowed; set once keep_builtins() succeeded
bool keep_input();           // `input`, taken once; NameError when builtins lacks it

}  // namespace module
