// What the console's own files share: the terminal check and the bar stepping aside.
#pragma once

#include "common/ref.hpp"

#include <ctime>
#include <string>

namespace console {

// Whether the interpreter's sys.<name> stream is a terminal; Failed with the exception its isatty
// raised. A stream that is missing or None is no terminal.
enum class [[nodiscard]] Terminal { Failed, No, Yes };
Terminal is_terminal(const char* name);

// The bar, if one is shown, clears its line for the dialogue and comes back after it. False
// only for Ctrl-C or an exit request raised meanwhile.
bool bar_aside();
bool bar_back();

// Writes `text` to the interpreter's standard error as it stands, and flushes it; nothing when
// there is none.
bool write_error(const std::string& text);

// A moment in local time, as strftime's `format` writes it.
std::string local_time(std::time_t moment, const char* format);

}  // namespace console
