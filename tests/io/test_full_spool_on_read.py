"""A full disk met by a spool while a file is read (the engine's unit-id
registry, the host's SQLite spools) is told naming the file that was read:
the spool is gone by the time the caller sees the error."""

from __future__ import annotations

import errno
import json
import subprocess
import sys
import textwrap

import pytest

from ..tabular.test_xlsx_shared_strings import shared_workbook

UNITS = 20_000  # past what the unit-id registry and the spools keep in memory


def _tmx(path):
    units = "".join(f'<tu tuid="{i}"><tuv xml:lang="en"><seg>s{i}</seg></tuv><tuv xml:lang="fr"><seg>t{i}</seg>'
                    "</tuv></tu>\n" for i in range(UNITS))
    path.write_text('<?xml version="1.0"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext" '
                    'segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" creationtoolversion="1"/><body>\n'
                    + units + "</body></tmx>\n")


def _xliff(path):
    units = "".join(f'<trans-unit id="{i}"><source>s{i}</source><target>t{i}</target></trans-unit>\n'
                    for i in range(UNITS))
    path.write_text('<?xml version="1.0"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
                    '<file original="a" source-language="en" target-language="fr" datatype="plaintext"><body>\n'
                    + units + "</body></file></xliff>\n")


def _po(path):
    path.write_text('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
                    + "".join(f'msgid "s{i}"\nmsgstr "t{i}"\n\n' for i in range(UNITS)))


def _json(path):
    # The host's key index keeps more in its page cache than the registry.
    path.write_text(json.dumps({f"key{i}": f"value {i}" for i in range(3 * UNITS)}))


def _xlsx(path):
    """A workbook whose cells are shared strings (the host spools the table)."""
    shared_workbook(path, [(f"text {2 * n}", f"text {2 * n + 1}") for n in range(UNITS)])


# (file, its writer, the read)
CASES = {
    "parse.tmx": ("in.tmx", _tmx, "parse.tmx(path)"),
    "stream.file of a TMX": ("in.tmx", _tmx, "list(stream.file(path).items)"),
    "parse.xliff": ("in.xlf", _xliff, "parse.xliff(path)"),
    "parse.po": ("in.po", _po, "parse.po(path)"),
    "stream.po": ("in.po", _po, "list(stream.po(path).items)"),
    "parse.json_i18n with a target file": ("in.json", _json, "parse.json_i18n(path, target_filepath=path)"),
    # A table this small stays in memory unless told to spill at once.
    "parse.xlsx of shared strings": (
        "in.xlsx", _xlsx,
        "setattr(importlib.import_module('tesra.parsers.xlsx.shared_strings'), '_MEMORY_ENTRIES', 0); "
        "parse.xlsx(path, progress=False)",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_a_full_spool_met_while_reading_names_the_file(tmp_path, case):
    name, make, read = CASES[case]
    path = tmp_path / name
    make(path)
    # A file-size limit fails the spool's writes part-way, as a full disk would.
    script = textwrap.dedent(f"""
        import importlib, resource, signal
        # A module compiled under the size limit would be cached cut short.
        import sys; sys.dont_write_bytecode = True
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        from tesra import parse, stream
        path = {str(path)!r}
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))
        try:
            {read}
        except OSError as error:
            print(type(error).__name__, error.errno, error.filename)
            print(error)
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                            env={"TMPDIR": str(tmp_path), "PATH": "/usr/bin:/bin"})
    kind, number, filename = result.stdout.splitlines()[0].split()
    assert (kind, int(number), filename) == ("OSError", errno.EFBIG, str(path)), result.stdout
