"""The command line and the settings that stand for it: whether an error is shown with its
traceback (--traceback, VORLEK_TRACEBACK) and the batch to resume (--resume, VORLEK_RESUME); and
the settings the command sets for its runs alone, unless the environment sets them: its own pace
(VORLEK_PARALLEL, VORLEK_UNUSABLE) and how often a portal that never answered is tried
(VORLEK_UNANSWERED_TRIES)."""
import argparse
import contextlib
import os
import sys


def options(argv):
    """Reads the command line: whether an error is shown with its full traceback, and the result
    workbook whose batch is to be resumed (None for a new batch)."""
    parser = argparse.ArgumentParser(
        prog="vorlek",
        description="Look up a spreadsheet of phone numbers on the sales-support portal and write "
                    "the qualifying subscribers to a result workbook. Asks for the spreadsheet's "
                    "path and the session cookie at the console. The portal is set with "
                    "VORLEK_PORTAL (host:port or an http(s) address), the request time limit "
                    "with VORLEK_TIMEOUT (seconds), how long an outage is waited out with "
                    "VORLEK_OUTAGE (seconds), how many numbers are looked up at once with "
                    f"VORLEK_PARALLEL (1 to 16; {IN_FLIGHT} unless set).")
    parser.add_argument("--traceback", action="store_true",
                        help="show the full traceback of an error (also VORLEK_TRACEBACK=1)")
    parser.add_argument("--resume", metavar="RESULT",
                        help="go on with the batch that made the result workbook RESULT, from the first "
                             "number it had not done (also VORLEK_RESUME=RESULT)")
    parsed = parser.parse_args(sys.argv[1:] if argv is None else argv)
    show_traceback = parsed.traceback or os.environ.get("VORLEK_TRACEBACK", "") not in ("", "0")
    return show_traceback, parsed.resume


# How many numbers the command looks up at once unless VORLEK_PARALLEL says otherwise: as many
# connections as a browser opens to one host. The library's main() looks up one at a time.
IN_FLIGHT = 4
# A portal that never answered the batch is tried this many times, for causes no cookie mends,
# before the run ends with a line naming VORLEK_PORTAL: an agent asked for a cookie would fetch
# one, which cannot help. Library callers keep the login dialogue unless they set it themselves.
UNANSWERED_TRIES = "3"


@contextlib.contextmanager
def _set_for_the_run(name, value):
    saved = os.environ.get(name)
    os.environ[name] = value
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = saved


@contextlib.contextmanager
def settings_for_the_run(result):
    """What the command sets for the run alone: the batch to resume (VORLEK_RESUME), and, unless
    the environment sets them, a few numbers in flight (VORLEK_PARALLEL), a number whose portal
    record cannot be used given up while the batch goes on (VORLEK_UNUSABLE), and a portal that
    never answered tried a few times before the run ends (VORLEK_UNANSWERED_TRIES)."""
    with contextlib.ExitStack() as stack:
        if result is not None:
            stack.enter_context(_set_for_the_run("VORLEK_RESUME", result))
        for name, value in (("VORLEK_PARALLEL", str(IN_FLIGHT)), ("VORLEK_UNUSABLE", "give-up"),
                            ("VORLEK_UNANSWERED_TRIES", UNANSWERED_TRIES)):
            if name not in os.environ:
                stack.enter_context(_set_for_the_run(name, value))
        yield
