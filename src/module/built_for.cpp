// The version the load-time check compares with the running interpreter's. A build may claim
// another one (VORLEK_BUILT_FOR) to exercise that check.
#include "module/built_for.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef VORLEK_BUILT_FOR
#define VORLEK_BUILT_FOR Py_STRINGIFY(PY_MAJOR_VERSION) "." Py_STRINGIFY(PY_MINOR_VERSION)
#endif

namespace module {

extern const char kBuiltFor[] = VORLEK_BUILT_FOR;

}  // namespace module
