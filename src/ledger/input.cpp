// The input a batch read, known by its absolute path, its size and the SHA-256 of its content;
// opened only as a regular file, so that no look at an input waits on a pipe or reads a device.
#include "ledger/ledger.hpp"
#include "common/files.hpp"
#include "common/state.hpp"

namespace ledger {

Identified identify(PyObject* source, Input& out, PyObject* expected_size)
{
    PyObject* os = process::loaded(process::state().os);
    Ref os_path = os ? py::attr(os, "path") : Ref();
    Ref absolute = os_path ? py::call_method(os_path.get(), "abspath", source) : Ref();
    Ref path = absolute ? py::call_method(os, "fsdecode", absolute.get()) : Ref();
    if (!path) return Identified::Failed;
    files::Regular opened = files::open_regular(path.get());
    if (opened.kind != files::Regular::Opened)
        return opened.kind == files::Regular::Failed ? Identified::Failed : Identified::NotAFile;
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref binary = io ? py::constant("rb") : Ref();
    Ref file = binary ? py::call_method(io.get(), "open", opened.fd.get(), binary.get()) : Ref();
    if (!file) {
        ErrorAside failure;
        Ref closed = py::call_method(os, "close", opened.fd.get());
        return Identified::Failed;
    }
    Identified identified = [&] {
        if (expected_size) {
            // A file of another size is another file: nothing of it needs reading to say so.
            int same = PyObject_RichCompareBool(opened.size.get(), expected_size, Py_EQ);
            if (same <= 0) return same < 0 ? Identified::Failed : Identified::OtherSize;
        }
        Ref hashlib = Ref::steal(PyImport_ImportModule("hashlib"));
        Ref kind = hashlib ? py::constant("sha256") : Ref();
        Ref hash = kind ? py::call_method(hashlib.get(), "file_digest", file.get(), kind.get()) : Ref();
        Ref digest = hash ? py::call_method(hash.get(), "hexdigest") : Ref();
        if (!digest) return Identified::Failed;
        out = {std::move(path), std::move(opened.size), std::move(digest)};
        return Identified::Identified;
    }();
    if (identified == Identified::Failed) {
        ErrorAside failure;
        Ref closed = py::call_method(file.get(), "close");
        return identified;
    }
    return py::call_method(file.get(), "close") ? identified : Identified::Failed;
}

Same same_content(const Input& a, const Input& b)
{
    int same = PyObject_RichCompareBool(a.size.get(), b.size.get(), Py_EQ);
    if (same > 0) same = PyObject_RichCompareBool(a.digest.get(), b.digest.get(), Py_EQ);
    return same < 0 ? Same::Failed : same ? Same::Same : Same::Differs;
}

}  // namespace ledger
