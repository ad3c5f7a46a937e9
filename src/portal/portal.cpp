#include "portal/portal.hpp"

namespace portal {

Ref query_phone(PyObject*, PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "query_phone"); return {}; }
Ref query_activity(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "query_activity"); return {}; }
Ref query_means(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "query_means"); return {}; }
Ref query_details(PyObject*, PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "query_details"); return {}; }

}  // namespace portal
