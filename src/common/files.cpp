// Opening a file for reading without blocking: a pipe or a device typed or recorded as an input
// would otherwise hold the batch in `open` or in an endless read.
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

}  // namespace

Regular open_regular(PyObject* path)
{
    PyObject* os = process::loaded(process::state().os);
    if (!os) return {Regular::Failed};
    // O_NONBLOCK: a pipe opens at once instead of waiting for a writer; a regular file reads
    // as it always does.
    long flags = flags_of(os, {"O_RDONLY", "O_NONBLOCK", "O_CLOEXEC", "O_BINARY"});
    Ref how = flags < 0 ? Ref() : Ref::steal(PyLong_FromLong(flags));
    Ref fd = how ? py::call_method(os, "open", path, how.get()) : Ref();
    if (!fd) return {Regular::Failed};
    Ref status = py::call_method(os, "fstat", fd.get());
    Ref mode = status ? py::attr(status.get(), "st_mode") : Ref();
    long bits = mode ? PyLong_AsLong(mode.get()) : -1;
    Ref size = bits == -1 && PyErr_Occurred() ? Ref() : py::attr(status.get(), "st_size");
    if (!size || (bits & kFileType) != kRegular) {
        ErrorAside failure;
        Ref closed = py::call_method(os, "close", fd.get());
        return {failure.value() ? Regular::Failed : Regular::NotRegular};
    }
    return {Regular::Opened, std::move(fd), std::move(size)};
}

}  // namespace files
