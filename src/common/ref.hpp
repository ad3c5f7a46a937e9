// One owned reference to a Python object, the few call helpers that hand back owned ones, and
// the error conventions every room follows: stop requests, the result of work a stop may cut
// short, the guard that sets a pending exception aside. A raw PyObject* elsewhere is borrowed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <utility>

class [[nodiscard]] Ref {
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

namespace py {

// The interned text of a string literal, made at its first use and kept for the process's life
// (common/state.cpp). Borrowed; null with an exception set.
PyObject* name(const char* literal);

inline Ref text(const char* utf8) { return Ref::steal(PyUnicode_FromString(utf8)); }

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

// The instance fields of an object whose type has them (its __dict__, made when it had none yet),
// or null with an exception set.
inline Ref instance_fields(PyObject* o) { return Ref::steal(PyObject_GenericGetDict(o, nullptr)); }

// The value of the field `literal` in `fields` (a dictionary), borrowed; null when absent, with an
// exception set only when the lookup itself failed.
inline PyObject* field(PyObject* fields, const char* literal)
{
    PyObject* key = name(literal);
    return key ? PyDict_GetItemWithError(fields, key) : nullptr;
}

// `module`, imported (or found among the loaded ones), and its attribute `attribute`.
inline Ref import_attr(const char* module, const char* attribute)
{
    Ref imported = Ref::steal(PyImport_ImportModule(module));
    return imported ? attr(imported.get(), attribute) : Ref();
}

// f(args...) with positional arguments only.
template <class... A>
Ref call(PyObject* f, A... args)
{
    PyObject* argv[] = {nullptr, args...};  // slot 0 lets the callee reuse the array
    return Ref::steal(PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr));
}

enum class Sequence { List, Tuple };

// A new list or tuple holding the given objects, in order.
template <Sequence Kind>
Ref sequence(std::initializer_list<PyObject*> items)
{
    const auto size = static_cast<Py_ssize_t>(items.size());
    Ref out = Ref::steal(Kind == Sequence::List ? PyList_New(size) : PyTuple_New(size));
    if (!out) return {};
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        if constexpr (Kind == Sequence::List)
            PyList_SET_ITEM(out.get(), i++, Ref::borrow(item).release());
        else
            PyTuple_SET_ITEM(out.get(), i++, Ref::borrow(item).release());
    }
    return out;
}

inline Ref list(std::initializer_list<PyObject*> items) { return sequence<Sequence::List>(items); }
inline Ref tuple(std::initializer_list<PyObject*> items) { return sequence<Sequence::Tuple>(items); }

struct Keyword {
    const char* name;
    PyObject* value;
};

// f(*positional, **keywords), the keywords passed in the order given; a keyword whose value is
// null is left out.
inline Ref call(PyObject* f, std::initializer_list<PyObject*> positional,
                std::initializer_list<Keyword> keywords)
{
    constexpr std::size_t kMost = 8;
    PyObject* argv[1 + kMost] = {nullptr};
    PyObject* names[kMost] = {};
    if (positional.size() + keywords.size() > kMost) {
        PyErr_SetString(PyExc_SystemError, "py::call: too many arguments");
        return {};
    }
    std::size_t n = 0;
    for (PyObject* arg : positional) argv[1 + n++] = arg;
    const std::size_t npositional = n;
    std::size_t nkeywords = 0;
    for (const Keyword& k : keywords) {
        if (!k.value) continue;
        if (!(names[nkeywords] = name(k.name))) return {};
        argv[1 + n++] = k.value;
        ++nkeywords;
    }
    Ref kwnames;
    if (nkeywords) {
        kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(nkeywords)));
        if (!kwnames) return {};
        for (std::size_t i = 0; i < nkeywords; ++i)
            PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(i), Ref::borrow(names[i]).release());
    }
    return Ref::steal(PyObject_Vectorcall(f, argv + 1, npositional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames.get()));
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

// Whether the pending exception asks the run to stop (Ctrl-C, an exit request): such an
// exception passes every place that otherwise drops what it catches.
inline bool stop_requested()
{
    return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

// The catch point of the extras (a display, a log record, the description of a failure), whose
// own failures must not change how a run ends: the pending exception is dropped, unless it asks
// the run to stop. True when it was dropped; false, the stop still pending, for the caller to
// return.
inline bool drop_unless_stop()
{
    if (stop_requested()) return false;
    PyErr_Clear();
    return true;
}

// Takes the pending exception: the exception object, normalised, with no exception set
// afterwards. For the catch points the rules name.
inline Ref take_error()
{
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

// Sets `error`, an exception object as take_error gives it, as the pending exception.
inline void set_error(Ref error)
{
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error.release());
#else
    PyObject* value = error.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// How work ended that a stop request may cut short: failed, with the exception set; done; or
// done and then stopped. A Ctrl-C or exit request that arrives once the work is done (a file
// already in place under its name) cannot undo it: it is held here, not pending, while the
// caller records the work, and raised after, so that what a run reports is what it left on disk.
class [[nodiscard]] Finished {
public:
    enum class How { Failed, Done, DoneThenStopped };

    static Finished failed() noexcept { return Finished(How::Failed); }
    static Finished done() noexcept { return Finished(How::Done); }
    bool has_failed() const noexcept { return how_ == How::Failed; }

    // For a step that follows the work: takes the pending exception when it is a stop request,
    // which then waits for the caller. False, any other exception left pending, when it is not.
    bool hold_stop()
    {
        if (!stop_requested()) return false;
        stop_ = take_error();
        how_ = How::DoneThenStopped;
        return true;
    }

    // Once the caller has recorded the work: true to go on, or false with the held stop raised.
    bool go_on()
    {
        if (how_ != How::DoneThenStopped) return true;
        set_error(std::move(stop_));
        return false;
    }

private:
    explicit Finished(How how) noexcept : how_(how) {}
    How how_;
    Ref stop_;  // for DoneThenStopped
};

}  // namespace py

// Holds the pending exception aside while clean-up code runs, and sets it again afterwards;
// whatever the clean-up raises itself is dropped, the first error being the one to report.
class ErrorAside {
public:
#if PY_VERSION_HEX >= 0x030C0000
    ErrorAside() noexcept : exc_(PyErr_GetRaisedException()) {}
    ~ErrorAside()
    {
        PyErr_Clear();
        PyErr_SetRaisedException(exc_);
    }
    PyObject* value() const noexcept { return exc_; }  // the exception itself, or null
#else
    ErrorAside() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorAside()
    {
        PyErr_Clear();
        PyErr_Restore(type_, value_, traceback_);
    }
    PyObject* value() noexcept
    {
        if (!type_) return nullptr;
        PyErr_NormalizeException(&type_, &value_, &traceback_);
        if (traceback_) PyException_SetTraceback(value_, traceback_);
        return value_;
    }
#endif
    ErrorAside(const ErrorAside&) = delete;
    ErrorAside& operator=(const ErrorAside&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};
