// The cause of a failed exchange in a few words, for the log line that tells it apart from an
// expired login.
#pragma once

#include "common/ref.hpp"
#include "portal/settings.hpp"

namespace portal {

// `failure` is the exception that ended the exchange; `response` the portal's response when the
// request itself came back (null otherwise). An exchange the module ended itself (answer.hpp's
// refusals) is told by where a redirect pointed or which bound it crossed. Empty only for Ctrl-C
// or an exit request raised meanwhile: a description that cannot be made otherwise falls back to
// the exception's type.
Ref describe_failure(PyObject* failure, PyObject* response, const Settings& settings);

}  // namespace portal
