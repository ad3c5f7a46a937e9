"""What the command says on standard error: its lines, each printable on a terminal, the module's
records as lines written around the progress bar, and standard output closed by its reader."""
import contextlib
import errno
import logging
import os
import sys

from .words import filled, line_words, printable


def _printable_lines(text):
    # A name, a portal's text or a library's may hold what a terminal takes for a command of its
    # own (ESC, BEL): shown escaped, line by line.
    return "\n".join(map(printable, text.split("\n")))


class _Line(logging.Formatter):
    """A record of the module's as a line of the command's: its words from LINES, filled with the
    record's values."""

    def format(self, record):
        words = line_words(record)
        return _printable_lines("vorlek: " + (filled(words, record) if words else record.getMessage()))


def say(text):
    # A terminal that has gone away (a closed window) cannot be told anything more; with no
    # standard error at all, print would fall back to standard output, which holds the batch's
    # own lines only.
    if sys.stderr is None:
        return
    with contextlib.suppress(OSError, ValueError):
        print(_printable_lines(text), file=sys.stderr, flush=True)


def after_a_prompt():
    """Ends the line a prompt left open on a terminal, where the end of input found it: what
    follows starts on a line of its own. A prompt written to a file or a pipe stays as it was."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        if sys.stdout.isatty():
            sys.stdout.write("\n")
            sys.stdout.flush()


@contextlib.contextmanager
def reporting(tally):
    """The module's records: warnings on standard error, one line each, written around the
    progress bar; everything into the tally."""
    from tqdm.contrib.logging import logging_redirect_tqdm

    logger = logging.getLogger("vorlek")
    lines = logging.StreamHandler(sys.stderr)
    lines.setLevel(logging.WARNING)
    lines.setFormatter(_Line())
    saved = (logger.level, logger.propagate, list(logger.handlers))
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    logger.addHandler(lines)
    logger.addHandler(tally)
    try:
        with logging_redirect_tqdm(loggers=[logger]):
            # The bar's stand-in for `lines` passes every level; only warnings are shown.
            for handler in logger.handlers:
                if handler is not tally:
                    handler.setLevel(logging.WARNING)
            yield
    finally:
        logger.setLevel(saved[0])
        logger.propagate = saved[1]
        logger.handlers = saved[2]


def output_closed(error):
    """Whether `error` is a write to standard output that the reader at its other end closed
    (`vorlek ... | head -1`). Anything written there from now on goes nowhere, without an error:
    the interpreter would otherwise report the same failure again as it flushes at exit."""
    if not isinstance(error, BrokenPipeError) and getattr(error, "errno", None) != errno.EPIPE:
        return False
    with contextlib.suppress(OSError, ValueError, AttributeError):
        nowhere = os.open(os.devnull, os.O_WRONLY)
        os.dup2(nowhere, sys.stdout.fileno())
        os.close(nowhere)
    return True
