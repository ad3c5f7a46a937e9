// The turns of result files: one lock for each file that a thread of this process is saving or
// waiting to save, made when the first thread asks and dropped when the last one is done.
#include "workbook/workbook.hpp"
#include "workbook/draft.hpp"

#include <string>
#include <unordered_map>

namespace workbook {

struct Lane {
    std::string key;                     // the file's absolute, normalised path, encoded
    PyThread_type_lock lock = nullptr;
    unsigned long owner = 0;             // the thread that holds the turn, while one does
    int depth = 0;                       // how many times it holds it
    int users = 0;                       // threads that hold or wait for the turn
};

namespace {

// How long a waiting thread sleeps before it looks at the signals: a Ctrl-C meant for the main
// thread may be delivered to another thread, and then never cuts the wait itself short.
constexpr PY_TIMEOUT_T kLookEvery = 50'000;  // microseconds

// Per process, like the state in common/, and touched only with the interpreter's lock held. The
// nodes of an unordered_map stay where they are when it grows, so a Lane& outlives insertions.
std::unordered_map<std::string, Lane>& lanes()
{
    static auto& all = *new std::unordered_map<std::string, Lane>();
    return all;
}

bool key_of(PyObject* path, std::string& key)
{
    Ref normal = of_absolute("normcase", path);
    if (!normal) return false;
    Ref encoded = PyBytes_Check(normal.get()) ? Ref::borrow(normal.get())
                                              : Ref::steal(PyUnicode_EncodeFSDefault(normal.get()));
    if (!encoded) return false;
    key.assign(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    return true;
}

}  // namespace

bool Turn::take(PyObject* res_path)
{
    Target target = names_a_file(res_path);
    if (target != Target::File) return target == Target::Other;
    std::string key;
    if (!key_of(res_path, key)) return false;
    Lane& lane = lanes()[key];
    if (!lane.lock) {
        lane.key = key;
        lane.lock = PyThread_allocate_lock();
        if (!lane.lock) {
            lanes().erase(key);
            PyErr_NoMemory();
            return false;
        }
    }
    ++lane.users;
    lane_ = &lane;
    const unsigned long me = PyThread_get_thread_ident();
    if (lane.depth > 0 && lane.owner == me) {
        ++lane.depth;
        holding_ = true;
        return true;
    }
    for (;;) {
        PyLockStatus got = PyThread_acquire_lock_timed(lane.lock, 0, 0);
        if (got != PY_LOCK_ACQUIRED) {
            Py_BEGIN_ALLOW_THREADS
            got = PyThread_acquire_lock_timed(lane.lock, kLookEvery, 1);
            Py_END_ALLOW_THREADS
        }
        if (got == PY_LOCK_ACQUIRED) break;
        if (PyErr_CheckSignals() < 0) return false;
    }
    lane.owner = me;
    lane.depth = 1;
    holding_ = true;
    return true;
}

Turn::~Turn()
{
    if (!lane_) return;
    if (holding_ && --lane_->depth == 0) {
        lane_->owner = 0;
        PyThread_release_lock(lane_->lock);
    }
    if (--lane_->users == 0) {
        PyThread_free_lock(lane_->lock);
        lanes().erase(std::string(lane_->key));  // a copy: the key dies with the entry
    }
}

}  // namespace workbook
