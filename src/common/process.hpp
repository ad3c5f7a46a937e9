// What the module keeps for the life of the process, each in one place (process.cpp says why).
#pragma once

#include "common/ref.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace process {

// The interpreter that loaded the module first: the module serves that one only.
std::optional<std::int64_t>& first_interpreter();

// The loaded module, once the execute step has made it the process's one instance.
Ref& instance();

// The state block the import system gave the instance last; see module.cpp's adopt_state.
void*& module_state();

// The interpreter's builtins module, `input` and `print`, taken once.
bool keep_builtins();
PyObject* builtins();  // borrowed; set once keep_builtins() succeeded
bool keep_input();     // NameError when the builtins module has no `input`
PyObject* input();     // borrowed; the one taken at load
PyObject* print();     // borrowed; taken at the first use; null with NameError set

// The interpreter's own `os`, whatever the module's namespace binds under that name.
PyObject* os();  // borrowed; null with an exception set

// The logger "vorlek", with a NullHandler so that the library says nothing unless the
// application configures logging.
PyObject* logger();  // borrowed; null with an exception set

// The portal settings as last read: the environment's texts and what they gave, so that an
// unchanged environment is not parsed again for every request.
struct SettingsSeen {
    bool valid = false;
    std::optional<std::string> portal;
    std::optional<std::string> timeout;
    Ref base;
    Ref host;
    Ref seconds;
};
SettingsSeen& settings_seen();

// A number no earlier call in this process gave, unlikely to be given in another process: it
// names temporary files.
std::uint64_t unique_number();

// The running batch's progress bar, or an empty Ref.
Ref& progress_bar();

}  // namespace process
