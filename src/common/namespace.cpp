// Global names of the module, looked up where the interpreter would look them up.
#include "common/namespace.hpp"
#include "common/state.hpp"

namespace ns {

Ref global(PyObject* module, const char* name)
{
    PyObject* key = py::name(name);
    if (!key) return {};
    if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), key)) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
    return builtin(name);
}

Ref builtin(const char* name)
{
    PyObject* key = py::name(name);
    PyObject* builtins = process::loaded(process::state().builtins);
    if (!key || !builtins) return {};
    if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(builtins), key)) return Ref::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return {};
}

}  // namespace ns
