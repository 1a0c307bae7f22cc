"""The office worker runtime: where its executable lies.

The executable (``bin/tesra-office``) and the metadata file ``runtime.json``
are installed with a worker build; without them the office code works in
process.
"""

from __future__ import annotations

import os
from pathlib import Path

__all__ = ["executable_path"]


def _executable_name() -> str:
    return "tesra-office.exe" if os.name == "nt" else "tesra-office"


def executable_path() -> Path:
    """The worker executable's path (whether or not it is there)."""
    return Path(os.path.realpath(Path(__file__).parent / "bin" / _executable_name()))
