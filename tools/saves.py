"""The module's record of each save of the result workbook (a DEBUG record on the logger "vorlek"
with the attribute vorlek_save), collected while a `with recorded() as saves:` block runs."""
import contextlib
import logging


class _Saves(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.saves = []

    def emit(self, record):
        if hasattr(record, "vorlek_save"):
            self.saves.append((record.vorlek_save, getattr(record, "vorlek_save_reason", None),
                               record.vorlek_save_check, record.vorlek_save_write))


@contextlib.contextmanager
def recorded():
    """A list that fills with (how, why, seconds checking, seconds writing) for each save: how is
    "native" or "library", why is the reason for the library's save, None for a native one."""
    logger = logging.getLogger("vorlek")
    handler, level = _Saves(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield handler.saves
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
