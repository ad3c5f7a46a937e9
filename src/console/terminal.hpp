// What the console's own files share: the terminal check and the bar stepping aside.
#pragma once

#include "common/ref.hpp"

namespace console {

// Whether the interpreter's sys.<name> stream is a terminal: 1 or 0, or -1 with the exception
// its isatty raised. A stream that is missing or None is no terminal.
int is_terminal(const char* name);

// The bar, if one is shown, clears its line for the dialogue and comes back after it. False
// only for Ctrl-C or an exit request raised meanwhile.
bool bar_aside();
bool bar_back();

}  // namespace console
