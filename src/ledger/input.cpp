// The input a batch read, known by its absolute path, its size and the SHA-256 of its content.
#include "ledger/ledger.hpp"
#include "common/state.hpp"

namespace ledger {

bool identify(PyObject* source, Input& out)
{
    PyObject* os = process::loaded(process::state().os);
    Ref os_path = os ? py::attr(os, "path") : Ref();
    Ref absolute = os_path ? py::call_method(os_path.get(), "abspath", source) : Ref();
    Ref path = absolute ? py::call_method(os, "fsdecode", absolute.get()) : Ref();
    Ref io = path ? Ref::steal(PyImport_ImportModule("io")) : Ref();
    Ref binary = io ? py::constant("rb") : Ref();
    Ref file = binary ? py::call_method(io.get(), "open", path.get(), binary.get()) : Ref();
    if (!file) return false;
    bool read = [&] {
        Ref fd = py::call_method(file.get(), "fileno");
        Ref status = fd ? py::call_method(os, "fstat", fd.get()) : Ref();
        Ref size = status ? py::attr(status.get(), "st_size") : Ref();
        Ref hashlib = size ? Ref::steal(PyImport_ImportModule("hashlib")) : Ref();
        Ref kind = hashlib ? py::constant("sha256") : Ref();
        Ref hash = kind ? py::call_method(hashlib.get(), "file_digest", file.get(), kind.get()) : Ref();
        Ref digest = hash ? py::call_method(hash.get(), "hexdigest") : Ref();
        if (!digest) return false;
        out = {std::move(path), std::move(size), std::move(digest)};
        return true;
    }();
    if (!read) {
        ErrorAside failure;
        Ref closed = py::call_method(file.get(), "close");
        return false;
    }
    return static_cast<bool>(py::call_method(file.get(), "close"));
}

Same same_content(const Input& a, const Input& b)
{
    int same = PyObject_RichCompareBool(a.size.get(), b.size.get(), Py_EQ);
    if (same > 0) same = PyObject_RichCompareBool(a.digest.get(), b.digest.get(), Py_EQ);
    return same < 0 ? Same::Failed : same ? Same::Same : Same::Differs;
}

}  // namespace ledger
