"""A paragraph with character styles translated through XLIFF and
regenerated: each range of the translation goes to the range of the style
its code stands for; codes the paragraph does not have are refused."""

from __future__ import annotations

import asyncio
import logging
import re
import zipfile

import pytest
from lxml import etree

import tesra
from tests.idml.conftest import csr, psr, story

# The XLIFF codes of the paragraph's two styled ranges: t0/t1 bold, t2/t3 link.
B, EB = '<bx id="t0" rid="pair0"/>', '<ex id="t1" rid="pair0"/>'
A, EA = '<bx id="t2" rid="pair1"/>', '<ex id="t3" rid="pair1"/>'


def _ranges(path) -> list[tuple[str | None, str]]:
    """(character style, text) of each range of the story."""
    root = etree.fromstring(zipfile.ZipFile(path).read("Stories/Story_u1.xml"))
    return [
        (element.get("AppliedCharacterStyle"), "".join(element.xpath("Content/text()")))
        for element in root.iter("CharacterStyleRange")
    ]


def _translated(package, tmp_path, target: str) -> tuple[str, str]:
    """The package and its XLIFF as a translator sends it back."""
    source = package({"u1": story(psr(
        csr("Click "), csr("Save", "CharacterStyle/Bold"), csr(" now and "), csr("here", "CharacterStyle/Link"),
        csr(" ok"),
    ))})
    tesra.write.xliff(tesra.parse.file(source), str(tmp_path / "doc.xlf"))
    text = (tmp_path / "doc.xlf").read_text(encoding="utf-8")
    text = text.replace("</source>", f"</source><target>{target}</target>")
    (tmp_path / "doc.fr.xlf").write_text(text, encoding="utf-8")
    return source, str(tmp_path / "doc.fr.xlf")


@pytest.mark.parametrize("target, texts", [
    pytest.param(f"Cliquez {B}Enr{EB} et {A}ici{EA} ok", ["Cliquez ", "Enr", " et ", "ici", " ok"], id="in-place"),
    pytest.param(
        f'Cliquez <g id="t0">Enr</g> &lt;b&gt; {A}ici{EA}', ["Cliquez ", "Enr", " <b> ", "ici", ""], id="g-and-text",
    ),
    # The bold range left out: its text goes with the plain text around it.
    pytest.param(f"Cliquez Enr et {A}ici{EA} ok", ["Cliquez Enr et ", "", "", "ici", " ok"], id="dropped"),
    # Ranges cannot move: moved codes keep the whole text in the first range.
    pytest.param(f"{A}Ici{EA} cliquez {B}Enr{EB}", ["Ici cliquez Enr", "", "", "", ""], id="moved"),
])
def test_each_code_finds_the_range_of_its_style(target, texts, package, tmp_path):
    source, xliff = _translated(package, tmp_path, target)
    output = tmp_path / "doc.fr.idml"
    tesra.parse.write.regen.idml(tesra.parse.file(xliff), source, str(output))
    assert _ranges(output) == list(zip(
        [None, "CharacterStyle/Bold", None, "CharacterStyle/Link", None], texts,
    ))


@pytest.mark.parametrize("target, problem", [
    pytest.param(f"Cliquez {B}Enr{EB} <x id=\"t9\"/>", "'x' (id 't9') is not one of the source's codes", id="foreign"),
    pytest.param(f"{B}Enr{EB} {B}Enr{EB}", "'bx' (id 't0') stands in it more than once", id="twice"),
    pytest.param(f"Cliquez {B}Enr et ici", "do not pair up", id="left-open"),
    pytest.param(f"{B}Enr {A}ici{EB}{EA}", "do not pair up", id="crossed"),
])
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
def test_codes_the_paragraph_cannot_hold_leave_it(target, problem, package, tmp_path, caplog, route):
    # One paragraph's codes leave that paragraph as it was, told with its
    # reason; the package is written.
    source, xliff = _translated(package, tmp_path, target)
    output = tmp_path / "doc.fr.idml"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "whole":
            tesra.parse.write.regen.idml(tesra.parse.file(xliff), source, str(output))
        elif route == "streamed":
            tesra.parse.write.regen.idml(tesra.stream.file(xliff), source, str(output))
        else:
            asyncio.run(tesra.parse.write.regen.idml_async(tesra.parse.file(xliff), source, str(output)))
    assert _ranges(output) == _ranges(source)
    told = [record.getMessage() for record in caplog.records]
    assert len(told) == 1 and "'Story_u1:p0': " in told[0] and problem in told[0], told
