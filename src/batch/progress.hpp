// A progress bar on standard error, shown only when that is a terminal.
#pragma once

#include "common/ref.hpp"

namespace batch {

// Whether the interpreter's sys.<name> stream is a terminal: 1 or 0, or -1 with the exception
// its isatty raised. A stream that is missing or None is no terminal.
int is_terminal(const char* name);

class Progress {
public:
    // Opens the bar for `total` numbers; false with an exception set only when opening failed.
    bool open(Py_ssize_t total);
    bool step();   // one more number done
    void close();  // takes the bar off; also done on the way out of a failed run
    ~Progress() { close(); }
    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
};

}  // namespace batch
