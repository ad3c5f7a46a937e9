// What the workbook library's save reaches, traced once as it saves a workbook of one sheet: every
// function of the library it calls, where it finds each (a module's global, an attribute along a
// class's bases), and the descriptors its objects' fields pass through, each kept by identity. A
// save that still finds every one of them as it was runs what the traced save ran, and the native
// writer may write in its place; anything patched there, at any depth, may write otherwise. What
// lies outside the library (the zip and XML modules it writes through) is not watched.
#pragma once

#include "common/ref.hpp"
#include "xlsx/step.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace native {

class SaveTrace {
public:
    // `root`: the folder of the library's files, which every code object of its own names;
    // `trusted`: the folders of what the library may call out to as it saves (the interpreter's
    // standard library, the XML writer it ships with), `untrusted` those inside them that are
    // still no part of a save (test doubles).
    SaveTrace(std::string root, std::vector<std::string> trusted, std::vector<std::string> untrusted)
        : root_(std::move(root)), trusted_(std::move(trusted)), untrusted_(std::move(untrusted))
    {
    }

    // Runs `save(workbook)` with this thread's profiler noting each call of the library's code,
    // then keeps what the calls reached, with what earlier recordings reached; the save's result
    // in `saved`. Declined, keeping nothing of this save, when code of neither the library nor
    // what it ships with stood between two of the library's calls: a function of the library's
    // patched with one that calls it, whose identity is no reference to keep. Failed with an
    // exception set.
    xlsx::Step record(Ref (*save)(PyObject* workbook), PyObject* workbook, Ref& saved);

    // The first thing kept that is no longer what the traced save found, as its dotted name; null
    // when all hold. Runs no Python code: dictionaries and a class's bases are read in C.
    const char* changed() const;

private:
    struct Found {        // a name looked up in a module's globals or along a class's bases
        Ref where;        // the globals' dictionary, or the class
        Ref name;
        Ref value;        // what the traced save found
        Ref code;         // for a function: its code and defaults, which can be changed in place
        Ref defaults;
        Ref keyword_defaults;
        std::string shown;
    };
    static int on_call(PyObject* self, PyFrameObject* frame, int what, PyObject* arg);
    bool note(PyFrameObject* frame);
    bool reached(PyObject* value) const;
    bool keep(std::vector<Found>& into, PyObject* where, PyObject* name, PyObject* value, const char* owner);
    bool gather();

    bool library_code(PyObject* code) const;
    bool trusted(std::string_view file) const;

    std::string root_;
    std::vector<std::string> trusted_;
    std::vector<std::string> untrusted_;
    std::unordered_map<PyObject*, Ref> codes_;     // each code object called: its globals
    std::vector<Ref> code_refs_;                   // holding them, so that no address is reused
    std::unordered_set<PyObject*> involved_;       // the objects a call was made on (self, or cls)
    std::vector<Ref> involved_refs_;
    std::vector<Found> globals_;
    std::vector<Found> attributes_;
    bool failed_ = false;                          // the profiler met an error: nothing is kept
    std::string foreign_;                          // where the library met code patched into it
};

}  // namespace native
