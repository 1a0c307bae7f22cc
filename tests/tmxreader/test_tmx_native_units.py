"""Units the engine builds equal the units the element reader builds from
the same XML, in every mode and language setting, and a whole-file native
read equals the extractor's."""

import re

import pytest

from tesra import importers
from tesra.parsers.tmx.extraction import TmxExtractor
from tesra.parsers.tmx.models import TmxParseMode
from tesra.parsers.tmx.xml_utils import iterparse_safe

from .conftest import _generated_body

# Every shape of unit the element reader distinguishes, and the ones the
# engine must leave to it (namespaced markup, Unicode white space, PO data).
RICH = (
    # inline codes of every kind, nested containers, pair ids
    '<tu tuid="codes"><tuv xml:lang="en"><seg>Ä <bpt i="1" x="a&amp;b">&lt;b&gt;</bpt>bold<ept i="1">&lt;/b&gt;</ept>'
    '<hi type="x"> in <sub>sub <ph/> text</sub> hi</hi><hi i="7">x</hi><hi id="" i="">y</hi>'
    '<it pos="Begin">[</it><it pos="end">]</it><it>|</it><ut>u</ut><x id="9"/><foo/>'
    '<hi>g</hi><bpt i="__generated_5">q</bpt> end</seg></tuv>'
    '<tuv xml:lang="de-de"><seg>Z <ph x="1" xml:space="preserve">&#x1F600;</ph> ü</seg></tuv></tu>'
    # comments, processing instructions and CDATA inside segments and codes
    '<tu tuid="comments"><tuv xml:lang="en"><seg>a<!-- c -->b<?pi x?>c<![CDATA[<d>]]><ph>o<!--x-->p<b/>q</ph>t</seg></tuv>'
    '<tuv xml:lang="de"><seg><!-- only --></seg></tuv><tuv xml:lang="fr"><seg>r<!-- c --></seg></tuv></tu>'
    # sub elements inside codes: where they stand in the code's content, and their attributes
    '<tu tuid="subs"><tuv xml:lang="en"><seg>a <ph x="1">&lt;a t="<sub type="x-t q,%=" datatype="html">St\u00e4'
    '<!--c-->rt<ph>y</ph></sub>" u="<sub>\U0001F600</sub>"&gt;</ph> b <bpt i="2">&lt;<sub/>b&gt;</bpt>c'
    '<ept i="2">&lt;/b&gt;</ept></seg></tuv></tu>'
    # attribute values with literal white space and references
    '<tu tuid="attrs"><tuv xml:lang="en"><seg><ph a="x\ty\nz" b="&#9;&#10;">v</ph></seg></tuv></tu>'
    # metadata, properties and notes of every kind
    '<tu tuid="props" changedate="20240101T000000Z" creationdate="C" creationid="me" lastusagedate="L"'
    ' changeid="ch" usagecount="0012">'
    '<prop type="X-Status">approved</prop><prop type="x-foo-status"> Rejected </prop><prop type="status">bogus</prop>'
    '<prop type="x-project">P</prop><prop type="x-system">S</prop><prop type="x-context">K</prop>'
    '<note>  first note </note><note></note><prop type="x-comment"> second </prop><prop type="Note">third</prop>'
    '<prop type="x-domain">dom</prop><prop type="x-previous-id">p1</prop><prop type="x-previous-source-text">ps</prop>'
    '<prop type="x-next-target">nt</prop><prop type="x-next-other">no</prop><prop type="My Custom-Type">c</prop>'
    '<prop>untyped</prop><prop type="x-custom">a</prop><prop type="x-custom">b</prop>'
    '<tuv xml:lang="en"><seg>props</seg></tuv><tuv xml:lang="de"><seg>Eigen</seg></tuv></tu>'
    # a target variant's own notes and properties; a source variant's are not read
    '<tu tuid="variant-meta"><tuv xml:lang="en"><note>src</note><seg>s</seg></tuv><tuv xml:lang="de">'
    '<prop type="x-Reviewer">R</prop><note> checked </note><prop type="plain">p</prop><prop>u</prop>'
    '<prop type="">e</prop><note></note><seg>d</seg></tuv></tu>'
    '<tu tuid="usage" usagecount="abc"><tuv xml:lang="en"><seg>u</seg></tuv></tu>'
    '<tu tuid="usage-long" usagecount="1234567890123456789" changeid=""><tuv xml:lang="en"><seg>u</seg></tuv></tu>'
    '<tu tuid="creator-only" creationid="me"><tuv xml:lang="en"><seg>c</seg></tuv></tu>'
    '<tu tuid="key-only"><prop type="x-key">k</prop><tuv xml:lang="en"><seg>k</seg></tuv></tu>'
    '<tu tuid="field-types"><prop type="X-Project">P</prop><prop type="x-Key">K</prop><prop type="x-status">pending'
    '</prop><prop type="x-Next-Id">n</prop><tuv xml:lang="en"><seg>f</seg></tuv></tu>'
    '<tu tuid="empty-date" changedate=""><note>n</note><tuv xml:lang="en"><seg>e</seg></tuv></tu>'
    '<tu tuid="empty-adjacent"><prop type="x-next-id"></prop><tuv xml:lang="en"><seg>e</seg></tuv></tu>'
    # languages: variants, repeats, plain lang, missing lang and seg, two segs
    '<tu tuid="langs"><tuv xml:lang="EN_us"><seg>one<ph/></seg></tuv><tuv xml:lang="en-GB"><seg>two</seg></tuv>'
    '<tuv lang="de"><seg>drei<ph/></seg></tuv><tuv xml:lang="" lang="fr"><seg>quatre</seg></tuv>'
    '<tuv xml:lang="de"><seg>vier</seg><seg>fünf</seg></tuv><tuv><seg>none</seg></tuv>'
    '<tuv xml:lang="it"><note>no seg</note></tuv><tuv xml:lang="pt_br"><seg></seg></tuv></tu>'
    '<tu><tuv xml:lang="en"><seg>no id<ph/></seg></tuv></tu>'
    # no markup, yet more than a flat record: repeated languages, two segs
    '<tu tuid="two-sources"><tuv xml:lang="en"><seg>one</seg></tuv><tuv xml:lang="en-GB"><seg>two</seg></tuv>'
    '<tuv xml:lang="de"><seg>x</seg></tuv><tuv xml:lang="de-AT"><seg>y</seg></tuv></tu>'
    '<tu tuid="two-segs"><tuv xml:lang="en"><seg>one</seg><seg>two</seg></tuv>'
    '<tuv xml:lang="de"><seg>x</seg><seg>y</seg></tuv></tu>'
    '<tu tuid="empty-target"><tuv xml:lang="en"><seg>s</seg></tuv><tuv xml:lang="de"><seg></seg></tuv></tu>'
    # a variant naming no language after the source; a target's props of one type
    '<tu tuid="unlabelled"><tuv xml:lang="en"><seg>s<ph/></seg></tuv><tuv><seg>none</seg></tuv></tu>'
    '<tu tuid="variant-props"><tuv xml:lang="en"><seg>s<ph/></seg></tuv><tuv xml:lang="de"><prop type="x-A">1</prop>'
    '<prop type="x-a">2</prop><prop>3</prop><prop>4</prop><prop type="x-a#2">5</prop><seg>d</seg></tuv></tu>'
    # left to the element reader
    '<tu tuid="unicode-note"><note>\u00a0spaced\u00a0</note><tuv xml:lang="en"><seg>x</seg></tuv></tu>'
    '<tu tuid="kelvin"><prop type="x-\u212aey">v</prop><tuv xml:lang="en"><seg>x</seg></tuv></tu>'
    '<tu tuid="ns" xmlns:t="urn:t"><tuv xml:lang="en"><seg>a<t:ph t:x="1"/><ph t:y="2"/></seg></tuv></tu>'
    '<tu><prop type="x-po-msgid">m</prop><prop type="x-po-plural-index">0</prop>'
    '<tuv xml:lang="en"><seg>po</seg></tuv></tu>'
    '<tu><tuv xml:lang="en"><seg>after po<ph/></seg></tuv></tu>'
    '<tu><prop type="x-po-msgid-plural">ms</prop><prop type="x-po-plural-index">1</prop>'
    '<tuv xml:lang="en"><seg>po 2</seg></tuv></tu>'
)

HEADER = '<header srclang="en" tgtlang="de" creationtool="Tool" creationtoolversion="2"/>'

SETTINGS = [
    pytest.param({}, id="default"),
    pytest.param({"mode": TmxParseMode.TEXT}, id="text"),
    pytest.param({"mode": TmxParseMode.TEXT_WITH_STATUS}, id="text-status"),
    pytest.param({"target_language": "de"}, id="requested-target"),
    pytest.param({"target_language": "de-DE", "mode": TmxParseMode.TEXT_WITH_STATUS}, id="regional-target"),
    pytest.param({"source_language": "en-US", "domain": "web"}, id="regional-source"),
]


def _without_po_units(body):
    # The text modes read PO properties of units without markup as plain
    # text, like any property; only the element reader looks at them there.
    return "".join(unit for unit in re.findall(r"<tu[ >].*?</tu>", body) if "x-po-" not in unit)


def _element_reader_units(path, settings):
    """What the element reader makes of every ``tu``, with the header the
    extractor would have."""
    reference = TmxExtractor(path, **settings)
    reference._initialize_from_file()
    reference.close()
    if not reference.native_source:
        # A header without a source leaves it to the first unit: the reader
        # knows it once that unit is read.
        learned = TmxExtractor(path, **settings)
        list(learned._extract())
        reference._sync_native_metadata(learned._native_reader)
    units = []
    for _event, element in iterparse_safe(path, ("end",), "{*}tu"):
        units.append(reference.extract_element(element)[1])
    return units, reference


def _native_units(path, settings):
    extractor = TmxExtractor(path, **settings)
    items = list(extractor._extract())
    return [unit for _unit_id, unit in items], extractor


# A first unit without a tuid, read as a flat record, still counts for the
# ids the element reader gives the later units without one.
UNNAMED_FIRST = '<tu><tuv xml:lang="en"><seg>plain</seg></tuv><tuv xml:lang="de"><seg>p</seg></tuv></tu>' + RICH


@pytest.mark.parametrize("settings", SETTINGS)
@pytest.mark.parametrize("body", [RICH, _generated_body(25), UNNAMED_FIRST], ids=["rich", "generated", "unnamed-first"])
def test_engine_units_equal_the_element_reader(write_tmx, body, settings):
    if settings.get("mode", TmxParseMode.FULL) is not TmxParseMode.FULL:
        body = _without_po_units(body)
    path = write_tmx(body, header=HEADER)
    expected, _ = _element_reader_units(path, settings)
    actual, _ = _native_units(path, settings)
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected, strict=True):
        assert got == want


def test_headerless_file_with_a_default_namespace(write_tmx, tmp_path):
    path = tmp_path / "ns.tmx"
    path.write_text(
        '<tmx xmlns="urn:x" version="1.4"><body>'
        '<tu tuid="a"><tuv xml:lang="fr"><seg>un <ph x="1">p</ph></seg></tuv><tuv xml:lang="es"><seg>uno</seg></tuv></tu>'
        '</body></tmx>',
        encoding="utf-8",
    )
    expected, _ = _element_reader_units(str(path), {})
    actual, extractor = _native_units(str(path), {})
    assert actual == expected
    assert extractor.target_locales == ("es",)
    assert actual[0].source.startswith("un ") and list(actual[0].targets) == ["es"]


@pytest.mark.parametrize("settings", SETTINGS)
def test_whole_file_read_equals_the_extractor(write_tmx, hosted_import_tmx, settings):
    # PO units leave a whole file to the host reader: without them the
    # engine reads this one whole.
    path = write_tmx(_without_po_units(RICH), header=HEADER)
    mode = settings.get("mode", TmxParseMode.FULL)
    options = {k: v for k, v in settings.items() if k != "mode"}
    native = importers.import_tmx(path, mode=mode, progress=False, **options)
    hosted = hosted_import_tmx(path, mode=mode, progress=False, **options)
    assert native.data == hosted.data
    for field in ("source_locale", "target_locale", "target_locales", "source_language", "target_language",
                  "target_languages", "export_origin", "export_timestamp", "extensions"):
        assert getattr(native, field) == getattr(hosted, field), field


@pytest.mark.parametrize("header", ['<header srclang="*all*"/>', ""], ids=["all", "none"])
@pytest.mark.parametrize("first", ["<tu><tuv xml:lang=\"en\"><seg>plain</seg></tuv></tu>", ""], ids=["plain", "rich"])
def test_units_take_the_source_the_first_unit_names(write_tmx, hosted_import_tmx, header, first):
    """Without a source in the header, the first unit's first language is
    the source of every unit: of those built in the engine, of those the
    element reader reads, on the whole-file road as on the stream."""
    path = write_tmx(first + RICH, header=header)
    expected, _ = _element_reader_units(path, {})
    actual, extractor = _native_units(path, {})
    assert actual == expected
    assert extractor.native_source == "en"
    codes = next(unit for unit in actual if unit.extensions.get("unit_id") == "codes")
    assert codes.source.startswith("Ä ") and list(codes.targets) == ["de-DE"]
    body = _without_po_units(first + RICH)
    path = write_tmx(body, name="whole.tmx", header=header)
    whole = importers.import_tmx(path, progress=False)
    assert whole.data == hosted_import_tmx(path, progress=False).data
    assert all("en" not in unit.targets for unit in whole.data.values())


def _short_texts_body(count):
    """Units whose short texts (codes, dates, property values, notes) repeat
    and differ in many more ways than the engine keeps at hand, with ids
    that are or are not ASCII and values equal to another unit's id."""
    units = []
    for n in range(count):
        uid = f"ü{n}" if n % 11 == 0 else f"u{n}"
        units.append(
            f'<tu tuid="{uid}" changedate="2024{n % 97:04d}T000000Z">'
            f'<prop type="x-domain">u{(n + 1) % count}</prop><prop type="x-k{n % 3}">{uid}</prop>'
            f'<note>n{n % 700}</note>'
            f'<tuv xml:lang="en"><seg>a{n % 613} <ph x="{n % 5}">&lt;{n % 389}&gt;</ph>b{n}</seg></tuv>'
            f'<tuv xml:lang="de"><seg>c{n % 613} <ph x="{n % 5}">&lt;{n % 389}&gt;</ph></seg></tuv></tu>'
        )
    return "".join(units)


def test_engine_units_with_many_short_texts_equal_the_element_reader(write_tmx, hosted_import_tmx):
    path = write_tmx(_short_texts_body(1500), header=HEADER)
    expected, _ = _element_reader_units(path, {})
    actual, _ = _native_units(path, {})
    assert actual == expected
    assert importers.import_tmx(path, progress=False).data == hosted_import_tmx(path, progress=False).data


@pytest.mark.parametrize("markup", ["<!-- a -- b -->", "<!-- a --->", "<!--\x01-->", "<?p \x01?>", "<?XmL x?>", "<?a:b x?>"])
@pytest.mark.parametrize("where", ["tu", "seg"])
def test_malformed_comments_in_rich_units_are_refused_on_every_road(write_tmx, hosted_import_tmx, markup, where):
    """The engine leaves such a unit to the XML parser, which refuses it,
    naming the file and the unit."""
    inner = f"<tuv xml:lang=\"en\"><seg>a<ph/>{markup if where == 'seg' else ''}</seg></tuv>"
    path = write_tmx(f'<tu tuid="u">{markup if where == "tu" else ""}{inner}</tu>', header=HEADER)
    messages = set()
    for read in (importers.import_tmx, hosted_import_tmx):
        with pytest.raises(ValueError) as caught:
            read(path, progress=False)
        messages.add(str(caught.value))
    [message] = messages
    assert message.startswith(f"invalid XML in '{path}', unit 'u': ")


# A variant that names no language is in the file's source language: the
# header's, else none (written back as "und"). A code makes a unit one the
# engine leaves to its element reader; texts are compared without its token.
NO_LANGUAGE = {
    "none anywhere": ("", '<tu tuid="a"><tuv><seg>one</seg></tuv></tu><tu tuid="b"><tuv><seg>t<ph/>wo</seg></tuv></tu>',
                      {"a": ("one", {}), "b": ("two", {})}),
    "header names the source": (
        '<header srclang="en"/>',
        '<tu tuid="a"><tuv><seg>Hello</seg></tuv><tuv xml:lang="de"><seg>Hallo</seg></tuv></tu>'
        '<tu tuid="b"><tuv xml:lang="de"><seg>Welt<ph/></seg></tuv><tuv lang=""><seg>World<ph/></seg></tuv></tu>',
        {"a": ("Hello", {"de": "Hallo"}), "b": ("World", {"de": "Welt"})}),
}


def untokened(text):
    return re.sub(r"\{TESRA_P\d+\}", "", text)


@pytest.mark.parametrize("header, body, expected", NO_LANGUAGE.values(), ids=NO_LANGUAGE.keys())
def test_a_variant_without_a_language_is_the_source_on_every_road(write_tmx, hosted_import_tmx, header, body,
                                                                  expected):
    import tesra

    path = write_tmx(body, header=header)
    roads = {
        "element reader": dict(zip("ab", _element_reader_units(path, {})[0])),
        "engine": dict(zip("ab", _native_units(path, {})[0])),
        "whole": importers.import_tmx(path, progress=False).data,
        "hosted": hosted_import_tmx(path, progress=False).data,
        "stream": dict(tesra.stream.tmx(path).items),
        "parallel": tesra.parse.tmx_parallel(path).data,
    }
    for road, units in roads.items():
        got = {key: (untokened(unit.source), {locale: untokened(target.text)
                                              for locale, target in unit.targets.items()})
               for key, unit in units.items()}
        assert got == expected, road
