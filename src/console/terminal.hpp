// What the console's own files share: the terminal check and the bar stepping aside.
#pragma once

#include "common/ref.hpp"

#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>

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

// `english`, a line's words with a {name} field for each value, in the language of the message
// catalog the application bound for the domain "vorlek" (the command binds its own), through the
// interpreter's gettext; as they are where there is none. Each {name} of `values` filled in.
// False only for Ctrl-C or an exit request, with the exception set.
bool own_words(const char* english, std::initializer_list<std::pair<const char*, std::string>> values,
               std::string& out);

// A moment in local time, as strftime's `format` writes it.
std::string local_time(std::time_t moment, const char* format);

}  // namespace console
