// The frozen copy of a workbook's settings and the comparison with it. A save's output depends on
// every field it reads; the writer serves a workbook only when these equal, field by field and down
// to the immutable values, those of a workbook whose library save it has seen.
#include "native/snapshot.hpp"
#include "native/dates.hpp"

#include <cstring>
#include <vector>

namespace native {

// A frozen copy of one object of a workbook's settings: its exact type and either its value (the
// immutable ones), its items, its entries, its instance fields, or the knowledge that it is the
// workbook or its sheet itself (the back references every sheet and some settings hold).
struct Node {
    enum class Kind : unsigned char { Value, Float, Array, Workbook, Worksheet, Skip, Empty, Items, Entries, Fields };
    Kind kind = Kind::Skip;
    Ref type;
    Ref value;      // Value: the object; Array: the bytes of its buffer
    double number = 0;
    std::vector<Node> items;  // Items: the elements; Entries: key, value, key, value...
    bool has_fields = false;
    std::vector<Ref> field_names;
    std::vector<Node> fields;
};

namespace {

constexpr int kDeepest = 24;

// The interpreter's array.array, taken once and kept for the life of the process (never
// released: see common/state.cpp).
PyTypeObject* array_type()
{
    static Ref& type = *new Ref();
    if (!type) type = py::import_attr("array", "array");
    return reinterpret_cast<PyTypeObject*>(type.get());
}

bool same_buffer(PyObject* a, PyObject* b_bytes)
{
    Py_buffer view;
    if (PyObject_GetBuffer(a, &view, PyBUF_SIMPLE) < 0) return false;
    bool same = view.len == PyBytes_GET_SIZE(b_bytes) &&
                std::memcmp(view.buf, PyBytes_AS_STRING(b_bytes), static_cast<std::size_t>(view.len)) == 0;
    PyBuffer_Release(&view);
    return same;
}

bool from_openpyxl(PyTypeObject* type)
{
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        PyErr_Clear();  // a type without a module is not the library's
        return false;
    }
    return PyUnicode_Check(module.get()) && PyUnicode_Tailmatch(module.get(), py::name("openpyxl."), 0, 9, -1) == 1;
}

// The fields whose values a save does not read as they are: the workbook's properties and theme
// (written from their own values at every save), the sheet's cells (checked cell by cell) and
// what the library's save resets or fills before it writes (the sheet's ids, relations, links,
// comments, drawing). A print area's title is its sheet's, set by every save.
enum class Owner { Workbook, Worksheet, PrintArea, Other };
struct Unread {
    Owner owner;
    const char* name;
};
constexpr Unread kUnread[] = {
    {Owner::Workbook, "properties"},  {Owner::Workbook, "custom_doc_props"}, {Owner::Workbook, "loaded_theme"},
    {Owner::Worksheet, "_cells"},     {Owner::Worksheet, "_current_row"},    {Owner::Worksheet, "_id"},
    {Owner::Worksheet, "_drawing"},   {Owner::Worksheet, "_rels"},           {Owner::Worksheet, "_hyperlinks"},
    {Owner::Worksheet, "_comments"},  {Owner::PrintArea, "title"},
};

struct Frame {
    const Owners& owners;
    PyObject* workbook;
    PyObject* worksheet;
};

Owner owner_of(const Frame& frame, PyTypeObject* type)
{
    return type == frame.owners.workbook     ? Owner::Workbook
           : type == frame.owners.worksheet  ? Owner::Worksheet
           : type == frame.owners.print_area ? Owner::PrintArea
                                             : Owner::Other;
}

bool unread(Owner owner, PyObject* name)
{
    if (owner == Owner::Other) return false;
    for (const Unread& u : kUnread)
        if (u.owner == owner && PyUnicode_CompareWithASCIIString(name, u.name) == 0) return true;
    return false;
}

Step freeze(const Frame& frame, PyObject* object, Node& node, int depth, bool root = false);

Step freeze_fields(const Frame& frame, PyObject* object, Node& node, int depth)
{
    Ref fields = py::instance_fields(object);
    if (!fields) return Step::failed();
    node.has_fields = true;
    const Owner owner = owner_of(frame, Py_TYPE(object));
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(fields.get(), &position, &name, &value)) {
        if (!PyUnicode_CheckExact(name)) return Step::declined("a field whose name is no text");
        if (unread(owner, name)) continue;
        node.field_names.push_back(Ref::borrow(name));
        node.fields.emplace_back();
        Step step = freeze(frame, value, node.fields.back(), depth + 1);
        if (step.kind != Step::Done) return step;
    }
    return Step::done();
}

Step freeze(const Frame& frame, PyObject* object, Node& node, int depth, bool root)
{
    using Kind = Node::Kind;
    if (depth > kDeepest) return Step::declined("settings nested too deep");
    if (!root && object == frame.workbook) {
        node.kind = Kind::Workbook;
        return Step::done();
    }
    if (!root && object == frame.worksheet) {
        node.kind = Kind::Worksheet;
        return Step::done();
    }
    PyTypeObject* type = Py_TYPE(object);
    node.type = Ref::borrow(reinterpret_cast<PyObject*>(type));
    if (object == Py_None || PyBool_Check(object) || PyLong_CheckExact(object) || PyUnicode_CheckExact(object) ||
        PyBytes_CheckExact(object) || dates::is_datetime(object)) {
        node.kind = Kind::Value;
        node.value = Ref::borrow(object);
        return Step::done();
    }
    if (PyErr_Occurred()) return Step::failed();
    if (PyFloat_CheckExact(object)) {
        node.kind = Kind::Float;
        node.number = PyFloat_AS_DOUBLE(object);
        return Step::done();
    }
    PyTypeObject* arrays = array_type();
    if (!arrays) return Step::failed();
    if (PyObject_TypeCheck(object, arrays)) {
        Py_buffer view;
        if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) < 0) return Step::failed();
        node.value = Ref::steal(PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len));
        PyBuffer_Release(&view);
        if (!node.value) return Step::failed();
        node.kind = Kind::Array;
        if (has_instance_fields(type)) return Step::declined("an array with fields of its own");
        return Step::done();
    }
    const bool library_type = from_openpyxl(type);
    if (PyAnySet_Check(object) || (PyDict_Check(object) && !PyDict_CheckExact(object))) {
        // Sets, and dictionaries that keep an order of their own (OrderedDict), are compared
        // empty only: their order is not the dictionary's.
        if (PyAnySet_Check(object) ? PySet_GET_SIZE(object) != 0 : PyDict_GET_SIZE(object) != 0)
            return Step::declined("a set or ordered dictionary that is not empty");
        node.kind = Kind::Empty;
    }
    else if (PyList_Check(object) || PyTuple_Check(object)) {
        node.kind = Kind::Items;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(object);
        node.items.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Step step = freeze(frame, PySequence_Fast_GET_ITEM(object, i), node.items[static_cast<std::size_t>(i)],
                               depth + 1);
            if (step.kind != Step::Done) return step;
        }
    }
    else if (PyDict_CheckExact(object)) {
        node.kind = Kind::Entries;
        node.items.resize(static_cast<std::size_t>(2 * PyDict_GET_SIZE(object)));
        Py_ssize_t position = 0;
        std::size_t i = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(object, &position, &key, &value)) {
            Step step = freeze(frame, key, node.items[i++], depth + 1);
            if (step.kind == Step::Done) step = freeze(frame, value, node.items[i++], depth + 1);
            if (step.kind != Step::Done) return step;
        }
    }
    else if (library_type && has_instance_fields(type)) {
        node.kind = Kind::Fields;
    }
    else {
        return Step::declined("a setting of a kind the writer does not compare");
    }
    // A library list or dictionary carries fields of its own too (IndexedList's index).
    return has_instance_fields(type) ? freeze_fields(frame, object, node, depth) : Step::done();
}

Match same(const Frame& frame, PyObject* object, const Node& node, int depth);

// The fields in the same order with the same values, those a save does not read left out. On
// Differs, `differing` is the first field that differs, or null when one is missing or added.
Match same_fields(const Frame& frame, PyObject* object, const Node& node, int depth, PyObject** differing = nullptr)
{
    Ref fields = py::instance_fields(object);
    if (!fields) return Match::Failed;
    const Owner owner = owner_of(frame, Py_TYPE(object));
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* value;
    std::size_t i = 0;
    while (PyDict_Next(fields.get(), &position, &name, &value)) {
        if (PyUnicode_Check(name) && unread(owner, name)) continue;
        if (i == node.fields.size()) return Match::Differs;
        PyObject* frozen_name = node.field_names[i].get();
        if (name != frozen_name && (!PyUnicode_CheckExact(name) || PyUnicode_Compare(name, frozen_name) != 0))
            return Match::Differs;
        Match equal = same(frame, value, node.fields[i++], depth + 1);
        if (equal == Match::Differs && differing) *differing = name;
        if (equal != Match::Same) return equal;
    }
    return i == node.fields.size() ? Match::Same : Match::Differs;
}

Match of(bool equal) { return equal ? Match::Same : Match::Differs; }

// An immutable value, compared by the C of its own type: texts, integers and bytes compare in C,
// date-times by their fields (their time zone is never asked), None and the booleans are one each.
Match same_value(PyObject* object, PyObject* frozen)
{
    if (object == frozen) return Match::Same;
    if (object == Py_None || PyBool_Check(object)) return Match::Differs;
    if (PyUnicode_CheckExact(object)) return of(PyUnicode_Compare(object, frozen) == 0);
    if (PyBytes_CheckExact(object))
        return of(PyBytes_GET_SIZE(object) == PyBytes_GET_SIZE(frozen) &&
                  std::memcmp(PyBytes_AS_STRING(object), PyBytes_AS_STRING(frozen),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(object))) == 0);
    if (PyLong_CheckExact(object)) {
        // Both are exact ints (their types matched): int's own comparison, called directly.
        Ref equal = Ref::steal(PyLong_Type.tp_richcompare(object, frozen, Py_EQ));
        return equal ? of(equal.get() == Py_True) : Match::Failed;
    }
    if (dates::is_datetime(object)) return of(dates::same(object, frozen));
    return Match::Differs;
}

Match same(const Frame& frame, PyObject* object, const Node& node, int depth)
{
    using Kind = Node::Kind;
    switch (node.kind) {
    case Kind::Skip: return Match::Same;
    case Kind::Workbook: return of(object == frame.workbook);
    case Kind::Worksheet: return of(object == frame.worksheet);
    default: break;
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(object)) != node.type.get()) return Match::Differs;
    switch (node.kind) {
    case Kind::Value: return same_value(object, node.value.get());
    case Kind::Float: {
        // Bit for bit: -0.0 equals 0.0 but the library writes it "-0".
        double number = PyFloat_AS_DOUBLE(object);
        return of(std::memcmp(&number, &node.number, sizeof number) == 0);
    }
    case Kind::Array: return of(same_buffer(object, node.value.get()));
    case Kind::Empty:
        if (PyAnySet_Check(object) ? PySet_GET_SIZE(object) != 0 : PyDict_GET_SIZE(object) != 0) return Match::Differs;
        break;
    case Kind::Items: {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(object);
        if (n != static_cast<Py_ssize_t>(node.items.size())) return Match::Differs;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Match equal = same(frame, PySequence_Fast_GET_ITEM(object, i), node.items[static_cast<std::size_t>(i)],
                               depth + 1);
            if (equal != Match::Same) return equal;
        }
        break;
    }
    case Kind::Entries: {
        if (2 * PyDict_GET_SIZE(object) != static_cast<Py_ssize_t>(node.items.size())) return Match::Differs;
        Py_ssize_t position = 0;
        std::size_t i = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(object, &position, &key, &value)) {
            Match equal = same(frame, key, node.items[i++], depth + 1);
            if (equal == Match::Same) equal = same(frame, value, node.items[i++], depth + 1);
            if (equal != Match::Same) return equal;
        }
        break;
    }
    default: break;
    }
    return node.has_fields ? same_fields(frame, object, node, depth) : Match::Same;
}

}  // namespace

bool has_instance_fields(PyTypeObject* type)
{
    return type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
}

bool text_keys_only(PyObject* dictionary)
{
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dictionary, &position, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

Step own_fields(PyObject* object, Ref& fields)
{
    fields = py::instance_fields(object);
    if (!fields) return Step::failed();
    return text_keys_only(fields.get()) ? Step::done() : Step::declined("a field whose name is no text");
}

Snapshot::Snapshot() = default;
Snapshot::~Snapshot() = default;
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;

Step Snapshot::take(const Owners& owners, PyObject* workbook, PyObject* worksheet)
{
    Frame frame{owners, workbook, worksheet};
    auto frozen_workbook = std::make_unique<Node>();
    auto frozen_worksheet = std::make_unique<Node>();
    Step step = freeze(frame, workbook, *frozen_workbook, 0, true);
    if (step.kind == Step::Done) step = freeze(frame, worksheet, *frozen_worksheet, 0, true);
    if (step.kind != Step::Done) return step;
    workbook_ = std::move(frozen_workbook);
    worksheet_ = std::move(frozen_worksheet);
    return step;
}

Match Snapshot::compare(const Owners& owners, PyObject* workbook, PyObject* worksheet, std::string& why) const
{
    Frame frame{owners, workbook, worksheet};
    for (bool sheet : {false, true}) {
        PyObject* differing = nullptr;
        Match equal = same_fields(frame, sheet ? worksheet : workbook, sheet ? *worksheet_ : *workbook_, 0, &differing);
        if (equal != Match::Differs) {
            if (equal == Match::Failed) return equal;
            continue;
        }
        const char* owner = sheet ? "the sheet" : "the workbook";
        const char* name = differing ? PyUnicode_AsUTF8(differing) : nullptr;
        if (differing && !name) return Match::Failed;
        why = name ? std::string(owner) + "'s " + name + " is not as in a new workbook"
                   : std::string(owner) + " has fields a new workbook has not";
        return Match::Differs;
    }
    return Match::Same;
}

}  // namespace native
