// A file opened for reading only when it is a regular file: opening never waits on what is not
// one (a pipe with no writer, a device, a folder), and nothing of such a file is read.
#pragma once

#include "common/ref.hpp"

namespace files {

// How the open went: failed with the system's error set (FileNotFoundError for a name that is
// gone); not a regular file, nothing set and the file closed again; or opened.
struct [[nodiscard]] Regular {
    enum Kind { Failed, NotRegular, Opened } kind;
    Ref fd;    // for Opened: the descriptor, the caller's to close
    Ref size;  // for Opened: its size in bytes, as fstat gives it
};

// Opens `path` (text, bytes or a path object) for reading, through the `os` the load imported.
Regular open_regular(PyObject* path);

// The first bytes of the regular file at `path`, `limit` of them or all of a shorter file, as
// bytes in `bytes`; `kind` as open_regular tells it, and nothing read unless it is Opened.
struct [[nodiscard]] Head {
    Regular::Kind kind;
    Ref bytes;
};
Head read_head(PyObject* path, Py_ssize_t limit);

}  // namespace files
