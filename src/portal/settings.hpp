// Where the portal is, and how long a request may wait: read from the environment at each use.
#pragma once

#include "common/ref.hpp"

namespace portal {

struct Settings {
    Ref base;     // "http://host:port", or the configured address with its scheme
    Ref host;     // "host:port" as a Host header names it ("host" alone for an address without port)
    Ref timeout;  // seconds as a float, or empty: no time limit
};

// False with ValueError naming the variable and its value when a setting is not valid.
bool read_settings(Settings& out);

}  // namespace portal
