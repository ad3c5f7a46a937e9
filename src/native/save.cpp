// The choice between the native writer and the workbook's own save, and what a workbook's native
// saves keep from one save to the next. The file it writes into is the draft's (draft.cpp).
#include "native/native.hpp"
#include "native/library.hpp"
#include "records/records.hpp"
#include "xlsx/xml_writer.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>

namespace native {
namespace {

using xlsx::Part;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What a workbook's native saves carry from one to the next: the cells encoded so far, in the order
// of the sheet's dictionary, and their rows compressed.
struct Encoded {
    std::vector<CellRecord> cells;
    xlsx::SheetStream rows;
    std::int32_t last_row = 0;  // rows up to this one are closed in the stream
    std::int32_t first_row = 0, first_column = 0, last_column = 0;  // with last_row: the dimension
    Settings settings = Settings::New;  // the settings the workbook had at its last native save
    Ref theme_source;           // a theme the workbook read, and that theme compressed
    Part theme;
    bool busy = false;          // a save of this workbook is writing from these
    Ref watch;                  // a weak reference to the workbook, which takes these out as it goes

    void reset()
    {
        cells.clear();
        rows = xlsx::SheetStream();
        last_row = first_row = first_column = last_column = 0;
    }
};

constexpr char kCapsule[] = "vorlek.encoded_sheet";

void drop_encoded(PyObject* capsule) { delete static_cast<Encoded*>(PyCapsule_GetPointer(capsule, kCapsule)); }

Encoded& encoded_in(PyObject* capsule) { return *static_cast<Encoded*>(PyCapsule_GetPointer(capsule, kCapsule)); }

// The encoded states, one per workbook saved natively, keyed by the workbook's address: finding
// one compares integers, where a key that is the workbook (or a weak reference to it) would run
// the workbook's own __hash__ and __eq__. Null with an exception set.
PyObject* registry()
{
    static Ref& entries = *new Ref();  // never destroyed: see common/state.cpp
    if (!entries) entries = Ref::steal(PyDict_New());
    return entries.get();
}

// The callback of a workbook's weak reference, bound to its key: takes its state out as the
// workbook goes. Only the state that reference watches: one a later workbook at the same address
// has is left alone.
PyObject* drop_entry(PyObject* key, PyObject* reference)
{
    PyObject* entries = registry();
    PyObject* found = entries ? PyDict_GetItemWithError(entries, key) : nullptr;
    if (found && encoded_in(found).watch.get() == reference && PyDict_DelItem(entries, key) < 0) return nullptr;
    if (!found && PyErr_Occurred()) return nullptr;
    return Ref::borrow(Py_None).release();
}

PyMethodDef kDropEntry = {"drop_encoded_sheet", drop_entry, METH_O, nullptr};

// What the weak reference `reference` leads to, None once that is gone; null with an exception set.
Ref referent(PyObject* reference)
{
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* now = nullptr;
    if (PyWeakref_GetRef(reference, &now) < 0) return {};
    return now ? Ref::steal(now) : Ref::borrow(Py_None);
#else
    return Ref::borrow(PyWeakref_GET_OBJECT(reference));
#endif
}

// The encoded state of `workbook` in its capsule, made at its first native save.
Ref encoded_for(PyObject* workbook)
{
    PyObject* entries = registry();
    if (!entries) return {};
    Ref key = Ref::steal(PyLong_FromVoidPtr(workbook));
    if (!key) return {};
    // An entry left by a workbook that lived at this address before would have gone with it; one
    // whose reference leads elsewhere is replaced all the same.
    if (PyObject* found = PyDict_GetItemWithError(entries, key.get())) {
        Ref watched = referent(encoded_in(found).watch.get());
        if (!watched) return {};
        if (watched.get() == workbook) return Ref::borrow(found);
    }
    else if (PyErr_Occurred()) {
        return {};
    }
    Ref drop = Ref::steal(PyCFunction_New(&kDropEntry, key.get()));
    Ref watch = drop ? Ref::steal(PyWeakref_NewRef(workbook, drop.get())) : Ref();
    if (!watch) return {};
    auto encoded = std::make_unique<Encoded>();
    encoded->watch = std::move(watch);
    Ref capsule = Ref::steal(PyCapsule_New(encoded.get(), kCapsule, drop_encoded));
    if (!capsule) return {};
    encoded.release();
    if (PyDict_SetItem(entries, key.get(), capsule.get()) < 0) return {};
    return capsule;
}

// The settings a workbook had at its last native save first, then the other.
std::array<Settings, 2> tried_order(Settings last)
{
    return {last, last == Settings::New ? Settings::ReadBack : Settings::New};
}

// Keeps the collector from running while a save reads the workbook: a collection runs
// finalizers, Python code that could change the sheet half-way through the reading.
class NoCollection {
public:
    NoCollection() noexcept : was_on_(PyGC_Disable()) {}
    ~NoCollection()
    {
        if (was_on_) PyGC_Enable();
    }
    NoCollection(const NoCollection&) = delete;
    NoCollection& operator=(const NoCollection&) = delete;

private:
    int was_on_;
};

// A native save made ready: the package to write, and the encoded state it writes from, marked
// busy until the plan is gone.
struct Plan {
    Ref capsule;
    xlsx::Package package;
    std::string core;
    std::string custom;
    std::string prolog;  // the sheet's XML before its rows
    std::string end;     // the rows' compressed end
    Part core_part;
    Part custom_part;
    double check = 0;

    ~Plan()
    {
        if (capsule) encoded_in(capsule.get()).busy = false;
    }
};

// The number of custom document properties in the library's own list of them; 0 for anything
// else, which the writer declines when it reads it; -1 with an exception set.
Py_ssize_t custom_count(const KnownLibrary& lib, PyObject* workbook_fields)
{
    PyObject* custom = py::field(workbook_fields, "custom_doc_props");
    if (!custom || Py_TYPE(custom) != lib.property_types.custom_list) return PyErr_Occurred() ? -1 : 0;
    Ref fields;
    Step own = own_fields(custom, fields);
    if (own.kind != Step::Done) return own.kind == Step::Failed ? -1 : 0;
    PyObject* list = py::field(fields.get(), "props");
    if (!list) return PyErr_Occurred() ? -1 : 0;
    return PyList_CheckExact(list) ? PyList_GET_SIZE(list) : 0;
}

// Settings, properties and cells read in one go, with nothing in between that runs Python code,
// so that what is written is the workbook at one moment. Declined when they are not what the
// writer can write; the settings that matched go to `matched`, none when no reference made yet
// could have matched. What the reading takes out of the workbook goes to `replaced`, which the
// caller drops after it: dropping the last reference to an object can run its finalizer.
Step read_workbook(KnownLibrary& lib, Encoded& encoded, PyObject* workbook, PyObject* workbook_fields, PyObject* sheet,
                   bool custom, std::optional<Settings>& matched, Plan& plan, CellWalk& walk, std::string& rows_xml,
                   std::string& why, Clock::time_point& checked, std::vector<Ref>& replaced)
{
    NoCollection collector;
    matched.reset();
    // Looked at again here: the references made before the reading ran the library's code.
    if (!text_keys_only(workbook_fields)) return Step::declined("a field whose name is no text");
    // Told against the settings the workbook had at its last native save, the first tried.
    for (Settings settings : tried_order(encoded.settings)) {
        const Reference& reference = lib.reference(settings);
        if (!reference.made || (custom && !reference.custom_made)) continue;
        std::string differs;
        Match equal = reference.settings.compare(lib.owners, workbook, sheet, differs);
        if (equal == Match::Failed) return Step::failed();
        if (equal == Match::Same) {
            matched = settings;
            break;
        }
        if (why.empty()) why = std::move(differs);
    }
    if (!matched) return Step::declined(nullptr);

    PyObject* properties = py::field(workbook_fields, "properties");
    if (!properties) return PyErr_Occurred() ? Step::failed() : Step::declined("a workbook without properties");
    if (Py_TYPE(properties) != lib.property_types.document) return Step::declined("document properties of another type");
    Step step = stamp_modified(properties, replaced);
    if (step.kind != Step::Done) return step;
    step = encode_core(plan.core, properties, lib.property_types);
    if (step.kind != Step::Done) return step;
    PyObject* custom_properties = py::field(workbook_fields, "custom_doc_props");
    if (!custom_properties) return PyErr_Occurred() ? Step::failed() : Step::declined("a workbook without custom properties");
    step = encode_custom(plan.custom, custom_properties, lib.property_types);
    if (step.kind != Step::Done) return step;
    if (plan.custom.empty() == custom) return Step::declined("custom properties that changed during the save");

    PyObject* theme = py::field(workbook_fields, "loaded_theme");
    if (!theme) return PyErr_Occurred() ? Step::failed() : Step::declined("a workbook without its theme field");
    if (theme != Py_None && !PyBytes_CheckExact(theme)) return Step::declined("a theme that is not the file's bytes");
    if (theme != encoded.theme_source.get()) {
        // The theme replaced is bytes too, whose going runs no code.
        encoded.theme_source = Ref::borrow(theme);
        encoded.theme = Part();
    }

    Ref sheet_fields;
    step = own_fields(sheet, sheet_fields);
    if (step.kind != Step::Done) return step;
    PyObject* cells = py::field(sheet_fields.get(), "_cells");
    if (!cells) return PyErr_Occurred() ? Step::failed() : Step::declined("a sheet without cells");
    if (!PyDict_CheckExact(cells)) return Step::declined("a sheet whose cells are not the library's dictionary");
    step = walk_cells(lib.cells, cells, encoded.cells, encoded.last_row, encoded.rows.started(), walk);
    if (step.kind != Step::Done) return step;
    checked = Clock::now();
    return encode_rows(rows_xml, walk.sorted);
}

// The module the import system keeps under `name` (borrowed; null when it has none), looked up
// in its dictionary of modules without running code: the import system's own lookup asks the
// module's spec whether it is still being imported, and a key that is no text could compare as it
// likes. Declined for such a key.
Step loaded_module(const char* name, PyObject*& module)
{
    module = nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    if (!PyDict_CheckExact(modules) || !text_keys_only(modules))
        return Step::declined("the interpreter's modules hold a name that is no text");
    PyObject* key = py::name(name);
    if (!key) return Step::failed();
    module = PyDict_GetItemWithError(modules, key);
    return module || !PyErr_Occurred() ? Step::done() : Step::failed();
}

// The plan of a native save of `workbook`; declined, with the reason, where the writer cannot
// write exactly what the library would.
Step plan_save(PyObject* workbook, Plan& plan, std::string& why)
{
    const Clock::time_point started = Clock::now();
    // Only a workbook of the library the interpreter has loaded can be the library's.
    PyObject* loaded = nullptr;
    Step step = loaded_module("openpyxl", loaded);
    if (step.kind != Step::Done) return step;
    if (!loaded) return Step::declined("not the library's workbook");
    const KnownLibrary* verified = nullptr;
    step = verified_library(verified, why);
    if (step.kind != Step::Done) return step;
    KnownLibrary& lib = const_cast<KnownLibrary&>(*verified);
    if (reinterpret_cast<PyObject*>(Py_TYPE(workbook)) != lib.workbook_type.get())
        return Step::declined("not the library's workbook (another class)");
    // The module's namespace is that of its one instance, which the import system keeps under its
    // name; a caller who took it out of there has no namespace to rebind anything in.
    PyObject* module = nullptr;
    step = loaded_module("vorlek", module);
    if (step.kind != Step::Done) return step;
    PyObject* names = module && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
    if (names && !text_keys_only(names)) return Step::declined("the module's namespace holds a name that is no text");
    PyObject* bound = names ? PyDict_GetItemWithError(names, py::name("openpyxl")) : lib.openpyxl.get();
    if (bound != lib.openpyxl.get())
        return PyErr_Occurred() ? Step::failed() : Step::declined("the module's openpyxl is rebound");
    if (const char* replaced = save_replaced(lib, workbook)) return Step::declined(replaced);
    Ref workbook_fields;
    step = own_fields(workbook, workbook_fields);
    if (step.kind != Step::Done) return step;
    if (py::field(workbook_fields.get(), "save")) return Step::declined("a save replaced on the workbook");
    PyObject* sheets = py::field(workbook_fields.get(), "_sheets");
    if (!sheets || !PyList_CheckExact(sheets) || PyList_GET_SIZE(sheets) != 1 ||
        reinterpret_cast<PyObject*>(Py_TYPE(PyList_GET_ITEM(sheets, 0))) != lib.worksheet_type.get())
        return PyErr_Occurred() ? Step::failed() : Step::declined("not one worksheet alone");
    Ref sheet = Ref::borrow(PyList_GET_ITEM(sheets, 0));

    plan.capsule = encoded_for(workbook);
    if (!plan.capsule) return Step::failed();
    Encoded& encoded = encoded_in(plan.capsule.get());
    if (encoded.busy) {
        plan.capsule = Ref();
        return Step::declined("another save of this workbook is under way");
    }
    encoded.busy = true;

    const Py_ssize_t custom_properties = custom_count(lib, workbook_fields.get());
    if (custom_properties < 0) return Step::failed();
    const bool custom = custom_properties > 0;
    CellWalk walk;
    std::string rows_xml;
    Clock::time_point checked;
    std::optional<Settings> matched;
    std::vector<Ref> replaced;  // dropped as this returns, once no reading is under way
    // The references are made (by the library's own save, once per process) before the reading,
    // which runs no Python code; a workbook that matches neither made one gets the other made,
    // with its layout for custom properties when this workbook has some.
    auto ready = [&](Settings settings) {
        const Reference& reference = lib.reference(settings);
        return reference.made && (!custom || reference.custom_made);
    };
    for (Settings settings : tried_order(encoded.settings)) {
        step = make_reference(lib, settings, custom, why);
        if (step.kind != Step::Done) return step;
        why.clear();
        walk = CellWalk();
        rows_xml.clear();
        plan.core.clear();
        plan.custom.clear();
        step = read_workbook(lib, encoded, workbook, workbook_fields.get(), sheet.get(), custom, matched, plan, walk,
                             rows_xml, why, checked, replaced);
        if (step.kind != Step::Declined || matched || (ready(Settings::New) && ready(Settings::ReadBack))) break;
    }
    if (step.kind != Step::Done) return step;
    encoded.settings = *matched;
    plan.check = seconds(checked - started);

    // From here the encoded state changes: any failure leaves it to be made again at the next save.
    struct Undo {
        Encoded& encoded;
        bool armed = true;
        ~Undo()
        {
            if (armed) encoded.reset();
        }
    } undo{encoded};
    if (walk.rebuild) {
        encoded.reset();
        if (!encoded.rows.restart()) return Step::failed();
    }
    if (!encoded.rows.add(rows_xml)) return Step::failed();
    for (const CellRecord* cell : walk.sorted) {
        if (!encoded.first_row || cell->row < encoded.first_row) encoded.first_row = cell->row;
        if (!encoded.first_column || cell->column < encoded.first_column) encoded.first_column = cell->column;
        if (cell->column > encoded.last_column) encoded.last_column = cell->column;
        if (cell->row > encoded.last_row) encoded.last_row = cell->row;
    }
    for (CellRecord& cell : walk.cells) encoded.cells.push_back(std::move(cell));
    undo.armed = false;

    const Reference& reference = lib.reference(*matched);
    const Layout& layout = custom ? reference.with_custom : reference.plain;
    PyObject* theme_source = encoded.theme_source.get();
    if (theme_source != Py_None && PyBytes_GET_SIZE(theme_source) && encoded.theme.name.empty()) {
        std::string_view bytes(PyBytes_AS_STRING(theme_source), static_cast<std::size_t>(PyBytes_GET_SIZE(theme_source)));
        if (!xlsx::make_part("xl/theme/theme1.xml", bytes, encoded.theme)) return Step::failed();
    }
    const Part& theme = encoded.theme.name.empty() ? lib.default_theme : encoded.theme;
    if (!xlsx::make_part("docProps/core.xml", plan.core, plan.core_part)) return Step::failed();
    if (custom && !xlsx::make_part("docProps/custom.xml", plan.custom, plan.custom_part)) return Step::failed();

    plan.prolog = layout.before_dimension +
                  xlsx::cell_range(encoded.first_row, encoded.first_column, encoded.last_row, encoded.last_column) +
                  layout.after_dimension;
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
    if (!encoded.rows.finish(layout.closing, plan.end, crc, length)) return Step::failed();
    for (const Part& part : layout.parts) {
        if (part.name == "docProps/core.xml") plan.package.add(plan.core_part);
        else if (part.name == "docProps/custom.xml") plan.package.add(plan.custom_part);
        else if (part.name == "xl/theme/theme1.xml") plan.package.add(theme);
        else if (part.name == "xl/worksheets/sheet1.xml") {
            step = plan.package.add_sheet(part.name, plan.prolog, encoded.rows, plan.end, crc, length);
            if (step.kind != Step::Done) return step;
        }
        else plan.package.add(part);
    }
    return Step::done();
}

}  // namespace

struct NativeSave::State {
    Plan plan;
    std::string why;
    const char* reason = nullptr;
    Clock::time_point started = Clock::now();
    Clock::time_point decided;
    double check = 0;
    double write = 0;
    bool natively = false;
};

NativeSave::NativeSave() : state_(std::make_unique<State>()) {}
NativeSave::~NativeSave() = default;

NativeSave::Ready NativeSave::prepare(PyObject* workbook)
{
    State& s = *state_;
    Step step = plan_save(workbook, s.plan, s.why);
    s.decided = Clock::now();
    if (step.kind == Step::Failed) return Ready::Failed;
    s.natively = step.kind == Step::Done;
    s.reason = s.natively ? nullptr : step.why ? step.why : s.why.c_str();
    s.check = s.natively ? s.plan.check : seconds(s.decided - s.started);
    // Encoding the new rows and making the parts ready is the writer's work, not the check's.
    s.write = s.natively ? seconds(s.decided - s.started) - s.plan.check : 0;
    return s.natively ? Ready::Native : Ready::Library;
}

const char* NativeSave::reason() const noexcept { return state_->reason; }

bool NativeSave::write(int fd)
{
    const Clock::time_point started = Clock::now();
    if (!state_->plan.package.write_to(fd)) return false;
    state_->write += seconds(Clock::now() - started);
    return true;
}

bool NativeSave::record()
{
    State& s = *state_;
    if (!s.natively) s.write = seconds(Clock::now() - s.decided);  // the workbook's own save
    return records::result_saved(s.natively, s.reason, s.check, s.write);
}

}  // namespace native
