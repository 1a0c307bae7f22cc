import pytest
from lxml import etree


def _tmx_document(body, header='<header srclang="en" tgtlang="de" creationtool="Tool" creationtoolversion="2"/>'):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">'
        f"{header}<body>{body}</body></tmx>\n"
    )


def _element(xml):
    """A parsed element; ``xml:`` and a ``t:`` prefix are declared for it."""
    wrapped = f'<w xmlns:t="urn:t">{xml}</w>'
    return etree.fromstring(wrapped)[0]


@pytest.fixture
def hosted_import_tmx(monkeypatch):
    """``import_tmx`` on the host road: the engine's whole-file read declines."""
    from tesra import importers
    from tesra._routes import tmx

    def _import(path, **options):
        with monkeypatch.context() as patch:
            patch.setattr(tmx, "try_native_materialize", lambda *args, **kwargs: None)
            return importers.import_tmx(path, **options)

    return _import


@pytest.fixture
def write_tmx(tmp_path):
    def _write(body, name="in.tmx", **kwargs):
        path = tmp_path / name
        path.write_text(_tmx_document(body, **kwargs), encoding="utf-8")
        return str(path)

    return _write


def _generated_body(count):
    """Units of every kind the reader distinguishes: plain, with inline
    codes, with properties and notes, and PO plural forms."""
    units = []
    for n in range(count):
        kind = n % 5
        if kind == 0:
            units.append(
                f'<tu tuid="u{n}"><tuv xml:lang="en"><seg>Plain {n} %s {{name}}</seg></tuv>'
                f'<tuv xml:lang="de"><seg>Schlicht {n}</seg></tuv></tu>'
            )
        elif kind == 1:
            units.append(
                f'<tu tuid="u{n}"><tuv xml:lang="en"><seg>Click <bpt i="1">[b]</bpt>here {n}'
                f'<ept i="1">[/b]</ept> now</seg></tuv><tuv xml:lang="de"><seg>Hier <ph x="1"/>{n}</seg></tuv></tu>'
            )
        elif kind == 2:
            units.append(
                f'<tu tuid="u{n}" changedate="20240101T000000Z" creationid="me"><prop type="x-status">reviewed</prop>'
                f'<note>note {n}</note><prop type="x-custom">v{n}</prop>'
                f'<tuv xml:lang="en"><seg>Props {n}</seg></tuv><tuv xml:lang="de"><seg>Eigen {n}</seg></tuv></tu>'
            )
        elif kind == 3:
            units.append(
                f'<tu tuid="po{n}[0]"><prop type="x-po-msgid">one {n}</prop><prop type="x-po-plural-index">0</prop>'
                f'<tuv xml:lang="en"><seg>one {n}</seg></tuv><tuv xml:lang="de"><seg>ein {n}</seg></tuv></tu>'
            )
        else:
            units.append(
                f'<tu tuid="po{n - 1}[1]"><prop type="x-po-msgid-plural">many {n}</prop>'
                f'<prop type="x-po-plural-index">1</prop>'
                f'<tuv xml:lang="en"><seg>many {n}</seg></tuv><tuv xml:lang="de"><seg>viele {n}</seg></tuv></tu>'
            )
    return "".join(units)


@pytest.fixture
def xml_element():
    return _element


@pytest.fixture
def generated_tmx(write_tmx):
    def _generate(count, name="gen.tmx"):
        return write_tmx(_generated_body(count), name=name)

    return _generate
