"""Reading what a module logged, for the tests."""

import logging


def error_lines(caplog, logger):
    """The messages logged at ERROR by `logger`, in order."""
    return [r.getMessage() for r in caplog.records if r.name == logger and r.levelno == logging.ERROR]
