#include "batch/batch.hpp"

namespace batch {

Ref init(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "init"); return {}; }
Ref main(PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "main"); return {}; }

}  // namespace batch
