"""The package logger.

Console output is added only when nothing in the host has configured logging
for the package yet, so a host that installs its own handlers keeps control.
"""

from __future__ import annotations

import logging
import sys
import time

from tesra.core.checks import check_str

__all__ = ["setup_logger", "logger"]

_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"
# The trailing "Z" promises UTC, so the formatter must render UTC as well.
_DATE_FORMAT = "%Y-%m-%dT%H:%M:%SZ"


def setup_logger(name: str = "tesra") -> logging.Logger:
    """The logger ``name``, given a standard-output handler if it has none."""
    check_str(name)
    log = logging.getLogger(name)
    if log.hasHandlers():
        return log
    formatter = logging.Formatter(_FORMAT, _DATE_FORMAT)
    formatter.converter = time.gmtime
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(formatter)
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False
    return log


logger = setup_logger()
