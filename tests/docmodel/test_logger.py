import os
import re
import subprocess
import sys
import time

import pytest

from tesra.core.logger import setup_logger

LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) - tesra - INFO - hello$")


def run(code: str, **env) -> str:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env={**os.environ, **env}).stdout


def test_unconfigured_host_gets_one_stdout_handler_in_utc():
    code = (
        "import logging, sys\n"
        "from tesra.core.logger import logger, setup_logger\n"
        "assert setup_logger() is logger and len(logger.handlers) == 1\n"
        "assert logger.handlers[0].stream is sys.stdout\n"
        "assert logger.level == logging.INFO and logger.propagate is False\n"
        "logger.info('hello')\n"
    )
    # A zone far from UTC: a local-time stamp would be off by hours.
    out = run(code, TZ="Etc/GMT-14").strip()
    stamp = LINE.match(out).group(1)
    logged = time.mktime(time.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ")) - time.mktime(time.gmtime(0))
    assert abs(logged - time.time()) < 120


def test_host_handlers_are_left_alone():
    code = (
        "import logging\n"
        "logging.basicConfig(level=logging.WARNING)\n"
        "from tesra.core.logger import logger\n"
        "print(len(logger.handlers), logger.level, logger.propagate)\n"
    )
    assert run(code).split() == ["0", "0", "True"]


def test_other_names_are_configured_independently():
    code = (
        "import logging\n"
        "from tesra.core.logger import logger, setup_logger\n"
        "other = setup_logger('tesra-other')\n"
        "assert setup_logger(name='tesra-other') is other and other is not logger\n"
        "print(len(other.handlers), len(logger.handlers), other.level, other.propagate)\n"
    )
    assert run(code).split() == ["1", "1", "20", "False"]


def test_name_must_be_text():
    with pytest.raises(TypeError, match="^str object expected; got NoneType$"):
        setup_logger(None)
