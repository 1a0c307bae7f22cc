"""The gettext compiler's verdict on a catalogue the package wrote, and a
cancellation that fires after a given number of checks."""

from __future__ import annotations

import gettext
import os
import shutil
import subprocess


def msgfmt_check(path) -> None:
    """Fails the test unless ``msgfmt -c`` accepts the catalogue. The check
    is skipped (the rest of the test still runs) where gettext's tools are
    not installed."""
    msgfmt = shutil.which("msgfmt")
    if msgfmt is None:
        return
    result = subprocess.run(
        [msgfmt, "-c", "--check-format", "-o", os.devnull, str(path)], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr


def compiled_catalogue(path, tmp_path) -> gettext.GNUTranslations | None:
    """The catalogue as gettext reads it once ``msgfmt`` has compiled it;
    None where gettext's tools are not installed."""
    msgfmt = shutil.which("msgfmt")
    if msgfmt is None:
        return None
    compiled = tmp_path / (os.path.basename(str(path)) + ".mo")
    subprocess.run([msgfmt, "-o", str(compiled), str(path)], check=True, capture_output=True)
    with open(compiled, "rb") as stream:
        return gettext.GNUTranslations(stream)


class Countdown:
    """A cancellation set once it has been asked ``checks`` times."""

    def __init__(self, checks: int) -> None:
        self.checks = checks

    def is_set(self) -> bool:
        self.checks -= 1
        return self.checks < 0
