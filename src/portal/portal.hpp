// The four portal queries; each returns a result pair (flag, payload or message).
#pragma once

#include "common/ref.hpp"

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
};
bool outage_policy(OutagePolicy& out);

// What a query that answered with the login-expired pair leaves its caller, on its thread: the
// caller forgets before it calls a query, and asks afterwards whether that query's exchange
// failed for an outage. A query bound in its place leaves nothing, so its pair is never taken
// for an outage.
void forget_failure();
bool failed_for_an_outage();

// Whether the portal has answered at least once (an answer decoded as JSON) since the run began:
// a `main` begins a run; the process is one for every other caller. Before that, a portal out of
// reach may be a mistyped address, never an outage to wait out.
bool has_answered();
void new_run();

// The login-expired message, the failure the pipeline answers with a dialogue.
inline constexpr char kLoginExpired[] = "登录状态过期";

}  // namespace portal
