"""The `vorlek` command: runs one batch, shows on standard error why exchanges with the portal
failed, and ends with a summary of the run and a status that says how it went."""
from .command import main, run
from .endings import INTERRUPTED, SOME_RECORDS_UNUSABLE
from .stop import STOP_SIGNALS, Stop, Stopped
from .tally import Tally
from .words import (ARGPARSE, CAUSES, HELP, LINES, LOCALES, MODULE_LINES, OUTCOMES, QUERIES, REFUSALS, SETTINGS,
                    TEXTS)

__all__ = ["main", "run", "INTERRUPTED", "SOME_RECORDS_UNUSABLE", "STOP_SIGNALS", "Stop", "Stopped", "Tally",
           "ARGPARSE", "CAUSES", "HELP", "LINES", "LOCALES", "MODULE_LINES", "OUTCOMES", "QUERIES", "REFUSALS",
           "SETTINGS", "TEXTS"]
