// The cause of a failed exchange in a few words, for the log line that tells it apart from an
// expired login.
#pragma once

#include "common/ref.hpp"
#include "portal/settings.hpp"

namespace portal {

// A failed exchange: its cause, and whether it is an outage, a fault that a new session cookie
// cannot mend and that passes by itself (no connection, a reset, a time-out, a host not found, an
// HTTP 5xx whose body is not JSON). A login page, and every failure the module cannot tell, is no
// outage.
struct Failure {
    Ref cause;   // in English, made from `words` and `values`
    Ref words;   // the cause's words, with a {name} field for each value: the id a reader finds its own words by
    Ref values;  // a dict of the fields' values
    bool outage = false;
    // No new session cookie mends it either way: an outage, a connection that cannot be made, or
    // an answer that is neither JSON nor a login page (a server that is not the portal).
    bool not_the_cookie = false;
};

// `failure` is the exception that ended the exchange; `response` the portal's response when the
// request itself came back (null otherwise); `limit` the time limit each wait of the request had
// (null for none), `connect` the one its connect had when it was shorter (null otherwise). An
// exchange the module ended itself (answer.hpp's refusals) is told by where a redirect pointed or
// which bound it crossed. The cause is empty only for Ctrl-C or an exit
// request raised meanwhile: a description that cannot be made otherwise falls back to the
// exception's type.
Failure describe_failure(PyObject* failure, PyObject* response, const Settings& settings, PyObject* limit,
                         PyObject* connect = nullptr);

// Whether `failure`, raised as an answer's head was read, says the far end closed the connection
// before any byte of the answer came (as a kept connection the portal closed while it was idle is
// found to be), rather than that it broke off once some came, or no connection could be made.
bool closed_before_any_answer(PyObject* failure);

}  // namespace portal
