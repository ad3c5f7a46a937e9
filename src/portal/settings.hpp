// Where the portal is, how long a request may wait, and how long an outage is waited out: read
// from the environment at each use.
#pragma once

#include "common/ref.hpp"

#include <string_view>

namespace portal {

struct Settings {
    Ref base;     // "http://host:port", or the configured address with its scheme
    Ref host;     // "host:port" as a Host header names it ("host" alone for an address without port)
    Ref timeout;  // seconds as a float, or empty: no time limit, on each wait or on the whole exchange
    // While outages are waited out and no time limit is set, the limit on each wait of the request
    // library the module imported, which is known to take one; a library bound in its place gets
    // none. It bounds no whole exchange: that bound, and the worker thread it takes, stay
    // VORLEK_TIMEOUT's alone.
    Ref outage_timeout;
    double outage = 0;         // seconds an outage is waited out before the login dialogue; 0: never
    double first_pause = 0;    // the first pause of such a wait, in seconds, doubled at each try...
    double longest_pause = 0;  // ...up to this one
    // The tries a portal that has not answered the batch gets when each fails for a cause no
    // cookie mends, before the run ends with an error that names the portal; 0: such failures
    // meet the login dialogue like any other.
    int unanswered_tries = 0;
    Ref portal_value;  // VORLEK_PORTAL as it is set, or the default: what that error names
};

// The bound on each connect while a portal that has not answered is tried: a host that takes
// longer is as good as out of reach, and the agent waits for the verdict.
inline constexpr double kFirstConnectBound = 5.0;

// False with ValueError naming the variable and its value when a setting is not valid.
bool read_settings(Settings& out);

// Refuses the setting `variable`, whose value (as the environment holds it) is not `expected`:
// ValueError "VARIABLE must be EXPECTED, not 'VALUE'", and the record that lets the application
// word it. False, with the exception set.
bool refuse_setting(const char* variable, std::string_view value, const char* expected);

}  // namespace portal
