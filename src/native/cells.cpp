// The sheet's cells as the native writer reads them: through the slots of the library's Cell,
// which is all of a Cell's state, the cells encoded by earlier saves told by the very objects
// they hold.
#include "native/cells.hpp"
#include "xlsx/xml_writer.hpp"

#include <algorithm>

namespace native {
namespace {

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

// Whether a cell has a style: none at all, or a StyleArray of zeros, is plain. A StyleArray is
// changed in place when a style is set: its numbers are read at every save.
enum class [[nodiscard]] Style { Failed, Styled, Plain };

Style style_of(const CellLayout& lib, PyObject* cell)
{
    PyObject* style = slot(cell, lib.style);
    if (!style || style == Py_None) return Style::Plain;
    if (reinterpret_cast<PyObject*>(Py_TYPE(style)) != lib.style_array_type.get()) return Style::Styled;
    Py_buffer numbers;
    if (PyObject_GetBuffer(style, &numbers, PyBUF_SIMPLE) < 0) return Style::Failed;
    const char* bytes = static_cast<const char*>(numbers.buf);
    bool zeros = std::all_of(bytes, bytes + numbers.len, [](char b) { return b == 0; });
    PyBuffer_Release(&numbers);
    return zeros ? Style::Plain : Style::Styled;
}

// The quick look at an encoded cell: its entry has the very key, value and type objects the record
// holds, in a Cell whose place is the key's own numbers, with no link, comment or style. Objects
// the record holds cannot be freed, so the same address is the same object; the key, the value
// and the type text are immutable, and a Cell's slots are all of its state. A cell that fails
// the quick look is read in full.
Style unchanged(const CellLayout& lib, const CellRecord& was, PyObject* key, PyObject* cell)
{
    if (key != was.key.get() || reinterpret_cast<PyObject*>(Py_TYPE(cell)) != lib.cell_type.get() ||
        slot(cell, lib.value) != was.value.get() || (was.type && slot(cell, lib.data_type) != was.kind.get()) ||
        slot(cell, lib.row) != was.row_number || slot(cell, lib.column) != was.column_number)
        return Style::Styled;
    PyObject* link = slot(cell, lib.hyperlink);
    PyObject* comment = slot(cell, lib.comment);
    if ((link && link != Py_None) || (comment && comment != Py_None)) return Style::Styled;
    return style_of(lib, cell);
}

// Reads one entry of the sheet's cells. Nothing here runs Python code: a Cell is checked for its
// exact type, so its slots are where the member descriptors said, and they are all of its state
// (it has no instance dictionary). Declined, with the reason, for what the writer cannot write.
Step read_cell(const CellLayout& lib, PyObject* key, PyObject* cell, CellView& view)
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
    Style style = style_of(lib, cell);
    if (style != Style::Plain) return style == Style::Failed ? Step::failed() : Step::declined("a style");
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
    if (xlsx::exact_text(value)) {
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

Step walk_cells(const CellLayout& lib, PyObject* cells, const std::vector<CellRecord>& encoded, std::int32_t last_row,
                bool encoded_valid, CellWalk& walk)
{
    const Py_ssize_t count = PyDict_GET_SIZE(cells);
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* cell;
    CellView view{};
    // The cells encoded are the first entries of the dictionary, in its order, unchanged: the same
    // value objects (texts and numbers are immutable, and each is held so that its address is
    // never another's), places, types and no style. Anything else encodes every cell again.
    bool holds = encoded_valid && count >= static_cast<Py_ssize_t>(encoded.size());
    for (std::size_t i = 0; holds && i < encoded.size(); ++i) {
        PyDict_Next(cells, &position, &key, &cell);
        const CellRecord& was = encoded[i];
        Style quick = unchanged(lib, was, key, cell);
        if (quick == Style::Failed) return Step::failed();
        if (quick == Style::Plain) continue;
        Step step = read_cell(lib, key, cell, view);
        if (step.kind != Step::Done) return step;
        holds = was.value.get() == view.value && was.row == view.row && was.column == view.column &&
                was.type == view.type;
    }
    if (!holds) {
        walk.rebuild = true;
        position = 0;
    }
    walk.cells.reserve(static_cast<std::size_t>(count) - (holds ? encoded.size() : 0));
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
        return walk_cells(lib, cells, encoded, last_row, false, walk);
    }
    return Step::done();
}

Step encode_rows(std::string& out, const std::vector<const CellRecord*>& cells)
{
    xlsx::Rows rows(out);
    for (const CellRecord* cell : cells) {
        Step step = rows.cell(cell->row, cell->column, cell->type, cell->value.get());
        if (step.kind != Step::Done) return step;
    }
    rows.close();
    return Step::done();
}

}  // namespace native
