// Where the portal is, how long a request may wait, and how long an outage is waited out: read
// from the environment at each use.
#pragma once

#include "common/ref.hpp"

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
};

// False with ValueError naming the variable and its value when a setting is not valid.
bool read_settings(Settings& out);

}  // namespace portal
