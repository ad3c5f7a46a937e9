// Opening a file for reading without blocking: a pipe or a device typed or recorded as an input
// would otherwise hold the batch in `open` or in an endless read, and a socket cannot be opened.
#include "common/files.hpp"
#include "common/state.hpp"

namespace files {
namespace {

constexpr long kFileType = 0170000;
constexpr long kRegular = 0100000;

// The flags of `names` or-ed together, a flag this system lacks counting as 0; -1 with an
// exception set.
long flags_of(PyObject* os, std::initializer_list<const char*> names)
{
    long flags = 0;
    for (const char* name : names) {
        Ref value = py::attr(os, name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            continue;
        }
        long flag = PyLong_AsLong(value.get());
        if (flag == -1 && PyErr_Occurred()) return -1;
        flags |= flag;
    }
    return flags;
}

// The file type bits of a stat result; -1 with an exception set.
long type_of(PyObject* status)
{
    Ref mode = py::attr(status, "st_mode");
    long bits = mode ? PyLong_AsLong(mode.get()) : -1;
    return bits == -1 ? -1 : bits & kFileType;
}

}  // namespace

Regular open_regular(PyObject* path)
{
    PyObject* os = process::loaded(process::state().os);
    if (!os) return {Regular::Failed};
    // What the name stands for (links followed) is told without opening it: a socket would refuse
    // the open with an error that names no kind of file. What is opened is checked again below,
    // as the name may change hands in between.
    Ref named = py::call_method(os, "stat", path);
    long named_type = named ? type_of(named.get()) : -1;
    if (named_type == -1) return {Regular::Failed};
    if (named_type != kRegular) return {Regular::NotRegular};
    // O_NONBLOCK: a pipe opens at once instead of waiting for a writer; a regular file reads
    // as it always does.
    long flags = flags_of(os, {"O_RDONLY", "O_NONBLOCK", "O_CLOEXEC", "O_BINARY"});
    Ref how = flags < 0 ? Ref() : Ref::steal(PyLong_FromLong(flags));
    Ref fd = how ? py::call_method(os, "open", path, how.get()) : Ref();
    if (!fd) return {Regular::Failed};
    Ref status = py::call_method(os, "fstat", fd.get());
    long type = status ? type_of(status.get()) : -1;
    Ref size = type == -1 ? Ref() : py::attr(status.get(), "st_size");
    if (!size || type != kRegular) {
        ErrorAside failure;
        Ref closed = py::call_method(os, "close", fd.get());
        return {failure.value() ? Regular::Failed : Regular::NotRegular};
    }
    return {Regular::Opened, std::move(fd), std::move(size)};
}

Head read_head(PyObject* path, Py_ssize_t limit)
{
    Regular opened = open_regular(path);
    if (opened.kind != Regular::Opened) return {opened.kind};
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref binary = io ? py::constant("rb") : Ref();
    Ref file = binary ? py::call_method(io.get(), "open", opened.fd.get(), binary.get()) : Ref();
    if (!file) {
        ErrorAside failure;
        PyObject* os = process::loaded(process::state().os);
        Ref closed = os ? py::call_method(os, "close", opened.fd.get()) : Ref();
        return {Regular::Failed};
    }
    // A buffered read of `limit` goes on until it has them all or the file ends.
    Ref count = Ref::steal(PyLong_FromSsize_t(limit));
    Ref bytes = count ? py::call_method(file.get(), "read", count.get()) : Ref();
    if (!bytes || !PyBytes_Check(bytes.get())) {
        if (bytes) PyErr_SetString(PyExc_TypeError, "a file's read gave no bytes");
        ErrorAside failure;
        Ref closed = py::call_method(file.get(), "close");
        return {Regular::Failed};
    }
    if (!py::call_method(file.get(), "close")) return {Regular::Failed};
    return {Regular::Opened, std::move(bytes)};
}

}  // namespace files
