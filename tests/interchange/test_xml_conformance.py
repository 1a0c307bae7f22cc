"""XML as every XML processor reads it, on every public road: line ends
normalised, namespace-ill-formed documents refused, unknown XLIFF versions
refused, and one rule for a tuv with two segs."""

import pytest
from lxml import etree

import tesra
import tesra.importers as importers
from tesra import Tesra, _tesra_native as native, parse, stream
from tesra.parsers.tmx.models import TmxParseMode

# As a Windows tool saves it: CR LF everywhere, a lone CR, an escaped CR that
# must stay, white space in attribute values, and a unit with inline markup
# (read through its XML fragment).
CRLF_TMX = (
    b'<?xml version="1.0" encoding="UTF-8"?>\r\n<tmx version="1.4">\r\n'
    b'<header srclang="en" creationtool="Tool\r\nX" creationtoolversion="1" datatype="plaintext"'
    b' segtype="sentence" adminlang="en" o-tmf="x"/>\r\n<body>\r\n'
    b'<tu tuid="a\tb"><tuv xml:lang="en"><seg>line 1\r\nline 2\rline 3&#13;</seg></tuv>\r\n'
    b'<tuv xml:lang="de"><seg>Zeile\r\n</seg></tuv></tu>\r\n'
    b'<tu tuid="c"><tuv xml:lang="en"><seg>x\r\ny<ph>p\r\nq</ph></seg></tuv>'
    b'<tuv xml:lang="de"><seg>z</seg></tuv></tu>\r\n</body>\r\n</tmx>\r\n'
)

CRLF_XLIFF = (
    b'<?xml version="1.0"?>\r\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\r\n'
    b'<file original="a.txt" source-language="en" target-language="fr" datatype="plaintext"><body>\r\n'
    b'<trans-unit id="1"><source>one\r\ntwo&#xD;</source><target>un\r\ndeux</target></trans-unit>\r\n'
    b"</body></file></xliff>\r\n"
)


def units(document):
    if isinstance(document, Tesra):
        document = document.document
    if not hasattr(document, "data"):  # a streaming document: (id, unit) pairs
        return [unit for _id, unit in document.items]
    return list(document.data.values()) if isinstance(document.data, dict) else list(document.data)


def read_routes(path):
    """(name, document) for every public road that reads a whole file."""
    yield "parse.file", parse.file(str(path))
    yield "Tesra.parse", Tesra.parse(str(path))
    streamed = stream.file(str(path))
    yield "stream.file", streamed


def texts(document):
    out = []
    for unit in units(document):
        targets = {locale: target.text for locale, target in unit.targets.items()}
        out.append((unit.source, unit.target, targets))
    return out


def test_windows_line_ends_read_as_lxml_reads_them(write):
    path = write("crlf.tmx", CRLF_TMX)
    tree = etree.fromstring(CRLF_TMX)
    segs = [seg.xpath("string()") for seg in tree.iter("seg")]
    assert segs[0] == "line 1\nline 2\nline 3\r"
    for name, document in read_routes(path):
        got = texts(document)
        assert got[0] == (segs[0], None, {"de": "Zeile\n"}), name
        assert got[1][0].startswith("x\ny"), name
        if name != "stream.file":  # a stream takes its header as it reads
            header = document.document if isinstance(document, Tesra) else document
            assert header.export_origin == "Tool X 1", name
    xliff = write("crlf.xlf", CRLF_XLIFF)
    for name, document in read_routes(xliff):
        ((source, target, targets),) = texts(document)
        assert (source, target or targets["fr"]) == ("one\ntwo\r", "un\ndeux"), name


@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_conversions_write_line_feeds_and_keep_an_escaped_cr(write, tmp_path, xmllint, output):
    # The engine converts flat units itself; the unit with markup makes it
    # leave the whole file to the host conversion.
    flat = write("flat.tmx", CRLF_TMX.split(b"<tu tuid=\"c\">")[0] + b"</body></tmx>")
    target = tmp_path / f"native.{output}"
    assert native.convert_interchange(str(flat), str(target), "tmx", output, target_language="de") == 1
    converted = [target]
    for source in (flat, write("crlf.tmx", CRLF_TMX)):
        target = tmp_path / f"host-{source.stem}.{output}"
        getattr(importers, f"convert_tmx_to_{output}")(str(source), str(target))
        converted.append(target)
    for target in converted:
        xmllint(target)
        assert b"\r" not in target.read_bytes(), target
        assert units(parse.file(str(target)))[0].source == "line 1\nline 2\nline 3\r", target


def test_po_carriage_returns_survive_conversion_to_xliff(write, tmp_path):
    source = write("cr.po", b'msgid ""\nmsgstr ""\n"Language: fr\\n"\n\nmsgid "a\\r\\nb"\nmsgstr "c\\rd"\n')
    target = tmp_path / "cr.xlf"
    native.convert_interchange(str(source), str(target), "po", "xliff")
    assert b"\r" not in target.read_bytes()
    (unit,) = units(parse.file(str(target)))
    assert (unit.source, unit.target) == ("a\r\nb", "c\rd")


NAMESPACE_FAULTS = [
    (' xmlns:xml="urn:x"', "a", "xml namespace prefix mapped to wrong URI"),
    (' xmlns:xmlns="urn:x"', "a", "redefinition of the xmlns prefix is forbidden"),
    (' xmlns:p=""', "a", "empty XML namespace is not allowed"),
    ("", "a<p:x/>", "namespace prefix p on x is not defined"),
    (' p:a="1"', "a", "namespace prefix p for a on tmx is not defined"),
    (' xmlns:p="u" xmlns:q="u" p:a="1" q:a="2"', "a", "namespaced attribute a in u redefined"),
]


@pytest.mark.parametrize("attributes, seg, message", NAMESPACE_FAULTS)
def test_namespace_ill_formed_documents_are_refused_like_lxml(write, tmp_path, attributes, seg, message):
    body = (
        f'<tmx version="1.4"{attributes}><header srclang="en"/><body><tu><tuv xml:lang="en">'
        f"<seg>{seg}</seg></tuv></tu></body></tmx>"
    )
    with pytest.raises(etree.XMLSyntaxError):
        etree.fromstring(body.encode())
    path = write("ns.tmx", body)
    for read in (parse.file, Tesra.parse, lambda p: units(stream.file(p))):
        refused_naming_file(lambda: read(str(path)), path, message)
    refused_naming_file(lambda: importers.convert_tmx_to_xliff(str(path), str(tmp_path / "out.xlf")), path, message)


def refused_naming_file(call, path, message):
    with pytest.raises(ValueError, match=message) as caught:
        call()
    assert repr(str(path)) in str(caught.value) or str(caught.value).startswith(str(path))
    return str(caught.value).replace(str(path), "")


MALFORMED = [
    ("cut.tmx", '<tmx version="1.4"><header srclang="en"/><body><tu><tuv xml:lang="en"><seg>a</seg></tuv></tmx>',
     "end tag </tmx> does not match start tag <tu>"),
    ("decl.tmx", '<?xml version="1.0" encoding=""UTF-8"?>\n<tmx version="1.4"><header srclang="en"/><body>'
     '<tu><tuv xml:lang="en"><seg>a</seg></tuv></tu></body></tmx>', "malformed XML declaration"),
    ("cut.xlf", '<xliff version="1.2"><file original="f" source-language="en" target-language="de"><body>'
     '<trans-unit id="1"><source>a</source></body></file></xliff>', "trans-unit"),
]


@pytest.mark.parametrize("name, body, message", MALFORMED)
def test_engine_faults_name_the_file_on_every_public_road(write, tmp_path, name, body, message):
    path = write(name, body)
    kind = "tmx" if name.endswith(".tmx") else "xliff"
    roads = [
        parse.file, Tesra.parse, lambda p: units(stream.file(p)),
        lambda p: stream.file(p).export.po(str(tmp_path / "out.po")),
        lambda p: stream.file(p).export.tmx(str(tmp_path / "out.tmx")),
        getattr(importers, f"import_{kind}"),
    ]
    if kind == "tmx":
        roads.append(lambda p: importers.convert_tmx_to_xliff(p, str(tmp_path / "out.xlf")))
    for read in roads:
        # The source is at fault, never the output the road was writing.
        message_error = refused_naming_file(lambda: read(str(path)), path, message)
        assert "out." not in message_error
    assert not any(tmp_path.glob("out.*"))


@pytest.mark.parametrize("version", ["3.0", "", "1.x"])
def test_unknown_xliff_versions_are_refused_on_every_road(write, tmp_path, version):
    path = write(
        "v.xlf",
        f'<xliff version="{version}"><file original="f" source-language="en" target-language="de"><body>'
        '<trans-unit id="1"><source>a</source><target>b</target></trans-unit></body></file></xliff>',
    )
    message = f'unsupported XLIFF version "{version}"'
    for read in (parse.file, Tesra.parse, lambda p: units(stream.file(p)), importers.import_xliff):
        refused_naming_file(lambda: read(str(path)), path, message)
    for output in ("tmx", "po"):
        with pytest.raises(ValueError, match=message):
            native.convert_interchange(str(path), str(tmp_path / f"out.{output}"), "xliff", output)


TWO_SEGS = (
    '<tmx version="1.4"><header srclang="en"/><body><tu tuid="1">'
    '<tuv xml:lang="en"><seg>S</seg><seg>T</seg></tuv>'
    '<tuv xml:lang="de"><seg>A</seg><seg>C</seg></tuv></tu></body></tmx>'
)


def test_a_tuv_with_two_segs_reads_its_first_on_every_road(write, tmp_path):
    path = write("segs.tmx", TWO_SEGS)
    documents = [document for _name, document in read_routes(path)]
    documents += [
        importers.import_tmx(str(path), progress=False),
        *(importers.stream_tmx(str(path), mode=mode) for mode in TmxParseMode),
        importers.stream_tmx(str(path), "en", "de", mode=TmxParseMode.TEXT),
    ]
    for document in documents:
        (unit,) = units(document)
        assert unit.source == "S"
        assert (unit.target or unit.targets["de"].text) == "A"
    for output in ("tmx", "xliff"):
        # The engine's text-mode conversion, and the conversions as users call them.
        engine = tmp_path / f"engine.{output}"
        assert native.convert_interchange(str(path), str(engine), "tmx", output, "en", "de", mode="text") == 1
        host = tmp_path / f"host.{output}"
        getattr(importers, f"convert_tmx_to_{output}")(str(path), str(host))
        for target in (engine, host):
            (unit,) = units(parse.file(str(target)))
            assert (unit.source, unit.target or unit.targets["de"].text) == ("S", "A"), target


# -- comments, processing instructions and document types -----------------------------

# A file whose prolog holds one long node (a comment, a processing
# instruction, a document type's internal subset) and whose unit holds a
# short one.
PROLOG_TMX = (
    '<?xml version="1.0" encoding="UTF-8"?>\n{prolog}\n<tmx version="1.4"><header srclang="en"'
    ' creationtool="t" creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x"/>'
    '<body><tu tuid="u"><tuv xml:lang="en"><seg>a<!--c-->b</seg></tuv>'
    '<tuv xml:lang="de"><seg>x<?p q?>y</seg></tuv></tu></body></tmx>\n'
)
PROLOG_XLIFF = (
    '<?xml version="1.0" encoding="UTF-8"?>\n{prolog}\n'
    '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="f" source-language="en" target-language="de" datatype="plaintext"><body>'
    '<trans-unit id="u"><source>a<!--c-->b</source><target>x<?p q?>y</target></trans-unit></body></file></xliff>\n'
)
LONG_NODES = {
    "comment": "<!--{}-->",
    "processing instruction": "<?licence {}?>",
    "internal subset": '<!DOCTYPE root [<!ENTITY e "{}"><!-- ]> --><?p ]>?>]>',
    "markup declarations": "<!DOCTYPE root [{}]>",
}
# What fills each node: a line of words, or of markup declarations.
FILLERS = {"markup declarations": '<!ENTITY e "]>"><!ELEMENT e (#PCDATA)>\n'}

# The growth of the peak memory of a fresh process that reads its first
# argument: parses it, regenerates it to its third, or writes a stream of it
# as XLIFF there, as its second says.
PEAK_SCRIPT = """
import sys, tesra
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
before = peak()
path, route = sys.argv[1], sys.argv[2]
if route == "write":
    tesra.write.xliff(tesra.stream.file(path), sys.argv[3])
else:
    document = tesra.parse.file(path)
    assert document.data["u"].source == "ab", document.data["u"]
if route == "regen":
    regen = getattr(tesra.parse.write.regen, path.rsplit(".", 1)[1].replace("xlf", "xliff"))
    regen(document, path, sys.argv[3])
print(peak() - before)
"""


def peak_growth(path, route, output):
    import subprocess
    import sys

    command = [sys.executable, "-c", PEAK_SCRIPT, str(path), route, str(output)]
    return int(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


@pytest.mark.parametrize("node", sorted(LONG_NODES))
@pytest.mark.parametrize("layout,suffix", [(PROLOG_TMX, "tmx"), (PROLOG_XLIFF, "xlf")])
@pytest.mark.parametrize("route", ["read", "regen", "write"])
def test_a_long_prolog_node_is_passed_over_not_held(node, layout, suffix, route, tmp_path):
    path = tmp_path / f"prolog.{suffix}"
    text = FILLERS.get(node, "no use at all \n") * (66_000_000 // len(FILLERS.get(node, "no use at all \n")))
    path.write_text(layout.format(prolog=LONG_NODES[node].format(text)), encoding="utf-8")
    grown = peak_growth(path, route, tmp_path / "out")
    # What the route costs a file of no such node (its modules, its
    # buffers) is not the node's: only what the long node adds counts.
    small = tmp_path / f"small.{suffix}"
    small.write_text(layout.format(prolog=LONG_NODES[node].format(FILLERS.get(node, "no use at all \n"))),
                     encoding="utf-8")
    grown -= peak_growth(small, route, tmp_path / "small-out")
    assert path.stat().st_size > 64_000_000
    assert grown < 16 * 1024, f"{node}: the route grew by {grown // 1024} MiB"
    if route == "regen":
        assert (tmp_path / "out").read_bytes() == path.read_bytes()


# The XML library reads the header of an XLIFF file: in UTF-16 it is handed
# the document from its first element on, as in UTF-8.
@pytest.mark.parametrize("node", ["comment", "markup declarations"])
def test_a_long_prolog_node_of_a_utf16_xliff_is_passed_over_not_held(node, tmp_path):
    path = tmp_path / "prolog.xlf"
    filler = FILLERS.get(node, "no use at all \n")
    text = filler * (24_000_000 // len(filler))
    document = PROLOG_XLIFF.replace("UTF-8", "UTF-16").format(prolog=LONG_NODES[node].format(text))
    path.write_bytes(document.encode("utf-16"))
    del document, text
    assert peak_growth(path, "read", tmp_path / "out") < 32 * 1024


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
def test_the_header_of_an_xliff_after_its_prolog_is_read_in_any_encoding(encoding, tmp_path):
    path = tmp_path / "header.xlf"
    document = PROLOG_XLIFF.replace("UTF-8", encoding.upper()).replace(
        "<body>", '<header><prop-group><prop prop-type="x-po-header-flags">fuzzy</prop></prop-group></header><body>'
    )
    path.write_bytes(document.format(prolog='<!DOCTYPE xliff [<!ENTITY e "]><header>">]><!-- <file> -->').encode(encoding))
    read = parse.file(str(path))
    assert read.extensions["po_header_flags"] == "fuzzy"
    assert [(unit.source, unit.target) for unit in units(read)] == [("ab", "xy")]


# A comment of the internal subset that ends "--->" still ends there: what
# follows it ("]>" in an entity value) is no end of the document type.
@pytest.mark.parametrize("length", [10, 200_000], ids=["short", "long"])
@pytest.mark.parametrize("layout,suffix", [(PROLOG_TMX, "tmx"), (PROLOG_XLIFF, "xlf")])
def test_a_subset_comment_ending_in_three_dashes_reads_on_every_route(layout, suffix, length, tmp_path):
    path = tmp_path / f"dashes.{suffix}"
    prolog = '<!DOCTYPE root [<!-- ' + "x" * length + ' ---><!ENTITY e "]><tu>">]>'
    path.write_text(layout.format(prolog=prolog), encoding="utf-8")
    document = parse.file(str(path))
    for read in (document, stream.file(str(path))):
        assert [(unit.source, unit.target or unit.targets["de"].text) for unit in units(read)] == [("ab", "xy")]
    regen = getattr(parse.write.regen, "tmx" if suffix == "tmx" else "xliff")
    regen(document, str(path), str(tmp_path / "out"))
    assert (tmp_path / "out").read_bytes() == path.read_bytes()


# An XML declaration or a processing instruction target longer than the
# read buffer would be held whole by every reader: each route refuses it,
# naming the file.
ABSURD_NODES = {
    "declaration": '<?xml version="1.0"' + " " * 70_000 + "?>",
    "declared encoding": '<?xml version="1.0" encoding="' + "x" * 70_000 + '"?>',
    "target": "<?" + "t" * 70_000 + " x?>",
}


@pytest.mark.parametrize("node", sorted(ABSURD_NODES))
@pytest.mark.parametrize("layout,suffix", [(PROLOG_TMX, "tmx"), (PROLOG_XLIFF, "xlf")])
def test_an_absurd_declaration_or_target_is_refused_naming_the_file(node, layout, suffix, tmp_path):
    path = tmp_path / f"absurd.{suffix}"
    text = layout.format(prolog="")
    if node.startswith("declar"):
        text = text.replace('<?xml version="1.0" encoding="UTF-8"?>', ABSURD_NODES[node])
    else:
        text = text.replace("\n", "\n" + ABSURD_NODES[node], 1)
    path.write_text(text, encoding="utf-8")
    fine = tmp_path / f"fine.{suffix}"
    fine.write_text(layout.format(prolog=""), encoding="utf-8")
    out = str(tmp_path / "out")
    regen = getattr(parse.write.regen, "tmx" if suffix == "tmx" else "xliff")
    routes = [
        lambda: parse.file(str(path)),
        lambda: units(stream.file(str(path))),
        lambda: tesra.write.xliff(stream.file(str(path)), out),
        lambda: regen(parse.file(str(fine)), str(path), out),
    ]
    if suffix == "tmx":
        routes.append(lambda: tesra.convert.tmx_to_xliff(str(path), out))
    for route in routes:
        with pytest.raises(ValueError, match="longer than") as refused:
            route()
        assert str(path) in str(refused.value)


def read_outcome(path):
    """The units read, or the refusal with the file's name taken out."""
    try:
        return [(unit.source, unit.target) for unit in units(parse.file(str(path)))]
    except ValueError as error:
        assert path.name in str(error)
        return str(error).replace(str(path), "FILE")


@pytest.mark.parametrize("layout,suffix", [(PROLOG_TMX, "tmx"), (PROLOG_XLIFF, "xlf")])
@pytest.mark.parametrize(
    "node",
    [
        "<?licence {}\x01?>", '<!DOCTYPE root [<!ENTITY e "{}\x02">]>', "<!-- {} -- -->", "<?licence {}",
        '<!DOCTYPE root [<!ENTITY e "{}">',
    ],
)
def test_a_long_prolog_node_reads_as_a_short_one(layout, suffix, node, tmp_path):
    outcomes = []
    for length in (10, 200_000):
        path = tmp_path / f"node.{suffix}"
        path.write_text(layout.format(prolog=node.format("x" * length)), encoding="utf-8")
        outcomes.append(read_outcome(path))
    assert outcomes[0] == outcomes[1]
