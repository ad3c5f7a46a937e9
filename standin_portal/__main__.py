"""Run the stand-in portal until SIGTERM or SIGINT."""

import argparse
import errno
import math
import os
import signal
import socket
import sys
import tempfile
import time

from .data import SAMPLE_PATH
from .server import ENDPOINT_NAMES, OUTAGE_KINDS, StandinPortal

STATUSES = """\
SIGTERM or SIGINT (Ctrl-C) stops the portal at once, with status 0: that is how it is meant to
end. Status 1: it cannot read its data, listen on the address or write the port file (one line on
stderr says which and why); status 2: a mistaken option."""


def _port(text):
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port from 0 to 65535")
    return port


def _seconds(text):
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    # refused here rather than by every worker that waits: nan and inf fail there, a negative
    # wait means nothing
    if not 0 <= seconds < math.inf:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds, 0 or more")
    return seconds


def _error_page(text):
    name, sep, status = text.partition("=")
    if not sep or name not in ENDPOINT_NAMES:
        raise argparse.ArgumentTypeError(
            f"expected ENDPOINT=STATUS with ENDPOINT one of {', '.join(ENDPOINT_NAMES)}")
    try:
        code = int(status)
    except ValueError:
        code = 0
    if not 100 <= code <= 599:
        raise argparse.ArgumentTypeError(f"{status!r} is not an HTTP status")
    return name, code


def _outage(text):
    after, sep, phases = text.partition(":")
    try:
        count = int(after)
        parsed = []
        for phase in phases.split(","):
            kind, _, seconds = phase.partition("=")
            parsed.append((kind, float(seconds)))
    except ValueError:
        count, parsed = -1, []
    if not sep or count < 0 or not parsed or any(k not in OUTAGE_KINDS or not s > 0 for k, s in parsed):
        raise argparse.ArgumentTypeError(
            f"expected AFTER:KIND=SECONDS[,KIND=SECONDS...] with KIND one of {', '.join(OUTAGE_KINDS)}")
    return count, parsed


def _unusable(text):
    phone, sep, name = text.partition("=")
    if not sep or not phone or name not in ENDPOINT_NAMES:
        raise argparse.ArgumentTypeError(
            f"expected PHONE=ENDPOINT with ENDPOINT one of {', '.join(ENDPOINT_NAMES)}")
    return phone, name


def _parse(argv):
    parser = argparse.ArgumentParser(prog="python -m standin_portal", description=__doc__, epilog=STATUSES,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=_port, default=0, help="0 picks a free port")
    parser.add_argument("--data", help="JSON data file (default: the bundled sample)")
    parser.add_argument("--latency", type=_seconds, default=0.0,
                        help="seconds to wait before each answer")
    parser.add_argument("--error", type=_error_page, action="append", default=[],
                        metavar="ENDPOINT=STATUS",
                        help="answer that endpoint with an HTML error page of that status")
    parser.add_argument("--session", action="append", default=[], metavar="TOKEN",
                        help="valid JSESSIONID; when given, replaces the data file's sessions")
    parser.add_argument("--outage", type=_outage, action="append", default=[], metavar="AFTER:KIND=SECONDS",
                        help="after AFTER requests, fail for SECONDS: refuse connections (refuse), take "
                             "requests and never answer (silent), or answer 503 (503); phases separated "
                             "by commas follow one another")
    parser.add_argument("--unusable", type=_unusable, action="append", default=[], metavar="PHONE=ENDPOINT",
                        help="answer that endpoint for that number with a record a batch cannot use")
    parser.add_argument("--port-file", help="write the port number to this file once listening")
    return parser.parse_args(argv)


def _write_atomically(path, text):
    # a reader polling for the file must never see it half written
    path = os.path.abspath(path)
    fd, temporary = tempfile.mkstemp(prefix=".port-", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _shown(text):
    # a name typed with control characters must not drive the terminal it is shown on
    return text if text.isprintable() else ascii(text)


def _first_unreserved_port():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", encoding="ascii") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1024


def _cannot_listen(portal, error):
    """The one line for a listening socket the system refused, with what to do about it."""
    # a free port was asked for: the host alone is what failed
    where = f"cannot listen on {_shown(portal.address if portal.port else portal.host)}"
    if isinstance(error, socket.gaierror):
        return (f"{where}: no such host ({error.strerror}); give --host an address of this machine, "
                "such as 127.0.0.1")
    if error.errno == errno.EADDRINUSE:
        return (f"{where}: the port is in use, by another program or another portal; choose another "
                "--port, or --port 0 for a free one")
    if error.errno == errno.EADDRNOTAVAIL:
        return (f"{where}: {_shown(portal.host)} is not an address of this machine; choose another "
                "--host, such as 127.0.0.1")
    reserved = _first_unreserved_port()
    if error.errno == errno.EACCES and 0 < portal.port < reserved:
        return (f"{where}: ports below {reserved} are for root only; choose a --port of {reserved} or "
                "above, or --port 0 for a free one")
    return f"{where}: {error.strerror or error}"


def _fail(line):
    print(f"standin portal: {line}", file=sys.stderr, flush=True)
    return 1


def _wait_for_signal(signals):
    if hasattr(signal, "sigwait"):
        signal.sigwait(signals)
        return
    # no sigwait here: a flag set by a handler, polled, avoids taking locks
    # inside the handler
    received = []
    for sig in signals:
        signal.signal(sig, lambda *_: received.append(True))
    while not received:
        time.sleep(0.1)


def main(argv=None):
    # Ctrl-C while a large data file loads ends the process as SIGTERM does then, without a
    # traceback; once the portal is about to listen, both are waited for below. A SIGINT the
    # parent set to be ignored stays so.
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
    args = _parse(argv)
    try:
        portal = StandinPortal(args.data, host=args.host, port=args.port, latency=args.latency)
    except (OSError, ValueError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else error
        return _fail(f"cannot read the data file {_shown(str(args.data or SAMPLE_PATH))}: {reason}")
    if args.session:
        portal.sessions = set(args.session)
    portal.error_pages.update(args.error)
    portal.unusable.update(args.unusable)

    signals = {signal.SIGTERM, signal.SIGINT}
    if hasattr(signal, "pthread_sigmask"):
        # blocked before the server threads exist, so they inherit the mask and
        # the signals stay pending for sigwait in this thread
        signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    try:
        portal.start()
    except OSError as error:
        return _fail(_cannot_listen(portal, error))
    try:
        for after, phases in args.outage:
            portal.outage(*phases, after=after)
        # the port file first: a portal that cannot write it ends without having said it listens
        if args.port_file:
            try:
                _write_atomically(args.port_file, f"{portal.port}\n")
            except OSError as error:
                return _fail(f"cannot write the port file {_shown(args.port_file)}: {error.strerror or error}")
        print(f"standin portal listening on {portal.address}", flush=True)
        _wait_for_signal(signals)
    finally:
        portal.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
