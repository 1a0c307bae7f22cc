from __future__ import annotations

import pytest


@pytest.fixture
def write(tmp_path):
    """Writes a text file under the test's directory and gives its path."""
    def _write(text: str, name: str = "a.xlf") -> str:
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return str(path)

    return _write
