"""Spools of each test go to a folder of its own, so their removal can be checked."""

from __future__ import annotations

import os

import pytest


@pytest.fixture
def spools(tmp_path, monkeypatch):
    folder = tmp_path / "spools"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    return lambda: sorted(os.listdir(folder))
