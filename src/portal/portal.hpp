// The four portal queries; each returns a result pair (flag, payload or message).
#pragma once

#include "common/ref.hpp"

#include <string>

namespace portal {

Ref query_phone(PyObject* module, PyObject* phone_no, PyObject* header, PyObject* cookie);
Ref query_activity(PyObject* module, PyObject* phone_no, PyObject* mkname, PyObject* header, PyObject* cookie);
Ref query_means(PyObject* module, PyObject* phone_no, PyObject* activity, PyObject* header, PyObject* cookie);
Ref query_details(PyObject* module, PyObject* phone_no, PyObject* header, PyObject* cookie);

// The portal's host and port as the setting gives them, for a request's Host header.
Ref host_and_port();

// Every setting of the portal read and checked: false with ValueError naming the variable when
// one is bad.
bool check_settings();

// How long an outage is waited out (seconds; 0: not at all), and the pauses between its tries:
// the first, doubled at each try up to the longest. False with ValueError as check_settings.
struct OutagePolicy {
    double bound = 0;
    double first_pause = 0;
    double longest_pause = 0;
    int unanswered_tries = 0;  // VORLEK_UNANSWERED_TRIES: 0 while a portal that never answered meets the dialogue
};
bool outage_policy(OutagePolicy& out);

// What a query that answered with the login-expired pair leaves its caller, on its thread: the
// caller forgets before it calls a query, and asks afterwards whether that query's exchange
// failed for an outage. A query bound in its place leaves nothing, so its pair is never taken
// for an outage.
void forget_failure();
bool failed_for_an_outage();
// ...whether no new cookie mends that failure (an outage, a connection not made, an answer that
// is neither JSON nor a login page), and its cause as JSON {"text", "words", "values"}: the
// English words, the words with a {name} field for each value, and the values. Empty for a query
// bound in its place.
bool failed_not_for_the_cookie();
const std::string& failure_cause();

// Whether the portal has answered at least once (an answer decoded as JSON) since the run began:
// a `main` begins a run; the process is one for every other caller. Before that, a portal out of
// reach may be a mistyped address, never an outage to wait out. A resumed batch whose portal had
// answered before at the address set now counts as answered from its start (note_answered).
bool has_answered();
void new_run();
void note_answered();
// The address the portal answered at, in the setting's normal form ("http://host:port"): empty
// while it has not answered. And the address the setting names now.
std::string answered_at();
bool address(std::string& out);

// Ends a batch whose portal has not answered it in `tries` tries, each failing for a cause no
// cookie mends: sets ConnectionError naming VORLEK_PORTAL, its value and the last cause (as
// failure_cause gave it, on whichever thread met it), told to the application by a "portal
// unanswered" record (or the error reading the settings, or a stop).
void unanswered(int tries, const std::string& cause);

// The login-expired message, the failure the pipeline answers with a dialogue.
inline constexpr char kLoginExpired[] = "登录状态过期";

}  // namespace portal
