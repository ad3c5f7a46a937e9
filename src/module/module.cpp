// The module definition: its create and execute steps, its one instance per process, and the
// method table stamped out from the signature table.
#include "batch/batch.hpp"
#include "batch/flight.hpp"
#include "common/namespace.hpp"
#include "common/state.hpp"
#include "module/built_for.hpp"
#include "module/signatures.hpp"
#include "native/dates.hpp"
#include "pipeline/pipeline.hpp"
#include "portal/portal.hpp"
#include "records/records.hpp"
#include "workbook/workbook.hpp"

#include <array>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <utility>

namespace module {
namespace {

constexpr char kModuleName[] = "vorlek";

// The module's one instance and what it takes to keep it one, for the life of the process (per
// process for the reasons common/state.hpp gives); never destroyed, like the state there.
struct Instance {
    std::optional<std::int64_t> first_interpreter;  // the one interpreter the module serves
    Ref module;                                      // once the execute step made it the instance
    void* state_block = nullptr;                     // the one the import system gave it last
};

Instance& instance()
{
    static Instance& one = *new Instance();
    return one;
}

// The import system gives a module it gets back from the create step a fresh state block and
// forgets the old one without freeing it; the old one is freed here so re-imports do not leak.
// Only for the interpreter versions whose import code is known to behave so.
void adopt_state(PyObject* module)
{
    void* state = PyModule_GetState(module);
    void*& last = instance().state_block;
#if PY_VERSION_HEX < 0x030E0000
    if (last && state != last) PyMem_Free(last);
#endif
    last = state;
}

// ---- the function table ----------------------------------------------------------------------

template <std::size_t Row, auto Body>
PyObject* entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept
{
    try {
        Args bound{};
        if (!bind(kSignatures[Row], args, kwargs, bound)) return nullptr;
        Ref result = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return Body(module, bound[I].get()...);
        }(std::make_index_sequence<kSignatures[Row].count>{});
        assert(static_cast<bool>(result) == (PyErr_Occurred() == nullptr));
        return result.release();
    }
    catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

template <std::size_t Row, auto Body>
PyMethodDef method()
{
    using Varargs = PyObject* (*)(PyObject*, PyObject*, PyObject*) noexcept;
    Varargs fn = &entry<Row, Body>;
    return {kSignatures[Row].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
            METH_VARARGS | METH_KEYWORDS, kSignatures[Row].doc};
}

// The rows of kSignatures, in the same order.
std::array<PyMethodDef, kFunctionCount>& methods()
{
    static std::array<PyMethodDef, kFunctionCount> table = {
        method<0, workbook::init>(),
        method<1, portal::query_phone>(),
        method<2, portal::query_activity>(),
        method<3, portal::query_means>(),
        method<4, portal::query_details>(),
        method<5, pipeline::get_res>(),
        method<6, batch::main>(),
    };
    return table;
}

// ---- the version check -------------------------------------------------------------------------

struct Version {
    long major = -1;
    long minor = -1;
};

// "X.Y" at the start of a version text, numbers compared as numbers: 3.1 and 3.10 differ.
Version leading_version(const char* text, const char** end)
{
    Version v;
    char* stop = nullptr;
    v.major = std::strtol(text, &stop, 10);
    if (stop == text || *stop != '.') return {};
    const char* minor = stop + 1;
    v.minor = std::strtol(minor, &stop, 10);
    if (stop == minor) return {};
    *end = stop;
    return v;
}

bool check_version()
{
    const char* built_end = nullptr;
    const char* running_end = nullptr;
    const char* running = Py_GetVersion();
    Version built = leading_version(kBuiltFor, &built_end);
    Version now = leading_version(running, &running_end);
    if (built.major >= 0 && built.major == now.major && built.minor == now.minor) return true;
    Ref running_text = Ref::steal(
        PyUnicode_FromStringAndSize(running, running_end ? running_end - running : 0));
    if (!running_text) return false;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime version %U",
                            kBuiltFor, kModuleName, running_text.get()) == 0;
}

// ---- create and execute --------------------------------------------------------------------

PyObject* create(PyObject* spec, PyModuleDef*) noexcept
{
    std::int64_t here = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (here < 0) return nullptr;
    std::optional<std::int64_t>& first = instance().first_interpreter;
    if (!first) first = here;
    if (*first != here) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (PyObject* one = instance().module.get()) return Ref::borrow(one).release();

    Ref name = py::attr(spec, "name");
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    static constexpr std::pair<const char*, const char*> kCopied[] = {
        {"loader", "__loader__"},
        {"origin", "__file__"},
        {"parent", "__package__"},
        {"submodule_search_locations", "__path__"},
    };
    for (const auto& [from, to] : kCopied) {
        Ref value = py::attr(spec, from);
        if (!value) {
            // A spec that lacks one of these is still a spec: the entry is left out.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (value.get() == Py_None && to == std::string_view("__path__")) continue;
        if (PyDict_SetItemString(PyModule_GetDict(module.get()), to, value.get()) < 0) return nullptr;
    }
    return module.release();
}

// Execute steps 3 to 8: everything after the module has become the process's instance. The
// built-ins are taken once for the process: a load that failed after taking them left them taken.
bool populate(PyObject* module)
{
    PyObject* names = PyModule_GetDict(module);
    process::State& state = process::state();
    if (!state.builtins) state.builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!state.builtins || PyDict_SetItemString(names, "__builtins__", state.builtins.get()) < 0) return false;

    Ref own_name = py::text(kModuleName);
    if (!own_name) return false;
    PyObject* loaded = PyImport_GetModuleDict();
    int present = PySequence_Contains(loaded, own_name.get());
    if (present < 0) return false;
    if (!present && PyObject_SetItem(loaded, own_name.get(), module) < 0) return false;

    if (!state.input) state.input = ns::builtin("input");
    if (!state.input) return false;

    // What the process state takes of an import is the object this load bound, whatever the
    // namespace binds later.
    static constexpr struct {
        const char* library;
        const char* bound_as;
        Ref process::State::*taken_as;
    } kImports[] = {
        {"os", "os", &process::State::os}, {"time", "time", nullptr}, {"datetime", "datetime", nullptr},
        {"json", "json", nullptr}, {"openpyxl", "openpyxl", nullptr}, {"pandas", "pd", &process::State::pandas},
        {"requests", "requests", &process::State::requests},
    };
    for (const auto& [library, bound_as, taken_as] : kImports) {
        Ref name = py::text(library);
        if (!name) return false;
        Ref imported = Ref::steal(PyImport_ImportModuleLevelObject(name.get(), names, nullptr, nullptr, 0));
        if (!imported) return false;
        if (PyDict_SetItemString(names, bound_as, imported.get()) < 0) return false;
        if (taken_as) state.*taken_as = std::move(imported);
    }
    Ref openpyxl = Ref::borrow(PyDict_GetItemString(names, "openpyxl"));
    Ref workbook_type = openpyxl ? py::attr(openpyxl.get(), "Workbook") : Ref();
    if (!workbook_type) return false;
    state.workbook_save = py::attr(workbook_type.get(), "save");
    if (!state.workbook_save) return false;

    for (PyMethodDef& def : methods()) {
        Ref function = Ref::steal(PyCFunction_NewEx(&def, module, own_name.get()));
        if (!function) return false;
        if (PyDict_SetItemString(names, def.ml_name, function.get()) < 0) return false;
    }

    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItemString(names, "__test__", test.get()) < 0) return false;
    if (!batch::note_the_load(module)) return false;
    // The saves read date-times without running Python code, through the datetime C API.
    return native::dates::load();
}

// The library's logger gets its NullHandler at load, before an application configures logging
// around it: one that saves and puts back the logger's handlers keeps it. Made once.
bool keep_logger()
{
    process::State& state = process::state();
    if (!state.logger) state.logger = records::new_logger();
    return static_cast<bool>(state.logger);
}

int execute(PyObject* module) noexcept
{
    try {
        Ref& instance_module = instance().module;
        if (PyObject* one = instance_module.get()) {
            if (one != module) {
                PyErr_SetString(PyExc_RuntimeError,
                                "Module 'vorlek' has already been imported. Re-initialisation is not supported.");
                return -1;
            }
            adopt_state(module);
            return 0;
        }
        if (!check_version()) return -1;
        instance_module = Ref::borrow(module);
        if (populate(module) && keep_logger()) {
            instance().state_block = PyModule_GetState(module);
            return 0;
        }
        // Forgotten, so that the next import starts again from the create step.
        instance_module = Ref();
    }
    catch (const std::bad_alloc&) {
        instance().module = Ref();
        PyErr_NoMemory();
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init vorlek");
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create)},
    {Py_mod_exec, reinterpret_cast<void*>(&execute)},
#if PY_VERSION_HEX >= 0x030D0000
    // Nothing here is made safe for threads running without the global lock: a free-threaded
    // interpreter is told so, and runs the module with the lock enabled.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// No per-module state: everything lives in the namespace, one instance per process.
PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, kModuleName, nullptr, 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace module

PyMODINIT_FUNC PyInit_vorlek(void) { return PyModuleDef_Init(&module::g_definition); }
