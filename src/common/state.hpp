// The interpreter objects the module keeps for the life of the process, gathered in one place.
#pragma once

#include "common/ref.hpp"

namespace process {

// Per process, not per module object: the module serves one interpreter per process (a second
// is refused at load) through one module object (a re-import hands back the same one), and its
// definition asks for no per-module state, everything a caller can see living in the namespace.
// Each member is empty until it is taken, where and when the comment says; every use checks.
struct State {
    Ref builtins;  // the builtins module: taken as the load begins, before any function exists
    Ref input;     // the builtins' `input`: taken at load, and the only one the console uses
    Ref os;        // the `os` the load imported: the saves use it, whatever the namespace binds
    Ref requests;  // the `requests` the load imported: only that library is asked for more than
                   // the plain calls (portal/)
    Ref pandas;    // the `pandas` the load imported: only it gets the input read cell by cell
    Ref workbook_save;  // `openpyxl.Workbook.save` as the load found it: a workbook whose `save`
                        // is this function is the library's own, saved into an open file
    Ref logger;    // logger "vorlek" with its NullHandler: made once the load has bound the rest
    Ref print;     // the builtins' `print`: taken at the module's first print (console/)
};

State& state();

// `member` of the state, borrowed; null with SystemError set while it has not been taken (a
// function reached before a load got that far).
PyObject* loaded(const Ref& member);

}  // namespace process
