// How a batch hands its numbers over. One at a time, each through the `get_res` its namespace binds
// at that moment, the calls a caller's substitutes see are those of a plain batch. A few at once
// only while the module runs with everything its load bound: threads of the batch's own look
// numbers up (the four queries, nothing of the workbook), and the batch's thread commits each in
// the input's order, as get_res would: the row's save, the record, an outage waited out, the
// login dialogue. What a thread found is handed over with the GIL held; a thread waiting for work
// or for the portal lets the others run.
#include "batch/flight.hpp"
#include "common/namespace.hpp"
#include "common/state.hpp"
#include "console/console.hpp"
#include "ledger/ledger.hpp"
#include "pipeline/pipeline.hpp"
#include "portal/connections.hpp"
#include "portal/settings.hpp"
#include "records/records.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace batch {
namespace {

constexpr char kParallelVariable[] = "VORLEK_PARALLEL";
constexpr char kUnusableVariable[] = "VORLEK_UNUSABLE";
constexpr int kMostInFlight = 16;
constexpr char kWorkerName[] = "vorlek number";
constexpr double kJoinSeconds = 5.0;  // in all, for threads still connecting when the batch ends
constexpr double kGlanceSeconds = 0.02;  // between shutting down the connections opened meanwhile

// ---- what the load bound --------------------------------------------------------------------

// The names whose objects, as the load bound them, make numbers in flight safe: every call a
// caller could watch goes through one of them.
constexpr const char* kGuarded[] = {"query_phone", "query_activity", "query_means", "query_details", "get_res",
                                    "init",        "requests",       "json",        "time",          "pd",
                                    "os",          "openpyxl"};

struct Loaded {
    std::vector<std::pair<Ref, Ref>> names;  // name, the object the load bound to it
    Ref post, get, request, session;         // requests.post, .get, .api.request, .sessions.Session
    Ref workbook_type;                       // openpyxl.Workbook
};

Loaded& loaded()
{
    static Loaded& one = *new Loaded();  // per process: see common/state.hpp
    return one;
}

// The library's call `path` ("api.request"), found on `requests` now.
Ref call_of(PyObject* requests, const char* first, const char* second = nullptr)
{
    Ref found = py::attr(requests, first);
    return found && second ? py::attr(found.get(), second) : std::move(found);
}

enum class [[nodiscard]] Bound { Failed, Changed, Same };

// Whether the module runs with what its load bound: its namespace's names, the request library's
// calls, and the library's own workbook. Only the library the load imported is asked anything.
Bound as_loaded(PyObject* module, PyObject* wk)
{
    const Loaded& load = loaded();
    if (!load.workbook_type) return Bound::Changed;
    PyObject* names = PyModule_GetDict(module);
    for (const auto& [name, object] : load.names) {
        PyObject* now = PyDict_GetItemWithError(names, name.get());
        if (now != object.get()) return PyErr_Occurred() ? Bound::Failed : Bound::Changed;
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(wk)) != load.workbook_type.get()) return Bound::Changed;
    PyObject* requests = process::state().requests.get();
    const std::pair<const Ref*, Ref> calls[] = {
        {&load.post, call_of(requests, "post")},
        {&load.get, call_of(requests, "get")},
        {&load.request, call_of(requests, "api", "request")},
        {&load.session, call_of(requests, "sessions", "Session")},
    };
    for (const auto& [kept, now] : calls) {
        if (!now) return Bound::Failed;
        if (now.get() != kept->get()) return Bound::Changed;
    }
    return Bound::Same;
}

// ---- a number given up for its record -----------------------------------------------------

// The pending error is the one the pipeline met in a portal record it cannot use: with the batch
// set to go on, the number is given up and the error dropped. False, the error still pending,
// otherwise.
bool give_up(PyObject* phone, const Pace& pace, ledger::Outcome& outcome)
{
    if (!pace.give_up_unusable || !PyErr_Occurred() || py::stop_requested()) return false;
    const records::Unusable& last = records::last_unusable();
    Ref error = py::take_error();
    if (!last.error || error.get() != last.error) {
        py::set_error(std::move(error));
        return false;
    }
    outcome = {.kind = ledger::Outcome::Unusable, .query = last.query, .field = last.field};
    return records::number_done(phone, records::Outcome::RecordUnusable, last.query, last.field);
}

// ---- one at a time ------------------------------------------------------------------------

// Each number from `from` on through the `get_res` the namespace binds at that moment, the
// connections kept open while the module runs with what its load bound. The numbers before
// `started` were handed over before, with others in flight: a number is started once.
bool one_at_a_time(PyObject* module, Run& run, PyObject* cookies, const Pace& pace, console::Progress& progress,
                   Py_ssize_t from, Py_ssize_t started)
{
    const auto total = static_cast<Py_ssize_t>(run.phones.size());
    portal::KeptConnections kept;
    bool keeping = false;
    for (Py_ssize_t position = from; position < total; ++position) {
        Bound bound = as_loaded(module, run.wk.get());
        if (bound == Bound::Failed) return false;
        if (bound == Bound::Same && !keeping && !kept.open()) return false;
        if (bound == Bound::Changed && keeping) kept.close();
        keeping = bound == Bound::Same;

        Ref get_res = ns::global(module, "get_res");
        if (!get_res) return false;
        Ref sheet = py::attr(run.wk.get(), "active");
        if (!sheet) return false;
        PyObject* phone = run.phones[static_cast<std::size_t>(position)].get();
        if (position >= started && !records::number_started(phone)) return false;
        records::forget_unusable();
        run.ledger.in_hand(position);
        // What `get_res` reports of the number; a `get_res` of the caller's that reports nothing
        // leaves its outcome not recorded.
        ledger::Outcome outcome;
        {
            pipeline::Observing observing(&run.ledger, &outcome);
            if (!py::call(get_res.get(), phone, cookies, run.wk.get(), sheet.get(), run.res_path.get()) &&
                !give_up(phone, pace, outcome))
                return false;
        }
        if (!run.ledger.commit(position, outcome)) return false;
        run.fresh = false;
        if (!progress.step()) return false;
    }
    return true;
}

// ---- a few at once ------------------------------------------------------------------------

// A number's look-up as a thread found it, for the batch's thread to commit.
struct Found {
    pipeline::Lookup lookup;
    unsigned epoch;                   // the pauses and dialogues before it began
    const char* unusable_query = nullptr;  // an error from a record the pipeline cannot use: where
    const char* unusable_field = nullptr;
    Ref held;  // the records made as it was looked up, kept for its turn; null: made then
};

// Whether the portal answered every query of the look-up, begun after the pauses and dialogues
// `epoch` counts.
bool answered_since(const Found& found, unsigned epoch)
{
    return found.epoch > epoch &&
           (found.lookup.kind == pipeline::Lookup::Row || found.lookup.kind == pipeline::Lookup::NoRow);
}

struct Worker {
    portal::KeptConnections connections;
    Ref thread;
};

// What the batch's thread and the threads that look numbers up share, each touching it with the
// GIL held. Kept alive by every thread that holds its capsule, so that a thread the batch could
// not wait for (one still connecting) finds it still there.
struct Shared {
    PyObject* module = nullptr;  // the module, which lives as long as the process
    Ref cookies;
    Ref tasks;  // (position, phone, epoch), or None: no more work
    Ref done;   // the position of each look-up found
    std::map<Py_ssize_t, Found> found;
    std::vector<std::unique_ptr<Worker>> workers;
};

constexpr char kSharedName[] = "vorlek.in_flight";

Shared* shared_of(PyObject* capsule) { return static_cast<Shared*>(PyCapsule_GetPointer(capsule, kSharedName)); }
void drop_shared(PyObject* capsule) { delete shared_of(capsule); }

// A thread that looks numbers up. `self` is (the capsule, the worker's index). Neither noexcept
// nor holding a reference on its stack between tasks: see portal/answer.cpp on threads the
// interpreter ends at its exit.
PyObject* look_numbers_up(PyObject* self, PyObject*)
{
    Shared* shared = shared_of(PyTuple_GET_ITEM(self, 0));
    if (!shared) return nullptr;
    Worker& worker = *shared->workers[static_cast<std::size_t>(PyLong_AsSsize_t(PyTuple_GET_ITEM(self, 1)))];
    // Without a session of its own the thread still looks numbers up, through the plain calls.
    if (!worker.connections.open()) PyErr_Clear();
    for (;;) {
        Ref task = py::call_method(shared->tasks.get(), "get");
        // After a stop, the numbers handed over and not yet begun are not begun.
        if (!task || task.get() == Py_None || portal::interrupted()) break;
        const Py_ssize_t position = PyLong_AsSsize_t(PyTuple_GET_ITEM(task.get(), 0));
        const auto epoch = static_cast<unsigned>(PyLong_AsUnsignedLong(PyTuple_GET_ITEM(task.get(), 2)));
        Ref held = Ref::steal(PyList_New(0));
        if (!held) PyErr_Clear();  // its records made as they come
        Found found{[&] {
                        records::Holding holding(held.get());
                        return pipeline::look_up(shared->module, PyTuple_GET_ITEM(task.get(), 1),
                                                 shared->cookies.get());
                    }(),
                    epoch};
        found.held = std::move(held);
        if (found.lookup.kind == pipeline::Lookup::Error && found.lookup.error.get() == records::last_unusable().error) {
            found.unusable_query = records::last_unusable().query;
            found.unusable_field = records::last_unusable().field;
        }
        shared->found.insert_or_assign(position, std::move(found));
        Ref at = Ref::steal(PyLong_FromSsize_t(position));
        Ref told = at ? py::call_method(shared->done.get(), "put", at.get()) : Ref();
        if (!told) break;
    }
    PyErr_Clear();  // nobody hears a thread's own failure: the batch's thread sees the number not found
    worker.connections.close();
    Py_RETURN_NONE;
}

PyMethodDef g_look_numbers_up = {"look_numbers_up", look_numbers_up, METH_NOARGS, nullptr};

// The numbers of one batch in flight: the threads that look them up, and the order they are
// committed in.
class InFlight final : public pipeline::Quiet {
public:
    InFlight(PyObject* module, Run& run, PyObject* cookies, const Pace& pace, console::Progress& progress)
        : module_(module), run_(run), pace_(pace), progress_(progress), cookies_(cookies)
    {
    }
    ~InFlight() { end(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    bool start();
    // Commits numbers from `next` on, in order, while the module runs with what its load bound;
    // `next` is then the first number not committed, and `started` the first not handed over.
    bool commit_from(Py_ssize_t& next, Py_ssize_t& started);
    // The threads stopped and waited for; what they hold closed.
    void end();

    bool before(Why why) override;

private:
    Shared& shared() { return *shared_of(capsule_.get()); }
    bool hand_over(Py_ssize_t position);
    bool wait_for_one();
    enum class [[nodiscard]] Finished { Failed, Committed, HandedOver };
    Finished finish(Py_ssize_t position, pipeline::Number& number, Found found);
    Found look_up_here(Py_ssize_t position);
    bool answered_since_dialogue() const;

    PyObject* module_;
    Run& run_;
    const Pace& pace_;
    console::Progress& progress_;
    PyObject* cookies_;
    Ref capsule_;
    Py_ssize_t in_flight_ = 0;
    Py_ssize_t handed_ = 0;      // the next number to hand over
    Py_ssize_t committing_ = 0;  // the number being committed
    unsigned epoch_ = 0;
    int dialogues_ = 0;
    unsigned dialogue_epoch_ = 0;  // the last dialogue's: a look-up begun after it had its cookie
    bool answered_since_ = false;  // a number committed since was answered with that cookie
    bool halted_ = false;  // no number is handed over until the one being committed is
    bool leave_ = false;   // the rest go one at a time
    bool ended_ = false;
};

bool InFlight::start()
{
    auto* made = new Shared();
    capsule_ = Ref::steal(PyCapsule_New(made, kSharedName, drop_shared));
    if (!capsule_) {
        delete made;
        return false;
    }
    Shared& s = shared();
    s.module = module_;
    s.cookies = Ref::borrow(cookies_);
    Ref queue_type = py::import_attr("queue", "SimpleQueue");
    Ref thread_type = queue_type ? py::import_attr("threading", "Thread") : Ref();
    Ref name = thread_type ? py::constant(kWorkerName) : Ref();
    s.tasks = name ? py::call(queue_type.get()) : Ref();
    s.done = s.tasks ? py::call(queue_type.get()) : Ref();
    if (!s.done) return false;
    for (int i = 0; i < pace_.in_flight; ++i) {
        s.workers.push_back(std::make_unique<Worker>());
        Ref index = Ref::steal(PyLong_FromLong(i));
        Ref bound = index ? py::tuple({capsule_.get(), index.get()}) : Ref();
        Ref target = bound ? Ref::steal(PyCFunction_New(&g_look_numbers_up, bound.get())) : Ref();
        // A daemon: a thread the batch could not wait for (still connecting) holds no process at exit.
        Ref thread = target ? py::call(thread_type.get(), {}, {{"target", target.get()}, {"name", name.get()},
                                                                {"daemon", Py_True}})
                            : Ref();
        if (!thread || !py::call_method(thread.get(), "start")) return false;
        s.workers.back()->thread = std::move(thread);
    }
    return true;
}

bool InFlight::hand_over(Py_ssize_t position)
{
    Ref at = Ref::steal(PyLong_FromSsize_t(position));
    Ref epoch = Ref::steal(PyLong_FromUnsignedLong(epoch_));
    Ref task = at && epoch ? py::tuple({at.get(), run_.phones[static_cast<std::size_t>(position)].get(), epoch.get()})
                           : Ref();
    if (!task || !py::call_method(shared().tasks.get(), "put", task.get())) return false;
    ++in_flight_;
    return true;
}

// Waits until a thread has found one more number; Ctrl-C ends the wait.
bool InFlight::wait_for_one()
{
    Ref position = py::call_method(shared().done.get(), "get");
    if (!position) return false;
    --in_flight_;
    return true;
}

// Before a pause for an outage or the login dialogue, every number in flight ends first: no
// exchange of the batch runs while it waits, or while a person types the new cookie.
bool InFlight::before(Why why)
{
    // The numbers besides this one that were looked up alongside it: still in flight, or found and
    // waiting for their turn.
    const Py_ssize_t others = handed_ - committing_ - 1;
    halted_ = true;
    while (in_flight_ > 0)
        if (!wait_for_one()) return false;
    if (why != Dialogue) return true;
    // A portal that takes one session from several numbers at once for a stolen one turns the
    // new cookie away too, before any number is answered with it: after such a second dialogue
    // with numbers in flight, one at a time. A session that runs out later is only that.
    const bool turned_away = dialogues_++ > 0 && !answered_since_dialogue();
    dialogue_epoch_ = epoch_;
    answered_since_ = false;
    if (turned_away && others > 0 && !leave_) {
        leave_ = true;
        if (!records::one_at_a_time(others + 1)) return false;
    }
    return true;
}

// Whether a number begun after the last dialogue was answered, committed already or waiting for
// its turn.
bool InFlight::answered_since_dialogue() const
{
    if (answered_since_) return true;
    for (const auto& [position, found] : shared_of(capsule_.get())->found)
        if (answered_since(found, dialogue_epoch_)) return true;
    return false;
}

// The number at `position` looked up on this thread: the batch goes one at a time.
Found InFlight::look_up_here(Py_ssize_t position)
{
    Found found{pipeline::look_up(module_, run_.phones[static_cast<std::size_t>(position)].get(), cookies_), epoch_};
    if (found.lookup.kind == pipeline::Lookup::Error && found.lookup.error.get() == records::last_unusable().error) {
        found.unusable_query = records::last_unusable().query;
        found.unusable_field = records::last_unusable().field;
    }
    return found;
}

// The number at `position` committed from what was found, and after it, while it is to be looked
// up again, looked up on this thread: the rest of a batch that goes one at a time begins with it.
InFlight::Finished InFlight::finish(Py_ssize_t position, pipeline::Number& number, Found found)
{
    PyObject* phone = run_.phones[static_cast<std::size_t>(position)].get();
    committing_ = position;
    for (;;) {
        // What its thread met, told now, in the order of the numbers.
        if (found.held && !records::replay(found.held.get())) return Finished::Failed;
        const bool answered = answered_since(found, dialogue_epoch_);
        pipeline::Next next;
        ledger::Outcome outcome;
        if (found.lookup.kind == pipeline::Lookup::Error && found.unusable_query && pace_.give_up_unusable) {
            // Its error met on another thread: the number given up here.
            outcome = {.kind = ledger::Outcome::Unusable, .query = found.unusable_query, .field = found.unusable_field};
            next = records::number_done(phone, records::Outcome::RecordUnusable, found.unusable_query,
                                        found.unusable_field)
                       ? pipeline::Next::Done
                       : pipeline::Next::Failed;
        }
        else {
            Ref sheet = py::attr(run_.wk.get(), "active");
            if (!sheet) return Finished::Failed;
            run_.ledger.in_hand(position);
            const pipeline::Committing at{module_,     phone, cookies_, run_.wk.get(), sheet.get(), run_.res_path.get(),
                                          &run_.ledger};
            pipeline::Observing observing(&run_.ledger, &outcome);
            next = number.commit(at, std::move(found.lookup), this);
            if (next == pipeline::Next::Failed && give_up(phone, pace_, outcome)) next = pipeline::Next::Done;
        }
        switch (next) {
        case pipeline::Next::Failed: return Finished::Failed;
        case pipeline::Next::Done:
            if (answered) answered_since_ = true;
            if (!run_.ledger.commit(position, outcome)) return Finished::Failed;
            run_.fresh = false;
            return progress_.step() ? Finished::Committed : Finished::Failed;
        case pipeline::Next::Again: break;
        }
        ++epoch_;
        if (!leave_) {
            halted_ = false;
            return hand_over(position) ? Finished::HandedOver : Finished::Failed;
        }
        found = look_up_here(position);
    }
}

bool InFlight::commit_from(Py_ssize_t& next, Py_ssize_t& started)
{
    const auto total = static_cast<Py_ssize_t>(run_.phones.size());
    handed_ = started = next;
    std::map<Py_ssize_t, pipeline::Number> courses;  // of the numbers looked up more than once
    while (next < total) {
        // The numbers from the first not committed on, as many as the pace takes: a stop leaves at
        // most that many to be asked again.
        while (!halted_ && !leave_ && handed_ < total && handed_ < next + pace_.in_flight) {
            Bound bound = as_loaded(module_, run_.wk.get());
            if (bound == Bound::Failed) return false;
            if (bound == Bound::Changed) {
                leave_ = true;
                break;
            }
            if (!records::number_started(run_.phones[static_cast<std::size_t>(handed_)].get()) || !hand_over(handed_))
                return false;
            started = ++handed_;
        }
        auto at = shared().found.find(next);
        if (at == shared().found.end()) {
            if (in_flight_ == 0) return true;  // left: the rest one at a time, from `next`
            if (!wait_for_one()) return false;
            continue;
        }
        Found found = std::move(at->second);
        shared().found.erase(at);
        if (found.lookup.kind == pipeline::Lookup::Refused && found.epoch != epoch_) {
            // It met the login page or the outage before the last dialogue or pause: looked up once
            // more, as the portal is now, with no dialogue of its own; here, once the rest go one
            // at a time.
            if (leave_) {
                found = look_up_here(next);
            }
            else {
                if (!hand_over(next)) return false;
                continue;
            }
        }
        switch (finish(next, courses[next], std::move(found))) {
        case Finished::Failed: return false;
        case Finished::HandedOver: break;
        case Finished::Committed:
            courses.erase(next);
            ++next;
            break;
        }
    }
    return true;
}

void InFlight::end()
{
    if (ended_ || !capsule_) return;
    ended_ = true;
    ErrorAside pending;  // what ended the batch is what it reports; a second stop waits for this
    Shared& s = shared();
    for (std::size_t i = 0; i < s.workers.size(); ++i) {
        Ref put = py::call_method(s.tasks.get(), "put", Py_None);
        PyErr_Clear();
    }
    // A thread waiting on the portal is woken: a stop waits on no exchange. A connection a thread
    // opened as the others were shut down is shut down at the next glance.
    Ref glance = Ref::steal(PyFloat_FromDouble(kGlanceSeconds));
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kJoinSeconds);
    for (bool running = true; running && glance && std::chrono::steady_clock::now() < until;) {
        running = false;
        for (auto& worker : s.workers) {
            if (!worker->thread) continue;
            worker->connections.interrupt();
            Ref joined = py::call_method(worker->thread.get(), "join", glance.get());
            Ref alive = joined ? py::call_method(worker->thread.get(), "is_alive") : Ref();
            if (!alive || PyObject_IsTrue(alive.get()) != 0) running = true;
            else worker->thread = Ref();
            PyErr_Clear();
        }
    }
}

}  // namespace

bool read_pace(Pace& out)
{
    out = Pace();
    if (const char* value = std::getenv(kParallelVariable)) {
        std::string_view text(value);
        int count = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || count < 1 ||
            count > kMostInFlight)
            return portal::refuse_setting(kParallelVariable, value,
                                          "a whole number of numbers looked up at once, from 1 to 16");
        out.in_flight = count;
    }
    if (const char* value = std::getenv(kUnusableVariable)) {
        std::string_view text(value);
        if (text != "raise" && text != "give-up")
            return portal::refuse_setting(kUnusableVariable, value, "'raise' (the error ends the batch) or 'give-up'");
        out.give_up_unusable = text == "give-up";
    }
    return true;
}

bool note_the_load(PyObject* module)
{
    Loaded& load = loaded();
    if (load.workbook_type) return true;
    PyObject* names = PyModule_GetDict(module);
    Loaded made;
    for (const char* name : kGuarded) {
        Ref key = py::text(name);
        PyObject* object = key ? PyDict_GetItemWithError(names, key.get()) : nullptr;
        if (!object) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "vorlek: %s was not bound at load", name);
            return false;
        }
        made.names.emplace_back(std::move(key), Ref::borrow(object));
    }
    PyObject* requests = process::loaded(process::state().requests);
    if (!requests) return false;
    made.post = call_of(requests, "post");
    made.get = made.post ? call_of(requests, "get") : Ref();
    made.request = made.get ? call_of(requests, "api", "request") : Ref();
    made.session = made.request ? call_of(requests, "sessions", "Session") : Ref();
    PyObject* openpyxl = made.session ? PyDict_GetItemString(names, "openpyxl") : nullptr;
    made.workbook_type = openpyxl ? py::attr(openpyxl, "Workbook") : Ref();
    if (!made.workbook_type) return false;
    load = std::move(made);
    return true;
}

bool go_through_numbers(PyObject* module, Run& run, PyObject* cookies, const Pace& pace)
{
    const auto total = static_cast<Py_ssize_t>(run.phones.size());
    console::Progress progress;
    if (!progress.open(total, run.done)) return false;
    Py_ssize_t next = run.done;
    Py_ssize_t started = next;
    if (pace.in_flight > 1 && next < total) {
        Bound bound = as_loaded(module, run.wk.get());
        if (bound == Bound::Failed) return false;
        if (bound == Bound::Same) {
            InFlight flight(module, run, cookies, pace, progress);
            if (!flight.start() || !flight.commit_from(next, started)) return false;
        }
    }
    return one_at_a_time(module, run, cookies, pace, progress, next, started) && progress.close();
}

}  // namespace batch
