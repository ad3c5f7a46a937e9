#include "pipeline/pipeline.hpp"

namespace pipeline {

Ref get_res(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "get_res"); return {}; }

}  // namespace pipeline
