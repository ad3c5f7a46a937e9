// What the workbook library's save reaches, traced once as it saves a workbook of one sheet: every
// global its code names (the library's functions and classes, and the names it took from the zip
// and XML modules), where it finds each attribute of its classes it calls or names, the descriptors
// its objects' fields pass through, and the slots of those classes, each watched by identity. A save
// that still finds every one of them as it was runs what the traced save ran, and the native writer
// may write in its place; anything patched there, at any depth, may write otherwise. What lies
// outside the library (the zip and XML modules themselves) is not watched.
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
    // then watches what the calls reached, with what earlier recordings reached; the save's result
    // in `saved`. Declined, watching nothing of this save, when code of neither the library nor
    // what it ships with stood between two of the library's calls: a function of the library's
    // patched with one that calls it, whose identity is no reference to watch. Failed with an
    // exception set.
    xlsx::Step record(Ref (*save)(PyObject* workbook), PyObject* workbook, Ref& saved);

    // The first thing watched that is no longer what the traced save found, as its dotted name;
    // null when all hold. Runs no Python code: dictionaries, slots and a class's bases are read in
    // C, and names are looked up only in dictionaries whose keys are all texts.
    [[nodiscard]] const char* changed() const;

private:
    // The slots of a class that the interpreter calls without looking a name up: setting
    // `__setattr__`, `__eq__` and the like on the class or on one of its bases rewrites them.
    struct Slots {
        reprfunc repr, str;
        hashfunc hash;
        ternaryfunc call;
        getattrofunc getattro;
        setattrofunc setattro;
        richcmpfunc richcompare;
        getiterfunc iter;
        iternextfunc iternext;
        descrgetfunc descr_get;
        descrsetfunc descr_set;
        initproc init;
        newfunc make;
        destructor finalize;
        PyNumberMethods number;
        PySequenceMethods sequence;
        PyMappingMethods mapping;
        PyAsyncMethods async;
    };
    struct Found {        // a name looked up in a module's globals or along a class's bases
        Ref where;        // the globals' dictionary, or the class
        Ref name;
        Ref value;        // what the traced save found; null for a builtin, which the module must not shadow
        Ref code;         // for a function: its code and defaults, which can be changed in place
        Ref defaults;
        Ref keyword_defaults;
        std::string shown;
    };
    struct Watched {      // a class the save worked on
        Ref type;
        // The interpreter's tag of the class's attributes, which it takes away when anything is
        // set on the class or on one of its bases, and never gives again: the same tag (not 0)
        // later is the class as traced.
        unsigned int version;
        Ref bases;        // its method resolution order, the very tuple
        Slots slots;
        std::vector<Found> attributes;
        std::string shown;
    };
    struct Searched {     // a module's globals, which changed() looks names up in
        Ref dictionary;
        std::string shown;
    };
    static Slots slots_of(PyTypeObject* type);
    static int on_call(PyObject* self, PyFrameObject* frame, int what, PyObject* arg);
    [[nodiscard]] bool note(PyFrameObject* frame);
    bool reached(PyObject* value) const;
    void watch(std::vector<Found>& into, PyObject* where, PyObject* name, PyObject* value, const std::string& owner);
    [[nodiscard]] bool gather();
    [[nodiscard]] const char* class_changed(const Watched& watched) const;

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
    std::vector<Watched> classes_;
    std::vector<Searched> searched_;
    bool failed_ = false;                          // the profiler met an error: nothing is watched
    std::string foreign_;                          // where the library met code patched into it
};

}  // namespace native
