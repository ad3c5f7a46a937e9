// The exchange through the request library this module imported at load: the one library it asks
// for more than the plain calls, since only there does it know what the answer offers.
#pragma once

#include "common/ref.hpp"
#include "portal/settings.hpp"

#include <string_view>

namespace portal {

// The most of an answer that is read, in bytes as the library decodes them (gzip undone): far
// above any real answer, far below what fills a machine.
inline constexpr Py_ssize_t kLargestAnswer = Py_ssize_t{32} << 20;

// One request through `send`, the library's `post` (with `body`) or `get` (`body` null), with the
// cookie mapping: no redirect followed, at most kLargestAnswer read, each wait bounded by `wait`
// seconds (null: none; a pair bounds the connect and each read apart), and, with VORLEK_TIMEOUT,
// the whole exchange bounded by it too. The answer's text: decoded as JSON text is (UTF-8, or the
// UTF-16 or UTF-32 its first bytes show) unless the answer names its charset, which the library
// then decodes as it does, a byte-order mark left at its start dropped. Null with the
// exception that ended the exchange set; `response` holds the response once the exchange is over
// (not when the time bound cut it).
Ref bounded_text(PyObject* send, PyObject* url, PyObject* cookie, PyObject* body, const Settings& settings,
                 PyObject* wait, Ref& response);

// The exchanges the module ends itself, told apart by the exception that ended them.
enum class Refusal {
    None,           // none of these: a failure of the request library's, or an answer not JSON
    LoginRedirect,  // a redirect to a login page: how the portal says the session is gone
    Redirect,       // a redirect anywhere else: not followed, and no answer to read
    TooLarge,       // past kLargestAnswer: asked again, the answer would be as large
    TooLong,        // the whole exchange past VORLEK_TIMEOUT: a time-out (a TimeoutError); its
                    // first argument is true when the answer's head had come by then
};

Refusal refusal_of(PyObject* failure);

// A failed exchange's exception, dropped: the frames of its traceback (and of the errors it was
// raised from) are cleared, so that the answer, the connection and the socket a frame of the request
// library still holds are closed now, not whenever the collector finds the cycle the traceback
// makes with them. Whatever is pending stays so.
void let_go(PyObject* failure);

// Whether an address (no query) names a login page: what a portal sends a refused session to.
bool names_login_page(std::string_view address);

}  // namespace portal
