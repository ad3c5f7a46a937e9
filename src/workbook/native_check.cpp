// The checks behind every native save. The writer never guesses what the library would write:
// it writes the library's own bytes for every part but the cells and the document properties,
// taken from the library's save of a workbook whose settings it then keeps a frozen copy of, and
// serves only a workbook whose settings equal that copy field by field. Cells and properties it
// encodes itself, checked against the same save.
#include "workbook/native_check.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#endif
#include <datetime.h>

#include <algorithm>
#include <cstring>

namespace workbook::native {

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

Ref module_named(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

Ref attr_of(const char* module, const char* name)
{
    Ref found = module_named(module);
    return found ? Ref::steal(PyObject_GetAttrString(found.get(), name)) : Ref();
}

bool is_datetime(PyObject* value)
{
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    return PyDateTimeAPI && PyDateTime_CheckExact(value);
}

// The interpreter's array.array, taken once and kept for the life of the process (never
// released: see common/state.cpp).
PyTypeObject* array_type()
{
    static Ref& kept = *new Ref();
    if (!kept) kept = attr_of("array", "array");
    return reinterpret_cast<PyTypeObject*>(kept.get());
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

// The instance fields of an object whose type has them, or null with an exception set.
Ref fields_of(PyObject* object) { return Ref::steal(PyObject_GenericGetDict(object, nullptr)); }

bool has_instance_fields(PyTypeObject* type)
{
    return type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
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
struct Unread {
    int owner;  // 0 the workbook, 1 the sheet, 2 a print area
    const char* name;
};
constexpr Unread kUnread[] = {
    {0, "properties"}, {0, "custom_doc_props"}, {0, "loaded_theme"}, {1, "_cells"},      {1, "_current_row"},
    {1, "_id"},        {1, "_drawing"},         {1, "_rels"},        {1, "_hyperlinks"}, {1, "_comments"},
    {2, "title"},
};

struct Frame {
    const Library& library;
    PyObject* workbook;
    PyObject* worksheet;
};

int unread_owner(const Frame& frame, PyTypeObject* owner)
{
    return owner == reinterpret_cast<PyTypeObject*>(frame.library.workbook_type.get())      ? 0
           : owner == reinterpret_cast<PyTypeObject*>(frame.library.worksheet_type.get())   ? 1
           : owner == reinterpret_cast<PyTypeObject*>(frame.library.print_area_type.get()) ? 2
                                                                                            : -1;
}

bool unread(const Frame& frame, PyTypeObject* owner, PyObject* name)
{
    int kind = unread_owner(frame, owner);
    if (kind < 0) return false;
    for (const Unread& u : kUnread)
        if (u.owner == kind && PyUnicode_CompareWithASCIIString(name, u.name) == 0) return true;
    return false;
}

Step freeze(const Frame& frame, PyObject* object, Node& node, int depth, bool root = false);

Step freeze_fields(const Frame& frame, PyObject* object, Node& node, int depth)
{
    Ref fields = fields_of(object);
    if (!fields) return Step::failed();
    node.has_fields = true;
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(fields.get(), &position, &name, &value)) {
        if (!PyUnicode_CheckExact(name)) return Step::declined("a field whose name is no text");
        if (unread(frame, Py_TYPE(object), name)) continue;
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
        PyBytes_CheckExact(object) || is_datetime(object)) {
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

// 1 when `object` equals `node`, 0 when not, -1 with an exception set.
int same(const Frame& frame, PyObject* object, const Node& node, int depth);

// The fields in the same order with the same values, those a save does not read left out. On
// 0, `differing` is the first field that differs, or null when one is missing or added.
int same_fields(const Frame& frame, PyObject* object, const Node& node, int depth, PyObject** differing = nullptr)
{
    Ref fields = fields_of(object);
    if (!fields) return -1;
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* value;
    std::size_t i = 0;
    const bool owner_has_unread = unread_owner(frame, Py_TYPE(object)) >= 0;
    while (PyDict_Next(fields.get(), &position, &name, &value)) {
        if (owner_has_unread && PyUnicode_Check(name) && unread(frame, Py_TYPE(object), name)) continue;
        if (i == node.fields.size()) return 0;
        PyObject* kept = node.field_names[i].get();
        if (name != kept && (!PyUnicode_CheckExact(name) || PyUnicode_Compare(name, kept) != 0)) return 0;
        int equal = same(frame, value, node.fields[i++], depth + 1);
        if (equal == 0 && differing) *differing = name;
        if (equal != 1) return equal;
    }
    return i == node.fields.size();
}

int same(const Frame& frame, PyObject* object, const Node& node, int depth)
{
    using Kind = Node::Kind;
    switch (node.kind) {
    case Kind::Skip: return 1;
    case Kind::Workbook: return object == frame.workbook;
    case Kind::Worksheet: return object == frame.worksheet;
    default: break;
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(object)) != node.type.get()) return 0;
    switch (node.kind) {
    case Kind::Value:
        // Exact texts, integers, bytes and date-times compare in C; None and booleans are one each.
        if (object == node.value.get()) return 1;
        if (object == Py_None || PyBool_Check(object)) return 0;
        return PyObject_RichCompareBool(object, node.value.get(), Py_EQ);
    case Kind::Float: {
        // Bit for bit: -0.0 equals 0.0 but the library writes it "-0".
        double number = PyFloat_AS_DOUBLE(object);
        return std::memcmp(&number, &node.number, sizeof number) == 0;
    }
    case Kind::Array: return same_buffer(object, node.value.get());
    case Kind::Empty:
        if (PyAnySet_Check(object) ? PySet_GET_SIZE(object) != 0 : PyDict_GET_SIZE(object) != 0) return 0;
        break;
    case Kind::Items: {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(object);
        if (n != static_cast<Py_ssize_t>(node.items.size())) return 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            int equal = same(frame, PySequence_Fast_GET_ITEM(object, i), node.items[static_cast<std::size_t>(i)],
                             depth + 1);
            if (equal != 1) return equal;
        }
        break;
    }
    case Kind::Entries: {
        if (2 * PyDict_GET_SIZE(object) != static_cast<Py_ssize_t>(node.items.size())) return 0;
        Py_ssize_t position = 0;
        std::size_t i = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(object, &position, &key, &value)) {
            int equal = same(frame, key, node.items[i++], depth + 1);
            if (equal == 1) equal = same(frame, value, node.items[i++], depth + 1);
            if (equal != 1) return equal;
        }
        break;
    }
    default: break;
    }
    return node.has_fields ? same_fields(frame, object, node, depth) : 1;
}

// ---- the library -----------------------------------------------------------------------------

// A member descriptor's slot offset: where every Cell keeps that field.
bool slot_offset(PyObject* cell_type, const char* name, Py_ssize_t& offset)
{
    Ref descriptor = Ref::steal(PyObject_GetAttrString(cell_type, name));
    if (!descriptor) return false;
    if (!Py_IS_TYPE(descriptor.get(), &PyMemberDescr_Type)) return true;  // offset stays 0: not verified
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor.get())->d_member;
    PyTypeObject* owner = PyDescr_TYPE(descriptor.get());
    if (member->type != Py_T_OBJECT_EX || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cell_type), owner))
        return true;
    offset = member->offset;
    return true;
}

// Whether `function` is a plain function defined in the module whose namespace is `globals`.
bool defined_in(PyObject* function, PyObject* globals)
{
    return PyFunction_Check(function) && PyFunction_GET_GLOBALS(function) == globals;
}

PyObject* module_dict_of(PyObject* module) { return PyModule_GetDict(module); }

Step make_library(Library& lib, std::string& why)
{
    Ref openpyxl = module_named("openpyxl");
    if (!openpyxl) return Step::failed();
    Ref version = Ref::steal(PyObject_GetAttrString(openpyxl.get(), "__version__"));
    if (!version) return Step::failed();
    if (!PyUnicode_Check(version.get()) || PyUnicode_CompareWithASCIIString(version.get(), kVerifiedOpenpyxl) != 0) {
        Ref text = Ref::steal(PyObject_Str(version.get()));
        const char* shown = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (!shown) return Step::failed();
        why = std::string("openpyxl ") + shown + " is not the release the native writer was verified with (" +
              kVerifiedOpenpyxl + ")";
        return Step::declined(nullptr);
    }
    lib.workbook_type = attr_of("openpyxl.workbook.workbook", "Workbook");
    lib.worksheet_type = attr_of("openpyxl.worksheet.worksheet", "Worksheet");
    lib.cell_type = attr_of("openpyxl.cell.cell", "Cell");
    lib.style_array_type = attr_of("openpyxl.styles.cell_style", "StyleArray");
    lib.print_area_type = attr_of("openpyxl.worksheet.print_settings", "PrintArea");
    const char* property_names[6] = {"DocumentProperties", "CustomPropertyList", "StringProperty",
                                     "IntProperty",        "FloatProperty",      "BoolProperty"};
    for (int i = 0; i < 6; ++i) {
        lib.property_types_kept[i] =
            attr_of(i == 0 ? "openpyxl.packaging.core" : "openpyxl.packaging.custom", property_names[i]);
        if (!lib.property_types_kept[i]) return Step::failed();
    }
    if (!lib.workbook_type || !lib.worksheet_type || !lib.cell_type || !lib.style_array_type || !lib.print_area_type)
        return Step::failed();
    auto type_at = [&](int i) { return reinterpret_cast<PyTypeObject*>(lib.property_types_kept[i].get()); };
    lib.property_types = {type_at(0), type_at(1), type_at(2), type_at(3), type_at(4), type_at(5)};

    // A Cell's fields are its slots and nothing else: no instance dictionary to hide a change in.
    PyTypeObject* cell = reinterpret_cast<PyTypeObject*>(lib.cell_type.get());
    if (!PyType_Check(lib.cell_type.get()) || has_instance_fields(cell)) {
        why = "openpyxl's Cell is not the one the native writer knows";
        return Step::declined(nullptr);
    }
    struct {
        const char* name;
        Py_ssize_t* offset;
    } slots[] = {{"row", &lib.row},         {"column", &lib.column}, {"_value", &lib.value},
                 {"data_type", &lib.data_type}, {"_style", &lib.style}, {"_hyperlink", &lib.hyperlink},
                 {"_comment", &lib.comment}};
    for (auto& slot : slots) {
        if (!slot_offset(lib.cell_type.get(), slot.name, *slot.offset)) return Step::failed();
        if (*slot.offset <= 0) {
            why = "openpyxl's Cell is not the one the native writer knows";
            return Step::declined(nullptr);
        }
    }

    Ref workbook_module = module_named("openpyxl.workbook.workbook");
    Ref excel_module = module_named("openpyxl.writer.excel");
    if (!workbook_module || !excel_module) return Step::failed();
    lib.workbook_globals = Ref::borrow(module_dict_of(workbook_module.get()));
    lib.excel_globals = Ref::borrow(module_dict_of(excel_module.get()));
    lib.save = Ref::steal(PyObject_GetAttrString(lib.workbook_type.get(), "save"));
    if (!lib.save) return Step::failed();
    lib.save_workbook = Ref::borrow(PyDict_GetItemString(lib.workbook_globals.get(), "save_workbook"));
    lib.excel_writer = Ref::borrow(PyDict_GetItemString(lib.excel_globals.get(), "ExcelWriter"));
    if (!defined_in(lib.save.get(), lib.workbook_globals.get()) || !lib.save_workbook ||
        !defined_in(lib.save_workbook.get(), lib.excel_globals.get()) || !lib.excel_writer ||
        !PyType_Check(lib.excel_writer.get())) {
        why = "the library's save is replaced";
        return Step::declined(nullptr);
    }
    Ref writer_fields = Ref::steal(PyObject_GetAttrString(lib.excel_writer.get(), "__dict__"));
    if (!writer_fields) return Step::failed();
    Ref items = Ref::steal(PyMapping_Items(writer_fields.get()));
    if (!items) return Step::failed();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* function = PyTuple_GET_ITEM(pair, 1);
        if (!PyFunction_Check(function)) continue;
        if (!defined_in(function, lib.excel_globals.get())) {
            why = "the library's save is replaced";
            return Step::declined(nullptr);
        }
        lib.writer_functions.emplace_back(Ref::borrow(PyTuple_GET_ITEM(pair, 0)), Ref::borrow(function));
    }

    Ref theme = attr_of("openpyxl.writer.theme", "theme_xml");
    if (!theme) return Step::failed();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(theme.get(), &size);
    if (!text || !make_part("xl/theme/theme1.xml", std::string_view(text, static_cast<std::size_t>(size)),
                            lib.default_theme))
        return Step::failed();
    lib.openpyxl = std::move(openpyxl);
    return Step::done();
}

// ---- what the library writes -------------------------------------------------------------------

constexpr char kSheet[] = "xl/worksheets/sheet1.xml";
constexpr char kCore[] = "docProps/core.xml";
constexpr char kCustom[] = "docProps/custom.xml";
constexpr char kTheme[] = "xl/theme/theme1.xml";

// The parts of every library save of one sheet, in its order; custom.xml only with custom
// properties.
constexpr const char* kParts[] = {"docProps/app.xml", kCore, kTheme, kCustom, kSheet, "xl/styles.xml", "_rels/.rels",
                                  "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "[Content_Types].xml"};

bool is_placeholder(std::string_view name) { return name == kSheet || name == kCore || name == kCustom || name == kTheme; }

// The library's save of `workbook` into memory: the file's bytes.
Ref library_save(PyObject* workbook)
{
    Ref io = module_named("io");
    if (!io) return {};
    Ref buffer = py::call_method(io.get(), "BytesIO");
    if (!buffer || !py::call_method(workbook, "save", buffer.get())) return {};
    return py::call_method(buffer.get(), "getvalue");
}

// A sample of every kind of cell, so that each verification writes them and compares.
Ref sample_row()
{
    return Ref::steal(Py_BuildValue("[sssiddddOOOss]", "a&<>\"'\xe5\x8f\xb7", " b ", "", 7, 2.5, 1e16, 0.1, -0.0,
                                    Py_True, Py_False, Py_None, "#N/A", "\xf0\x9f\x98\x80\r\n"));
}

// Adds one custom property of each kind the writer writes.
bool add_custom_sample(PyObject* workbook)
{
    Ref custom = py::attr(workbook, "custom_doc_props");
    if (!custom) return false;
    const char* kinds[] = {"StringProperty", "IntProperty", "FloatProperty", "BoolProperty"};
    Ref values[] = {Ref::steal(PyUnicode_FromString(" v&<> ")), Ref::steal(PyLong_FromLong(-7)),
                    Ref::steal(PyFloat_FromDouble(0.1)), Ref::borrow(Py_True)};
    for (int i = 0; i < 4; ++i) {
        Ref type = attr_of("openpyxl.packaging.custom", kinds[i]);
        Ref name = Ref::steal(PyUnicode_FromFormat("k%d \"\t", i));
        if (!type || !name || !values[i]) return false;
        Ref property = py::call(type.get(), name.get(), values[i].get());
        if (!property || !py::call_method(custom.get(), "append", property.get())) return false;
    }
    return true;
}

// The file's parts, as the library wrote them, into `layout`; the library's own core, custom and
// sheet XML checked against what this writer makes of the same workbook.
Step read_layout(const Library& lib, PyObject* workbook, PyObject* file, bool custom, Layout& layout, std::string& why)
{
    Ref zipfile = module_named("zipfile");
    Ref io = module_named("io");
    if (!zipfile || !io) return Step::failed();
    Ref stream = py::call_method(io.get(), "BytesIO", file);
    if (!stream) return Step::failed();
    Ref archive = py::call_method(zipfile.get(), "ZipFile", stream.get());
    if (!archive) return Step::failed();
    Ref names = py::call_method(archive.get(), "namelist");
    if (!names) return Step::failed();
    why = "the library's file holds parts the native writer does not know";
    std::size_t expected = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i, ++expected) {
        if (!custom && kParts[expected] == kCustom) ++expected;
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        if (expected >= std::size(kParts) || PyUnicode_CompareWithASCIIString(name, kParts[expected]) != 0)
            return Step::declined(nullptr);
        Ref data = py::call_method(archive.get(), "read", name);
        if (!data) return Step::failed();
        std::string_view bytes(PyBytes_AS_STRING(data.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.get())));
        Part part;
        part.name = kParts[expected];
        std::string mine;
        Step made = Step::done();
        if (part.name == kCore) {
            Ref properties = py::attr(workbook, "properties");
            made = properties ? encode_core(mine, properties.get(), lib.property_types) : Step::failed();
        }
        else if (part.name == kCustom) {
            Ref properties = py::attr(workbook, "custom_doc_props");
            made = properties ? encode_custom(mine, properties.get(), lib.property_types) : Step::failed();
        }
        else if (part.name == kSheet) {
            constexpr std::string_view open = "<dimension ref=\"";
            constexpr std::string_view rows = "<sheetData>";
            constexpr std::string_view close = "</sheetData>";
            std::size_t at = bytes.find(open);
            std::size_t ref_end = at == bytes.npos ? at : bytes.find('"', at + open.size());
            std::size_t rows_at = bytes.find(rows);
            std::size_t close_at = bytes.find(close);
            if (ref_end == bytes.npos || rows_at == bytes.npos || close_at == bytes.npos || rows_at < ref_end ||
                close_at < rows_at)
                return Step::declined(nullptr);
            layout.before_dimension = bytes.substr(0, at + open.size());
            layout.after_dimension = bytes.substr(ref_end, rows_at + rows.size() - ref_end);
            layout.closing = bytes.substr(close_at);
            // The sample's rows, as the writer encodes them from the cells the workbook holds.
            Ref sheet = py::attr(workbook, "active");
            Ref fields = sheet ? fields_of(sheet.get()) : Ref();
            PyObject* cells = fields ? PyDict_GetItemString(fields.get(), "_cells") : nullptr;
            if (!cells) return PyErr_Occurred() ? Step::failed() : Step::declined(nullptr);
            CellWalk walk;
            made = walk_cells(lib, cells, {}, 0, false, walk);
            if (made.kind == Step::Done) made = encode_rows(mine, walk.sorted);
            if (made.kind == Step::Done) {
                const std::size_t first = rows_at + rows.size();
                bytes = bytes.substr(first, close_at - first);
            }
        }
        if (made.kind == Step::Failed) return made;
        if (made.kind == Step::Declined || (is_placeholder(part.name) && part.name != kTheme && mine != bytes)) {
            why = std::string("the native writer's ") + part.name + " differs from the library's";
            return Step::declined(nullptr);
        }
        if (!is_placeholder(part.name) && !make_part(part.name, bytes, part)) return Step::failed();
        layout.parts.push_back(std::move(part));
    }
    if (expected != std::size(kParts) || (!custom && layout.parts.size() != std::size(kParts) - 1))
        return Step::declined(nullptr);
    why.clear();
    return Step::done();
}

// A workbook of the reference's kind: a new one, or one read back from the library's file.
Ref make_workbook(const Library& lib, const Reference& reference)
{
    if (reference.source.get() == Py_None) return py::call(lib.workbook_type.get());
    Ref io = module_named("io");
    Ref stream = io ? py::call_method(io.get(), "BytesIO", reference.source.get()) : Ref();
    return stream ? py::call_method(lib.openpyxl.get(), "load_workbook", stream.get()) : Ref();
}

// A workbook of the reference's kind with the sample row, saved by the library: its layout read
// and checked, its settings frozen.
Step make_reference(Library& lib, Reference& reference, bool custom, std::string& why)
{
    Ref workbook = make_workbook(lib, reference);
    if (!workbook) return Step::failed();
    Ref sheet = py::attr(workbook.get(), "active");
    Ref row = sample_row();
    if (!sheet || !row || !py::call_method(sheet.get(), "append", row.get())) return Step::failed();
    if (custom && !add_custom_sample(workbook.get())) return Step::failed();
    Ref file = library_save(workbook.get());
    if (!file) return Step::failed();
    Step read = read_layout(lib, workbook.get(), file.get(), custom, custom ? reference.with_custom : reference.plain, why);
    if (read.kind != Step::Done || custom) return read;
    Frame frame{lib, workbook.get(), sheet.get()};
    reference.workbook = std::make_unique<Node>();
    reference.worksheet = std::make_unique<Node>();
    Step frozen = freeze(frame, workbook.get(), *reference.workbook, 0, true);
    if (frozen.kind == Step::Done) frozen = freeze(frame, sheet.get(), *reference.worksheet, 0, true);
    if (frozen.kind == Step::Declined) why = std::string("a new workbook holds ") + frozen.why;
    return frozen;
}

Library& kept_library()
{
    static Library& library = *new Library();  // never destroyed: see common/state.cpp
    return library;
}

// -1 not yet made, 0 made, 1 refused for good (another release, another Cell).
int& library_state()
{
    static int state = -1;
    return state;
}

std::string& refusal()
{
    static std::string& text = *new std::string();
    return text;
}

// A cell's slot; null when the slot is empty.
PyObject* slot(PyObject* cell, Py_ssize_t offset)
{
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(cell) + offset);
}

bool small_int(PyObject* o, long lowest, long highest, std::int32_t& out)
{
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow || value < lowest || value > highest) return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

// One cell read through its slots: its objects borrowed.
struct CellView {
    PyObject* value;
    PyObject* kind;
    std::int32_t row;
    std::int32_t column;
    char type;
};

constexpr long kRows = 1048576;
constexpr long kColumns = 16384;

// 1 when the cell has no style (none at all, or a StyleArray of zeros), 0 when it has one, -1
// with an exception set. A StyleArray is changed in place when a style is set: its numbers are
// read at every save.
int plain_style(const Library& lib, PyObject* cell)
{
    PyObject* style = slot(cell, lib.style);
    if (!style || style == Py_None) return 1;
    if (reinterpret_cast<PyObject*>(Py_TYPE(style)) != lib.style_array_type.get()) return 0;
    Py_buffer numbers;
    if (PyObject_GetBuffer(style, &numbers, PyBUF_SIMPLE) < 0) return -1;
    const char* bytes = static_cast<const char*>(numbers.buf);
    bool zeros = std::all_of(bytes, bytes + numbers.len, [](char b) { return b == 0; });
    PyBuffer_Release(&numbers);
    return zeros;
}

// The quick look at a kept cell: its entry has the very key, value and type objects the record
// holds, in a Cell whose place is the key's own numbers, with no link, comment or style. Objects
// the record holds cannot be freed, so the same address is the same object; the key, the value
// and the type text are immutable, and a Cell's slots are all of its state. A cell that fails
// the quick look is read in full.
int unchanged(const Library& lib, const CellRecord& was, PyObject* key, PyObject* cell)
{
    if (key != was.key.get() || reinterpret_cast<PyObject*>(Py_TYPE(cell)) != lib.cell_type.get() ||
        slot(cell, lib.value) != was.value.get() || (was.type && slot(cell, lib.data_type) != was.kind.get()) ||
        slot(cell, lib.row) != was.row_number || slot(cell, lib.column) != was.column_number)
        return 0;
    PyObject* link = slot(cell, lib.hyperlink);
    PyObject* comment = slot(cell, lib.comment);
    if ((link && link != Py_None) || (comment && comment != Py_None)) return 0;
    return plain_style(lib, cell);
}

// Reads one entry of the sheet's cells. Nothing here runs Python code: a Cell is checked for its
// exact type, so its slots are where the member descriptors said, and they are all of its state
// (it has no instance dictionary). Declined, with the reason, for what the writer cannot write.
Step read_cell(const Library& lib, PyObject* key, PyObject* cell, CellView& view)
{
    if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2 ||
        !small_int(PyTuple_GET_ITEM(key, 0), 1, kRows, view.row) ||
        !small_int(PyTuple_GET_ITEM(key, 1), 1, kColumns, view.column))
        return Step::declined("a cell outside the sheet's rows and columns");
    if (reinterpret_cast<PyObject*>(Py_TYPE(cell)) != lib.cell_type.get())
        return Step::declined("a cell that is not a plain cell (merged, or of another class)");
    std::int32_t row = 0;
    std::int32_t column = 0;
    PyObject* r = slot(cell, lib.row);
    PyObject* c = slot(cell, lib.column);
    if (!r || !c || !small_int(r, 1, kRows, row) || !small_int(c, 1, kColumns, column) || row != view.row ||
        column != view.column)
        return Step::declined("a cell whose place differs from its key");
    PyObject* link = slot(cell, lib.hyperlink);
    if (link && link != Py_None) return Step::declined("a hyperlink");
    PyObject* comment = slot(cell, lib.comment);
    if (comment && comment != Py_None) return Step::declined("a comment");
    int plain = plain_style(lib, cell);
    if (plain <= 0) return plain < 0 ? Step::failed() : Step::declined("a style");
    PyObject* value = slot(cell, lib.value);
    if (!value) return Step::declined("a cell without a value");
    view.value = value;
    PyObject* kind = slot(cell, lib.data_type);
    view.kind = kind;
    if (value == Py_None) {
        view.type = 0;
        return Step::done();
    }
    if (!kind || !PyUnicode_CheckExact(kind) || PyUnicode_GET_LENGTH(kind) != 1)
        return Step::declined("a cell without its type");
    Py_UCS4 type = PyUnicode_READ_CHAR(kind, 0);
    if (exact_text(value)) {
        if (type == 'f') return Step::declined("a formula");
        if (type != 's' && type != 'e') return Step::declined("a text cell of another type");
    }
    else if (PyBool_Check(value)) {
        if (type != 'b') return Step::declined("a boolean cell of another type");
    }
    else if (PyLong_CheckExact(value) || PyFloat_CheckExact(value)) {
        if (type != 'n') return Step::declined("a number cell of another type");
    }
    else {
        return Step::declined("a value that is no text, number or boolean (a date, a formula object, rich text)");
    }
    view.type = static_cast<char>(type);
    return Step::done();
}

bool by_place(const CellRecord* a, const CellRecord* b)
{
    return a->row != b->row ? a->row < b->row : a->column < b->column;
}

}  // namespace

namespace {

// A verification the library itself failed (an error in its own code or data) leaves the
// workbooks to the library's own save for the rest of the process, with the error as the reason;
// that save is not touched by it. Ctrl-C and exit requests pass.
Step refuse_for_good(std::string& why)
{
    if (py::stop_requested()) return Step::failed();
    Ref error = py::take_error();
    Ref text = error ? Ref::steal(PyObject_Repr(error.get())) : Ref();
    const char* shown = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!shown) PyErr_Clear();
    why = std::string("the native writer could not verify the library: ") + (shown ? shown : "an error");
    library_state() = 1;
    refusal() = why;
    return Step::declined(nullptr);
}

// The library is verified and its references made by calls into the library, during which
// another thread may save: that save goes to the library meanwhile.
struct Making {
    bool& flag;
    explicit Making(bool& f) : flag(f) { flag = true; }
    ~Making() { flag = false; }
};

bool& making()
{
    static bool flag = false;
    return flag;
}

}  // namespace

Step verified_library(const Library*& library, std::string& why)
{
    int& state = library_state();
    if (state == 1) {
        why = refusal();
        return Step::declined(nullptr);
    }
    if (making()) return Step::declined("the native writer is verifying the library");
    if (state == -1) {
        Making now(making());
        Library& made = kept_library();
        Step step = make_library(made, why);
        if (step.kind == Step::Failed) {
            made = Library();
            return refuse_for_good(why);
        }
        if (step.kind == Step::Declined) {
            // Another release or another Cell stays so for the process; a replaced save may be
            // put back, and is looked at again at the next save.
            if (why != "the library's save is replaced") {
                state = 1;
                refusal() = why;
            }
            made = Library();
            return step;
        }
        state = 0;
    }
    library = &kept_library();
    return Step::done();
}

const char* save_replaced(const Library& lib, PyObject* workbook)
{
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(workbook));
    // Class attributes are found in the type's dictionary, along its bases: Workbook has none
    // that defines `save`, so the one in Workbook's own dictionary is the one called.
    PyObject* save = PyDict_GetItem(reinterpret_cast<PyTypeObject*>(type)->tp_dict, py::name("save"));
    if (save != lib.save.get()) return "the workbook's class has another save";
    if (PyDict_GetItem(lib.workbook_globals.get(), py::name("save_workbook")) != lib.save_workbook.get() ||
        PyDict_GetItem(lib.excel_globals.get(), py::name("ExcelWriter")) != lib.excel_writer.get())
        return "the library's save is replaced";
    PyObject* writer = reinterpret_cast<PyTypeObject*>(lib.excel_writer.get())->tp_dict;
    for (const auto& [name, function] : lib.writer_functions)
        if (PyDict_GetItem(writer, name.get()) != function.get()) return "the library's save is replaced";
    return nullptr;
}

Step reference(Library& lib, int index, bool custom, std::string& why)
{
    Reference& ref = lib.references[index];
    if (lib.made[index] && (!custom || ref.custom_made)) return Step::done();
    if (making()) return Step::declined("the native writer is verifying the library");
    Making now(making());
    if (!lib.made[index]) {
        if (index == 1) {
            // Read back from the library's file of a new workbook with the sample row.
            Ref workbook = py::call(lib.workbook_type.get());
            Ref sheet = workbook ? py::attr(workbook.get(), "active") : Ref();
            Ref row = sample_row();
            if (!sheet || !row || !py::call_method(sheet.get(), "append", row.get())) return refuse_for_good(why);
            ref.source = library_save(workbook.get());
        }
        else {
            ref.source = Ref::borrow(Py_None);
        }
        if (!ref.source) return refuse_for_good(why);
        Step made = make_reference(lib, ref, false, why);
        if (made.kind != Step::Done) {
            lib.references[index] = Reference();
            return made.kind == Step::Failed ? refuse_for_good(why) : made;
        }
        lib.made[index] = true;
    }
    if (custom && !ref.custom_made) {
        Step made = make_reference(lib, ref, true, why);
        if (made.kind == Step::Failed) return refuse_for_good(why);
        if (made.kind != Step::Done) return made;
        ref.custom_made = true;
    }
    return Step::done();
}

int same_settings(const Library& lib, const Reference& reference, PyObject* workbook, PyObject* worksheet,
                  std::string& why)
{
    Frame frame{lib, workbook, worksheet};
    for (int i = 0; i < 2; ++i) {
        PyObject* differing = nullptr;
        int equal = same_fields(frame, i == 0 ? workbook : worksheet, i == 0 ? *reference.workbook : *reference.worksheet,
                                0, &differing);
        if (equal != 0) {
            if (equal < 0) return -1;
            continue;
        }
        const char* owner = i == 0 ? "the workbook" : "the sheet";
        const char* name = differing ? PyUnicode_AsUTF8(differing) : nullptr;
        if (differing && !name) return -1;
        why = name ? std::string(owner) + "'s " + name + " is not as in a new workbook"
                   : std::string(owner) + " has fields a new workbook has not";
        return 0;
    }
    return 1;
}

Step walk_cells(const Library& lib, PyObject* cells, const std::vector<CellRecord>& kept, std::int32_t last_row,
                bool kept_valid, CellWalk& walk)
{
    const Py_ssize_t count = PyDict_GET_SIZE(cells);
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* cell;
    CellView view{};
    // The cells kept are the first entries of the dictionary, in its order, unchanged: the same
    // value objects (texts and numbers are immutable, and each is held so that its address is
    // never another's), places, types and no style. Anything else encodes every cell again.
    bool holds = kept_valid && count >= static_cast<Py_ssize_t>(kept.size());
    for (std::size_t i = 0; holds && i < kept.size(); ++i) {
        PyDict_Next(cells, &position, &key, &cell);
        const CellRecord& was = kept[i];
        int quick = unchanged(lib, was, key, cell);
        if (quick < 0) return Step::failed();
        if (quick) continue;
        Step step = read_cell(lib, key, cell, view);
        if (step.kind != Step::Done) return step;
        holds = was.value.get() == view.value && was.row == view.row && was.column == view.column &&
                was.type == view.type;
    }
    if (!holds) {
        walk.rebuild = true;
        position = 0;
    }
    walk.cells.reserve(static_cast<std::size_t>(count) - (holds ? kept.size() : 0));
    while (PyDict_Next(cells, &position, &key, &cell)) {
        Step step = read_cell(lib, key, cell, view);
        if (step.kind != Step::Done) return step;
        walk.cells.push_back({Ref::borrow(view.value), Ref::borrow(key), Ref::borrow(view.kind), PyTuple_GET_ITEM(key, 0),
                              PyTuple_GET_ITEM(key, 1), view.row, view.column, view.type});
    }
    walk.sorted.reserve(walk.cells.size());
    for (const CellRecord& record : walk.cells) walk.sorted.push_back(&record);
    std::sort(walk.sorted.begin(), walk.sorted.end(), by_place);
    // New cells go after the rows already closed, or every row is encoded again.
    if (!walk.rebuild && !walk.sorted.empty() && walk.sorted.front()->row <= last_row) {
        walk.cells.clear();
        walk.sorted.clear();
        return walk_cells(lib, cells, kept, last_row, false, walk);
    }
    return Step::done();
}

}  // namespace workbook::native
