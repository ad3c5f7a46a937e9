// One phone number through the four queries, into one saved result row.
#pragma once

#include "common/ref.hpp"
#include "workbook/workbook.hpp"

namespace pipeline {

Ref get_res(PyObject* module, PyObject* phone, PyObject* cookies, PyObject* wk, PyObject* ws, PyObject* res_path);

// While it lives, the rows `get_res` saves on this thread are told to `observer` with their save:
// a batch hands each number over through the `get_res` its namespace binds, ours or a caller's
// that calls ours, and the row's save must carry the batch's record all the same. Per thread, so
// that get_res called elsewhere at the same time records nothing of the batch's.
class Observing {
public:
    explicit Observing(workbook::SaveObserver* observer);
    ~Observing();
    Observing(const Observing&) = delete;
    Observing& operator=(const Observing&) = delete;

private:
    workbook::SaveObserver* previous_;
};

}  // namespace pipeline
