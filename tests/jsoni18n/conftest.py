"""A private temporary folder per test, so spool clean-up can be checked exactly."""

from __future__ import annotations

import os

import pytest


@pytest.fixture
def spools(tmp_path, monkeypatch):
    """Lists the spool directories left behind; spools go to a folder of this test alone."""
    folder = tmp_path / "spools"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    return lambda: sorted(os.listdir(folder))
