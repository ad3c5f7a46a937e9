// A workbook is written to a temporary file beside its own, flushed to disk, then renamed over
// it, as office suites save: a crash, a signal or a full disk at any moment leaves either the old
// whole file or the new whole file at the name, never a half-written one. In a folder that other
// users can write to, the temporary file is still this process's own: made under a name nobody can
// foresee, created only where no file was, and checked again before it takes the result's name.
#include "workbook/draft.hpp"
#include "native/native.hpp"
#include "workbook/open_file.hpp"
#include "common/namespace.hpp"
#include "common/state.hpp"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#ifndef _WIN32
#include <fcntl.h>
#endif

namespace workbook {
namespace {

// Bytes of the file's own name kept in the name of a file beside it, which adds at most 39 more:
// well within the 255 bytes a name may have, whatever the file's own name takes of them.
constexpr Py_ssize_t kNameKept = 120;
// Fresh random bytes in every temporary name: one name seen tells nothing of the next.
constexpr int kRandomBytes = 8;
// A random name is taken already only when something was planted there by chance; after a few
// such names the save gives up with the system's FileExistsError.
constexpr int kNameTries = 8;
// Read and write for everyone, less the umask: the mode the library's own save gives its file.
constexpr long kFileMode = 0666;

bool ignore_missing()
{
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return false;
    PyErr_Clear();
    return true;
}

Ref exclusive_flags()
{
    return open_flags({"O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_CLOEXEC", "O_BINARY"});
}

// kRandomBytes from the system's random source, as hex digits.
bool random_hex(char (&hex)[2 * kRandomBytes + 1])
{
    PyObject* os = process::loaded(process::state().os);
    if (!os) return false;
    Ref count = Ref::steal(PyLong_FromLong(kRandomBytes));
    Ref bytes = count ? py::call_method(os, "urandom", count.get()) : Ref();
    if (!bytes) return false;
    if (!PyBytes_Check(bytes.get()) || PyBytes_GET_SIZE(bytes.get()) != kRandomBytes) {
        PyErr_SetString(PyExc_SystemError, "os.urandom gave another number of bytes");
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.get()));
    for (int i = 0; i < kRandomBytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", data[i]);
    return true;
}

// The first 16 hex digits of the SHA-256 of `name`'s bytes as the file system gets them.
Ref name_mark(PyObject* name)
{
    Ref encoded = PyBytes_Check(name) ? Ref::borrow(name) : Ref::steal(PyUnicode_EncodeFSDefault(name));
    Ref hashlib = encoded ? Ref::steal(PyImport_ImportModule("hashlib")) : Ref();
    Ref hash = hashlib ? py::call_method(hashlib.get(), "sha256", encoded.get()) : Ref();
    Ref digest = hash ? py::call_method(hash.get(), "hexdigest") : Ref();
    return digest ? Ref::steal(PyUnicode_Substring(digest.get(), 0, 16)) : Ref();
}

// ".<name>.<random>.tmp" in the folder of `path`.
Ref temporary_name(PyObject* path)
{
    PyObject* os = process::loaded(process::state().os);
    if (!os) return {};
    char random[2 * kRandomBytes + 1];
    if (!random_hex(random)) return {};
    return hidden_name(os, path, (std::string(random) + ".tmp").c_str(), false);
}

// os.fsync of the folder that holds `path`, through `call(name, args...)`, the caller's way to
// reach the os functions. Some file systems refuse to flush a folder; the file is in place by
// then, so that refusal is not an error.
template <class Call>
bool flush_folder(PyObject* path, Call call)
{
    Ref folder = of_absolute("dirname", path);
    if (!folder) return false;
    Ref read_only = open_flags({"O_RDONLY"});
    if (!read_only) return false;
    Ref fd = call("open", folder.get(), read_only.get());
    if (fd) {
        if (!call("fsync", fd.get())) {
            ErrorAside failure;
            Ref closed = call("close", fd.get());
        }
        else if (call("close", fd.get())) {
            return true;
        }
    }
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
    PyErr_Clear();
    return true;
}

// Renames `from` to `to` only if no file has the name `to`, in one step: Unsupported where this
// system or file system has no such rename; Failed with an exception set (FileExistsError when
// the name is taken). The interpreter's `os` offers no such call.
enum class [[nodiscard]] Renamed { Failed, Unsupported, Done };
Renamed rename_exclusively(PyObject* from, PyObject* to)
{
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    PyObject* raw_from = nullptr;
    PyObject* raw_to = nullptr;
    if (!PyUnicode_FSConverter(from, &raw_from)) return Renamed::Failed;
    Ref source = Ref::steal(raw_from);
    if (!PyUnicode_FSConverter(to, &raw_to)) return Renamed::Failed;
    Ref target = Ref::steal(raw_to);
    int result = 0;
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    result = renameat2(AT_FDCWD, PyBytes_AS_STRING(source.get()), AT_FDCWD, PyBytes_AS_STRING(target.get()),
                       RENAME_NOREPLACE);
    error = errno;
    Py_END_ALLOW_THREADS
    if (result == 0) return Renamed::Done;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return Renamed::Unsupported;
    errno = error;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, from, to);
    return Renamed::Failed;
#else
    (void)from;
    (void)to;
    return Renamed::Unsupported;
#endif
}

}  // namespace

Ref open_flags(std::initializer_list<const char*> names)
{
    PyObject* os = process::loaded(process::state().os);
    if (!os) return {};
    long flags = 0;
    for (const char* name : names) {
        Ref value = py::attr(os, name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
            PyErr_Clear();
            continue;
        }
        long flag = PyLong_AsLong(value.get());
        if (flag == -1 && PyErr_Occurred()) return {};
        flags |= flag;
    }
    return Ref::steal(PyLong_FromLong(flags));
}

namespace {

// `name` (the last part of a path, text or bytes) cut to its first kNameKept bytes as the file
// system gets them, between characters; `cut` says whether anything was cut.
Ref cut_name(PyObject* name, bool& cut)
{
    if (PyBytes_Check(name)) {
        cut = PyBytes_GET_SIZE(name) > kNameKept;
        return Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(name), cut ? kNameKept : PyBytes_GET_SIZE(name)));
    }
    // Counted in the bytes the file system gets (three for most Chinese characters), and cut
    // between characters.
    const Py_ssize_t length = PyUnicode_GetLength(name);
    Py_ssize_t kept = length < kNameKept ? length : kNameKept;
    Ref shortened;
    for (;; --kept) {
        shortened = Ref::steal(PyUnicode_Substring(name, 0, kept));
        if (!shortened) return {};
        Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(shortened.get()));
        if (!encoded) return {};
        if (PyBytes_GET_SIZE(encoded.get()) <= kNameKept) break;
    }
    cut = kept < length;
    return shortened;
}

// os.path.split(path) as (folder, name), owned.
bool split(PyObject* os, PyObject* path, Ref& folder, Ref& name)
{
    Ref os_path = py::attr(os, "path");
    Ref parts = os_path ? py::call_method(os_path.get(), "split", path) : Ref();
    if (!parts) return false;
    if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
        PyErr_SetString(PyExc_SystemError, "os.path.split gave no pair");
        return false;
    }
    folder = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 0));
    name = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 1));
    return true;
}

// `before` + the cut name + (a mark when cut) + `after`, in the folder of `path`, in the kind of
// text the path is.
Ref name_beside(PyObject* os, PyObject* path, const char* before, const char* mark_before, const char* after,
                bool mark_cut, bool drop_xlsx)
{
    Ref folder, name;
    if (!split(os, path, folder, name)) return {};
    if (drop_xlsx && PyUnicode_Check(name.get())) {
        Ref suffix = py::constant(".xlsx");
        Py_ssize_t length = PyUnicode_GetLength(name.get());
        Py_ssize_t ends = suffix ? PyUnicode_Tailmatch(name.get(), suffix.get(), 0, length, 1) : -1;
        if (ends < 0) return {};
        if (ends) name = Ref::steal(PyUnicode_Substring(name.get(), 0, length - 5));
        if (!name) return {};
    }
    bool cut = false;
    Ref shortened = cut_name(name.get(), cut);
    if (!shortened) return {};
    std::string ending = after;
    if (cut && mark_cut) {
        Ref mark = name_mark(name.get());
        const char* utf8 = mark ? PyUnicode_AsUTF8(mark.get()) : nullptr;
        if (!utf8) return {};
        ending = std::string(mark_before) + utf8 + ending;
    }
    Ref beside =
        PyBytes_Check(shortened.get())
            ? Ref::steal(PyBytes_FromFormat("%s%s%s", before, PyBytes_AS_STRING(shortened.get()), ending.c_str()))
            : Ref::steal(PyUnicode_FromFormat("%s%U%s", before, shortened.get(), ending.c_str()));
    if (!beside) return {};
    Ref os_path = py::attr(os, "path");
    return os_path ? py::call_method(os_path.get(), "join", folder.get(), beside.get()) : Ref();
}

}  // namespace

Ref hidden_name(PyObject* os, PyObject* path, const char* tag, bool mark_cut)
{
    return name_beside(os, path, ".", ".", (std::string(".") + tag).c_str(), mark_cut, false);
}

Ref companion_name(PyObject* os, PyObject* path, const char* ending)
{
    return name_beside(os, path, "", " ", ending, true, true);
}

bool remove_leftover_drafts(PyObject* res_path)
{
    PyObject* os = process::loaded(process::state().os);
    Ref path = os ? Ref::steal(PyOS_FSPath(res_path)) : Ref();
    Ref prefix = path ? hidden_name(os, path.get(), "", false) : Ref();
    Ref os_path = prefix ? py::attr(os, "path") : Ref();
    Ref parts = os_path ? py::call_method(os_path.get(), "split", prefix.get()) : Ref();
    if (!parts) return false;
    PyObject* folder = PyTuple_GET_ITEM(parts.get(), 0);
    PyObject* start = PyTuple_GET_ITEM(parts.get(), 1);
    Ref here = PyBytes_Check(folder) ? Ref::steal(PyBytes_FromString(".")) : py::text(".");
    Ref names = here ? py::call_method(os, "listdir", PyObject_Length(folder) ? folder : here.get()) : Ref();
    Ref user = names ? py::call_method(os, "geteuid") : Ref();
    if (!user) return false;
    const Py_ssize_t start_length = PyObject_Length(start);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        // ".<name>." then 16 hex digits and ".tmp": what temporary_name makes, and nothing else.
        if (PyObject_Length(name) != start_length + 2 * kRandomBytes + 4) continue;
        Ref head = Ref::steal(PySequence_GetSlice(name, 0, start_length));
        Ref tail = Ref::steal(PySequence_GetSlice(name, start_length, PY_SSIZE_T_MAX));
        if (!head || !tail) return false;
        int same = PyObject_RichCompareBool(head.get(), start, Py_EQ);
        if (same < 0) return false;
        Ref text = PyBytes_Check(tail.get()) ? Ref::steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(tail.get()),
                                                                                 PyBytes_GET_SIZE(tail.get()), "strict"))
                                             : Ref::borrow(tail.get());
        if (!text) {
            PyErr_Clear();
            continue;
        }
        const char* ending = same ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (!ending) {
            PyErr_Clear();
            continue;
        }
        std::string_view rest(ending);
        bool drawn = rest.size() == 2 * kRandomBytes + 4 && rest.substr(2 * kRandomBytes) == ".tmp" &&
                     rest.substr(0, 2 * kRandomBytes).find_first_not_of("0123456789abcdef") == std::string_view::npos;
        if (!drawn) continue;
        Ref full = py::call_method(os_path.get(), "join", folder, name);
        Ref status = full ? py::call_method(os, "lstat", full.get()) : Ref();
        if (!status) {
            if (!ignore_missing()) return false;
            continue;
        }
        Ref mode = py::attr(status.get(), "st_mode");
        Ref links = py::attr(status.get(), "st_nlink");
        Ref owner = py::attr(status.get(), "st_uid");
        if (!mode || !links || !owner) return false;
        const long bits = PyLong_AsLong(mode.get());
        const long count = PyLong_AsLong(links.get());
        int mine = PyObject_RichCompareBool(owner.get(), user.get(), Py_EQ);
        if (PyErr_Occurred() || mine < 0) return false;
        if ((bits & 0170000) != 0100000 || count != 1 || !mine) continue;
        if (!py::call_method(os, "remove", full.get()) && !ignore_missing()) return false;
    }
    return true;
}

bool flush_folder_of(PyObject* os, PyObject* path)
{
#ifdef _WIN32
    (void)os;
    (void)path;
    return true;
#else
    return flush_folder(path, [os](const char* name, auto... args) { return py::call_method(os, name, args...); });
#endif
}

Target names_a_file(PyObject* target)
{
    if (PyUnicode_Check(target) || PyBytes_Check(target)) return Target::File;
    if (target == Py_None) return Target::Other;
    // What os.PathLike recognises: a type with __fspath__.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(target));
#if PY_VERSION_HEX >= 0x030D0000
    int has = PyObject_HasAttrStringWithError(type, "__fspath__");
#else
    int has = PyObject_HasAttrString(type, "__fspath__");
#endif
    return has < 0 ? Target::Failed : has ? Target::File : Target::Other;
}

Ref of_absolute(const char* name, PyObject* path)
{
    PyObject* os = process::loaded(process::state().os);
    if (!os) return {};
    Ref os_path = py::attr(os, "path");
    Ref absolute = os_path ? py::call_method(os_path.get(), "abspath", path) : Ref();
    return absolute ? py::call_method(os_path.get(), name, absolute.get()) : Ref();
}

namespace {

// The library's own save, or the workbook's own, for a workbook the native writer declined.
bool save_by_library(PyObject* workbook, PyObject* fd, PyObject* path, bool& into_file)
{
    PyObject* library_save = process::loaded(process::state().workbook_save);
    if (!library_save) return false;
    Ref save = py::attr(workbook, "save");
    if (!save) return false;
    into_file = PyMethod_Check(save.get()) && PyMethod_GET_FUNCTION(save.get()) == library_save &&
                PyMethod_GET_SELF(save.get()) == workbook;
    if (!into_file) return static_cast<bool>(py::call(save.get(), path));

    Ref file = open_file(fd);
    if (!file) return false;
    const bool saved = static_cast<bool>(py::call(save.get(), file.get()));
    retire(file.get());
    return saved;
}

}  // namespace

bool save_into(PyObject* workbook, PyObject* fd, PyObject* path, bool& into_file)
{
    into_file = false;
    if (!properties_carriable(workbook)) return false;
    native::NativeSave native;
    native::NativeSave::Ready ready = native.prepare(workbook);
    if (ready == native::NativeSave::Ready::Failed) return false;
    if (ready == native::NativeSave::Ready::Native) {
        into_file = true;
        int descriptor = PyObject_AsFileDescriptor(fd);
        return descriptor >= 0 && native.write(descriptor) && native.record();
    }
    return save_by_library(workbook, fd, path, into_file) && native.record();
}

template <class... A>
Ref Draft::os_call(const char* name, A... args)
{
    Ref function;
    if (module_) {
        Ref os = ns::global(module_, "os");
        if (!os) return {};
        function = py::attr(os.get(), name);
        if (!function) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
            PyErr_Clear();
        }
    }
    if (!function) {
        PyObject* os = process::loaded(process::state().os);
        if (!os) return {};
        function = py::attr(os, name);
        if (!function) return {};
    }
    return py::call(function.get(), args...);
}

bool Draft::create(PyObject* path)
{
    Ref flags = exclusive_flags();
    Ref mode = Ref::steal(PyLong_FromLong(kFileMode));
    if (!flags || !mode) return false;
    for (int tries = 1;; ++tries) {
        Ref name = temporary_name(path);
        if (!name) return false;
        Ref fd = os_call("open", name.get(), flags.get(), mode.get());
        name_ = std::move(name);
        if (fd) {
            fd_ = std::move(fd);
            ours_ = true;
            break;
        }
        if (tries == kNameTries || !PyErr_ExceptionMatches(PyExc_FileExistsError)) return false;
        PyErr_Clear();
    }
    return identify();
}

bool Draft::identify()
{
    Ref status = os_call("fstat", fd_.get());
    if (!status) return false;
    device_ = py::attr(status.get(), "st_dev");
    inode_ = device_ ? py::attr(status.get(), "st_ino") : Ref();
    return static_cast<bool>(inode_);
}

Draft::Still Draft::still_ours(PyObject* path)
{
    Ref status = os_call("lstat", name_.get());
    if (!status) {
        if (!ignore_missing()) return Still::Failed;
        ours_ = false;
        return Still::Gone;
    }
    Ref device = py::attr(status.get(), "st_dev");
    Ref inode = device ? py::attr(status.get(), "st_ino") : Ref();
    if (!inode) return Still::Failed;
    int same = PyObject_RichCompareBool(device.get(), device_.get(), Py_EQ);
    if (same > 0) same = PyObject_RichCompareBool(inode.get(), inode_.get(), Py_EQ);
    if (same < 0) return Still::Failed;
    if (same) return Still::Ours;
    // Whatever is at the name now is somebody else's: it is neither put in place nor removed.
    ours_ = false;
    PyErr_Format(PyExc_OSError, "another file took the place of the one written for %R before it was put in place",
                 path);
    return Still::Failed;
}

bool Draft::still_in_place(PyObject* path)
{
    Still ours = still_ours(path);
    if (ours != Still::Gone) return ours == Still::Ours;
    // Removed by somebody else, who may be about to put a file of theirs at the name: nothing
    // is put in place.
    PyErr_Format(PyExc_OSError, "the file written for %R was taken away before it was put in place", path);
    return false;
}

bool Draft::identity(Ref& device, Ref& inode) const
{
    if (!device_ || !inode_) {
        PyErr_SetString(PyExc_SystemError, "the draft holds no file");
        return false;
    }
    device = Ref::borrow(device_.get());
    inode = Ref::borrow(inode_.get());
    return true;
}

bool Draft::close_file()
{
    Ref fd = std::move(fd_);  // closed even when close reports an error
    return static_cast<bool>(os_call("close", fd.get()));
}

bool Draft::name_still_taken()
{
    ErrorAside pending;
    Ref status = os_call("lstat", name_.get());
    return status || !PyErr_ExceptionMatches(PyExc_FileNotFoundError);
}

// The rename itself is made durable by flushing the folder that holds the name (POSIX only: a
// folder cannot be opened on Windows, where the rename is durable by itself).
bool Draft::flush_folder_of(PyObject* path)
{
#ifdef _WIN32
    (void)path;
    return true;
#else
    return flush_folder(path, [this](const char* name, auto... args) { return os_call(name, args...); });
#endif
}

// Errors of the system about the temporary file are said of the path the caller gave, as a plain
// save to that path would say them.
void Draft::say_of(PyObject* path)
{
    if (!name_ || !PyErr_ExceptionMatches(PyExc_OSError)) return;
    Ref error = py::take_error();
    Ref named = Ref::steal(PyObject_GetAttrString(error.get(), "filename"));
    int about_draft = named ? PyObject_RichCompareBool(named.get(), name_.get(), Py_EQ) : -1;
    if (about_draft > 0) {
        Ref given = Ref::steal(PyOS_FSPath(path));
        if (given) {
            // Deleted, not set to None: an error with a second file name shows it, None included.
            if (PyObject_SetAttrString(error.get(), "filename", given.get()) == 0)
                PyObject_DelAttrString(error.get(), "filename2");
        }
    }
    PyErr_Clear();  // a message that cannot be reworded is reported as it was
    py::set_error(std::move(error));
}

Drafted Draft::write(PyObject* workbook, PyObject* path)
{
    Drafted drafted = write_steps(workbook, path);
    if (drafted == Drafted::Failed) say_of(path);
    return drafted;
}

Drafted Draft::write_steps(PyObject* workbook, PyObject* path)
{
    Ref fs_path = Ref::steal(PyOS_FSPath(path));
    if (!fs_path || !create(fs_path.get())) return Drafted::Failed;
    bool into_file = false;
    if (!save_into(workbook, fd_.get(), name_.get(), into_file)) return Drafted::Failed;

    // A save of a workbook of the caller's own may have removed the file, or written nothing; a
    // file the workbook went into that is gone was taken away by somebody else, with the row.
    if (into_file) return still_in_place(path) ? written() : Drafted::Failed;
    Still ours = still_ours(path);
    if (ours == Still::Failed) return Drafted::Failed;
    if (ours == Still::Gone) return Drafted::Nothing;
    Ref status = os_call("fstat", fd_.get());
    if (!status) return Drafted::Failed;
    Ref size = py::attr(status.get(), "st_size");
    if (!size) return Drafted::Failed;
    int empty = PyObject_Not(size.get());
    if (empty < 0) return Drafted::Failed;
    if (empty) return Drafted::Nothing;  // no workbook: the destructor removes the file
    return written();
}

Drafted Draft::written()
{
    if (!os_call("fsync", fd_.get())) return Drafted::Failed;
    // Closed before the rename: Windows renames no file that is open.
    return close_file() ? Drafted::Written : Drafted::Failed;
}

py::Finished Draft::replace(PyObject* path)
{
    py::Finished replaced = replace_steps(path);
    if (replaced.has_failed()) say_of(path);
    return replaced;
}

py::Finished Draft::replace_steps(PyObject* path)
{
    if (!still_in_place(path)) return py::Finished::failed();
    py::Finished replaced = py::Finished::done();
    if (!os_call("replace", name_.get(), path)) {
        // A stop raised as the rename returns may come after the rename was made: then the new
        // file is in place, and the temporary name no longer exists.
        if (!py::stop_requested() || name_still_taken() || !replaced.hold_stop()) return py::Finished::failed();
        ours_ = false;
        return replaced;
    }
    ours_ = false;
    if (!flush_folder_of(path) && !replaced.hold_stop()) return py::Finished::failed();
    return replaced;
}

py::Finished Draft::place_new(PyObject* path)
{
    py::Finished placed = place_new_steps(path);
    if (placed.has_failed()) say_of(path);
    return placed;
}

py::Finished Draft::place_new_steps(PyObject* path)
{
    if (!still_in_place(path)) return py::Finished::failed();
    py::Finished placed = py::Finished::done();
#ifdef _WIN32
    // Windows refuses to rename onto a name that is taken: the rename claims the name.
    if (!os_call("rename", name_.get(), path)) return py::Finished::failed();
    ours_ = false;
#else
    // A second name for the finished file, made only if nobody has that name yet.
    if (os_call("link", name_.get(), path)) {
        // The name is taken: a stop from here on waits until the caller has noted it. A temporary
        // name the stop kept from being removed is left to the destructor.
        if (os_call("remove", name_.get()) || ignore_missing())
            ours_ = false;
        else if (!placed.hold_stop())
            return py::Finished::failed();
    }
    else {
        // A file system without hard links.
        if (PyErr_ExceptionMatches(PyExc_FileExistsError) || !PyErr_ExceptionMatches(PyExc_OSError))
            return py::Finished::failed();
        PyErr_Clear();
        Renamed renamed = rename_exclusively(name_.get(), path);
        if (renamed == Renamed::Failed) return py::Finished::failed();
        if (renamed == Renamed::Done)
            ours_ = false;
        else if (!placed_over_placeholder(path))
            return py::Finished::failed();
    }
#endif
    if (!flush_folder_of(path) && !placed.hold_stop()) return py::Finished::failed();
    return placed;
}

// With neither hard links nor an exclusive rename, the name is claimed by creating it
// exclusively, then the finished file takes its place: a kill between the two leaves an empty
// file at the name.
bool Draft::placed_over_placeholder(PyObject* path)
{
    Ref flags = exclusive_flags();
    Ref mode = Ref::steal(PyLong_FromLong(kFileMode));
    if (!flags || !mode) return false;
    Ref placeholder = os_call("open", path, flags.get(), mode.get());
    if (!placeholder || !os_call("close", placeholder.get()) || !os_call("replace", name_.get(), path)) return false;
    ours_ = false;
    return true;
}

Draft::~Draft()
{
    if (!fd_ && !ours_) return;
    ErrorAside pending;  // the error that ended the save is the one reported
    // A stop can cut the draft short before it has told which file it made: the file is still
    // open, and says which it is.
    if (fd_ && !inode_ && !identify()) PyErr_Clear();
    if (fd_) {
        Ref fd = std::move(fd_);
        Ref closed = os_call("close", fd.get());
        PyErr_Clear();
    }
    if (ours_ && inode_ && still_ours(name_.get()) == Still::Ours) {
        Ref removed = os_call("remove", name_.get());
    }
}

}  // namespace workbook
