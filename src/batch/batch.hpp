// The batch run, the result workbook, and the console that the batch shares with the pipeline.
#pragma once

#include "common/ref.hpp"

namespace batch {

Ref init(PyObject* module, PyObject* res_path);
Ref main(PyObject* module);

// Asks for the session cookie with `prompt`: without echo on a terminal, otherwise through the
// kept `input`. Returns the answer unstripped.
Ref read_secret(PyObject* prompt);

// The running batch's progress display, when it has one on a terminal: told of each saved row,
// and cleared while a console dialogue takes the screen. False with an exception set only for
// an interrupt or exit request that arrived while the bar was drawn.
bool note_row_saved();

class DialogueAside {
public:
    DialogueAside();
    ~DialogueAside();
    DialogueAside(const DialogueAside&) = delete;
    DialogueAside& operator=(const DialogueAside&) = delete;
};

}  // namespace batch
