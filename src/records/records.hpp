// The records the module gives the application (logger "vorlek"): each carries its event's id
// in the attribute vorlek_event and its values in attributes of their own.
#pragma once

#include "common/ref.hpp"

namespace records {

// The logger "vorlek" with a NullHandler, so that the library says nothing unless the
// application configures logging; made once, at load.
Ref new_logger();

// WARNING "exchange failed" (vorlek_query, vorlek_phone, vorlek_cause): `query` could not complete
// its exchange for `phone`, and why; the query then answers with the login-expired pair.
bool exchange_failed(const char* query, PyObject* phone, PyObject* cause);

// DEBUG "number done" (vorlek_phone, vorlek_outcome and, for a number given up after the login
// dialogue, vorlek_query): how a number ended, for a run summary.
enum class Outcome { Row, NoSubscriber, NoCase, NoMeans, NoDetails, GivenUp };
bool number_done(PyObject* phone, Outcome outcome, const char* query = nullptr);

// DEBUG records of the batch: "batch started" (the settings accepted, the first prompt next),
// "result claimed" (vorlek_result), "numbers read" (vorlek_numbers_read).
bool batch_started();
bool result_claimed(PyObject* res_path);
bool numbers_read(Py_ssize_t count);

// DEBUG "result saved" (vorlek_save: "native" or "library"; vorlek_save_reason, for the library's
// save, why; vorlek_save_check and vorlek_save_write, the seconds the check of the sheet and the
// writing took): how a save wrote the result workbook.
bool result_saved(bool natively, const char* reason, double check_seconds, double write_seconds);

}  // namespace records
