// The record's properties in the result workbook, read and set through the library's own objects.
#include "ledger/properties.hpp"
#include "common/state.hpp"
#include "common/text.hpp"

#include <vector>

namespace ledger {
namespace {

// The property of `custom` (a workbook's custom_doc_props) named `name`: empty, without an
// exception, when there is none.
Ref property(PyObject* custom, const char* name)
{
    Ref wanted = py::text(name);
    Ref iterator = wanted ? Ref::steal(PyObject_GetIter(custom)) : Ref();
    if (!iterator) return {};
    while (Ref each = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref its_name = py::attr(each.get(), "name");
        if (!its_name) return {};
        int same = PyObject_RichCompareBool(its_name.get(), wanted.get(), Py_EQ);
        if (same < 0) return {};
        if (same) return each;
    }
    return {};
}

}  // namespace

Own is_own(PyObject* workbook)
{
    Ref type = py::import_attr("openpyxl.workbook.workbook", "Workbook");
    if (!type) return Own::Failed;
    return reinterpret_cast<PyObject*>(Py_TYPE(workbook)) == type.get() ? Own::Own : Own::Other;
}

Ref value_of(PyObject* custom, const char* name, PyTypeObject* type)
{
    Ref found = property(custom, name);
    if (!found) return {};
    Ref value = py::attr(found.get(), "value");
    if (!value || Py_TYPE(value.get()) == type) return value;
    return {};
}

bool set_property(PyObject* custom, const char* kind, const char* name, PyObject* value)
{
    Ref existing = property(custom, name);
    if (existing) return PyObject_SetAttrString(existing.get(), "value", value) == 0;
    if (PyErr_Occurred()) return false;
    Ref type = py::import_attr("openpyxl.packaging.custom", kind);
    Ref text = type ? py::text(name) : Ref();
    Ref made = text ? py::call(type.get(), {}, {{"name", text.get()}, {"value", value}}) : Ref();
    return made && py::call_method(custom, "append", made.get());
}

bool set_count(PyObject* workbook, const char* name, Py_ssize_t count)
{
    Ref custom = py::attr(workbook, "custom_doc_props");
    Ref number = custom ? Ref::steal(PyLong_FromSsize_t(count)) : Ref();
    return number && set_property(custom.get(), "IntProperty", name, number.get());
}

bool set_path(PyObject* custom, const char* name, const char* bytes_name, PyObject* path)
{
    PyObject* os = process::loaded(process::state().os);
    Ref encoded = os ? py::call_method(os, "fsencode", path) : Ref();
    Ref hex = encoded ? py::call_method(encoded.get(), "hex") : Ref();
    Ref text = hex ? py::call_method(os, "fsdecode", path) : Ref();
    if (!text) return false;
    const Py_ssize_t length = PyUnicode_GetLength(text.get());
    std::vector<Py_UCS4> shown;
    shown.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.get(), i);
        shown.push_back(text::in_xml(c) ? c : 0xFFFD);
    }
    Ref readable = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, shown.data(), length));
    return readable && set_property(custom, "StringProperty", name, readable.get()) &&
           set_property(custom, "StringProperty", bytes_name, hex.get());
}

Ref path_of(PyObject* custom, const char* name, const char* bytes_name)
{
    Ref hex = value_of(custom, bytes_name, &PyUnicode_Type);
    if (!hex) return PyErr_Occurred() ? Ref() : value_of(custom, name, &PyUnicode_Type);
    Ref from_hex = py::attr(reinterpret_cast<PyObject*>(&PyBytes_Type), "fromhex");
    Ref bytes = from_hex ? py::call(from_hex.get(), hex.get()) : Ref();
    if (!bytes) {
        // Not hex: no path this version kept.
        if (PyErr_ExceptionMatches(PyExc_ValueError)) PyErr_Clear();
        return {};
    }
    PyObject* os = process::loaded(process::state().os);
    return os ? py::call_method(os, "fsdecode", bytes.get()) : Ref();
}

}  // namespace ledger
