"""The command line and the settings that stand for it: whether an error is shown with its
traceback (--traceback, VORLEK_TRACEBACK), the batch to resume (--resume, VORLEK_RESUME), and the
command's own pace (VORLEK_PARALLEL, VORLEK_UNUSABLE)."""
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


@contextlib.contextmanager
def _set_for_the_run(name, value):
    saved = os.environ.get(name)
    os.environ[name] = value
    try:
        yield
    finally:
        if saved is None:
            del os.environ[name]
        else:
            os.environ[name] = saved


@contextlib.contextmanager
def pacing():
    """The command's own pace, unless the environment sets it: a few numbers in flight, and a
    number whose portal record cannot be used given up while the batch goes on."""
    with contextlib.ExitStack() as settings:
        if "VORLEK_PARALLEL" not in os.environ:
            settings.enter_context(_set_for_the_run("VORLEK_PARALLEL", str(IN_FLIGHT)))
        if "VORLEK_UNUSABLE" not in os.environ:
            settings.enter_context(_set_for_the_run("VORLEK_UNUSABLE", "give-up"))
        yield


@contextlib.contextmanager
def resuming(result):
    """The module reads the batch to resume from VORLEK_RESUME: set for the run alone."""
    if result is None:
        yield
        return
    with _set_for_the_run("VORLEK_RESUME", result):
        yield
