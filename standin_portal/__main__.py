"""Run the stand-in portal until SIGTERM or SIGINT."""

import argparse
import os
import signal
import sys
import tempfile
import time

from .server import ENDPOINT_NAMES, OUTAGE_KINDS, StandinPortal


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
    parser = argparse.ArgumentParser(prog="python -m standin_portal", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--data", help="JSON data file (default: the bundled sample)")
    parser.add_argument("--latency", type=float, default=0.0,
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
    args = _parse(argv)
    portal = StandinPortal(args.data, host=args.host, port=args.port, latency=args.latency)
    if args.session:
        portal.sessions = set(args.session)
    portal.error_pages.update(args.error)
    portal.unusable.update(args.unusable)

    signals = {signal.SIGTERM, signal.SIGINT}
    if hasattr(signal, "pthread_sigmask"):
        # blocked before the server threads exist, so they inherit the mask and
        # the signals stay pending for sigwait in this thread
        signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    portal.start()
    try:
        for after, phases in args.outage:
            portal.outage(*phases, after=after)
        print(f"standin portal listening on {portal.address}", flush=True)
        if args.port_file:
            _write_atomically(args.port_file, f"{portal.port}\n")
        _wait_for_signal(signals)
    finally:
        portal.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
