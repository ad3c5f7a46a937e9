// The batch's kept connections. The session's pools make their connections through a maker of the
// module's own, which notes each one: a stop can then shut them down from another thread, and a
// thread blocked on one of them wakes at once. Each connection reads an answer's head through a
// getresponse of the module's own, which tells whether the request went out on a connection that
// had carried an answer before, and whether the portal closed it before any byte of this one.
#include "portal/connections.hpp"
#include "portal/failure.hpp"
#include "common/state.hpp"

namespace portal {
namespace {

constexpr char kOpenedName[] = "vorlek.kept_connections";

thread_local PyObject* t_session = nullptr;  // borrowed from the KeptConnections of this thread
thread_local KeptConnections* t_connections = nullptr;
thread_local Sent* t_sent = nullptr;         // what the request this thread sends learns, if watched

}  // namespace

// The connections a session's pools made, and what made them before.
struct KeptConnections::Opened {
    Ref connections;        // a list of the connection objects
    Ref connection_makers;  // scheme's pool class -> the connection class its pools used
};

namespace {

KeptConnections::Opened* opened_of(PyObject* capsule)
{
    return static_cast<KeptConnections::Opened*>(PyCapsule_GetPointer(capsule, kOpenedName));
}

void drop_opened(PyObject* capsule) { delete opened_of(capsule); }

// A connection's getresponse, as its pool calls it: the library's own, and what the request
// learns of its connection told to the Watching of the thread. `self` is a list: a weak reference
// to the connection, and the socket that carried the last answer's head on it (None before one).
PyObject* get_response(PyObject* self, PyObject* args, PyObject* keywords)
{
    Ref connection = Ref::steal(PyObject_CallNoArgs(PyList_GET_ITEM(self, 0)));
    if (!connection) return nullptr;
    if (connection.get() == Py_None) {
        PyErr_SetString(PyExc_ReferenceError, "vorlek: the connection is gone");
        return nullptr;
    }
    Ref socket = py::attr(connection.get(), "sock");
    Ref own = socket ? py::attr(reinterpret_cast<PyObject*>(Py_TYPE(connection.get())), "getresponse") : Ref();
    if (!own) return nullptr;
    // A socket that carried an answer before: the pool handed a kept connection over. The same
    // connection object on a socket of its own, made again after a close, is a new connection.
    const bool kept = socket.get() != Py_None && PyList_GET_ITEM(self, 1) == socket.get();
    Ref first = py::tuple({connection.get()});
    Ref all = first ? Ref::steal(PySequence_Concat(first.get(), args)) : Ref();
    if (!all) return nullptr;
    Ref response = Ref::steal(PyObject_Call(own.get(), all.get(), keywords));
    if (!response) {
        if (kept && t_sent) {
            ErrorAside pending;
            if (closed_before_any_answer(pending.value())) t_sent->closed_while_kept = true;
        }
        return nullptr;
    }
    if (socket.get() != Py_None && PyList_SetItem(self, 1, socket.release()) < 0) return nullptr;
    return response.release();
}

PyMethodDef g_get_response = {"getresponse", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_response)),
                              METH_VARARGS | METH_KEYWORDS, nullptr};

// A pool's maker of connections: the one the pool had, each connection noted, and its answers'
// heads read through get_response. `self` is a tuple (the capsule, the pool's own maker).
PyObject* make_connection(PyObject* self, PyObject* args, PyObject* keywords)
{
    KeptConnections::Opened* opened = opened_of(PyTuple_GET_ITEM(self, 0));
    if (!opened) return nullptr;
    Ref connection = Ref::steal(PyObject_Call(PyTuple_GET_ITEM(self, 1), args, keywords));
    if (!connection) return nullptr;
    // Connections closed since are let go: the list holds those that may still be in use.
    PyObject* list = opened->connections.get();
    for (Py_ssize_t i = PyList_GET_SIZE(list); i-- > 0;) {
        Ref socket = Ref::steal(PyObject_GetAttrString(PyList_GET_ITEM(list, i), "sock"));
        if (!socket) PyErr_Clear();
        if ((!socket || socket.get() == Py_None) && PyList_SetSlice(list, i, i + 1, nullptr) < 0) return nullptr;
    }
    // Weakly: the connection's own attribute must not keep it alive.
    Ref weak = Ref::steal(PyWeakref_NewRef(connection.get(), nullptr));
    Ref state = weak ? py::list({weak.get(), Py_None}) : Ref();
    Ref reading = state ? Ref::steal(PyCFunction_New(&g_get_response, state.get())) : Ref();
    if (!reading || PyObject_SetAttrString(connection.get(), "getresponse", reading.get()) < 0) return nullptr;
    if (PyList_Append(list, connection.get()) < 0) return nullptr;
    return connection.release();
}

PyMethodDef g_make_connection = {"make_connection", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&make_connection)),
                                 METH_VARARGS | METH_KEYWORDS, nullptr};

// A pool made by the pool class in `self` (a tuple: the capsule, the class), its connections made
// through make_connection.
PyObject* make_pool(PyObject* self, PyObject* args, PyObject* keywords)
{
    Ref pool = Ref::steal(PyObject_Call(PyTuple_GET_ITEM(self, 1), args, keywords));
    if (!pool) return nullptr;
    Ref maker = Ref::steal(PyObject_GetAttrString(pool.get(), "ConnectionCls"));
    if (!maker) {
        // Another release of the library: its connections go unnoted, and a stop waits for them.
        PyErr_Clear();
        return pool.release();
    }
    Ref bound = py::tuple({PyTuple_GET_ITEM(self, 0), maker.get()});
    Ref noting = bound ? Ref::steal(PyCFunction_New(&g_make_connection, bound.get())) : Ref();
    if (!noting || PyObject_SetAttrString(pool.get(), "ConnectionCls", noting.get()) < 0) return nullptr;
    return pool.release();
}

PyMethodDef g_make_pool = {"make_pool", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&make_pool)),
                           METH_VARARGS | METH_KEYWORDS, nullptr};

// The session's pool manager for plain and secure connections makes its pools through make_pool.
bool note_connections(PyObject* session, PyObject* capsule)
{
    Ref adapters = py::attr(session, "adapters");
    Ref values = adapters ? Ref::steal(PyMapping_Values(adapters.get())) : Ref();
    if (!values) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        Ref manager = Ref::steal(PyObject_GetAttrString(PyList_GET_ITEM(values.get(), i), "poolmanager"));
        Ref classes = manager ? Ref::steal(PyObject_GetAttrString(manager.get(), "pool_classes_by_scheme")) : Ref();
        if (!classes || !PyDict_Check(classes.get())) {
            PyErr_Clear();  // not a pool manager as this release of the library has it
            continue;
        }
        Ref own = Ref::steal(PyDict_Copy(classes.get()));
        if (!own) return false;
        Py_ssize_t position = 0;
        PyObject* scheme;
        PyObject* pool_class;
        while (PyDict_Next(classes.get(), &position, &scheme, &pool_class)) {
            Ref bound = py::tuple({capsule, pool_class});
            Ref maker = bound ? Ref::steal(PyCFunction_New(&g_make_pool, bound.get())) : Ref();
            if (!maker || PyDict_SetItem(own.get(), scheme, maker.get()) < 0) return false;
        }
        // The instance's own table: the class's, which every other pool manager reads, stays as it is.
        if (PyObject_SetAttrString(manager.get(), "pool_classes_by_scheme", own.get()) < 0) return false;
    }
    return true;
}

}  // namespace

bool KeptConnections::open()
{
    close();
    PyObject* requests = process::loaded(process::state().requests);
    if (!requests) return false;
    Ref session_type = py::import_attr("requests.sessions", "Session");
    Ref session = session_type ? py::call(session_type.get()) : Ref();
    if (!session) return false;
    // A cookie an answer sets is kept nowhere: each request carries the mapping's alone.
    Ref policy_type = py::import_attr("http.cookiejar", "DefaultCookiePolicy");
    Ref nowhere = Ref::steal(PyList_New(0));
    Ref policy = policy_type && nowhere ? py::call(policy_type.get(), {}, {{"allowed_domains", nowhere.get()}}) : Ref();
    Ref jar_type = policy ? py::import_attr("requests.cookies", "RequestsCookieJar") : Ref();
    Ref jar = jar_type ? py::call(jar_type.get(), {}, {{"policy", policy.get()}}) : Ref();
    if (!jar || PyObject_SetAttrString(session.get(), "cookies", jar.get()) < 0) return false;

    auto* opened = new Opened();
    Ref capsule = Ref::steal(PyCapsule_New(opened, kOpenedName, drop_opened));
    if (!capsule) {
        delete opened;
        return false;
    }
    opened->connections = Ref::steal(PyList_New(0));
    if (!opened->connections || !note_connections(session.get(), capsule.get())) return false;
    session_ = std::move(session);
    opened_ = std::move(capsule);
    t_session = session_.get();
    t_connections = this;
    return true;
}

void KeptConnections::close()
{
    if (t_connections == this) {
        t_session = nullptr;
        t_connections = nullptr;
    }
    if (!session_) return;
    ErrorAside pending;  // whatever ended the batch is what it reports
    Ref session = std::move(session_);
    Ref closed = py::call_method(session.get(), "close");
    opened_ = Ref();
}

KeptConnections::~KeptConnections() { close(); }

void KeptConnections::interrupt()
{
    if (!opened_) return;
    interrupted_ = true;
    shut_down();
}

void KeptConnections::shut_down()
{
    // Held: a shutdown lets other threads run, and the thread of these connections may close them.
    Ref held = Ref::borrow(opened_.get());
    Opened* opened = held ? opened_of(held.get()) : nullptr;
    if (!opened) return;
    ErrorAside pending;
    Ref connections = Ref::steal(PySequence_List(opened->connections.get()));
    Ref socket_module = Ref::steal(PyImport_ImportModule("socket"));
    Ref how = socket_module ? py::attr(socket_module.get(), "SHUT_RDWR") : Ref();
    if (!connections || !how) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(connections.get()); ++i) {
        Ref socket = Ref::steal(PyObject_GetAttrString(PyList_GET_ITEM(connections.get(), i), "sock"));
        if (socket && socket.get() != Py_None) Ref shut = py::call_method(socket.get(), "shutdown", how.get());
        PyErr_Clear();
    }
}

PyObject* kept_session() { return t_session; }

Watching::Watching(Sent& sent) noexcept : previous_(t_sent) { t_sent = &sent; }
Watching::~Watching() { t_sent = previous_; }

bool send_again(const Sent& sent) { return sent.closed_while_kept && !interrupted(); }

bool interrupted() { return t_connections && t_connections->interrupted_; }

void interrupt_kept()
{
    if (t_connections) t_connections->shut_down();
}

}  // namespace portal
