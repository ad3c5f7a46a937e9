// One owned reference to a Python object, and the few call helpers that hand back owned ones.
// A raw PyObject* anywhere else in the code is borrowed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <unordered_map>
#include <utility>

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }                 // a new reference
    static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return Ref(p); } // a borrowed one
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept
    {
        // Drop the old object last: its __del__ may run Python code that reads this slot.
        PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;  // copy: Ref::borrow(r.get())
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }                        // still ours
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }  // now the caller's
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A reference kept until the process ends. It is never released, because a release after
// the interpreter has been finalised would touch freed memory.
inline Ref& kept_forever() { return *new Ref(); }

namespace py {

inline Ref text(const char* utf8) { return Ref::steal(PyUnicode_FromString(utf8)); }

// The interned text of a string literal, made at its first use and kept: the keys and names
// the module looks up for every number are then neither decoded nor hashed again. Borrowed;
// null with an exception set. For texts with static storage only: the cache is keyed by address.
inline PyObject* name(const char* literal)
{
    static auto& cache = *new std::unordered_map<const char*, Ref>();  // never destroyed, like its references
    auto found = cache.find(literal);
    if (found != cache.end()) return found->second.get();
    Ref made = Ref::steal(PyUnicode_InternFromString(literal));
    if (!made) return nullptr;
    return cache.emplace(literal, std::move(made)).first->second.get();
}

// A string literal's interned text, owned.
inline Ref constant(const char* literal) { return Ref::borrow(name(literal)); }

inline Ref attr(PyObject* o, const char* literal)
{
    PyObject* key = name(literal);
    return key ? Ref::steal(PyObject_GetAttr(o, key)) : Ref();
}

// dict[key] = value, for a dictionary and a literal text key.
inline bool set_item(PyObject* dict, const char* literal, PyObject* value)
{
    PyObject* key = name(literal);
    return key && PyDict_SetItem(dict, key, value) == 0;
}

// o[key] for a text key, as the interpreter's item access does it.
inline Ref item(PyObject* o, const char* literal)
{
    PyObject* key = name(literal);
    return key ? Ref::steal(PyObject_GetItem(o, key)) : Ref();
}

// f(args...) with positional arguments only.
template <class... A>
Ref call(PyObject* f, A... args)
{
    PyObject* argv[] = {nullptr, args...};  // slot 0 lets the callee reuse the array
    return Ref::steal(PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr));
}

// A new list holding the given objects, in order.
inline Ref list(std::initializer_list<PyObject*> items)
{
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!out) return {};
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyList_SET_ITEM(out.get(), i++, Ref::borrow(item).release());
    return out;
}

// A new tuple holding the given objects, in order.
inline Ref tuple(std::initializer_list<PyObject*> items)
{
    Ref out = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!out) return {};
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyTuple_SET_ITEM(out.get(), i++, Ref::borrow(item).release());
    return out;
}

struct Keyword {
    const char* name;
    PyObject* value;
};

// f(*positional, **keywords), the keywords passed in the order given.
inline Ref call(PyObject* f, std::initializer_list<PyObject*> positional,
                std::initializer_list<Keyword> keywords)
{
    Ref args = tuple(positional);
    if (!args) return {};
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return {};
    for (const Keyword& k : keywords)
        if (!set_item(kwargs.get(), k.name, k.value)) return {};
    return Ref::steal(PyObject_Call(f, args.get(), kwargs.get()));
}

// o.method(args...)
template <class... A>
Ref call_method(PyObject* o, const char* literal, A... args)
{
    PyObject* method = name(literal);
    if (!method) return {};
    PyObject* argv[] = {o, args...};
    return Ref::steal(PyObject_VectorcallMethod(method, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                nullptr));
}

}  // namespace py

// Holds the pending exception aside while clean-up code runs, and sets it again afterwards;
// whatever the clean-up raises itself is dropped, the first error being the one to report.
class ErrorAside {
public:
    ErrorAside() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorAside()
    {
        PyErr_Clear();
        PyErr_Restore(type_, value_, traceback_);
    }
    PyObject* value() noexcept  // the exception object itself, normalised
    {
        PyErr_NormalizeException(&type_, &value_, &traceback_);
        return value_;
    }
    ErrorAside(const ErrorAside&) = delete;
    ErrorAside& operator=(const ErrorAside&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};
