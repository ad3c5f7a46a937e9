// One phone number through the four queries, into one saved result row.
#pragma once

#include "common/ref.hpp"
#include "ledger/ledger.hpp"
#include "workbook/workbook.hpp"

namespace pipeline {

Ref get_res(PyObject* module, PyObject* phone, PyObject* cookies, PyObject* wk, PyObject* ws, PyObject* res_path);

// While it lives, the rows `get_res` saves on this thread are told to `observer` with their save,
// and how each call ended goes into `outcome` (a number whose record the pipeline cannot use ends
// with that error raised: it goes on only where the caller's `get_res` lets it): a batch hands
// each number over through the `get_res` its namespace binds, ours or a caller's that calls ours,
// and the row's save and the number's outcome must reach the batch's record all the same. Per
// thread, so that get_res called elsewhere at the same time records nothing of the batch's.
class Observing {
public:
    Observing(workbook::SaveObserver* observer, ledger::Outcome* outcome);
    ~Observing();
    Observing(const Observing&) = delete;
    Observing& operator=(const Observing&) = delete;

private:
    workbook::SaveObserver* previous_;
    ledger::Outcome* previous_outcome_;
};

}  // namespace pipeline
