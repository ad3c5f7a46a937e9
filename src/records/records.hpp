// The records the module gives the application (logger "vorlek"): each carries its event's id
// in the attribute vorlek_event and its values in attributes of their own.
#pragma once

#include "common/ref.hpp"

namespace records {

// The logger "vorlek" with a NullHandler, so that the library says nothing unless the
// application configures logging; made once, at load.
Ref new_logger();

// WARNING "exchange failed" (vorlek_query, vorlek_phone, vorlek_cause; vorlek_cause_words and
// vorlek_cause_values, the words of the cause with a {name} field for each value, and the values):
// `query` could not complete its exchange for `phone`, and why; the query then answers with the
// login-expired pair.
bool exchange_failed(const char* query, PyObject* phone, PyObject* cause, PyObject* words, PyObject* values);

// The pending error came from a portal record the pipeline cannot use (a member missing, or of a
// kind it cannot take): a note naming the number, the query and the field is added to it, its
// message staying the library's, and a WARNING "record unusable" (vorlek_phone, vorlek_query,
// vorlek_field, vorlek_error: the exception itself) tells the application. Errors of other kinds
// (no memory, a stop) are left as they are. An exception is pending afterwards either way: the
// same one, or a stop that landed meanwhile.
void unusable_record(PyObject* phone, const char* query, const char* field);
// The error unusable_record last noted on this thread, since it last forgot, with its query and
// field (literals): how a batch that gives such numbers up tells that error from any other, and
// what it records of it. Null when none.
struct Unusable {
    PyObject* error = nullptr;  // borrowed from the note's holder; compared by identity alone
    const char* query = nullptr;
    const char* field = nullptr;
};
const Unusable& last_unusable();
// Forgotten as a number's look-up begins, so that no error of another's is taken for its own.
void forget_unusable();

// While a Holding lives, the records its thread makes are kept in `held` (a list) instead of
// made: a thread that looks a number up ahead of its turn keeps what it met for the batch's
// thread, which makes them as it commits the number, so that the lines follow the input's order.
class Holding {
public:
    explicit Holding(PyObject* held) noexcept;
    ~Holding();
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    PyObject* previous_;
};
// The records kept in `held` made, in their order.
bool replay(PyObject* held);

// WARNING "one at a time" (vorlek_count: the numbers in flight when the portal turned the new
// cookie away): the batch goes on one number at a time.
bool one_at_a_time(Py_ssize_t in_flight);

// DEBUG "number started" (vorlek_phone): a batch hands the number over to be looked up, one at a
// time or with others in flight, for a run summary (a number asked again counts once).
bool number_started(PyObject* phone);

// DEBUG "number done" (vorlek_phone, vorlek_outcome and, for a number given up, vorlek_query: the
// query that failed again, or whose record could not be used, with vorlek_field): how a number
// ended, for a run summary.
enum class Outcome { Row, NoSubscriber, NoCase, NoMeans, NoDetails, GivenUp, RecordUnusable };
bool number_done(PyObject* phone, Outcome outcome, const char* query = nullptr, const char* field = nullptr);

// DEBUG records of the batch: "batch started" (the settings accepted, the first prompt next),
// "result claimed" (vorlek_result: the batch's result, claimed or resumed), "numbers read"
// (vorlek_numbers_read), "numbers skipped" (vorlek_numbers_skipped: done before a resumed run;
// vorlek_outcomes: how they ended, {outcome: count}), "progress recorded" (vorlek_result: the
// result keeps the record its batch resumes from), "batch finished" (vorlek_result: the record
// says so), "finished before" (vorlek_result: a resume found the batch finished, and left its
// result alone). The last two carry, where the record is kept, vorlek_outcomes (the whole
// batch's) and vorlek_given_up (the workbook listing the numbers given up, or None).
bool batch_started();
bool result_claimed(PyObject* res_path);
bool numbers_read(Py_ssize_t count);
bool numbers_skipped(Py_ssize_t count, PyObject* outcomes);
bool progress_recorded(PyObject* res_path);
bool batch_finished(PyObject* res_path, PyObject* outcomes, PyObject* given_up);
bool finished_before(PyObject* res_path, PyObject* outcomes, PyObject* given_up);

// DEBUG "portal unanswered" (vorlek_portal: VORLEK_PORTAL's value; vorlek_tries; vorlek_cause,
// vorlek_cause_words, vorlek_cause_values: the last failure's, as "exchange failed" has them;
// vorlek_error: the exception): the portal never answered the batch, for causes no cookie mends.
// The exception stays pending, or a stop that landed meanwhile takes its place.
void portal_unanswered(PyObject* portal, int tries, PyObject* cause, PyObject* words, PyObject* values);

// DEBUG "batch refused" (vorlek_reason: an id; vorlek_result; vorlek_file: the other file it
// names, when there is one; vorlek_error: the exception): a batch refused to start or to resume
// on `result`, for the reason the pending exception tells a library caller. The exception stays
// pending, or a stop that landed meanwhile takes its place.
void refused(const char* reason, PyObject* result, PyObject* file);

// DEBUG "setting refused" (vorlek_variable: the setting's name, which the application finds its
// own words for the refusal by; vorlek_value: the value as it is set, decoded as the system's
// file names are; vorlek_error: the exception): a setting is not valid, for the reason the
// pending exception tells a library caller. The exception stays pending, or a stop that landed
// meanwhile takes its place.
void setting_refused(const char* variable, PyObject* value);

// DEBUG "input unreadable" (vorlek_file: the input; vorlek_error: the exception; vorlek_what,
// when it can be told, what the input is: "empty file", "text file", "web page", "protected",
// "damaged", "input not a file" (a pipe, a device), "input not opened" (the system's error
// says why)): the input could not be read as a spreadsheet, or was refused as soon as it was
// typed. The application need not look at the file again, which may be one that never ends or
// blocks whoever opens it. The exception stays pending, or a stop that landed meanwhile takes
// its place.
void input_unreadable(PyObject* source, const char* what);

// DEBUG "input ended" (vorlek_prompt: "path", "cookie" or "login cookie"; vorlek_error: the
// exception): standard input ended at that prompt. The exception stays pending, as above.
void input_ended(const char* prompt);

// DEBUG "result removed" (vorlek_result): the result this run made holds nothing but its header
// and was removed again.
bool result_removed(PyObject* res_path);

// WARNING "header left in" (vorlek_phone: the first number, which holds no digit) and WARNING
// "numbers repeated" (vorlek_count: how many numbers occur more than once; vorlek_repeated: a
// dict of the first few, each with how often it occurs): what the phone list may hold by
// mistake. Both numbers are looked up all the same.
bool header_left_in(PyObject* phone);
bool numbers_repeated(Py_ssize_t count, PyObject* repeated);

// DEBUG "result saved" (vorlek_save: "native" or "library"; vorlek_save_reason, for the library's
// save, why; vorlek_save_check and vorlek_save_write, the seconds the check of the sheet and the
// writing took): how a save wrote the result workbook.
bool result_saved(bool natively, const char* reason, double check_seconds, double write_seconds);

}  // namespace records
