"""The quick TMX conversions, blocking and asynchronous."""

import asyncio
import subprocess
import sys
import json

import pytest

import tesra
from tesra import quick_parse
from tesra.data.structure import ConversionStats
from tesra.parsers.tmx.extraction import TmxExtractor

BODY = (
    '<tu tuid="a"><tuv xml:lang="en"><seg>One</seg></tuv><tuv xml:lang="de"><seg>Eins</seg></tuv></tu>'
    '<tu tuid="b"><tuv xml:lang="en"><seg>Two</seg></tuv><tuv xml:lang="de"><seg>Zwei</seg></tuv></tu>'
)
HEADER = '<header srclang="en" tgtlang="de"/>'


def _read_lines(path):
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def test_tmx_to_json_blocking_and_async_write_the_same(write_tmx, tmp_path):
    source = write_tmx(BODY, header=HEADER)
    written = quick_parse.tmx_to_json(source, tmp_path / "out")
    assert written == tmp_path / "out" / "in.jsonl"
    lines = _read_lines(written)
    assert len(lines) == 2 and "a" in json.dumps(lines[0])
    again = asyncio.run(quick_parse.async_.tmx_to_json(source, tmp_path / "lines.jsonl"))
    assert again == tmp_path / "lines.jsonl" and _read_lines(again) == lines


def test_argument_types_fail_at_the_call(tmp_path):
    with pytest.raises(TypeError, match="str object expected; got int"):
        quick_parse.tmx_to_csv("a.tmx", 1)
    with pytest.raises(TypeError, match="str object expected; got int"):
        quick_parse.async_.tmx_to_tmx("a.tmx", 1)  # no coroutine is made
    with pytest.raises(TypeError, match="tesra.types.content.TagSyntax object expected; got str"):
        quick_parse.tmx_to_json("a.tmx", tmp_path, tag_syntax="native")


@pytest.mark.parametrize("name, suffix", [("tmx_to_tmx", "tmx"), ("tmx_to_xliff", "xlf")])
def test_native_conversions(write_tmx, tmp_path, name, suffix):
    source = write_tmx(BODY, header=HEADER)
    target = tmp_path / f"out.{suffix}"
    stats = getattr(quick_parse, name)(source, str(target))
    assert type(stats) is ConversionStats and (stats.units_read, stats.units_written) == (2, 2)
    twin = asyncio.run(getattr(quick_parse.async_, name)(source, str(target)))
    assert (twin.units_read, twin.output_bytes) == (stats.units_read, stats.output_bytes)
    if suffix == "tmx":
        units = [(i, u.source, u.targets["de"].text) for i, u in TmxExtractor(str(target)).extract()]
        assert units == [("a", "One", "Eins"), ("b", "Two", "Zwei")]


def test_tmx_to_csv_reads_back(write_tmx, tmp_path):
    from tesra._routes.tabular import import_csv

    source = write_tmx(BODY, header=HEADER)
    stats = quick_parse.tmx_to_csv(source, str(tmp_path / "out.csv"))
    assert (stats.units_read, stats.units_written) == (2, 2)
    table = import_csv(str(tmp_path / "out.csv"), progress=False)
    assert {k: (u.source, u.target) for k, u in table.data.items()} == {"a": ("One", "Eins"), "b": ("Two", "Zwei")}


# A table has one target column: a file of one target language fills it
# without being told the language; one of several names them all.
@pytest.mark.parametrize("convert", [
    quick_parse.tmx_to_csv,
    lambda *args, **options: asyncio.run(quick_parse.async_.tmx_to_csv(*args, **options)),
], ids=["blocking", "async"])
def test_tmx_to_csv_takes_the_file_target_language(write_tmx, tmp_path, convert):
    from tesra._routes.tabular import import_csv

    target = tmp_path / "out.csv"
    convert(write_tmx(BODY, header='<header srclang="en"/>'), str(target))
    table = import_csv(str(target), progress=False)
    assert {k: (u.source, u.target) for k, u in table.data.items()} == {"a": ("One", "Eins"), "b": ("Two", "Zwei")}

    several = write_tmx(BODY.replace('<tuv xml:lang="de"><seg>Zwei', '<tuv xml:lang="fr"><seg>Deux'),
                        name="two.tmx", header='<header srclang="en"/>')
    with pytest.raises(ValueError, match=r"two\.tmx': TMX file has several target languages \(de, fr\)"):
        convert(several, str(tmp_path / "two.csv"))
    assert not (tmp_path / "two.csv").exists()
    convert(several, str(tmp_path / "two.csv"), target_language="fr")
    table = import_csv(str(tmp_path / "two.csv"), progress=False)
    assert {k: u.target for k, u in table.data.items()} == {"a": None, "b": "Deux"}


# A JSON line has one target: as in a table, the file's one target
# language gives it, and several are refused by name.
@pytest.mark.parametrize("convert", [
    quick_parse.tmx_to_json,
    lambda *args: asyncio.run(quick_parse.async_.tmx_to_json(*args)),
    lambda *args: tesra.stream.write_jsonl(*args),
], ids=["blocking", "async", "stream"])
def test_json_lines_take_the_file_target_language(write_tmx, tmp_path, convert):
    target = tmp_path / "out.jsonl"
    convert(write_tmx(BODY, header='<header srclang="en"/>'), target)
    assert [(line["unit_id"], line["target"]) for line in _read_lines(target)] == [("a", "Eins"), ("b", "Zwei")]

    several = write_tmx(BODY.replace('<tuv xml:lang="de"><seg>Zwei', '<tuv xml:lang="fr"><seg>Deux'),
                        name="two.tmx", header='<header srclang="en"/>')
    with pytest.raises(ValueError, match=r"two\.tmx': TMX file has several target languages \(de, fr\); "
                                         r"choose one with target_language"):
        convert(several, tmp_path / "two.jsonl")
    assert not (tmp_path / "two.jsonl").exists()


def test_tmx_to_csv_guards_formulas(write_tmx, tmp_path):
    """Ids and texts that a spreadsheet would run are written as text, and read back whole."""
    import csv

    from tesra._routes.tabular import import_csv

    body = (
        '<tu tuid="=cmd"><tuv xml:lang="en"><seg>=HYPERLINK("http://x")</seg></tuv>'
        '<tuv xml:lang="de"><seg>@SUM(A1)</seg></tuv></tu>'
    )
    target = tmp_path / "out.csv"
    quick_parse.tmx_to_csv(write_tmx(body, header=HEADER), str(target))
    with open(target, newline="", encoding="utf-8") as stream:
        rows = list(csv.reader(stream))
    assert rows[1][:3] == ["'=cmd", "'=HYPERLINK(\"http://x\")", "'@SUM(A1)"]
    table = import_csv(str(target), progress=False)
    assert {k: (u.source, u.target) for k, u in table.data.items()} == {
        "=cmd": ('=HYPERLINK("http://x")', "@SUM(A1)")
    }


def test_a_native_conversion_loads_no_import_route(write_tmx, tmp_path):
    # The routes cost a fair share of a whole conversion to load; a file the
    # engine converts never needs them.
    source = write_tmx('<tu tuid="a" changedate="20240101T000000Z"><tuv xml:lang="en"><seg>s</seg></tuv>'
                       '<tuv xml:lang="de"><seg>t</seg></tuv></tu>', header='<header srclang="en"/>')
    script = (
        "import sys\nfrom tesra import convert\n"
        f"stats = convert.tmx_to_xliff({str(source)!r}, {str(tmp_path / 'out.xlf')!r})\n"
        "print(stats.units_written, 'tesra._routes.tmx' in sys.modules, 'tesra.importers' in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["1", "False", "False"]


# A stream's header takes its source from the first units where the file's
# header names none; its target languages never depend on which units those
# are. Conversions, streams and whole documents then write the same file.
@pytest.mark.parametrize("header", ['<header srclang="en"/>', "<header/>"], ids=["srclang", "no-srclang"])
@pytest.mark.parametrize("late", [3, 300])
def test_a_late_target_language_gets_its_own_file(write_tmx, tmp_path, header, late):
    from tesra import convert, parse, stream, write

    body = "".join(
        f'<tu tuid="u{n}"><tuv xml:lang="en"><seg>One {n}</seg></tuv><tuv xml:lang="fr"><seg>Un {n}</seg></tuv></tu>'
        for n in range(late)
    ) + '<tu tuid="late"><tuv xml:lang="en"><seg>Late</seg></tuv><tuv xml:lang="de"><seg>Spät</seg></tuv></tu>'
    source = write_tmx(body, header=header)
    write.xliff(parse.tmx(source), str(tmp_path / "whole.xlf"))
    expected = (tmp_path / "whole.xlf").read_bytes()
    assert expected.count(b"<file ") == 2 and b'target-language="de"' in expected
    convert.tmx_to_xliff(source, str(tmp_path / "converted.xlf"))
    write.xliff(stream.tmx(source), str(tmp_path / "streamed.xlf"))
    assert (tmp_path / "converted.xlf").read_bytes() == expected
    assert (tmp_path / "streamed.xlf").read_bytes() == expected
