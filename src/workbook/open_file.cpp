// A file object over the draft's descriptor: write, seek, tell and flush, which is all the
// library's archive asks of the file it is given, each through the `os` the load imported.
#include "workbook/open_file.hpp"
#include "common/state.hpp"

#include <new>

namespace workbook {
namespace {

struct OpenFile {
    PyObject_HEAD
    Ref fd;  // empty once retired
    // Once retired, a position kept as a file would keep it, so that an archive closing itself
    // into nothing finds its offsets consistent.
    long long position;
    long long end;
};

OpenFile& as_file(PyObject* self) { return *reinterpret_cast<OpenFile*>(self); }

// os.write until all of `data` is written: it may write less than it is given.
Ref write(PyObject* self, PyObject* data)
{
    Ref whole = Ref::steal(PyMemoryView_FromObject(data));
    Ref format = py::constant("B");
    Ref bytes = whole && format ? py::call_method(whole.get(), "cast", format.get()) : Ref();
    if (!bytes) return {};
    const Py_ssize_t length = PyMemoryView_GET_BUFFER(bytes.get())->len;
    PyObject* fd = as_file(self).fd.get();
    PyObject* os = fd ? process::loaded(process::state().os) : nullptr;
    if (fd && !os) return {};
    for (Py_ssize_t done = 0; fd && done < length;) {
        Ref rest = Ref::steal(PySequence_GetSlice(bytes.get(), done, length));
        Ref count = rest ? py::call_method(os, "write", fd, rest.get()) : Ref();
        Py_ssize_t n = count ? PyLong_AsSsize_t(count.get()) : -1;
        if (n < 0) return {};
        done += n;
    }
    if (!fd) {
        OpenFile& file = as_file(self);
        file.position += length;
        if (file.position > file.end) file.end = file.position;
    }
    return Ref::steal(PyLong_FromSsize_t(length));
}

Ref seek(PyObject* self, PyObject* args)
{
    PyObject* offset = nullptr;
    PyObject* whence = nullptr;
    if (!PyArg_ParseTuple(args, "O|O:seek", &offset, &whence)) return {};
    OpenFile& file = as_file(self);
    PyObject* fd = file.fd.get();
    if (!fd) {
        long long to = PyLong_AsLongLong(offset);
        long from = whence ? PyLong_AsLong(whence) : 0;
        if (PyErr_Occurred()) return {};
        file.position = to + (from == 1 ? file.position : from == 2 ? file.end : 0);
        return Ref::steal(PyLong_FromLongLong(file.position));
    }
    PyObject* os = process::loaded(process::state().os);
    Ref from = whence ? Ref::borrow(whence) : Ref::steal(PyLong_FromLong(0));
    if (!os || !from) return {};
    return py::call_method(os, "lseek", fd, offset, from.get());
}

Ref tell(PyObject* self, PyObject*)
{
    PyObject* fd = as_file(self).fd.get();
    if (!fd) return Ref::steal(PyLong_FromLongLong(as_file(self).position));
    PyObject* os = process::loaded(process::state().os);
    Ref nowhere = Ref::steal(PyLong_FromLong(0));
    Ref from_here = Ref::steal(PyLong_FromLong(1));  // SEEK_CUR, the same on every system
    if (!os || !nowhere || !from_here) return {};
    return py::call_method(os, "lseek", fd, nowhere.get(), from_here.get());
}

Ref flush(PyObject*, PyObject*) { return Ref::borrow(Py_None); }

// Our code throws nothing the interpreter should see: a failed allocation is its MemoryError.
template <Ref (*Body)(PyObject*, PyObject*)>
PyObject* method(PyObject* self, PyObject* arg) noexcept
{
    try {
        return Body(self, arg).release();
    }
    catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

void dealloc(PyObject* self)
{
    Ref type = Ref::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));  // a heap type's instances own it
    as_file(self).fd.~Ref();
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef g_methods[] = {
    {"write", method<write>, METH_O, nullptr},
    {"seek", method<seek>, METH_VARARGS, nullptr},
    {"tell", method<tell>, METH_NOARGS, nullptr},
    {"flush", method<flush>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {"vorlek.OpenFile", sizeof(OpenFile), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      g_slots};

}  // namespace

Ref open_file(PyObject* fd)
{
    // Made at its first use and kept for the process's life, like the state in common/.
    static PyObject* type = nullptr;
    if (!type && !(type = PyType_FromSpec(&g_spec))) return {};
    Ref file = Ref::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
    if (!file) return {};
    new (&as_file(file.get()).fd) Ref(Ref::borrow(fd));
    return file;
}

void retire(PyObject* file)
{
    OpenFile& open = as_file(file);
    open.fd = Ref();
    open.position = open.end = 0;
}

}  // namespace workbook
