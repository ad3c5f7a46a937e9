// The state the module keeps for the life of the process. Each reference here is kept on
// purpose and never released: a release after the interpreter has been finalised would touch
// freed memory, so each lives in a Ref that is never destroyed.
#include "common/process.hpp"

#include <random>
#include <unordered_map>

namespace process {
namespace {

Ref& kept() { return *new Ref(); }

// A name the builtins module holds, borrowed, or NameError.
PyObject* builtin_named(const char* name)
{
    PyObject* key = py::name(name);
    if (!key) return nullptr;
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(builtins()), key);
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return value;
}

}  // namespace

// The module serves one interpreter per process: its functions keep objects of that
// interpreter here, which another interpreter must never see.
std::optional<std::int64_t>& first_interpreter()
{
    static std::optional<std::int64_t> id;
    return id;
}

// One instance per process: a re-import hands back the same module with its namespace as the
// caller left it.
Ref& instance()
{
    static Ref& r = kept();
    return r;
}

// A re-import hands the same module to the import system, which gives it a new state block
// and forgets this one without freeing it; the module frees it when it sees the new one.
void*& module_state()
{
    static void* state = nullptr;
    return state;
}

// The builtins module answers a name the namespace lacks; `input` is the one found at load,
// `print` the one found at the first print, so a later rebinding of either in builtins does not
// reach the console dialogue.
namespace {
Ref& builtins_module() { static Ref& r = kept(); return r; }
Ref& kept_input() { static Ref& r = kept(); return r; }
Ref& kept_print() { static Ref& r = kept(); return r; }
}  // namespace

bool keep_builtins()
{
    if (builtins_module()) return true;
    builtins_module() = Ref::steal(PyImport_ImportModule("builtins"));
    return static_cast<bool>(builtins_module());
}

PyObject* builtins() { return builtins_module().get(); }

bool keep_input()
{
    if (kept_input()) return true;
    PyObject* found = builtin_named("input");
    if (!found) return false;
    kept_input() = Ref::borrow(found);
    return true;
}

PyObject* input() { return kept_input().get(); }

PyObject* print()
{
    if (!kept_print()) {
        PyObject* found = builtin_named("print");
        if (!found) return nullptr;
        kept_print() = Ref::borrow(found);
    }
    return kept_print().get();
}

// The result workbook is saved through the interpreter's own `os`: a substitute bound in the
// namespace is there to observe the module's documented calls, not the save's temporary file
// and rename.
PyObject* os()
{
    static Ref& r = kept();
    if (!r) r = Ref::steal(PyImport_ImportModule("os"));
    return r.get();
}

PyObject* logger()
{
    static Ref& r = kept();
    if (r) return r.get();
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return nullptr;
    Ref name = py::constant("vorlek");
    if (!name) return nullptr;
    Ref logger = py::call_method(logging.get(), "getLogger", name.get());
    if (!logger) return nullptr;
    Ref null_handler_type = py::attr(logging.get(), "NullHandler");
    if (!null_handler_type) return nullptr;
    Ref null_handler = py::call(null_handler_type.get());
    if (!null_handler || !py::call_method(logger.get(), "addHandler", null_handler.get())) return nullptr;
    r = std::move(logger);
    return r.get();
}

// Read at every request, so that a changed setting counts at once; parsed only when it changed.
SettingsSeen& settings_seen()
{
    static SettingsSeen& seen = *new SettingsSeen();
    return seen;
}

// Seeded once from the system's randomness, then counted on, so that names made from it never
// repeat in a process and collide with another process's only by chance.
std::uint64_t unique_number()
{
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }();
    static std::uint64_t counter = 0;
    return seed + 0x9E3779B97F4A7C15ull * ++counter;
}

// The bar lives here rather than in the batch: the pipeline, which the batch reaches only by
// name, tells it of each saved row and clears it for the login dialogue.
Ref& progress_bar()
{
    static Ref& r = kept();
    return r;
}

}  // namespace process

namespace py {

// Interned once and kept: the keys and names looked up for every number are then neither
// decoded nor hashed again. Keyed by address, so for texts with static storage only.
PyObject* name(const char* literal)
{
    // A direct-mapped front for the map: the few dozen names looked up per number hit it.
    struct Slot {
        const char* literal;
        PyObject* name;
    };
    static Slot front[256];
    // The literals lie close together, so the slot comes from all of the address's bits: its low
    // bits alone would put many of them in the same few slots.
    std::uint64_t address = reinterpret_cast<std::uintptr_t>(literal);
    Slot& slot = front[(address * 0x9E3779B97F4A7C15ull) >> 56];
    if (slot.literal == literal) return slot.name;
    static auto& cache = *new std::unordered_map<const char*, Ref>();
    auto found = cache.find(literal);
    if (found == cache.end()) {
        Ref made = Ref::steal(PyUnicode_InternFromString(literal));
        if (!made) return nullptr;
        found = cache.emplace(literal, std::move(made)).first;
    }
    slot = {literal, found->second.get()};
    return slot.name;
}

}  // namespace py
