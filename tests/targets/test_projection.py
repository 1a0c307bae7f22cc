"""Projection of read units, and the preparation of documents for export."""

import copy

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tesra.data.structure import (
    BaseStructure,
    CodePart,
    Data,
    Plural,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    UnitMap,
)
from tesra.data.tag_types import TieData, TieType
from tesra import placeholders
from tesra.export_projection import prepare_export_data, prepare_export_document
from tesra.parsers import projection as pj
from tesra.types.content import TagIntegrityError, TagSyntax, UnsupportedTagPolicy

T = TagSyntax
OFF = dict(runtime_placeholders=False, inline_placeholders=False)
TAGS = dict(tag_syntax=T.XLIFF_20, native_syntax=T.HTML, unsupported_tags=UnsupportedTagPolicy.ERROR)


def bold_tags(side="source"):
    ties = {"o": TieData(id="1", type=TieType.B_OPEN, pair_id="p", original_name="b", original_text="<b>"),
            "c": TieData(id="2", type=TieType.B_CLOSE, pair_id="p", original_name="b", original_text="</b>")}
    parts = [TextPart("a "), CodePart("o"), TextPart("%s & b"), CodePart("c")]
    return ties, parts


def tagged_unit():
    ties, parts = bold_tags()
    return Data(
        source="a %s & b",
        target="x %s & b",
        tags=Tags(source_tag_map=ties, source_parts=parts, target_tag_map=copy.deepcopy(ties),
                  target_parts=[TextPart("x "), CodePart("o"), TextPart("%s & b"), CodePart("c")]),
        targets={"fr": TargetData(text="f %s & b", tags=TargetTags(
            tag_map=copy.deepcopy(ties), parts=[TextPart("f "), CodePart("o"), TextPart("%s & b"), CodePart("c")]))},
    )


# -- project_items ---------------------------------------------------------------


def test_pass_through_yields_the_source_objects(source_cls):
    odd = object()
    unit = Data(source="s")
    source = source_cls([("u", unit), odd])
    out = list(pj.project_items(source, include_tags=False, **TAGS, **OFF))
    assert out[0][1] is unit and out[1] is odd
    assert source.closed >= 1


def test_rendering_in_place_without_placeholders():
    unit = tagged_unit()
    ((unit_id, out),) = pj.project_items([("u", unit)], include_tags=True, **TAGS, **OFF)
    assert out is unit
    assert out.source == 'a <sc id="1" rid="p"/>%s &amp; b<ec id="2" rid="p"/>'
    assert out.target.startswith('x <sc id="1"') and out.targets["fr"].text.startswith('f <sc id="1"')


def test_rendered_units_stay_exportable_and_projectable():
    ((_, out),) = pj.project_items([("u", tagged_unit())], include_tags=True, **TAGS)
    # Placeholders projected, then the tags written into the texts: the
    # unit's parts still reproduce its texts.
    assert out.tags.source_parts == [TextPart(out.source)] and out.tags.source_tag_map == {}
    assert out.targets["fr"].tags.parts == [TextPart(out.targets["fr"].text)]
    prepared = prepare_export_data(out, resolve_placeholders=True)
    assert prepared.source == out.source
    again = pj.project_data(out, tag_syntax=T.XLIFF_20, native_syntax=T.XLIFF_20,
                            unsupported_tags=UnsupportedTagPolicy.ERROR)
    assert again.tags.source_parts == [TextPart(again.source)]


def test_tag_rendering_rules():
    ties, parts = bold_tags()
    only_target = Data(source="src <", target="tgt <",
                       targets={"de": TargetData(text="a %s & b", tags=TargetTags(tag_map=ties, parts=parts)),
                                "it": TargetData(text=None, tags=TargetTags())})
    ((_, out),) = pj.project_items([("u", only_target)], include_tags=True, **TAGS, **OFF)
    assert (out.source, out.target) == ("src <", "tgt <")
    assert out.targets["de"].text.startswith("a <sc") and out.targets["it"].text is None
    plain = Data(source="a < b")
    ((_, out),) = pj.project_items([("u", plain)], include_tags=True, **TAGS, **OFF)
    assert out.source == "a < b"
    no_target = Data(source="a %s & b", tags=Tags(source_tag_map=ties, source_parts=parts))
    out = pj.project_data(no_target, **TAGS, **OFF)
    assert out is not no_target and out.target is None and out.source.startswith("a <sc")
    assert no_target.source == "a %s & b"
    bare = Data(source="s")
    copied = pj.project_data(bare, **TAGS, **OFF)
    assert copied == bare and copied is not bare


def test_placeholders_projected_but_tags_kept():
    unit = Data(source="Hello %s", extensions={"flags": "c-format, no-wrap"})
    ((_, out),) = pj.project_items([("u", unit)], include_tags=False, **TAGS)
    assert out is not unit and "%s" not in out.source and "<" not in out.source
    bad = Data(source="s", extensions={"flags": 3})
    with pytest.raises(TypeError):
        list(pj.project_items([("u", bad)], include_tags=False, **TAGS))


@pytest.mark.parametrize(
    "items, error",
    [
        ([("u", Data(source="s")), ("u", "text")], TypeError),
        ([("u", Data(source="s")), ("u", Data(source="s"), 1)], TypeError),
        ([("u", Data(source="s")), ("u", Data(source="", tags=Tags(source_parts=[CodePart("x")])))],
         TagIntegrityError),
    ],
)
def test_failing_item_closes_the_source(items, error, source_cls):
    source = source_cls(items)
    stream = pj.project_items(source, include_tags=True, **TAGS)
    next(stream)
    with pytest.raises(error):
        next(stream)
    assert source.closed == 1


def test_closing_rules(source_cls):
    source = source_cls([("u", Data(source="a")), ("v", Data(source="b"))])
    stream = pj.project_items(source, include_tags=False, **TAGS)
    assert source.closed == 0  # nothing happens at the call
    next(stream)
    stream.close()
    assert source.closed == 1
    failing = source_cls([("u", Data(source="a"))], fail_at=1)
    stream = pj.project_items(failing, include_tags=False, **TAGS)
    next(stream)
    with pytest.raises(OSError):
        next(stream)
    assert failing.closed == 1
    empty = source_cls([])
    assert list(pj.project_items(empty, include_tags=False, **TAGS, **OFF)) == []
    assert empty.closed >= 1
    untouched = source_cls([])
    pj.project_items(untouched, include_tags=True, **TAGS).close()
    assert untouched.closed == 0
    with pytest.raises(TypeError):
        pj.project_items([], include_tags=1, **TAGS)
    with pytest.raises(TypeError):
        pj.project_items([], include_tags=True, tag_syntax="html", native_syntax=T.HTML,
                         unsupported_tags=UnsupportedTagPolicy.ERROR)


# Units after the first of a stream that projection would give back equal
# skip the engine; whatever a unit holds, the stream must give exactly what
# the full placeholder step gives, errors included.
TEXTS = st.text(alphabet=st.sampled_from(list("ab 01%s{}$~\\()<x") + ["\u00e9", "\u202f", "\ud800"]), max_size=8)
FLAGS = st.sampled_from([{}, {"flags": None}, {"flags": ""}, {"flags": "c-format"},
                         {"flags": "no-c-format, python-brace-format"}, {"flags": 3}])


@st.composite
def unit_builders(draw):
    """A function making fresh, equal units (the full step gets its own copy)."""
    source, target = draw(TEXTS), draw(st.none() | TEXTS)
    entries = draw(st.lists(st.tuples(st.sampled_from(["de", "fr", "x\ud800"]), st.none() | TEXTS,
                                      st.booleans(), st.booleans()), max_size=2))
    tagged, plural, extensions = draw(st.booleans()), draw(st.booleans()), draw(FLAGS)

    def build():
        return Data(
            source=source,
            target=target,
            tags=Tags(source_parts=[TextPart(source)] if source else []) if tagged else None,
            plural=Plural(variant="") if plural else None,
            targets={locale: TargetData(text=text, tags=TargetTags(parts=[TextPart(text)] if text else [])
                                        if with_tags else None, plural=Plural(variant="") if with_plural else None)
                     for locale, text, with_tags, with_plural in entries},
            extensions=dict(extensions),
        )

    return build


def _outcome(run):
    try:
        return "ok", run()
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return type(error), str(error)


@settings(max_examples=300, deadline=None)
@given(unit_builders(), st.sampled_from([(True, True), (True, False), (False, True)]),
       st.sampled_from([None, ["c-printf"], ["python-brace", "qt-arg"]]))
def test_stream_gives_what_the_full_placeholder_step_gives(build, switches, syntaxes):
    runtime, inline = switches
    options = dict(runtime_placeholders=runtime, inline_placeholders=inline, placeholder_syntaxes=syntaxes)
    unit = build()
    streamed = _outcome(lambda: list(pj.project_items(
        [("first", Data(source="first")), ("u", unit)], include_tags=False, **TAGS, **options))[1][1])
    full = _outcome(lambda: pj._project_placeholders(build(), **options))
    if full[0] == "ok" or "flags" not in unit.extensions or unit.extensions["flags"] is not None:
        assert streamed == full
    else:
        # An extension value that is not a text is refused by the engine's
        # reading of the unit, not by projection: a unit projection leaves
        # alone is passed on without that reading, like export preparation does.
        assert streamed in (full, ("ok", unit))
    assert unit == build()  # the given unit is never changed


@pytest.mark.parametrize("include_tags", [False, True])
@pytest.mark.parametrize("switches", [(True, True), (False, False), (False, True)])
def test_unit_map_gives_what_the_stream_gives(include_tags, switches):
    runtime, inline = switches
    options = dict(include_tags=include_tags, **TAGS, runtime_placeholders=runtime, inline_placeholders=inline,
                   placeholder_syntaxes=None)

    def units():
        plural = Data(source="one", plural=Plural(variant=""))
        return {"plain": Data(source="plain", targets={"de": TargetData(text="schlicht")}), "ph": Data(source="Hi %s"),
                "tagged": tagged_unit(), "plural": plural, "last": Data(source="{n} left")}

    def snapshot(pairs):
        return [(unit_id, repr(unit)) for unit_id, unit in pairs]

    given = units()
    mapped = pj._project_unit_map(given, **options)
    assert type(mapped) is UnitMap and mapped.order_version == 0
    streamed = snapshot(pj.project_items(units().items(), **options))
    assert snapshot(mapped.items()) == streamed
    assert given["plain"] == units()["plain"]
    in_place = units()
    pj._project_in_place(in_place, **options)
    assert snapshot(in_place.items()) == streamed
    for bad in ({"a": Data(source="a"), "b": "not a unit"}, {"a": Data(source="a"), 2: Data(source="b")},
                {"a": Data(source="a"), "b": Data(source="b", extensions={"flags": 3})}):
        streamed = _outcome(lambda: snapshot(pj.project_items(bad.items(), **options)))
        assert _outcome(lambda: snapshot(pj._project_unit_map(bad, **options).items())) == streamed


def test_stream_options_hold_for_every_unit():
    with pytest.raises(ValueError):  # checked by the engine at the first unit, however plain
        next(pj.project_items([("a", Data(source="a"))], include_tags=False, **TAGS,
                              placeholder_syntaxes=["no-such-syntax"]))
    units = [("a", Data(source="{n} %s")), ("b", Data(source="x")), ("c", Data(source="{n} %s"))]
    out = list(pj.project_items(units, include_tags=False, **TAGS,
                                placeholder_syntaxes=(name for name in ["c-printf"])))
    assert [unit.source.startswith("{n} ") and "%s" not in unit.source for _, unit in (out[0], out[2])] == [
        True, True]


def test_plural_forms_are_handed_out_as_they_were():
    # A reader completes the first form of a plural entry when it reads a
    # later one; what the consumer already holds must not change with it.
    def read():
        first = Data(source="file", plural=Plural(variant=""))
        yield "m[0]", first
        first.plural.variant = "files"
        yield "m[1]", Data(source="files", plural=Plural(variant="files"))

    out = list(pj.project_items(read(), include_tags=False, **TAGS))
    assert out[0][1].plural.variant == ""


# -- export preparation -----------------------------------------------------------


def test_prepare_export_data():
    plain = Data(source="s", targets={"de": TargetData(text="t")})
    assert prepare_export_data(plain, resolve_placeholders=True) is plain
    projected = placeholders.project_data(Data(source="Hi %s", target="Salut %s"))
    assert "%s" not in projected.source
    resolved = prepare_export_data(projected, resolve_placeholders=True)
    assert (resolved.source, resolved.target) == ("Hi %s", "Salut %s")
    literal = prepare_export_data(projected, resolve_placeholders=False)
    assert literal.source == projected.source
    only_entry = Data(source="s", targets={"de": TargetData(text="t", tags=TargetTags(parts=[TextPart("t")]))})
    assert prepare_export_data(only_entry, resolve_placeholders=True) is not only_entry
    # Parts of text alone that spell another translation (read inside
    # segment markers, then changed) give way to the translation.
    changed = Data(source="s", target="new", tags=Tags(target_parts=[TextPart("old")]),
                   targets={"de": TargetData(text="neu", tags=TargetTags(parts=[TextPart("alt")]))})
    for resolve in (True, False):
        prepared = prepare_export_data(changed, resolve_placeholders=resolve)
        assert (prepared.tags.target_parts, prepared.targets["de"].tags) == ([], None)
    with pytest.raises(TypeError):
        prepare_export_data(plain, resolve_placeholders=None)


def test_prepare_export_document():
    data = {"a": Data(source="a")}
    document = BaseStructure("en", "de", data, ("de",), extensions={"k": 1})
    prepared = prepare_export_document(document, resolve_placeholders=True)
    assert type(prepared) is StreamingStructure and prepared.extensions == {"k": 1}
    assert prepared.extensions is not document.extensions and prepared.target_locales == ("de",)
    data["b"] = Data(source="b")  # a live view, read when the writer pulls
    assert [unit_id for unit_id, _ in prepared.items] == ["a", "b"]
    with pytest.raises(TypeError):
        prepare_export_document(data, resolve_placeholders=True)


@pytest.mark.parametrize("stop", ["exhausted", "error", "consumer", "before start"])
def test_prepared_items_close_their_source(stop, source_cls):
    items = [("a", Data(source="a")), ("b", "not a unit")] if stop == "error" else [
        ("a", Data(source="a")), ("b", Data(source="b"))]
    source = source_cls(items)
    document = StreamingStructure("en", None, source)
    prepared = prepare_export_document(document, resolve_placeholders=False).items
    if stop == "exhausted":
        assert len(list(prepared)) == 2
    elif stop == "error":
        next(prepared)
        with pytest.raises(TypeError, match=r"^tuple\[str, tesra.data.structure.Data\] object expected"):
            next(prepared)
    elif stop == "consumer":
        next(prepared)
        prepared.close()
    else:
        prepared.close()
    assert source.closed == (0 if stop == "before start" else 1)


# The stream preparation reads units straight from their objects and shares
# with the given unit what resolution leaves equal; whatever a unit holds, it
# must give what resolving (or literalising) the unit on its own gives.
def _alone(unit, resolve):
    if unit.tags is None and all(entry.tags is None for entry in unit.targets.values()):
        return unit
    return (placeholders.resolve_data if resolve else placeholders.literalize_data)(unit)


def _streamed(unit, resolve):
    document = StreamingStructure("en", None, [("u", unit)])
    return next(iter(prepare_export_document(document, resolve_placeholders=resolve).items))[1]


class _Text(str):
    pass


def _preparation_cases():
    projected = placeholders.project_data(tagged_unit())
    tokens_only = placeholders.project_data(Data(source="Hi %s {n}", targets={"de": TargetData(text="x")}))
    tokens_only.targets["de"].text = "Hallo {TESRA_P2} {TESRA_P1}"
    unknown_token = placeholders.project_data(Data(source="Hi %s", target="Salut {TESRA_P7}"))
    broken = placeholders.project_data(tagged_unit())
    del next(iter(broken.tags.source_tag_map.values())).attributes["tesra.placeholder.token"]
    textless = placeholders.project_data(tagged_unit())
    textless.targets["fr"].text = None
    subclassed = placeholders.project_data(tagged_unit())
    subclassed.source = _Text(subclassed.source)
    odd_value = placeholders.project_data(tagged_unit())
    next(iter(odd_value.tags.source_tag_map.values())).attributes["x"] = _Text("1")
    return {
        "plain": Data(source="s", targets={"de": TargetData(text="t")}),
        "codes, never projected": tagged_unit(),
        "projected codes and placeholders": projected,
        "runtime only": placeholders.project_data(Data(source="%d of %s", target="%d von %s")),
        "target of tokens only": tokens_only,
        "unknown token": unknown_token,
        "broken metadata": broken,
        "tags without text": textless,
        "str subclass text": subclassed,
        "str subclass attribute": odd_value,
        "empty tags": Data(source="s", tags=Tags(), targets={"de": TargetData(text=None, tags=TargetTags())}),
    }


@pytest.mark.parametrize("resolve", [True, False])
@pytest.mark.parametrize("name", list(_preparation_cases()))
def test_stream_preparation_gives_what_each_unit_alone_gives(name, resolve):
    unit = _preparation_cases()[name]
    before = repr(unit)
    alone = _outcome(lambda: repr(_alone(_preparation_cases()[name], resolve)))
    assert _outcome(lambda: repr(_streamed(unit, resolve))) == alone
    assert repr(unit) == before  # the given unit is never changed
    if alone[0] == "ok" and alone[1] == before:
        assert _streamed(unit, resolve) is unit  # nothing to prepare: the unit itself goes on


@settings(max_examples=200, deadline=None)
@given(unit_builders(), st.booleans(), st.booleans())
def test_stream_preparation_of_projected_units(build, inline, resolve):
    try:
        unit = placeholders.project_data(build(), inline_placeholders=inline)
    except (TypeError, ValueError):  # flags that are not a text, texts over the limit
        unit = build()
    before = repr(unit)
    streamed, alone = _outcome(lambda: repr(_streamed(unit, resolve))), _outcome(lambda: repr(_alone(unit, resolve)))
    if streamed != alone:
        # A unit with nothing to resolve is handed on unread, as one without
        # tags is: a text it cannot encode, or an extension that is not a
        # text, is then the writer's to report.
        assert alone[0] in (UnicodeEncodeError, TypeError) and streamed == ("ok", before)
    assert repr(unit) == before


def test_prepared_unit_shares_what_resolution_leaves_equal():
    unit = placeholders.project_data(tagged_unit(), runtime_placeholders=False)  # codes only: parts stay
    meta = unit.meta  # made on this first read; shared from then on
    prepared = _streamed(unit, True)
    assert prepared == placeholders.resolve_data(unit) and prepared is not unit
    assert prepared.meta is meta and prepared.tags.source_parts is unit.tags.source_parts
    assert prepared.targets["fr"].tags.parts is unit.targets["fr"].tags.parts
