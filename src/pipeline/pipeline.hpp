// One phone number through the four queries, into one saved result row.
#pragma once

#include "common/ref.hpp"
#include "ledger/ledger.hpp"
#include "records/records.hpp"
#include "workbook/workbook.hpp"

#include <string>

namespace pipeline {

Ref get_res(PyObject* module, PyObject* phone, PyObject* cookies, PyObject* wk, PyObject* ws, PyObject* res_path);

// While it lives, the rows `get_res` saves on this thread are told to `observer` with their save,
// and how each number ended goes into `outcome` (a number whose record the pipeline cannot use ends
// with that error raised: the batch goes on without it only where it is set to): a batch hands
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

// ---- one number's course, in two parts: a batch looks a few numbers up at once and commits them
// in the input's order -------------------------------------------------------------------------

// A number's look-up: its four queries and its row's values, without the row's save.
struct [[nodiscard]] Lookup {
    enum Kind { Error, NoRow, Row, Refused } kind;  // Refused: a query answered with the login-expired pair
    records::Outcome outcome = records::Outcome::Row;  // NoRow: why
    Ref row;                                         // Row: its values
    const char* query = nullptr;                     // Refused: the query refused
    Ref message;                                     // Refused: its message
    bool outage = false;                             // Refused: its exchange met an outage
    bool not_the_cookie = false;                     // Refused: no cookie mends its exchange's failure
    std::string cause;                               // Refused: that failure's, as JSON
    Ref error;                                       // Error: the exception, taken off its thread
    double seconds = 0;                              // how long the look-up took
};

// The four queries for `phone`, on any thread; nothing of the result workbook is touched.
Lookup look_up(PyObject* module, PyObject* phone, PyObject* cookies);

// Where a number is committed: get_res's arguments, and the observer its row's save tells.
struct Committing {
    PyObject* module;
    PyObject* phone;
    PyObject* cookies;
    PyObject* wk;
    PyObject* ws;
    PyObject* res_path;
    workbook::SaveObserver* observer;
};

// Told before the number's thread pauses for an outage or asks for a new cookie, so that no other
// number is in flight meanwhile. False with an exception set.
class Quiet {
public:
    enum Why { Pause, Dialogue };
    virtual bool before(Why why) = 0;

protected:
    ~Quiet() = default;
};

// What comes after a look-up is committed: the number has ended (its row saved, or no row, its
// outcome told to the Observing of this thread), it is to be looked up again (after a pause for an
// outage or for a portal that has not answered yet, or with the cookie a dialogue gave), or an
// exception ended it.
enum class [[nodiscard]] Next { Failed, Done, Again };

// One number's course through its look-ups, as get_res takes it: an outage waited out, the
// dialogue on an expired login, the number given up when it meets the dialogue a second time.
class Number {
public:
    Next commit(const Committing& at, Lookup lookup, Quiet* quiet = nullptr);

private:
    int dialogues_ = 0;
    int unanswered_ = 0;  // tries while the portal has not answered, for a failure no cookie mends
};

}  // namespace pipeline
