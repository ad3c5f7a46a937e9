// The trace of the library's save. The profiler notes each code object of the library that runs
// and the object each call was made on; afterwards the names those calls could have looked up are
// read where they were found: each code's global names in its module's globals, and along the
// bases of each class the save worked on, every attribute that is one of the functions called, a
// property or method wrapping one, a descriptor a call was made on, a slot, or a name the code
// names; and the slots of those classes, which no name is looked up for.
#include "native/trace.hpp"
#include "common/ref.hpp"
#include "native/snapshot.hpp"

#include <frameobject.h>

#include <cstring>
#include <set>
#include <string_view>
#include <type_traits>

namespace native {
namespace {

constexpr char kCapsuleName[] = "vorlek.save_trace";

std::string_view utf8_of(PyObject* text)
{
    Py_ssize_t size = 0;
    const char* data = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (!data) {
        PyErr_Clear();
        return {};
    }
    return {data, static_cast<std::size_t>(size)};
}

// The class's own module, from its dictionary: a heap type of the library's is all this looks at.
std::string_view module_of(PyTypeObject* type)
{
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !type->tp_dict) return {};
    return utf8_of(PyDict_GetItemString(type->tp_dict, "__module__"));
}

bool library_type(PyTypeObject* type)
{
    std::string_view module = module_of(type);
    return module == "openpyxl" || module.substr(0, 9) == "openpyxl.";
}

// The attribute `name` as a lookup on an instance of `type` finds it along the class's bases; the
// interpreter's own classes, whose attributes nobody can set, are passed over. Borrowed; null
// when none of the classes has it.
PyObject* along_bases(PyTypeObject* type, PyObject* name)
{
    PyObject* bases = type->tp_mro;
    if (!bases || !PyTuple_Check(bases)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bases, i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) || !base->tp_dict) continue;
        if (PyObject* found = PyDict_GetItem(base->tp_dict, name)) return found;
    }
    return nullptr;
}

std::string_view file_of(PyObject* code) { return utf8_of(reinterpret_cast<PyCodeObject*>(code)->co_filename); }

}  // namespace

SaveTrace::Slots SaveTrace::slots_of(PyTypeObject* type)
{
    static_assert(std::has_unique_object_representations_v<Slots>, "compared byte for byte: pointers alone");
    Slots slots{type->tp_repr,      type->tp_str,       type->tp_hash,     type->tp_call,
                           type->tp_getattro,  type->tp_setattro,  type->tp_richcompare, type->tp_iter,
                           type->tp_iternext,  type->tp_descr_get, type->tp_descr_set, type->tp_init,
                           type->tp_new,       type->tp_finalize,  {},                {},
                           {},                 {}};
    if (type->tp_as_number) slots.number = *type->tp_as_number;
    if (type->tp_as_sequence) slots.sequence = *type->tp_as_sequence;
    if (type->tp_as_mapping) slots.mapping = *type->tp_as_mapping;
    if (type->tp_as_async) slots.async = *type->tp_as_async;
    return slots;
}

int SaveTrace::on_call(PyObject* self, PyFrameObject* frame, int what, PyObject*)
{
    if (what != PyTrace_CALL) return 0;
    auto* trace = static_cast<SaveTrace*>(PyCapsule_GetPointer(self, kCapsuleName));
    if (!trace) {
        PyErr_Clear();
        return 0;
    }
    // The save must run as it would untraced: a failure to note a call spoils the trace, not the save.
    if (!trace->note(frame)) {
        PyErr_Clear();
        trace->failed_ = true;
    }
    return 0;
}

// The folder that holds `file` most closely decides: the standard library is trusted, a test
// double's package inside it is not, and the XML writer inside the packages' folder is again.
bool SaveTrace::library_code(PyObject* code) const
{
    std::string_view file = file_of(code);
    return file.substr(0, root_.size()) == root_;
}

bool SaveTrace::trusted(std::string_view file) const
{
    std::size_t closest = 0;
    bool verdict = false;
    auto weigh = [&](const std::vector<std::string>& folders, bool trust) {
        for (const std::string& folder : folders)
            if (folder.size() > closest && file.substr(0, folder.size()) == folder) {
                closest = folder.size();
                verdict = trust;
            }
    };
    weigh(trusted_, true);
    weigh(untrusted_, false);
    return verdict;
}

bool SaveTrace::note(PyFrameObject* frame)
{
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    if (!library_code(code.get())) return true;
    // Library code called by code from elsewhere that the library itself called: a function of
    // the library's replaced by one that calls it in turn. Code of the library's own callers, or
    // what the library ships with calling back into it, is no such thing.
    bool foreign_between = false;
    for (Ref caller = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame))); caller;) {
        Ref caller_code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(caller.get()))));
        if (library_code(caller_code.get())) {
            if (foreign_between && foreign_.empty()) foreign_ = std::string(file_of(caller_code.get()));
            break;
        }
        if (!trusted(file_of(caller_code.get()))) foreign_between = true;
        caller = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(caller.get()))));
    }
    if (!codes_.count(code.get())) {
        Ref globals = Ref::steal(PyFrame_GetGlobals(frame));
        if (!globals) return false;
        codes_.emplace(code.get(), std::move(globals));
        code_refs_.push_back(Ref::borrow(code.get()));
    }
    if (reinterpret_cast<PyCodeObject*>(code.get())->co_argcount == 0) return true;
    Ref names = Ref::steal(PyCode_GetVarnames(reinterpret_cast<PyCodeObject*>(code.get())));
    if (!names || !PyTuple_Check(names.get()) || PyTuple_GET_SIZE(names.get()) == 0) return static_cast<bool>(names);
#if PY_VERSION_HEX >= 0x030C0000
    Ref first = Ref::steal(PyFrame_GetVar(frame, PyTuple_GET_ITEM(names.get(), 0)));
#else
    Ref locals = Ref::steal(PyFrame_GetLocals(frame));
    Ref first = locals ? Ref::steal(PyObject_GetItem(locals.get(), PyTuple_GET_ITEM(names.get(), 0))) : Ref();
#endif
    // An argument that cannot be read leaves only its own object out of the trace.
    if (!first) {
        PyErr_Clear();
        return true;
    }
    if (involved_.insert(first.get()).second) involved_refs_.push_back(std::move(first));
    return true;
}

xlsx::Step SaveTrace::record(Ref (*save)(PyObject* workbook), PyObject* workbook, Ref& saved)
{
    PyThreadState* thread = PyThreadState_Get();
    const Py_tracefunc previous = thread->c_profilefunc;
    Ref previous_object = Ref::borrow(thread->c_profileobj);
    Ref capsule = Ref::steal(PyCapsule_New(this, kCapsuleName, nullptr));
    if (!capsule) return xlsx::Step::failed();
    // What this save adds is watched only when the whole of it was traced cleanly.
    const std::size_t codes_before = code_refs_.size();
    const std::size_t involved_before = involved_refs_.size();
    failed_ = false;
    foreign_.clear();
    PyEval_SetProfile(&SaveTrace::on_call, capsule.get());
    saved = save(workbook);
    {
        ErrorAside pending;  // a failed save is what the caller hears of
        PyEval_SetProfile(previous, previous_object.get());
    }
    if (saved && !failed_ && foreign_.empty()) return gather() ? xlsx::Step::done() : xlsx::Step::failed();
    for (std::size_t i = codes_before; i < code_refs_.size(); ++i) codes_.erase(code_refs_[i].get());
    code_refs_.resize(codes_before);
    for (std::size_t i = involved_before; i < involved_refs_.size(); ++i) involved_.erase(involved_refs_[i].get());
    involved_refs_.resize(involved_before);
    if (!saved) return xlsx::Step::failed();
    if (failed_) {
        PyErr_SetString(PyExc_RuntimeError, "the library's save could not be traced");
        return xlsx::Step::failed();
    }
    // A save of the library's that runs code patched into it is no reference to watch.
    return xlsx::Step::declined(nullptr);
}

// Whether an attribute of a class is one of the things the traced save went through.
bool SaveTrace::reached(PyObject* value) const
{
    if (PyFunction_Check(value)) return codes_.count(PyFunction_GET_CODE(value)) != 0;
    if (involved_.count(value) || Py_IS_TYPE(value, &PyMemberDescr_Type)) return true;
    const char* const* wrapped = nullptr;
    static const char* const kProperty[] = {"fget", "fset", "fdel", nullptr};
    static const char* const kMethod[] = {"__func__", nullptr};
    if (Py_IS_TYPE(value, &PyProperty_Type)) wrapped = kProperty;
    else if (PyObject_TypeCheck(value, &PyClassMethod_Type) || PyObject_TypeCheck(value, &PyStaticMethod_Type))
        wrapped = kMethod;
    for (; wrapped && *wrapped; ++wrapped) {
        Ref function = Ref::steal(PyObject_GetAttrString(value, *wrapped));
        if (!function) {
            PyErr_Clear();
            continue;
        }
        if (PyFunction_Check(function.get()) && codes_.count(PyFunction_GET_CODE(function.get()))) return true;
    }
    return false;
}

void SaveTrace::watch(std::vector<Found>& into, PyObject* where, PyObject* name, PyObject* value, const std::string& owner)
{
    Found found{Ref::borrow(where), Ref::borrow(name), Ref::borrow(value)};
    if (value && PyFunction_Check(value)) {
        found.code = Ref::borrow(PyFunction_GET_CODE(value));
        found.defaults = Ref::borrow(PyFunction_GET_DEFAULTS(value));
        found.keyword_defaults = Ref::borrow(PyFunction_GET_KW_DEFAULTS(value));
    }
    found.shown = owner + "." + std::string(utf8_of(name));
    into.push_back(std::move(found));
}

bool SaveTrace::gather()
{
    globals_.clear();
    classes_.clear();
    searched_.clear();
    // Every name the library's code names that its module defines is watched, whatever it is
    // bound to: the library's functions and classes, and what it took from elsewhere (the XML
    // writer's class, its serializer). A name its module does not define is a builtin, or only an
    // attribute's name; one that is a builtin must stay undefined in the module.
    PyObject* builtins = PyEval_GetBuiltins();
    std::set<std::pair<PyObject*, PyObject*>> looked_up;
    std::set<PyObject*> searched;
    std::set<std::string> named;
    for (const auto& [code, globals] : codes_) {
        PyObject* names = reinterpret_cast<PyCodeObject*>(code)->co_names;
        std::string module(utf8_of(PyDict_GetItemString(globals.get(), "__name__")));
        if (searched.insert(globals.get()).second) searched_.push_back({Ref::borrow(globals.get()), module});
        for (Py_ssize_t i = 0; names && i < PyTuple_GET_SIZE(names); ++i) {
            PyObject* name = PyTuple_GET_ITEM(names, i);
            named.insert(std::string(utf8_of(name)));
            if (!looked_up.insert({globals.get(), name}).second) continue;
            PyObject* value = PyDict_GetItemWithError(globals.get(), name);
            if (!value) {
                if (PyErr_Occurred()) return false;
                PyObject* builtin = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
                if (!builtin) {
                    if (PyErr_Occurred()) return false;
                    continue;
                }
            }
            watch(globals_, globals.get(), name, value, module);
        }
    }
    std::set<PyTypeObject*> classes;
    for (PyObject* object : involved_) {
        PyTypeObject* type = PyType_Check(object) ? reinterpret_cast<PyTypeObject*>(object) : Py_TYPE(object);
        if (library_type(type)) classes.insert(type);
    }
    // Along the bases of each class the save worked on: every attribute that is one of the
    // functions called, wraps one, is a descriptor a call was made on or a slot, and every one
    // the library's code names (a class's constants, its tag and fields).
    for (PyTypeObject* type : classes) {
        Watched watched{Ref::borrow(reinterpret_cast<PyObject*>(type)), type->tp_version_tag, Ref::borrow(type->tp_mro),
                        slots_of(type), {}, std::string(module_of(type)) + "." + type->tp_name};
        std::set<std::string> names;
        std::vector<Ref> name_objects;
        PyObject* bases = type->tp_mro;
        for (Py_ssize_t i = 0; bases && i < PyTuple_GET_SIZE(bases); ++i) {
            auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bases, i));
            if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) || !base->tp_dict) continue;
            Py_ssize_t position = 0;
            PyObject* name;
            PyObject* value;
            while (PyDict_Next(base->tp_dict, &position, &name, &value)) {
                if (!PyUnicode_Check(name)) continue;
                std::string text(utf8_of(name));
                if (!reached(value) && !named.count(text)) continue;
                if (names.insert(std::move(text)).second) name_objects.push_back(Ref::borrow(name));
            }
        }
        for (const Ref& name : name_objects)
            if (PyObject* found = along_bases(type, name.get()))
                watch(watched.attributes, reinterpret_cast<PyObject*>(type), name.get(), found, watched.shown);
        classes_.push_back(std::move(watched));
    }
    return true;
}

namespace {

// Whether `now` is what was found, and, for a function, with the code and defaults it had.
template <class Found>
bool same(const Found& found, PyObject* now)
{
    if (now != found.value.get()) return false;
    if (!found.code) return true;
    return PyFunction_GET_CODE(now) == found.code.get() && PyFunction_GET_DEFAULTS(now) == found.defaults.get() &&
           PyFunction_GET_KW_DEFAULTS(now) == found.keyword_defaults.get();
}

}  // namespace

const char* SaveTrace::class_changed(const Watched& watched) const
{
    auto* type = reinterpret_cast<PyTypeObject*>(watched.type.get());
    if (watched.version && type->tp_version_tag == watched.version) {
        // Nothing set on the class or its bases since: its attributes, slots and bases are as
        // traced, the keys of their dictionaries the texts every attribute's name is made into (as
        // the interpreter's own cache of their attributes takes them to be); a function of theirs
        // can still be changed in place.
        for (const Found& found : watched.attributes)
            if (!same(found, found.value.get())) return found.shown.c_str();
        return nullptr;
    }
    // A class whose bases or slots changed looks its attributes up elsewhere, or runs other code
    // for what the interpreter does to its instances.
    const Slots now = slots_of(type);
    if (type->tp_mro != watched.bases.get() || std::memcmp(&now, &watched.slots, sizeof now) != 0)
        return watched.shown.c_str();
    PyObject* bases = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bases, i));
        if (PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) && base->tp_dict && !text_keys_only(base->tp_dict))
            return watched.shown.c_str();
    }
    for (const Found& found : watched.attributes)
        if (!same(found, along_bases(type, found.name.get()))) return found.shown.c_str();
    return nullptr;
}

const char* SaveTrace::changed() const
{
    for (const Searched& searched : searched_)
        if (!text_keys_only(searched.dictionary.get())) return searched.shown.c_str();
    for (const Found& found : globals_)
        if (!same(found, PyDict_GetItem(found.where.get(), found.name.get()))) return found.shown.c_str();
    for (const Watched& watched : classes_)
        if (const char* shown = class_changed(watched)) return shown;
    return nullptr;
}

}  // namespace native
