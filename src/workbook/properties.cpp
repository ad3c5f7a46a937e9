// The document properties a save of the library's own workbook writes, looked at before anything
// is written: a character XML cannot carry there costs the whole file, and every row with it.
#include "workbook/draft.hpp"
#include "common/text.hpp"

#include <cstdio>

namespace workbook {
namespace {

// The core properties the library writes as texts, by their field names.
constexpr const char* kCoreTexts[] = {"creator",  "title",          "description",   "subject",
                                      "identifier", "language",     "lastModifiedBy", "category",
                                      "contentStatus", "version",   "revision",      "keywords"};

// False with ValueError when `value`, a text, holds a character XML does not allow; `name` says
// which property it is.
bool carriable(PyObject* name, PyObject* value)
{
    if (!PyUnicode_Check(value)) return true;
    const Py_ssize_t length = PyUnicode_GetLength(value);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(value, i);
        if (text::in_xml(c)) continue;
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
        PyErr_Format(PyExc_ValueError,
                     "the document property %R holds the character %s, which XML cannot carry: a workbook saved "
                     "with it opens in no program, so it is not saved",
                     name, code);
        return false;
    }
    return true;
}

}  // namespace

bool properties_carriable(PyObject* workbook)
{
    Ref type = py::import_attr("openpyxl.workbook.workbook", "Workbook");
    if (!type) return false;
    if (reinterpret_cast<PyObject*>(Py_TYPE(workbook)) != type.get()) return true;
    // Read from the objects' own fields, where the library's descriptors keep them: no Python code
    // runs, and a property object of another make is left to the library.
    Ref instance = py::instance_fields(workbook);
    if (!instance) return false;
    Ref core = Ref::borrow(py::field(instance.get(), "properties"));
    Ref custom = core || !PyErr_Occurred() ? Ref::borrow(py::field(instance.get(), "custom_doc_props")) : Ref();
    if (PyErr_Occurred()) return false;
    if (core) {
        Ref fields = py::instance_fields(core.get());
        if (!fields) return false;
        for (const char* key : kCoreTexts) {
            Ref value = Ref::borrow(py::field(fields.get(), key));
            if (!value) {
                if (PyErr_Occurred()) return false;
                continue;
            }
            Ref name = py::text(key);
            if (!name || !carriable(name.get(), value.get())) return false;
        }
    }
    if (!custom) return true;
    Ref fields = py::instance_fields(custom.get());
    Ref list = fields ? Ref::borrow(py::field(fields.get(), "props")) : Ref();
    if (PyErr_Occurred()) return false;
    if (!list || !PyList_Check(list.get())) return true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        Ref property = Ref::borrow(PyList_GET_ITEM(list.get(), i));
        Ref own = py::instance_fields(property.get());
        if (!own) return false;
        Ref name = Ref::borrow(py::field(own.get(), "name"));
        Ref value = name ? Ref::borrow(py::field(own.get(), "value")) : Ref();
        if (PyErr_Occurred()) return false;
        if (!name) continue;
        if (!carriable(name.get(), name.get()) || (value && !carriable(name.get(), value.get()))) return false;
    }
    return true;
}

}  // namespace workbook
