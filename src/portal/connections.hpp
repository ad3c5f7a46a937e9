// The connections a batch keeps open to the portal: a session of the request library the module
// imported, one for each thread that exchanges with the portal for the batch, so that a query no
// longer opens a connection of its own. The session changes nothing else: each request carries the
// cookie mapping's cookies, a cookie an answer sets is kept nowhere, and every other argument,
// bound and cause of failure is the plain call's.
#pragma once

#include "common/ref.hpp"

namespace portal {

class KeptConnections {
public:
    KeptConnections() = default;
    ~KeptConnections();  // closed, whatever closing raises dropped
    KeptConnections(const KeptConnections&) = delete;
    KeptConnections& operator=(const KeptConnections&) = delete;

    // Opens the session and makes it this thread's: the exchanges of the module's own `requests`
    // on this thread go through it until it is closed. False with an exception set.
    [[nodiscard]] bool open();
    // Closes every connection it holds, and gives the thread back the plain calls.
    void close();
    // From another thread: every connection the session opened is shut down, so that an exchange
    // waiting on one ends at once (a stop waits on no portal). What the library keeps hidden is
    // left as it is.
    void interrupt();
    // The same, for an exchange past its bound: the thread goes on with the batch's next exchange.
    void shut_down();

    struct Opened;  // what the session's pools opened (connections.cpp)

private:
    friend bool interrupted();
    Ref session_;
    Ref opened_;  // the connections it made: a capsule of Opened
    bool interrupted_ = false;
};

// Whether this thread's kept connections were shut down by a stop: an exchange that failed since
// failed for that alone, and is nothing to tell.
bool interrupted();

// The session of this thread's kept connections, borrowed; null when the thread has none.
PyObject* kept_session();

// Whether an exchange that failed with `failure` before any answer came, through a kept
// connection the session had used before, is to be sent again: the connection turned out closed
// by the portal while it was kept (it reads as closed before any byte of an answer). Once only:
// the second failure is the exchange's.
bool send_again(PyObject* failure);

// A kept connection served an exchange to its end and went back to the pool.
void note_kept();

// This thread's kept connections, if any, shut down (see KeptConnections::interrupt): an exchange
// past its bound must not wait on.
void interrupt_kept();

}  // namespace portal
