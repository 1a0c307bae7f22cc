"""Fixtures shared by the test folders."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest


@pytest.fixture(scope="session")
def tool_shaped():
    """The generator of tool-shaped TMX and XLIFF files the benchmarks use."""
    path = Path(__file__).resolve().parents[1] / "bench" / "tool_shaped.py"
    spec = importlib.util.spec_from_file_location("tool_shaped", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
