"""The stop signals of a run (Ctrl-C, a termination, a hang-up) and what the run takes over in the
process to hear them: the signals' handlers and the interpreter's unraisable hook."""
import signal
import sys


class Stopped(SystemExit):
    """The run was ended by a signal. An exit request, so that it passes every place in the
    module that drops other errors, as Ctrl-C does."""

    def __init__(self, signum):
        super().__init__(128 + signum)
        self.signum = signum


# SIGBREAK: Ctrl-Break on a Windows console.
STOP_SIGNALS = [getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGBREAK")
                if hasattr(signal, name)]


class Stop:
    """The stop signals of one run. The first one ends the run; the exception it raises can be
    lost on the way, though (raised inside a finalizer the garbage collector runs, or wrapped in
    another error by a library it passes through), so the run asks again at each number, and a
    later signal raises it again. Once the run has taken the stop, or is over, later signals are
    ignored: nothing cuts its clean-up."""

    def __init__(self):
        self.signum = None
        self.taken = False
        self.held = False  # while the tally counts a record: a stop waits until it has
        self.deferred = False

    def exception(self):
        return KeyboardInterrupt() if self.signum == signal.SIGINT else Stopped(self.signum)

    def handle(self, signum, frame):
        if self.taken:
            return
        if self.signum is None:
            self.signum = signum
        if self.held:
            self.deferred = True
            return
        raise self.exception()

    def release(self):
        """The tally has counted its record: a stop that waited for it is raised now."""
        self.held = False
        if self.deferred:
            self.deferred = False
            self.check()

    def check(self):
        if self.signum is not None and not self.taken:
            raise self.exception()


def _unraisable(previous, stop):
    """The interpreter's hook for exceptions it can only drop, such as one raised in a finalizer
    that the garbage collector runs: a stop raised there is not reported as an error, since the
    run raises it again. Once a stop has come, nothing is: a library call it cut short leaves
    objects half done (a zip file with a member still open for writing, in a save), whose
    finalizers complain about it later, after the stop line, as if a file were damaged."""
    def hook(unraisable):
        if stop.signum is not None or isinstance(unraisable.exc_value, (KeyboardInterrupt, Stopped)):
            return
        previous(unraisable)
    return hook


class Hooks:
    """What a run takes over in the process: the stop signals' handlers, then the interpreter's
    unraisable hook. Both are given back in one place."""

    def __init__(self, stop):
        self.handlers = {signum: signal.getsignal(signum) for signum in STOP_SIGNALS}
        for signum in STOP_SIGNALS:
            signal.signal(signum, stop.handle)
        self.hook = sys.unraisablehook
        sys.unraisablehook = _unraisable(self.hook, stop)

    def give_back(self, ignoring):
        """The unraisable hook and the stop signals' handlers as they were before the run; the
        signals ignored instead when `ignoring`."""
        sys.unraisablehook = self.hook
        for signum, handler in self.handlers.items():
            signal.signal(signum, signal.SIG_IGN if ignoring else handler)
