// Writing a workbook to a file without ever leaving a half-written one at its name.
#pragma once

#include "common/ref.hpp"

#include <initializer_list>

namespace workbook {

// Whether `target` names a file: a text, bytes or a path object.
enum class [[nodiscard]] Target { Failed, Other, File };
Target names_a_file(PyObject* target);

// `os.path.<name>(os.path.abspath(path))` through the `os` the load imported: the folder of a
// path, say, or its normal form.
Ref of_absolute(const char* name, PyObject* path);

// The loaded os's open flags of `names` or-ed together, a flag this system lacks counting as 0.
Ref open_flags(std::initializer_list<const char*> names);

// ".<name>.<tag>" in the folder of `path` (a text or bytes path), for a file of this process's
// beside it: hidden where a leading dot hides. A long name is cut to its first 120 bytes, between
// characters; with `mark_cut` a cut name is followed by 16 hex digits of the whole name's SHA-256,
// so that names cut alike still name files of their own.
Ref hidden_name(PyObject* os, PyObject* path, const char* tag, bool mark_cut);

// The temporary files a save of `res_path` left when its process was killed in the middle of it,
// removed: only files of the user's own, of one name, with a name only a save of that very result
// makes. For a caller that holds the result's batch, so that no save of it runs meanwhile. False
// with an exception set.
[[nodiscard]] bool remove_leftover_drafts(PyObject* res_path);

// "<name><ending>" in the folder of `path`, for a file a person is to find beside it: its name
// without ".xlsx", cut as hidden_name cuts it (followed, when cut, by a blank and the 16 hex digits).
Ref companion_name(PyObject* os, PyObject* path, const char* ending);

// Makes a rename or a new name at `path` durable: the folder holding it flushed to disk through
// `os` where the system allows it.
bool flush_folder_of(PyObject* os, PyObject* path);

// Writes `workbook` into the new, empty file that is open as the descriptor `fd` and named
// `path`: natively where the native writer writes exactly what the library's save would (see
// native.hpp); otherwise the library's own workbook (whose `save` is the one the load found) is
// saved into that very file, so nothing put at the name meanwhile is ever written through, and
// any other workbook's `save` gets `path`, the one thing a plain save takes. `into_file` says
// which: true where the workbook went into the open file. False with an exception set.
[[nodiscard]] bool save_into(PyObject* workbook, PyObject* fd, PyObject* path, bool& into_file);

// Whether every document property of `workbook`, the library's own, is one XML carries: the
// library's save writes what it holds as it stands, and a part with a character XML 1.0 allows
// nowhere (a control character, U+FFFE, a lone surrogate) is a file no reader opens. False with
// ValueError naming the property when one is not.
bool properties_carriable(PyObject* workbook);

// What a workbook's save left for a draft.
enum class [[nodiscard]] Drafted {
    Failed,   // an exception is set; the temporary file is removed
    Nothing,  // the save wrote no file, or an empty one: nothing to put in place
    Written,  // a whole file, flushed to disk
};

// A file the workbook was written to, beside the file it is meant for: created by the draft
// under a name nobody can foresee, and never one that something else had taken. The destructor
// removes it unless it has been put in place. Errors about it name the path the caller gave.
class Draft {
public:
    // A draft for a save: every step through the `os` the load imported, whatever the namespace
    // binds, so a caller's stand-in `os` cannot weaken a save.
    Draft() = default;
    // A draft for claiming a new name: every step through the `os` the namespace of `module`
    // binds at that moment, the loaded one standing in for a function it lacks, so that a caller
    // (or a test) can refuse hard links as some file systems do.
    explicit Draft(PyObject* module) : module_(module) {}

    // Creates the temporary file beside `path`, has `save_into` write the workbook there, then
    // flushes the file to disk.
    Drafted write(PyObject* workbook, PyObject* path);

    // Puts the written draft in place of `path`, whatever is there.
    py::Finished replace(PyObject* path);
    // Puts the written draft at `path` only if no file has that name: failed with the system's
    // FileExistsError when one has.
    py::Finished place_new(PyObject* path);
    // The written file's device and inode: what it is told from any other file by, under any name.
    bool identity(Ref& device, Ref& inode) const;

    ~Draft();
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;

private:
    template <class... A>
    Ref os_call(const char* name, A... args);
    Drafted write_steps(PyObject* workbook, PyObject* path);
    bool create(PyObject* path);
    bool identify();
    // Whether the file at the temporary name is the one this draft created: Failed with an
    // exception set, OSError when another file has taken it (for `path`).
    enum class [[nodiscard]] Still { Failed, Gone, Ours };
    Still still_ours(PyObject* path);
    // Still ours, ready to be put in place at `path`; false with an exception set otherwise.
    [[nodiscard]] bool still_in_place(PyObject* path);
    // The file written flushed to disk and closed, ready to be put in place.
    Drafted written();
    bool name_still_taken();
    bool close_file();
    bool flush_folder_of(PyObject* path);
    py::Finished replace_steps(PyObject* path);
    py::Finished place_new_steps(PyObject* path);
    bool placed_over_placeholder(PyObject* path);
    void say_of(PyObject* path);

    PyObject* module_ = nullptr;  // borrowed: the module whose namespace a claim goes through
    Ref name_;                    // the temporary file's name, once it was created
    Ref fd_;                      // its descriptor, while open
    Ref device_, inode_;          // the file this draft created, told from any other by these
    bool ours_ = false;           // whether the file at `name_` is still ours to remove
};

}  // namespace workbook
