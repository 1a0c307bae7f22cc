"""Fixtures shared by the test folders."""

from __future__ import annotations

import ctypes.util
import importlib.util
import inspect
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from lxml import etree


@pytest.fixture(scope="session")
def tool_shaped():
    """The generator of tool-shaped TMX and XLIFF files the benchmarks use."""
    path = Path(__file__).resolve().parents[1] / "bench" / "tool_shaped.py"
    spec = importlib.util.spec_from_file_location("tool_shaped", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_CALL = (
    "import importlib.util, json, sys; "
    "spec = importlib.util.spec_from_file_location('checked', sys.argv[1]); "
    "module = importlib.util.module_from_spec(spec); spec.loader.exec_module(module); "
    "print(json.dumps(getattr(module, sys.argv[2])(*json.loads(sys.argv[3]))))"
)


@pytest.fixture(scope="session")
def heap_checked():
    """Call a module-level function of a test module in a new interpreter under
    glibc's heap checks, and give its result (through JSON). A heap the code
    corrupts then aborts the call at the fault, and freed memory is
    overwritten, so a use after free reads garbage instead of the old value."""
    # LIBC_FATAL_STDERR_: the abort's message goes to the captured output, not to the terminal.
    env = dict(os.environ, MALLOC_CHECK_="3", MALLOC_PERTURB_="165", LIBC_FATAL_STDERR_="1")
    # Since glibc 2.34 the checks live in a library of their own.
    checks = ctypes.util.find_library("c_malloc_debug")
    if checks:
        env["LD_PRELOAD"] = " ".join(filter(None, (env.get("LD_PRELOAD"), checks)))
    root = Path(__file__).resolve().parents[1]

    def call(function, *args):
        result = subprocess.run(
            [sys.executable, "-X", "faulthandler", "-c", _CALL, inspect.getfile(function), function.__name__, json.dumps(args)],
            cwd=root, env=env, capture_output=True, text=True,
        )
        assert result.returncode == 0, f"exit status {result.returncode}: {result.stderr[-4000:]}"
        return json.loads(result.stdout.splitlines()[-1])

    return call


# The published schemas of the formats the writers write, a file's own
# checked against its format's: XLIFF 1.2 (the transitional schema) and TMX
# 1.4 (the DTD).
_SCHEMAS = Path(__file__).resolve().parent / "schemas"
_XLIFF12 = "{urn:oasis:names:tc:xliff:document:1.2}xliff"
_XLIFF20 = "{urn:oasis:names:tc:xliff:document:2.0}xliff"


def check_xml(path, *, schema: bool = True) -> None:
    """Check a written file with xmllint when the system has it: well-formed
    always, and valid for the schema of its format when it is XLIFF 1.2,
    XLIFF 2.0 (its core: modules pass unchecked) or TMX (anything else, or
    ``schema`` false, for well-formedness only)."""
    tool = shutil.which("xmllint")
    if tool is None:
        return
    try:
        tag = next(etree.iterparse(str(path), events=("start",)))[1].tag
    except etree.XMLSyntaxError:
        tag = None  # xmllint tells what is wrong
    validation = []
    if schema and tag == _XLIFF12:
        validation = ["--schema", str(_SCHEMAS / "xliff-core-1.2-transitional.xsd")]
    elif schema and tag == _XLIFF20:
        validation = ["--schema", str(_SCHEMAS / "xliff-core-2.0.xsd")]
    elif schema and tag == "tmx":
        validation = ["--dtdvalid", str(_SCHEMAS / "tmx14.dtd")]
    result = subprocess.run([tool, "--noout", "--nonet", *validation, str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
