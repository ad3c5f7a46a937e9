// The workbook's document properties as the workbook library writes them: the core properties
// and the custom ones, read from the library's own property objects.
#include "native/properties.hpp"
#include "native/dates.hpp"
#include "native/snapshot.hpp"
#include "xlsx/xml_writer.hpp"

#include <cmath>
#include <cstdio>

namespace native {
namespace {

using xlsx::Escape;
using xlsx::append_escaped;
using xlsx::append_g16;
using xlsx::append_int;
using xlsx::exact_text;
using xlsx::keeps_blanks;

// The prefix test in encode_core compares pointers, not characters, so a Dublin Core row of the
// table has to name this constant; a literal "dc:" in its place might not compare equal, and the
// namespace could then go undeclared.
constexpr char kDc[] = "dc:";
constexpr char kCp[] = "cp:";

// A date-time as the library writes one: to the second, with "Z" (its times are UTC).
void append_datetime(std::string& out, PyObject* value)
{
    // The value must already have passed dates::is_datetime, which encode_core checks before it
    // writes anything. The numbers are padded with zeros: 5 March 2024, 09:07:02 gives
    // 2024-03-05T09:07:02Z.
    const dates::Moment m = dates::moment_of(value);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", m.year, m.month, m.day, m.hour, m.minute,
                  m.second);
    out += text;
}

// <prefix:tag>text</prefix:tag>, or <prefix:tag /> for an empty text.
bool append_text_element(std::string& out, const char* prefix, const char* tag, PyObject* text)
{
    out += '<';
    out += prefix;
    out += tag;
    // PyUnicode_GET_LENGTH needs a real text object, so callers check with exact_text first and
    // leave out None themselves. An empty text still yields an element, which differs from a None
    // field that yields none.
    if (PyUnicode_GET_LENGTH(text) == 0) {
        out += " />";
        return true;
    }
    if (keeps_blanks(text)) out += " xml:space=\"preserve\"";
    out += '>';
    // On false the opening tag is already in the output, so the caller has to give up the whole
    // text, not just this element.
    if (!append_escaped(out, text, Escape::Text)) return false;
    out += "</";
    out += prefix;
    out += tag;
    out += '>';
    return true;
}

// The key does two jobs: it is the field's name in the properties object and the local name of the
// XML element. Renaming one renames the other.
struct CoreField {
    const char* key;
    const char* prefix;
    // The two date kinds also differ in what may be missing: a Stamp that is None declines the
    // save, while a Time that is None is just left out.
    enum { Text, Stamp, Time } kind;  // Stamp: a date-time the library marks as W3CDTF
};

// In the library's order of elements.
constexpr CoreField kCoreFields[] = {
    {"creator", kDc, CoreField::Text},        {"title", kDc, CoreField::Text},
    {"description", kDc, CoreField::Text},    {"subject", kDc, CoreField::Text},
    {"identifier", kDc, CoreField::Text},     {"language", kDc, CoreField::Text},
    {"created", "dcterms:", CoreField::Stamp}, {"modified", "dcterms:", CoreField::Stamp},
    {"lastModifiedBy", kCp, CoreField::Text}, {"category", kCp, CoreField::Text},
    {"contentStatus", kCp, CoreField::Text},  {"version", kCp, CoreField::Text},
    {"revision", kCp, CoreField::Text},       {"keywords", kCp, CoreField::Text},
    {"lastPrinted", kCp, CoreField::Time},
};

constexpr char kFormatId[] = "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}";

}  // namespace

// Works in two passes. The first fetches and type-checks every field, because the root element,
// written first, must already know whether a dc: element follows; the second writes from the
// values collected. A decline in the first pass leaves the output untouched, but one in the second
// leaves it partly written, so the caller must discard it; plan_save clears its text before each
// attempt.
Step encode_core(std::string& out, PyObject* properties, const PropertyTypes& types)
{
    if (Py_TYPE(properties) != types.document) return Step::declined("document properties of another type");
    Ref fields;
    Step step = own_fields(properties, fields);
    if (step.kind != Step::Done) return step;
    PyObject* values[std::size(kCoreFields)];
    // Becomes true once one dc: field is not None, even if its text is empty. With only keywords
    // set the declaration is left out; with a creator as well it is written.
    bool dublin_core = false;
    for (std::size_t i = 0; i < std::size(kCoreFields); ++i) {
        const CoreField& f = kCoreFields[i];
        values[i] = py::field(fields.get(), f.key);
        if (!values[i]) {
            if (PyErr_Occurred()) return Step::failed();
            return Step::declined("document properties without all their fields");
        }
        if (values[i] == Py_None) {
            // The library fails on a workbook without its creation time.
            if (f.kind == CoreField::Stamp) return Step::declined("document properties without a creation time");
            continue;
        }
        // A false result can mean a wrong type or a check that raised, so the next line asks for a
        // pending exception before it chooses between declining and failing.
        bool typed = f.kind == CoreField::Text ? exact_text(values[i]) : dates::is_datetime(values[i]);
        if (!typed) return PyErr_Occurred() ? Step::failed() : Step::declined("a document property of another type");
        if (f.prefix == kDc) dublin_core = true;
    }
    out += "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\"";
    if (dublin_core) out += " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
    out += " xmlns:dcterms=\"http://purl.org/dc/terms/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
    for (std::size_t i = 0; i < std::size(kCoreFields); ++i) {
        const CoreField& f = kCoreFields[i];
        PyObject* value = values[i];
        if (value == Py_None) continue;
        if (f.kind == CoreField::Text) {
            if (!append_text_element(out, f.prefix, f.key, value))
                return Step::declined("a document property holds a character XML cannot carry");
            continue;
        }
        out += '<';
        // A created field comes out as <dcterms:created xsi:type="dcterms:W3CDTF">, while
        // lastPrinted gets a bare <cp:lastPrinted>.
        out += f.prefix;
        out += f.key;
        out += f.kind == CoreField::Stamp ? " xsi:type=\"dcterms:W3CDTF\">" : ">";
        append_datetime(out, value);
        out += "</";
        out += f.prefix;
        out += f.key;
        out += '>';
    }
    out += "</cp:coreProperties>";
    return Step::done();
}

// Has to run before encode_core, which then reads the new time out of the same fields. The change
// is made to the workbook's own object and is not undone if a later step declines.
Step stamp_modified(PyObject* properties, std::vector<Ref>& replaced)
{
    Ref fields;
    Step step = own_fields(properties, fields);
    if (step.kind != Step::Done) return step;
    // The time it replaces goes when the library's save sets the new one, before the save writes
    // anything: a time whose going could run code of its own (a subclass's, a time zone's) could
    // change what that save writes.
    PyObject* old = py::field(fields.get(), "modified");
    // A missing or None time passes, since there is then no old time whose going could run code.
    // The next check tells a missing field from a lookup that failed.
    if (old && old != Py_None && (!dates::is_datetime(old) || dates::has_zone(old)))
        return Step::declined("a modification time that is no plain date-time");
    if (!old && PyErr_Occurred()) return Step::failed();
    // The library's save stamps the time of the save, in UTC, into the workbook's properties.
    Ref stamp = dates::utc_now();
    if (!stamp) return Step::failed();
    // Straight into the instance's fields, where the library's descriptor keeps it: no Python
    // code runs while the save reads the workbook. The time replaced is held until the reading
    // has ended.
    replaced.push_back(Ref::borrow(old));
    // The old time was put into the list first because this call overwrites the dictionary's own
    // reference to it, which may be the last.
    return py::set_item(fields.get(), "modified", stamp.get()) ? Step::done() : Step::failed();
}

// Checks and writes each property in a single pass, so a decline at a later property leaves
// earlier ones in the output, which the caller must then discard.
Step encode_custom(std::string& out, PyObject* custom, const PropertyTypes& types)
{
    if (Py_TYPE(custom) != types.custom_list) return Step::declined("custom properties of another type");
    Ref fields;
    Step step = own_fields(custom, fields);
    if (step.kind != Step::Done) return step;
    PyObject* list = py::field(fields.get(), "props");
    if (!list) return PyErr_Occurred() ? Step::failed() : Step::declined("custom properties without their list");
    if (!PyList_CheckExact(list)) return Step::declined("custom properties of another type");
    // The empty output is a signal: read_workbook compares it with the count taken earlier and
    // declines if the two disagree, since the layout with or without a custom part was chosen from
    // that count.
    if (PyList_GET_SIZE(list) == 0) return Step::done();
    out += "<Properties xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\" "
           "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/custom-properties\">";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* property = PyList_GET_ITEM(list, i);
        PyTypeObject* type = Py_TYPE(property);
        // Classes are matched exactly, so a subclass gets no tag, and one such property declines
        // the whole save. A kind added here also needs its own branch below, where the last else
        // takes whatever remains to be a number.
        const char* tag = type == types.text      ? "lpwstr"
                          : type == types.integer ? "i4"
                          : type == types.real    ? "r8"
                          : type == types.boolean ? "bool"
                                                  : nullptr;
        if (!tag) return Step::declined("a custom property of a kind the writer does not write");
        Ref own;
        step = own_fields(property, own);
        if (step.kind != Step::Done) return step;
        PyObject* name = py::field(own.get(), "name");
        // A missing name leaves the value null too, so the one check that follows covers both
        // fields. A value of None is present and passes it.
        PyObject* value = name ? py::field(own.get(), "value") : nullptr;
        if (!value) return PyErr_Occurred() ? Step::failed() : Step::declined("a custom property without its value");
        if (!exact_text(name)) return Step::declined("a custom property whose name is no text");
        out += "<property name=\"";
        if (!append_escaped(out, name, Escape::Attribute))
            return Step::declined("a custom property's name holds a character XML cannot carry");
        out += "\" fmtid=\"";
        out += kFormatId;
        out += "\" pid=\"";
        // Numbers follow the list order from 2, because 0 and 1 are reserved in property sets: the
        // first property gets 2, the third 4.
        append_int(out, i + 2);
        out += "\">";
        if (type == types.text) {
            if (value != Py_None && !exact_text(value)) return Step::declined("a text property of another type");
            // None must be tested before the length, which may only be taken of a text.
            if (value == Py_None || PyUnicode_GET_LENGTH(value) == 0) {
                out += "<vt:lpwstr />";
            }
            else {
                out += keeps_blanks(value) ? "<vt:lpwstr xml:space=\"preserve\">" : "<vt:lpwstr>";
                if (!append_escaped(out, value, Escape::Text))
                    return Step::declined("a custom property holds a character XML cannot carry");
                out += "</vt:lpwstr>";
            }
        }
        else if (type == types.boolean) {
            if (!PyBool_Check(value)) return Step::declined("a boolean property of another type");
            out += value == Py_True ? "<vt:bool>1</vt:bool>" : "<vt:bool>0</vt:bool>";
        }
        else {
            double number;
            if (type == types.integer) {
                if (!PyLong_CheckExact(value)) return Step::declined("an integer property of another type");
                // The range check below sees the converted double, not the integer:
                // 9999999999999999 has no exact double, rounds to 1e16 and is declined as well.
                number = PyLong_AsDouble(value);
                // -1.0 is also the proper result for the integer -1, so only a pending exception
                // marks an error. An integer too large for a double, such as 10**400, has its
                // exception cleared and becomes infinite, so the range check declines it instead
                // of failing the save.
                if (number == -1.0 && PyErr_Occurred()) {
                    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return Step::failed();
                    PyErr_Clear();
                    number = HUGE_VAL;
                }
                // From 10**16 on the library writes it in exponent form, which it cannot read back
                // as an integer.
                if (std::fabs(number) >= 1e16) return Step::declined("an integer property the library writes as a float");
            }
            else {
                if (!PyFloat_CheckExact(value)) return Step::declined("a float property of another type");
                number = PyFloat_AS_DOUBLE(value);
                if (!std::isfinite(number)) return Step::declined("a float property that is not finite");
            }
            out += type == types.integer ? "<vt:i4>" : "<vt:r8>";
            append_g16(out, number);
            out += type == types.integer ? "</vt:i4>" : "</vt:r8>";
        }
        out += "</property>";
    }
    out += "</Properties>";
    return Step::done();
}

}  // namespace native
