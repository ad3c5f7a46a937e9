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
// failed for that alone, and is nothing to tell, and none is sent again or begun.
bool interrupted();

// The session of this thread's kept connections, borrowed; null when the thread has none.
PyObject* kept_session();

// What the kept connection one request went out on told of it.
struct Sent {
    // The connection had carried an answer before, and the portal closed it before any byte of
    // this request's answer came: it had closed the connection while it was kept.
    bool closed_while_kept = false;
};

// While it lives, what the kept connections learn of the request this thread sends goes into
// `sent`. Holds no reference (see portal/answer.cpp on threads the interpreter ends at its exit).
class Watching {
public:
    explicit Watching(Sent& sent) noexcept;
    ~Watching();
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

private:
    Sent* previous_;
};

// Whether the request that `sent` tells of goes out once more: its kept connection turned out
// closed before any byte of an answer came, and no stop came meanwhile.
bool send_again(const Sent& sent);

// This thread's kept connections, if any, shut down (see KeptConnections::interrupt): an exchange
// past its bound must not wait on.
void interrupt_kept();

}  // namespace portal
