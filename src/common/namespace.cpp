// Global names of the module, looked up where the interpreter would look them up.
#include "common/namespace.hpp"
#include "common/process.hpp"

namespace ns {

Ref global(PyObject* module, const char* name)
{
    PyObject* key = py::name(name);
    if (!key) return {};
    for (PyObject* names : {PyModule_GetDict(module), PyModule_GetDict(process::builtins())}) {
        if (PyObject* value = PyDict_GetItemWithError(names, key)) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return {};
}

}  // namespace ns
