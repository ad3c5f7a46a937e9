// The state kept for the life of the process, and the interned names. Nothing here is ever
// released: a release after the interpreter has been finalised would touch freed memory, so each
// reference lives in an object that is never destroyed.
#include "common/state.hpp"

#include <cstdint>
#include <unordered_map>

namespace process {

State& state()
{
    static State& one = *new State();
    return one;
}

PyObject* loaded(const Ref& member)
{
    if (!member) PyErr_SetString(PyExc_SystemError, "vorlek: called before the module was loaded");
    return member.get();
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
