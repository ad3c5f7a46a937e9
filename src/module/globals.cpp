// Global names looked up at each use, and the built-ins the module keeps for the process's life.
#include "module/globals.hpp"
#include "module/module.hpp"

namespace module {
namespace {

// Looks names up in the module's namespace and in builtins, and holds three objects in slots that
// are filled on the first success and then reused. keep_builtins() has to succeed before any
// lookup, because builtin_named() and global() read the builtins dictionary without checking that
// slot. Rebinding input or print in builtins later does not change an object already kept.
Ref& kept_builtins() { static Ref& r = kept_forever(); return r; }
Ref& kept_input() { static Ref& r = kept_forever(); return r; }
Ref& kept_print() { static Ref& r = kept_forever(); return r; }

// A name of the builtins module, as a borrowed object, or NameError.
PyObject* builtin_named(const char* name)
{
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return nullptr;
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(kept_builtins().get()), key.get());
    // A missing key leaves no exception behind, so NameError is set only then; an error from the
    // lookup itself is passed on unchanged.
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    return value;
}

}  // namespace

bool keep_builtins()
{
    if (kept_builtins()) return true;
    kept_builtins() = Ref::steal(PyImport_ImportModule("builtins"));
    return static_cast<bool>(kept_builtins());
}

PyObject* builtins_module() { return kept_builtins().get(); }

bool keep_input()
{
    if (kept_input()) return true;
    PyObject* input = builtin_named("input");
    if (!input) return false;
    kept_input() = Ref::borrow(input);
    return true;
}

Ref global(PyObject* module, const char* name)
{
    PyObject* key = py::name(name);
    if (!key) return {};
    for (PyObject* ns : {PyModule_GetDict(module), PyModule_GetDict(kept_builtins().get())}) {
        if (PyObject* value = PyDict_GetItemWithError(ns, key)) return Ref::borrow(value);
        // An error in the module's dictionary ends the search rather than falling through to
        // builtins.
        if (PyErr_Occurred()) return {};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return {};
}

PyObject* input() { return kept_input().get(); }

bool print(PyObject* object)
{
    if (!kept_print()) {
        // A failed lookup leaves the slot empty, so the next call tries again.
        PyObject* found = builtin_named("print");
        if (!found) return false;
        kept_print() = Ref::borrow(found);
    }
    return static_cast<bool>(py::call(kept_print().get(), object));
}

}  // namespace module
