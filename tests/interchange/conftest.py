
import pytest
from lxml import etree
from tests.conftest import check_xml


TMX = (
    '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en-US" tgtlang="de"'
    ' creationtool="Tool" creationtoolversion="2" creationdate="20240101T000000Z" datatype="plaintext"'
    ' segtype="sentence" adminlang="en" o-tmf="x"><prop type="x-Project Name">P</prop></header><body>'
    '<tu tuid="1"><prop type="x-status">final</prop><tuv xml:lang="en-US"><seg>Hello &amp; bye</seg></tuv>'
    '<tuv xml:lang="de"><seg>Hallo</seg></tuv></tu>'
    '<tu><tuv xml:lang="en-US"><seg>Two</seg></tuv><tuv xml:lang="de"><seg></seg></tuv></tu>'
    '<tu tuid="1"><tuv xml:lang="en-US"><seg>Three</seg></tuv></tu>'
    "</body></tmx>\n"
)

XLIFF = (
    '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="a.txt" source-language="en" target-language="fr" datatype="html"><header/><body>'
    '<trans-unit id="a"><source>One</source><target state="translated">Un</target></trans-unit>'
    '<trans-unit id="b"><source>Two</source><target></target></trans-unit>'
    "</body></file></xliff>\n"
)


@pytest.fixture
def tmx_file(tmp_path):
    path = tmp_path / "sample.tmx"
    path.write_text(TMX, encoding="utf-8")
    return path


@pytest.fixture
def xliff_file(tmp_path):
    path = tmp_path / "sample.xlf"
    path.write_text(XLIFF, encoding="utf-8")
    return path


@pytest.fixture
def write(tmp_path):
    def _write(name, content):
        path = tmp_path / name
        path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
        return path

    return _write


@pytest.fixture
def xmllint():
    """Checks written XML with xmllint: well-formed always, and valid for
    the schema of XLIFF 1.2 or TMX."""
    return check_xml


def canonical_xml(path) -> bytes:
    """The document without the white space between elements (the host
    writers indent, the engine's do not), in canonical form."""
    root = etree.parse(str(path)).getroot()
    for element in root.iter():
        if element.text is not None and not element.text.strip() and len(element):
            element.text = None
        if element.tail is not None and not element.tail.strip():
            element.tail = None
    return etree.tostring(root, method="c14n")


@pytest.fixture
def same_xml():
    """Asserts that two XML files hold the same elements, text and attributes."""
    def check(path, other):
        assert canonical_xml(path) == canonical_xml(other)

    return check
