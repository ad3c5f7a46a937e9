"""One run of the command: the batch with the stop signals, the tally and the lines around it,
then its ending and exit status; the `vorlek` command's entry point."""
import gc
import os
import signal
import sys

from .arguments import options, settings_for_the_run
from .endings import failed, stopped, summed_up
from .stop import Hooks, Stop
from .tally import Tally
from .terminal import output_closed, reporting


def _batch(show_traceback, resume, tally, stop, hooks):
    """Loads the module and runs one batch, or resumes the one that made the result `resume`;
    returns the status of how it ended."""
    try:
        # Loading the module and its libraries takes a moment: a stop then ends the run as
        # cleanly as one later on.
        import vorlek
        stop.check()
        if resume is not None and os.path.isfile(resume):
            # Named from the start: a run stopped or refused before the batch took it over still
            # says where its rows are.
            tally.result = resume
        with reporting(tally), settings_for_the_run(resume):
            vorlek.main()
        stop.check()
        return 0
    except BaseException as error:
        if stop.signum is None and not isinstance(error, (KeyboardInterrupt, Exception)):
            # An exit that is no stop of ours passes on, the run's hooks taken back.
            hooks.give_back(ignoring=False)
            raise
        stop.taken = True
        if stop.signum is None and tally.finished and output_closed(error):
            # The batch finished and recorded it; only its finish line found nobody to read it.
            return 0
        if stop.signum is not None or isinstance(error, KeyboardInterrupt):
            # Whatever became of the stop on its way here, the run ends as stopped.
            return stopped(stop.signum if stop.signum is not None else signal.SIGINT, tally)
        return failed(show_traceback, error, tally)
    finally:
        # Signals wait until the run has said how it ended.
        stop.taken = True


def run(argv=None, *, process_ends=False):
    """Runs one batch; returns the exit status. With `process_ends`, the caller ends the process
    with that status at once: stop signals stay ignored after the run, as they do after a stopped
    run, instead of getting their handlers back (the interpreter, ending, would give them their
    default action again, and a late signal would end the process with another status)."""
    show_traceback, resume = options(argv)
    stop = Stop()
    tally = Tally(stop)
    hooks = Hooks(stop)
    status = summed_up(tally, _batch(show_traceback, resume, tally, stop, hooks))
    # The run is over: a signal from here on ends the process as it would any other, unless the
    # process ends with the run (a stopped run's does).
    if stop.signum is not None:
        # What a library call the stop cut short left half done is finalized while the run's
        # hook still drops what it raises.
        gc.collect()
    hooks.give_back(ignoring=process_ends or stop.signum is not None)
    return status


def main():
    """The `vorlek` command."""
    sys.exit(run(process_ends=True))
