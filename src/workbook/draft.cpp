// A workbook is written to a temporary file beside its own, flushed to disk, then renamed over
// it, as office suites save: a crash, a signal or a full disk at any moment leaves either the old
// whole file or the new whole file at the name, never a half-written one.
#include "workbook/draft.hpp"
#include "workbook/native.hpp"
#include "common/state.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <random>

namespace workbook {
namespace {

// Bytes of the file's own name kept in the temporary file's name, which adds 22 more: well
// within the 255 bytes a name may have, whatever the result's own name takes of them.
constexpr Py_ssize_t kNameKept = 120;

// A number no earlier call in this process gave, unlikely to be given in another process: it
// names temporary files. Seeded once from the system's randomness, then counted on, so that names
// made from it never repeat in a process and collide with another process's only by chance.
std::uint64_t unique_number()
{
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }();
    static std::uint64_t counter = 0;
    return seed + 0x9E3779B97F4A7C15ull * ++counter;
}

bool ignore_missing()
{
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return false;
    PyErr_Clear();
    return true;
}

// ".<name>.<unique>.tmp" in the folder of `path` (a text or bytes path): hidden where a leading
// dot hides, and never the name of another save's file.
Ref temporary_name(PyObject* os, PyObject* path)
{
    Ref os_path = py::attr(os, "path");
    if (!os_path) return {};
    Ref parts = py::call_method(os_path.get(), "split", path);
    if (!parts) return {};
    if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
        PyErr_SetString(PyExc_SystemError, "os.path.split gave no pair");
        return {};
    }
    PyObject* folder = PyTuple_GET_ITEM(parts.get(), 0);
    PyObject* name = PyTuple_GET_ITEM(parts.get(), 1);
    char unique[17];
    std::snprintf(unique, sizeof unique, "%016" PRIx64, unique_number());
    Ref temporary;
    if (PyBytes_Check(name)) {
        Py_ssize_t kept = PyBytes_GET_SIZE(name) < kNameKept ? PyBytes_GET_SIZE(name) : kNameKept;
        Ref shortened = Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(name), kept));
        if (!shortened) return {};
        temporary = Ref::steal(PyBytes_FromFormat(".%s.%s.tmp", PyBytes_AS_STRING(shortened.get()), unique));
    }
    else {
        // Counted in the bytes the file system gets (three for most Chinese characters), and cut
        // between characters.
        Py_ssize_t kept = PyUnicode_GetLength(name) < kNameKept ? PyUnicode_GetLength(name) : kNameKept;
        Ref shortened;
        for (;; --kept) {
            shortened = Ref::steal(PyUnicode_Substring(name, 0, kept));
            if (!shortened) return {};
            Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(shortened.get()));
            if (!encoded) return {};
            if (PyBytes_GET_SIZE(encoded.get()) <= kNameKept) break;
        }
        temporary = Ref::steal(PyUnicode_FromFormat(".%U.%s.tmp", shortened.get(), unique));
    }
    if (!temporary) return {};
    return py::call_method(os_path.get(), "join", folder, temporary.get());
}

// os.fsync of the file or folder at `path`, opened with `flags`.
bool flush_to_disk(PyObject* os, PyObject* path, long flags)
{
    Ref mode = Ref::steal(PyLong_FromLong(flags));
    if (!mode) return false;
    Ref fd = py::call_method(os, "open", path, mode.get());
    if (!fd) return false;
    if (!py::call_method(os, "fsync", fd.get())) {
        ErrorAside failure;
        Ref closed = py::call_method(os, "close", fd.get());
        return false;
    }
    return static_cast<bool>(py::call_method(os, "close", fd.get()));
}

long os_flag(PyObject* os, const char* name)
{
    Ref value = py::attr(os, name);
    if (!value) return -1;
    return PyLong_AsLong(value.get());
}

// The rename itself is made durable by flushing the folder that holds the name (POSIX only: a
// folder cannot be opened on Windows, where the rename is durable by itself). Some file systems
// refuse to flush a folder; the file is in place by then, so that refusal is not an error.
bool flush_folder_of(PyObject* os, PyObject* path)
{
#ifdef _WIN32
    (void)os;
    (void)path;
    return true;
#else
    Ref os_path = py::attr(os, "path");
    if (!os_path) return false;
    Ref absolute = py::call_method(os_path.get(), "abspath", path);
    if (!absolute) return false;
    Ref folder = py::call_method(os_path.get(), "dirname", absolute.get());
    if (!folder) return false;
    long read_only = os_flag(os, "O_RDONLY");
    if (read_only < 0 && PyErr_Occurred()) return false;
    if (flush_to_disk(os, folder.get(), read_only)) return true;
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
    PyErr_Clear();
    return true;
#endif
}

// Whether a file is at `path`, asked with the pending exception set aside; true when that cannot
// be told, which is the safe answer for a file that may hold the only copy of a workbook.
bool still_there(PyObject* os, PyObject* path)
{
    ErrorAside pending;
    Ref os_path = py::attr(os, "path");
    Ref there = os_path ? py::call_method(os_path.get(), "lexists", path) : Ref();
    return !there || there.get() != Py_False;
}

}  // namespace

int names_a_file(PyObject* target)
{
    if (PyUnicode_Check(target) || PyBytes_Check(target)) return 1;
    if (target == Py_None) return 0;
    // What os.PathLike recognises: a type with __fspath__.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(target));
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_HasAttrStringWithError(type, "__fspath__");
#else
    return PyObject_HasAttrString(type, "__fspath__");
#endif
}

Drafted Draft::write(PyObject* workbook, PyObject* path)
{
    PyObject* os = process::kept(process::state().os);
    if (!os) return Drafted::Failed;
    Ref fs_path = Ref::steal(PyOS_FSPath(path));
    if (!fs_path) return Drafted::Failed;
    Ref temporary = temporary_name(os, fs_path.get());
    if (!temporary) return Drafted::Failed;
    path_ = Ref::borrow(temporary.get());
    if (!write_workbook(workbook, temporary.get())) return Drafted::Failed;

    Ref status = py::call_method(os, "stat", temporary.get());
    if (!status) {
        if (!ignore_missing()) return Drafted::Failed;
        path_ = Ref();
        return Drafted::Nothing;
    }
    Ref size = py::attr(status.get(), "st_size");
    if (!size) return Drafted::Failed;
    int empty = PyObject_Not(size.get());
    if (empty < 0) return Drafted::Failed;
    if (empty) return Drafted::Nothing;  // an empty file is no workbook: the destructor removes it

    long flags = os_flag(os, "O_RDWR");
    if (flags < 0 && PyErr_Occurred()) return Drafted::Failed;
#ifdef _WIN32
    long binary = os_flag(os, "O_BINARY");
    if (binary < 0 && PyErr_Occurred()) return Drafted::Failed;
    flags |= binary;
#endif
    if (!flush_to_disk(os, temporary.get(), flags)) return Drafted::Failed;
    return Drafted::Written;
}

py::Finished Draft::replace(PyObject* path)
{
    PyObject* os = process::kept(process::state().os);
    if (!os) return py::Finished::failed();
    py::Finished replaced = py::Finished::done();
    if (!py::call_method(os, "replace", path_.get(), path)) {
        // A stop raised as the rename returns may come after the rename was made: then the new
        // file is in place, and the temporary name no longer exists.
        if (!py::stop_requested() || still_there(os, path_.get()) || !replaced.hold_stop())
            return py::Finished::failed();
        path_ = Ref();
        return replaced;
    }
    path_ = Ref();
    if (!flush_folder_of(os, path) && !replaced.hold_stop()) return py::Finished::failed();
    return replaced;
}

py::Finished Draft::place_new(PyObject* path)
{
    PyObject* os = process::kept(process::state().os);
    if (!os) return py::Finished::failed();
    py::Finished placed = py::Finished::done();
#ifdef _WIN32
    // Windows refuses to rename onto a name that is taken: the rename claims the name.
    if (!py::call_method(os, "rename", path_.get(), path)) return py::Finished::failed();
    path_ = Ref();
#else
    // A second name for the finished file, made only if nobody has that name yet.
    if (py::call_method(os, "link", path_.get(), path)) {
        // The name is taken: a stop from here on waits until the caller has noted it. A temporary
        // name the stop kept from being removed is left to the destructor.
        if (py::call_method(os, "remove", path_.get()) || ignore_missing())
            path_ = Ref();
        else if (!placed.hold_stop())
            return py::Finished::failed();
    }
    else {
        // A file system without hard links: the name is claimed by creating it exclusively, then
        // the finished file takes its place.
        if (PyErr_ExceptionMatches(PyExc_FileExistsError) || !PyErr_ExceptionMatches(PyExc_OSError))
            return py::Finished::failed();
        PyErr_Clear();
        long flags = os_flag(os, "O_CREAT");
        long exclusive = os_flag(os, "O_EXCL");
        long write_only = os_flag(os, "O_WRONLY");
        if ((flags < 0 || exclusive < 0 || write_only < 0) && PyErr_Occurred()) return py::Finished::failed();
        Ref mode = Ref::steal(PyLong_FromLong(flags | exclusive | write_only));
        if (!mode) return py::Finished::failed();
        Ref fd = py::call_method(os, "open", path, mode.get());
        if (!fd || !py::call_method(os, "close", fd.get()) || !py::call_method(os, "replace", path_.get(), path))
            return py::Finished::failed();
        path_ = Ref();
    }
#endif
    if (!flush_folder_of(os, path) && !placed.hold_stop()) return py::Finished::failed();
    return placed;
}

Draft::~Draft()
{
    if (!path_) return;
    ErrorAside pending;  // the error that ended the save is the one reported
    if (PyObject* os = process::kept(process::state().os)) {
        Ref removed = py::call_method(os, "remove", path_.get());
    }
}

}  // namespace workbook
