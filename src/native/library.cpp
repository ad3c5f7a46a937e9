// The verification behind every native save. The writer never guesses what the library would
// write: it writes the library's own bytes for every part but the cells and the document
// properties, taken from the library's save of a workbook whose settings it then keeps a frozen
// copy of, and serves only a workbook whose settings equal that copy field by field, saved by a
// library whose save still reaches what that traced save reached. Cells and properties it encodes
// itself, checked against the same save.
#include "native/library.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#endif

#include <string_view>

namespace native {
namespace {

constexpr char kReplaced[] = "the library's save is replaced";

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

// The folder a package's or a module's files are in, with its trailing separator.
bool folder_of(PyObject* module, std::string& out)
{
    Ref path = py::attr(module, "__path__");
    Ref file = path ? Ref::steal(PySequence_GetItem(path.get(), 0)) : Ref();
    if (!file) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        Ref os_path = py::import_attr("os.path", "dirname");
        Ref module_file = os_path ? py::attr(module, "__file__") : Ref();
        file = module_file ? py::call(os_path.get(), module_file.get()) : Ref();
        if (!file) return false;
    }
    const char* text = PyUnicode_Check(file.get()) ? PyUnicode_AsUTF8(file.get()) : nullptr;
    if (!text) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a module's folder is no text");
        return false;
    }
    out = std::string(text) + "/";
    return true;
}

bool folder_of(const char* module, std::string& out)
{
    Ref imported = Ref::steal(PyImport_ImportModule(module));
    return imported && folder_of(imported.get(), out);
}

Step make_library(KnownLibrary& lib, std::string& why)
{
    Ref openpyxl = Ref::steal(PyImport_ImportModule("openpyxl"));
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
    lib.workbook_type = py::import_attr("openpyxl.workbook.workbook", "Workbook");
    lib.worksheet_type = py::import_attr("openpyxl.worksheet.worksheet", "Worksheet");
    lib.cells.cell_type = py::import_attr("openpyxl.cell.cell", "Cell");
    lib.cells.style_array_type = py::import_attr("openpyxl.styles.cell_style", "StyleArray");
    lib.print_area_type = py::import_attr("openpyxl.worksheet.print_settings", "PrintArea");
    constexpr char kCoreModule[] = "openpyxl.packaging.core";
    constexpr char kCustomModule[] = "openpyxl.packaging.custom";
    PropertyClasses& held = lib.property_classes;
    struct {
        Ref& held;
        const char* module;
        const char* name;
    } property_classes[] = {
        {held.document, kCoreModule, "DocumentProperties"}, {held.custom_list, kCustomModule, "CustomPropertyList"},
        {held.text, kCustomModule, "StringProperty"},       {held.integer, kCustomModule, "IntProperty"},
        {held.real, kCustomModule, "FloatProperty"},        {held.boolean, kCustomModule, "BoolProperty"},
    };
    for (auto& property_class : property_classes) {
        property_class.held = py::import_attr(property_class.module, property_class.name);
        if (!property_class.held) return Step::failed();
    }
    if (!lib.workbook_type || !lib.worksheet_type || !lib.cells.cell_type || !lib.cells.style_array_type ||
        !lib.print_area_type)
        return Step::failed();
    auto type_of = [](const Ref& type) { return reinterpret_cast<PyTypeObject*>(type.get()); };
    lib.owners = {type_of(lib.workbook_type), type_of(lib.worksheet_type), type_of(lib.print_area_type)};
    lib.property_types = {type_of(held.document), type_of(held.custom_list), type_of(held.text),
                          type_of(held.integer),  type_of(held.real),        type_of(held.boolean)};

    // A Cell's fields are its slots and nothing else: no instance dictionary to hide a change in.
    PyTypeObject* cell = reinterpret_cast<PyTypeObject*>(lib.cells.cell_type.get());
    if (!PyType_Check(lib.cells.cell_type.get()) || has_instance_fields(cell)) {
        why = "openpyxl's Cell is not the one the native writer knows";
        return Step::declined(nullptr);
    }
    struct {
        const char* name;
        Py_ssize_t* offset;
    } slots[] = {{"row", &lib.cells.row},         {"column", &lib.cells.column}, {"_value", &lib.cells.value},
                 {"data_type", &lib.cells.data_type}, {"_style", &lib.cells.style}, {"_hyperlink", &lib.cells.hyperlink},
                 {"_comment", &lib.cells.comment}};
    for (auto& slot : slots) {
        if (!slot_offset(lib.cells.cell_type.get(), slot.name, *slot.offset)) return Step::failed();
        if (*slot.offset <= 0) {
            why = "openpyxl's Cell is not the one the native writer knows";
            return Step::declined(nullptr);
        }
    }

    Ref workbook_module = Ref::steal(PyImport_ImportModule("openpyxl.workbook.workbook"));
    Ref excel_module = Ref::steal(PyImport_ImportModule("openpyxl.writer.excel"));
    if (!workbook_module || !excel_module) return Step::failed();
    lib.workbook_globals = Ref::borrow(PyModule_GetDict(workbook_module.get()));
    lib.excel_globals = Ref::borrow(PyModule_GetDict(excel_module.get()));
    lib.save = Ref::steal(PyObject_GetAttrString(lib.workbook_type.get(), "save"));
    if (!lib.save) return Step::failed();
    lib.save_workbook = Ref::borrow(PyDict_GetItemString(lib.workbook_globals.get(), "save_workbook"));
    lib.excel_writer = Ref::borrow(PyDict_GetItemString(lib.excel_globals.get(), "ExcelWriter"));
    if (!defined_in(lib.save.get(), lib.workbook_globals.get()) || !lib.save_workbook ||
        !defined_in(lib.save_workbook.get(), lib.excel_globals.get()) || !lib.excel_writer ||
        !PyType_Check(lib.excel_writer.get())) {
        why = kReplaced;
        return Step::declined(nullptr);
    }
    Ref theme = py::import_attr("openpyxl.writer.theme", "theme_xml");
    if (!theme) return Step::failed();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(theme.get(), &size);
    if (!text || !xlsx::make_part("xl/theme/theme1.xml", std::string_view(text, static_cast<std::size_t>(size)),
                            lib.default_theme))
        return Step::failed();
    std::string root, standard, xml_writer;
    if (!folder_of(openpyxl.get(), root) || !folder_of("os", standard)) return Step::failed();
    Ref writer = Ref::steal(PyImport_ImportModule("et_xmlfile"));
    if (writer ? !folder_of(writer.get(), xml_writer) : !PyErr_ExceptionMatches(PyExc_ImportError)) return Step::failed();
    PyErr_Clear();
    std::vector<std::string> trusted = {standard, "<frozen "};
    if (!xml_writer.empty()) trusted.push_back(xml_writer);
    lib.trace = std::make_unique<SaveTrace>(
        root, std::move(trusted), std::vector<std::string>{standard + "unittest/", standard + "site-packages/"});
    lib.openpyxl = std::move(openpyxl);
    return Step::done();
}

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
    Ref io = Ref::steal(PyImport_ImportModule("io"));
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
        Ref type = py::import_attr("openpyxl.packaging.custom", kinds[i]);
        Ref name = Ref::steal(PyUnicode_FromFormat("k%d \"\t", i));
        if (!type || !name || !values[i]) return false;
        Ref property = py::call(type.get(), name.get(), values[i].get());
        if (!property || !py::call_method(custom.get(), "append", property.get())) return false;
    }
    return true;
}

// The file's parts, as the library wrote them, into `layout`; the library's own core, custom and
// sheet XML checked against what this writer makes of the same workbook.
Step read_layout(const KnownLibrary& lib, PyObject* workbook, PyObject* file, bool custom, Layout& layout, std::string& why)
{
    Ref zipfile = Ref::steal(PyImport_ImportModule("zipfile"));
    Ref io = Ref::steal(PyImport_ImportModule("io"));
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
        xlsx::Part part;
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
            Ref fields = sheet ? py::instance_fields(sheet.get()) : Ref();
            PyObject* cells = fields ? PyDict_GetItemString(fields.get(), "_cells") : nullptr;
            if (!cells) return PyErr_Occurred() ? Step::failed() : Step::declined(nullptr);
            CellWalk walk;
            made = walk_cells(lib.cells, cells, {}, 0, false, walk);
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
        if (!is_placeholder(part.name) && !xlsx::make_part(part.name, bytes, part)) return Step::failed();
        layout.parts.push_back(std::move(part));
    }
    if (expected != std::size(kParts) || (!custom && layout.parts.size() != std::size(kParts) - 1))
        return Step::declined(nullptr);
    why.clear();
    return Step::done();
}

// A workbook of the reference's kind: a new one, or one read back from the library's file.
Ref make_workbook(const KnownLibrary& lib, const Reference& reference)
{
    if (reference.source.get() == Py_None) return py::call(lib.workbook_type.get());
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref stream = io ? py::call_method(io.get(), "BytesIO", reference.source.get()) : Ref();
    return stream ? py::call_method(lib.openpyxl.get(), "load_workbook", stream.get()) : Ref();
}

// A workbook of the reference's kind with the sample row, saved by the library with the save
// traced: its layout read and checked, its settings frozen.
Step build_reference(KnownLibrary& lib, Reference& reference, bool custom, std::string& why)
{
    Ref workbook = make_workbook(lib, reference);
    if (!workbook) return Step::failed();
    Ref sheet = py::attr(workbook.get(), "active");
    Ref row = sample_row();
    if (!sheet || !row || !py::call_method(sheet.get(), "append", row.get())) return Step::failed();
    if (custom && !add_custom_sample(workbook.get())) return Step::failed();
    Ref file;
    Step traced = lib.trace->record(library_save, workbook.get(), file);
    if (traced.kind == Step::Declined) why = kReplaced;
    if (traced.kind != Step::Done) return traced.kind == Step::Failed ? traced : Step::declined(nullptr);
    Step read = read_layout(lib, workbook.get(), file.get(), custom, custom ? reference.with_custom : reference.plain, why);
    if (read.kind != Step::Done || custom) return read;
    Step frozen = reference.settings.take(lib.owners, workbook.get(), sheet.get());
    if (frozen.kind == Step::Declined) why = std::string("a new workbook holds ") + frozen.why;
    return frozen;
}

// Where the verification of the library stands in this process.
enum class Verification {
    Pending,   // not made yet, or declined for a reason that may pass (a save replaced for a while)
    Verified,  // the facts are known
    Refused,   // for good: another release, another Cell, or an error in the library's own code
};

struct Verifying {
    Verification state = Verification::Pending;
    std::string refusal;   // why, once refused
    bool busy = false;     // the library is being verified, or a reference made
    KnownLibrary library;
};

Verifying& verifying()
{
    static Verifying& one = *new Verifying();  // never destroyed: see common/state.cpp
    return one;
}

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
    verifying().state = Verification::Refused;
    verifying().refusal = why;
    return Step::declined(nullptr);
}

// The library is verified and its references made by calls into the library, during which
// another thread may save: that save goes to the library meanwhile.
class Busy {
public:
    Busy() { verifying().busy = true; }
    ~Busy() { verifying().busy = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

}  // namespace

Step verified_library(const KnownLibrary*& library, std::string& why)
{
    Verifying& v = verifying();
    if (v.state == Verification::Refused) {
        why = v.refusal;
        return Step::declined(nullptr);
    }
    if (v.busy) return Step::declined("the native writer is verifying the library");
    if (v.state == Verification::Pending) {
        Busy busy;
        Step step = make_library(v.library, why);
        if (step.kind == Step::Failed) {
            v.library = KnownLibrary();
            return refuse_for_good(why);
        }
        if (step.kind == Step::Declined) {
            // Another release or another Cell stays so for the process; a replaced save may be
            // put back, and is looked at again at the next save.
            if (why != kReplaced) {
                v.state = Verification::Refused;
                v.refusal = why;
            }
            v.library = KnownLibrary();
            return step;
        }
        v.state = Verification::Verified;
    }
    library = &v.library;
    return Step::done();
}

const char* save_replaced(const KnownLibrary& lib, PyObject* workbook)
{
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(workbook));
    PyObject* attributes = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
    // Names are looked up in C only among keys that are texts.
    if (!text_keys_only(attributes) || !text_keys_only(lib.workbook_globals.get()) ||
        !text_keys_only(lib.excel_globals.get()))
        return kReplaced;
    // Class attributes are found in the type's dictionary, along its bases: Workbook has none
    // that defines `save`, so the one in Workbook's own dictionary is the one called.
    PyObject* save = PyDict_GetItem(attributes, py::name("save"));
    if (save != lib.save.get()) return "the workbook's class has another save";
    if (PyDict_GetItem(lib.workbook_globals.get(), py::name("save_workbook")) != lib.save_workbook.get() ||
        PyDict_GetItem(lib.excel_globals.get(), py::name("ExcelWriter")) != lib.excel_writer.get())
        return kReplaced;
    return lib.trace->changed() ? kReplaced : nullptr;
}

Step make_reference(KnownLibrary& lib, Settings settings, bool custom, std::string& why)
{
    Reference& ref = lib.reference(settings);
    if (ref.made && (!custom || ref.custom_made)) return Step::done();
    if (verifying().busy) return Step::declined("the native writer is verifying the library");
    Busy busy;
    if (!ref.made) {
        if (settings == Settings::ReadBack) {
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
        Step made = build_reference(lib, ref, false, why);
        if (made.kind != Step::Done) {
            ref = Reference();
            return made.kind == Step::Failed ? refuse_for_good(why) : made;
        }
        ref.made = true;
    }
    if (custom && !ref.custom_made) {
        Step made = build_reference(lib, ref, true, why);
        if (made.kind == Step::Failed) return refuse_for_good(why);
        if (made.kind != Step::Done) return made;
        ref.custom_made = true;
    }
    return Step::done();
}

}  // namespace native
