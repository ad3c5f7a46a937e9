// Matching a call against a function's row of the signature table, with every TypeError text.
#include "module/signatures.hpp"

namespace module {
namespace {

// Binds a Python call's tuple and keyword dictionary to the slots of an Args array, or returns
// false with an exception set. bind() picks the path by the row's rule: two rules are settled by
// counts alone, while bind_fixed() fills slots from the tuple first and looks up the rest by
// keyword. A failed bind may leave earlier slots filled.
constexpr char kNoKeywords[] = "%.200s() takes no keyword arguments";
constexpr char kNoArguments[] = "%.200s() takes no arguments (%zd given)";
constexpr char kExactlyOne[] = "%.200s() takes exactly one argument (%zd given)";
constexpr char kPositionalCount[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
constexpr char kKeywordsMustBeStrings[] = "%.200s() keywords must be strings";
constexpr char kMultipleValues[] = "%s() got multiple values for keyword argument '%U'";
constexpr char kUnexpectedKeyword[] = "%s() got an unexpected keyword argument '%U'";

Py_ssize_t keyword_count(PyObject* kwargs) { return kwargs ? PyDict_GET_SIZE(kwargs) : 0; }

bool refuse_count(const Signature& sig, Py_ssize_t given)
{
    // The plural is fixed because the rows that come here have three to five parameters.
    PyErr_Format(PyExc_TypeError, kPositionalCount, sig.name, "exactly",
                 static_cast<Py_ssize_t>(sig.count), "s", given);
    return false;
}

// The parameter that a keyword names, or -1.
Py_ssize_t parameter_index(const Signature& sig, PyObject* key)
{
    // The key has to be a string already, which refuse_keywords() checks first, as this comparison
    // cannot report an error.
    for (std::size_t i = 0; i < sig.count; ++i)
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) return static_cast<Py_ssize_t>(i);
    return -1;
}

// Called only when some keyword went unused: the first offender in the caller's order is named.
bool refuse_keywords(const Signature& sig, PyObject* kwargs, Py_ssize_t positional)
{
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, kKeywordsMustBeStrings, sig.name);
            return false;
        }
        Py_ssize_t index = parameter_index(sig, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, kUnexpectedKeyword, sig.name, key);
            return false;
        }
        // An index below the tuple's length is a slot already filled by position: query_phone(a,
        // phone_no=b, header=h, cookie=c) gets here with index 0 and positional 1.
        if (index < positional) {
            PyErr_Format(PyExc_TypeError, kMultipleValues, sig.name, key);
            return false;
        }
    }
    return true;
}

bool bind_fixed(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out)
{
    const Py_ssize_t count = static_cast<Py_ssize_t>(sig.count);
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > count) return refuse_count(sig, positional);
    for (Py_ssize_t i = 0; i < positional; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));

    Py_ssize_t used = 0;
    // A missing parameter is reported before a stray keyword: query_phone(a, cookie=c) stops at
    // header with 1 given, and misspelling header gives that same count error.
    for (Py_ssize_t i = positional; i < count; ++i) {
        PyObject* value = nullptr;
        if (kwargs) {
            PyObject* key = py::name(sig.params[i]);
            if (!key) return false;
            value = PyDict_GetItemWithError(kwargs, key);
            if (!value && PyErr_Occurred()) return false;
        }
        // The count names the parameters in front of the missing one, whatever came by keyword.
        if (!value) return refuse_count(sig, i);
        out[i] = Ref::borrow(value);
        ++used;
    }
    // Each hit above used up one keyword, so a surplus means a key that is no string, names no
    // parameter, or repeats a positional one.
    if (keyword_count(kwargs) > used) return refuse_keywords(sig, kwargs, positional);
    return true;
}

}  // namespace

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out)
{
    switch (sig.rule) {
    case Rule::NoArgs:
        // Keywords are checked before the count, so main(1, x=2) gets the keyword message; an
        // empty dictionary counts as none.
        if (keyword_count(kwargs) != 0) {
            PyErr_Format(PyExc_TypeError, kNoKeywords, sig.name);
            return false;
        }
        if (PyTuple_GET_SIZE(args) != 0) {
            PyErr_Format(PyExc_TypeError, kNoArguments, sig.name, PyTuple_GET_SIZE(args));
            return false;
        }
        return true;
    case Rule::OnePositional:
        // init(res_path=p) is refused here although the name is right, since this rule is
        // positional only.
        if (keyword_count(kwargs) != 0) {
            PyErr_Format(PyExc_TypeError, kNoKeywords, sig.name);
            return false;
        }
        if (PyTuple_GET_SIZE(args) != 1) {
            PyErr_Format(PyExc_TypeError, kExactlyOne, sig.name, PyTuple_GET_SIZE(args));
            return false;
        }
        out[0] = Ref::borrow(PyTuple_GET_ITEM(args, 0));
        return true;
    case Rule::Fixed:
        return bind_fixed(sig, args, kwargs, out);
    }
    PyErr_SetString(PyExc_SystemError, "unknown argument rule");
    return false;
}

}  // namespace module
