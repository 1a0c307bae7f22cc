"""Inline content independent of any tag syntax, and its renderers.

A segment is the document model's sequence of text runs and code references
together with a table of inline codes keyed by those references. Each code
records what boundary it marks, what it means and the native tag it was read
from, so it can be written again in any supported tag syntax.
"""

from __future__ import annotations

import html
import re
from collections.abc import Iterable, Iterator, Mapping, Sequence
from enum import unique

from tesra.compat import StrEnum
from tesra.core.checks import check_str, expected_type_error, type_label
from tesra.core.records import FRESH, record, value_record
from tesra.data.structure import CodePart, TextPart
from tesra.data.tag_types import TagSyntax, TieData, TieType, UnsupportedTagPolicy

__all__ = [
    "ConversionDiagnostic",
    "ConversionOutcome",
    "ConversionReport",
    "InlineCode",
    "InlineCodeKind",
    "InlineSemantic",
    "NativeCode",
    "Segment",
    "TagAttribute",
    "TagIntegrityError",
    "TagSyntax",
    "UnsupportedTagPolicy",
    "iter_rendered",
    "legacy_parts_match_text",
    "render_segment",
    "segment_from_legacy",
]


@unique
class InlineCodeKind(StrEnum):
    """What boundary an inline code marks."""

    OPEN = "open"
    CLOSE = "close"
    STANDALONE = "standalone"
    ISOLATED_OPEN = "isolated-open"
    ISOLATED_CLOSE = "isolated-close"
    ANNOTATION_OPEN = "annotation-open"
    ANNOTATION_CLOSE = "annotation-close"


@unique
class InlineSemantic(StrEnum):
    """What an inline code means, whatever syntax it is written in."""

    GENERIC = "generic"
    EMPHASIS = "emphasis"
    STRONG = "strong"
    LINK = "link"
    LINE_BREAK = "line-break"
    IMAGE = "image"
    VARIABLE = "variable"
    ANNOTATION = "annotation"


@unique
class ConversionOutcome(StrEnum):
    """How one code fared in a conversion."""

    EXACT = "exact"
    PLACEHOLDER = "placeholder"
    DROPPED = "dropped"


class TagIntegrityError(ValueError):
    """Inline codes that are inconsistent, or that cannot be written as asked."""


# ---------------------------------------------------------------------------
# Frozen value records


def _frozen(cls: type) -> type:
    """A frozen, slotted dataclass whose fields are type-checked on construction.

    Field types are read from ``_checks_``: (name, class, may be None,
    label). Only the container type of tuple fields is checked.
    """
    checks = cls.__dict__["_checks_"]
    del cls._checks_

    def __post_init__(self) -> None:
        for name, expected, optional, label in checks:
            value = getattr(self, name)
            if value is None and optional:
                continue
            if expected is int:
                ok = type(value) is int or (isinstance(value, int) and type(value) is not bool)
            elif issubclass(expected, StrEnum) or expected.__module__ == __name__:
                ok = type(value) is expected
            else:
                ok = isinstance(value, expected)
            if not ok:
                raise expected_type_error(label, value)

    cls.__post_init__ = __post_init__
    return value_record(cls)


def _spec(name: str, expected: type, optional: bool = False) -> tuple[str, type, bool, str]:
    label = type_label(expected) + (" or None" if optional else "")
    return (name, expected, optional, label)


@_frozen
class TagAttribute:
    """One attribute of a native tag; the value is unescaped."""

    namespace: str | None
    name: str
    value: str

    _checks_ = (_spec("namespace", str, True), _spec("name", str), _spec("value", str))


@_frozen
class NativeCode:
    """A tag as its own syntax wrote it."""

    syntax: TagSyntax
    name: str
    namespace: str | None = None
    attributes: tuple = ()
    payload: str | None = None
    equivalent_text: str | None = None

    _checks_ = (
        ("syntax", TagSyntax, False, "tesra.types.content.TagSyntax"),
        _spec("name", str),
        _spec("namespace", str, True),
        _spec("attributes", tuple),
        _spec("payload", str, True),
        _spec("equivalent_text", str, True),
    )


@_frozen
class InlineCode:
    """One code of a segment."""

    id: str
    kind: InlineCodeKind
    semantic: InlineSemantic
    pair_id: str | None
    alignment_id: str | None
    text_offset: int
    order: int
    native: NativeCode

    _checks_ = (
        _spec("id", str),
        ("kind", InlineCodeKind, False, "tesra.types.content.InlineCodeKind"),
        ("semantic", InlineSemantic, False, "tesra.types.content.InlineSemantic"),
        _spec("pair_id", str, True),
        _spec("alignment_id", str, True),
        _spec("text_offset", int),
        _spec("order", int),
        ("native", NativeCode, False, "tesra.types.content.NativeCode"),
    )


@_frozen
class ConversionDiagnostic:
    """One finding about one code in a conversion."""

    code_id: str
    source_syntax: TagSyntax
    destination_syntax: TagSyntax
    outcome: ConversionOutcome
    message: str

    _checks_ = (
        _spec("code_id", str),
        ("source_syntax", TagSyntax, False, "tesra.types.content.TagSyntax"),
        ("destination_syntax", TagSyntax, False, "tesra.types.content.TagSyntax"),
        ("outcome", ConversionOutcome, False, "tesra.types.content.ConversionOutcome"),
        _spec("message", str),
    )


@_frozen
class ConversionReport:
    """The findings of one conversion."""

    diagnostics: tuple = ()

    _checks_ = (_spec("diagnostics", tuple),)

    @property
    def is_exact(self) -> bool:
        return not self.diagnostics


# ---------------------------------------------------------------------------
# Segment


_PART_TYPES = (TextPart, CodePart)
_PART_LABEL = "tesra.data.structure.TextPart or tesra.data.structure.CodePart"
_CODE_LABEL = "tesra.types.content.InlineCode or None"


def _code_at(codes: Mapping, ref: str) -> InlineCode | None:
    code = codes.get(ref)
    if code is None or type(code) is InlineCode:
        return code
    raise expected_type_error(_CODE_LABEL, code)


@record
class Segment:
    """A text with inline codes: parts in reading order and the codes they name."""

    parts: list = FRESH
    codes: dict = FRESH

    @property
    def plain_text(self) -> str:
        """The text runs with each code's equivalent text, where it has one."""
        pieces = []
        codes = self.codes
        for part in self.parts:
            cls = type(part)
            if cls is TextPart:
                pieces.append(part.value)
            elif cls is CodePart:
                code = _code_at(codes, part.ref)
                if code is not None and code.native.equivalent_text is not None:
                    pieces.append(code.native.equivalent_text)
            else:
                raise expected_type_error(_PART_LABEL, part)
        return "".join(pieces)

    def validate(self) -> None:
        """Raise TagIntegrityError on the first broken invariant; change nothing."""
        seen: set[str] = set()
        pairs: dict[str, set[InlineCodeKind]] = {}
        codes = self.codes
        for part in self.parts:
            cls = type(part)
            if cls is TextPart:
                continue
            if cls is not CodePart:
                raise expected_type_error(_PART_LABEL, part)
            ref = part.ref
            if ref in seen:
                raise TagIntegrityError(f"Inline code {ref!r} is referenced more than once")
            code = _code_at(codes, ref)
            if code is None:
                raise TagIntegrityError(f"Inline code reference {ref!r} is dangling")
            seen.add(ref)
            if code.pair_id is not None:
                pairs.setdefault(code.pair_id, set()).add(code.kind)
        unreferenced = sorted(key for key in codes if key not in seen)
        if unreferenced:
            raise TagIntegrityError(
                "Inline codes are not referenced by parts: " + ", ".join(unreferenced)
            )
        for pair_id, kinds in pairs.items():
            if kinds == _ONLY_OPEN or kinds == _ONLY_CLOSE:
                raise TagIntegrityError(f"Inline pair {pair_id!r} is incomplete")


_ONLY_OPEN = frozenset({InlineCodeKind.OPEN})
_ONLY_CLOSE = frozenset({InlineCodeKind.CLOSE})


# ---------------------------------------------------------------------------
# Segments from the document model's parts and tag maps

_PLACEHOLDER_PREFIX = "tesra.placeholder."
_TOKEN_ATTRIBUTE = "tesra.placeholder.token"


def _optional_text_attribute(attributes: Mapping, name: str) -> str | None:
    value = attributes.get(name)
    if value is None or isinstance(value, str):
        return value
    raise expected_type_error("str or None", value)


def legacy_parts_match_text(text: str, parts: Iterable, tag_map: Mapping | None = None) -> bool:
    """Whether ``parts`` still reproduce ``text``.

    Ordinary inline codes are invisible in the text; a projected placeholder
    counts as its token.
    """
    check_str(text)
    if tag_map is not None and type(tag_map) is not dict and not isinstance(tag_map, Mapping):
        raise expected_type_error("dict or None", tag_map)
    pieces = []
    for part in parts:
        cls = type(part)
        if cls is TextPart:
            pieces.append(part.value)
        elif cls is CodePart:
            if tag_map is None:
                continue
            tie = tag_map.get(part.ref)
            if tie is None:
                continue
            if type(tie) is not TieData:
                raise expected_type_error("tesra.data.tag_types.TieData", tie)
            token = _optional_text_attribute(tie.attributes, _TOKEN_ATTRIBUTE)
            if token is not None:
                pieces.append(token)
        else:
            raise expected_type_error(_PART_LABEL, part)
    return "".join(pieces) == text


def _tie_type(tie_type: object) -> str:
    if type(tie_type) is not TieType:
        raise expected_type_error("tesra.data.tag_types.TieType", tie_type)
    return tie_type._value_


def _kind(tie_type: TieType) -> InlineCodeKind:
    value = _tie_type(tie_type)
    if value.endswith(".open"):
        return InlineCodeKind.OPEN
    if value.endswith(".close"):
        return InlineCodeKind.CLOSE
    return InlineCodeKind.STANDALONE


def _semantic(tie_type: TieType) -> InlineSemantic:
    value = _tie_type(tie_type)
    if value.startswith(("b.", "strong.")):
        return InlineSemantic.STRONG
    if value.startswith(("i.", "em.")):
        return InlineSemantic.EMPHASIS
    if value.startswith("a."):
        return InlineSemantic.LINK
    if tie_type is TieType.BR:
        return InlineSemantic.LINE_BREAK
    if tie_type is TieType.IMG:
        return InlineSemantic.IMAGE
    if value.startswith("var."):
        return InlineSemantic.VARIABLE
    return InlineSemantic.GENERIC


def _default_name(tie_type: TieType) -> str:
    return _tie_type(tie_type).partition(".")[0]


def _inline_code(code: TieData, syntax: TagSyntax) -> InlineCode:
    if type(code) is not TieData:
        raise expected_type_error("tesra.data.tag_types.TieData", code)
    attributes = code.attributes
    native_attributes = []
    for name, value in attributes.items():
        check_str(name)
        check_str(value)
        if not name.startswith(_PLACEHOLDER_PREFIX):
            native_attributes.append(TagAttribute(None, name, value))
    _optional_text_attribute(attributes, _TOKEN_ATTRIBUTE)
    alignment_id = _optional_text_attribute(attributes, "xid")
    if not alignment_id:
        alignment_id = _optional_text_attribute(attributes, "i")
    name = code.original_name
    if not name:
        name = _default_name(code.type)
    native = NativeCode(
        syntax,
        name,
        None,
        tuple(native_attributes),
        code.original_text,
        _optional_text_attribute(attributes, "equiv-text"),
    )
    return InlineCode(
        code.id,
        _kind(code.type),
        _semantic(code.type),
        code.pair_id,
        alignment_id,
        code.position,
        code.order,
        native,
    )


def _plain_segment(text: str) -> Segment:
    return Segment([TextPart(text)] if text else [], {})


def segment_from_legacy(
    text: str, parts: Sequence, tag_map: Mapping, *, syntax: TagSyntax
) -> Segment:
    """The segment of ``text`` from its legacy parts and tag map.

    Parts that no longer reproduce the text are ignored: the result is then
    the plain text as one run.
    """
    check_str(text)
    if type(syntax) is not TagSyntax:
        raise expected_type_error("tesra.types.content.TagSyntax", syntax)
    if not parts or not legacy_parts_match_text(text, parts, tag_map):
        return _plain_segment(text)
    if not isinstance(tag_map, Mapping):
        raise expected_type_error("dict", tag_map)
    codes = {}
    for key, tie in tag_map.items():
        check_str(key)
        codes[key] = _inline_code(tie, syntax)
    segment = Segment(list(parts), _lone_partners(codes))
    segment.validate()
    return segment


def _lone_partners(codes: dict) -> dict:
    """The codes, each opening or closing code whose partner is not among
    them (an XLIFF ``bx`` whose ``ex`` is in another unit) made a lone code
    of its position: it pairs with nothing in this segment."""
    kinds: dict[str, set] = {}
    for code in codes.values():
        if code.pair_id is not None:
            kinds.setdefault(code.pair_id, set()).add(code.kind)
    lone = {pair for pair, seen in kinds.items() if seen == _ONLY_OPEN or seen == _ONLY_CLOSE}
    if not lone:
        return codes
    return {
        key: InlineCode(code.id, code.kind, code.semantic, None, code.alignment_id, code.text_offset, code.order,
                        code.native) if code.pair_id in lone else code
        for key, code in codes.items()
    }


# ---------------------------------------------------------------------------
# Renderers


def _escape(value: str) -> str:
    return value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _escape_attribute(value: str) -> str:
    return html.escape(value, quote=True)


# IDML is XML too: its text runs sit between CharacterStyleRange elements, so
# they are escaped like every other markup syntax's runs.
_ESCAPED_SYNTAXES = frozenset(
    {
        TagSyntax.HTML,
        TagSyntax.TMX_14,
        TagSyntax.XLIFF_12,
        TagSyntax.XLIFF_20,
        TagSyntax.XLIFF_21,
        TagSyntax.IDML,
    }
)


def _escape_text(value: str, syntax: TagSyntax) -> str:
    if syntax in _ESCAPED_SYNTAXES:
        return _escape(value)
    return value


def _unsupported(code: InlineCode, syntax: TagSyntax, policy: UnsupportedTagPolicy) -> str:
    if policy is UnsupportedTagPolicy.DROP:
        return ""
    if policy is UnsupportedTagPolicy.PLACEHOLDER:
        return '&lt;tesra-code id="' + _escape_attribute(code.id) + '"/&gt;'
    raise TagIntegrityError(
        f"Inline code {code.id!r} ({code.native.name!r}) cannot be represented as {syntax._value_}"
    )


# -- HTML -------------------------------------------------------------------

_HTML_ALLOWED = frozenset(
    {
        "abbr", "b", "bdi", "bdo", "cite", "code", "data", "dfn", "i", "kbd", "mark", "q",
        "rp", "rt", "ruby", "s", "samp", "small", "span", "sub", "sup", "time", "u", "wbr",
    }
)  # fmt: skip
_SEMANTIC_HTML = {
    InlineSemantic.STRONG: "strong",
    InlineSemantic.EMPHASIS: "em",
    InlineSemantic.LINK: "a",
    InlineSemantic.LINE_BREAK: "br",
    InlineSemantic.IMAGE: "img",
    InlineSemantic.VARIABLE: "var",
}
# Elements whose own markup, read from an HTML file, may be written back as it
# was: the inline elements above and those the semantics produce.
_HTML_PAYLOAD_ELEMENTS = _HTML_ALLOWED | frozenset(_SEMANTIC_HTML.values())
_INTERCHANGE_ELEMENTS = frozenset({"bpt", "bx", "ec", "ept", "ex", "it", "ph", "sc", "ut", "x"})
# Possessive runs: the name always takes the longest run, so backtracking into
# it (quadratic on a long payload that fails to match) can change nothing.
_WRAPPED_TAG = re.compile(r"\s*+</?([A-Za-z][A-Za-z0-9:-]*+)[^>]*+>\s*+")
# What a browser reads as one attribute name: anything else (a blank, a quote,
# "=", "/", ">") would let one stored name become several attributes.
_ATTRIBUTE_NAME = re.compile(r"[A-Za-z_:][-A-Za-z0-9_:.]*")
_URL_NOISE = re.compile(r"[\s\x00-\x20]+")
_UNSAFE_SCHEMES = ("javascript:", "vbscript:", "data:text/html")

# One start or end tag in the plain shape every HTML tokenizer reads the same
# way: a name, attributes with double-, single- or unquoted values, an
# optional self-closing slash.
_HTML_SPACE = "[ \\t\\n\\r\\f]"
_HTML_ATTRIBUTE = (
    rf"{_HTML_SPACE}+([A-Za-z_:][-A-Za-z0-9_:.]*)"
    rf"(?:{_HTML_SPACE}*={_HTML_SPACE}*(\"[^\"]*\"|'[^']*'|[^\s\"'=<>`]+))?"
)
_HTML_TAG = re.compile(
    rf"<(/?)([A-Za-z][A-Za-z0-9]*)((?:{_HTML_ATTRIBUTE})*){_HTML_SPACE}*/?>"
)
_HTML_ATTRIBUTE_ITEM = re.compile(_HTML_ATTRIBUTE)


def _unsafe_url(value: str) -> bool:
    return _URL_NOISE.sub("", value.lower()).startswith(_UNSAFE_SCHEMES)


def _attribute_allowed(name: str, value: str) -> bool:
    if _ATTRIBUTE_NAME.fullmatch(name) is None:
        return False
    lowered = name.lower()
    if lowered.startswith(("on", "xmlns")) or lowered == "style":
        return False
    # Any attribute may carry a URL (href, src, action, formaction, poster,
    # xlink:href, ...): a script scheme is dropped whatever the name.
    return not _unsafe_url(value)


def _html_attributes(attributes: Iterable[TagAttribute]) -> str:
    pieces = []
    for attribute in attributes:
        if _attribute_allowed(attribute.name, attribute.value):
            pieces.append(
                f' {_escape_attribute(attribute.name.lower())}="{_escape_attribute(attribute.value)}"'
            )
    return "".join(pieces)


def _safe_html_name(code: InlineCode) -> str:
    name = _SEMANTIC_HTML.get(code.semantic)
    if name is not None:
        return name
    name = code.native.name.lower()
    if name in _INTERCHANGE_ELEMENTS:
        match = _WRAPPED_TAG.fullmatch(code.native.payload or "")
        if match is not None:
            name = match.group(1).lower()
    return name if name in _HTML_ALLOWED else ""


def _html_payload(payload: str) -> str | None:
    """An HTML code's own markup, made safe; None when it is not one plain tag.

    A tag whose element and attributes all pass the filters comes back
    verbatim; otherwise it is written again with only what passes. A payload
    without any "<" (a placeholder's own text) cannot open an element and is
    written as it is.
    """
    if "<" not in payload:
        return payload
    match = _HTML_TAG.fullmatch(payload)
    if match is None:
        return None
    closing, name = match.group(1), match.group(2).lower()
    if name not in _HTML_PAYLOAD_ELEMENTS:
        return None
    if closing:
        return payload if not match.group(3) else f"</{name}>"
    kept = []
    dropped = False
    for item in _HTML_ATTRIBUTE_ITEM.finditer(match.group(3)):
        attribute_name, raw = item.group(1), item.group(2)
        if raw is None:
            value = ""
        else:
            if raw[:1] in ("'", '"'):
                raw = raw[1:-1]
            value = html.unescape(raw)
        if _attribute_allowed(attribute_name, value):
            kept.append(TagAttribute(None, attribute_name, value))
        else:
            dropped = True
    if not dropped:
        return payload
    return f"<{name}{_html_attributes(kept)}>"


def _render_html(code: InlineCode, policy: UnsupportedTagPolicy) -> str:
    native = code.native
    if native.syntax is TagSyntax.HTML and native.payload is not None:
        safe = _html_payload(native.payload)
        if safe is not None:
            return safe
    name = _safe_html_name(code)
    if not name:
        return _unsupported(code, TagSyntax.HTML, policy)
    if code.kind is InlineCodeKind.CLOSE:
        return f"</{name}>"
    attributes = _html_attributes(native.attributes) if native.syntax is TagSyntax.HTML else ""
    return f"<{name}{attributes}>"


# -- XML interchange syntaxes --------------------------------------------------


def _xml_attributes(code: InlineCode) -> str:
    pieces = [f' id="{_escape_attribute(code.id)}"']
    if code.pair_id is not None:
        pieces.append(f' rid="{_escape_attribute(code.pair_id)}"')
    if code.native.equivalent_text is not None:
        pieces.append(f' equiv-text="{_escape_attribute(code.native.equivalent_text)}"')
    return "".join(pieces)


def _render_tmx(code: InlineCode) -> str:
    attributes = _xml_attributes(code)
    payload = _escape(code.native.payload or "")
    if code.kind is InlineCodeKind.OPEN:
        return f"<bpt{attributes}>{payload}</bpt>"
    if code.kind is InlineCodeKind.CLOSE:
        return f"<ept{attributes}>{payload}</ept>"
    return f"<ph{attributes}>{payload}</ph>"


_render_xliff_12 = _render_tmx


def _render_xliff_2(code: InlineCode) -> str:
    attributes = _xml_attributes(code)
    if code.kind is InlineCodeKind.OPEN:
        return f"<sc{attributes}/>"
    if code.kind is InlineCodeKind.CLOSE:
        return f"<ec{attributes}/>"
    return f"<ph{attributes}/>"


_IDML_OBJECT_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.-]*")


def _render_idml(code: InlineCode) -> str:
    name = code.native.name
    if (
        code.kind is InlineCodeKind.STANDALONE and code.native.syntax is TagSyntax.IDML
        and name != "CharacterStyleRange" and _IDML_OBJECT_NAME.fullmatch(name or "")
    ):
        # An object of an IDML paragraph (a text variable, a table, a note): its element, empty.
        return f"<{name}/>"
    if code.kind is InlineCodeKind.CLOSE:
        return "</CharacterStyleRange>"
    style = "".join(
        f' {attribute.name}="{_escape_attribute(attribute.value)}"'
        for attribute in code.native.attributes
        if attribute.name == "style"
    )
    if code.kind is InlineCodeKind.STANDALONE:
        return f"<CharacterStyleRange{style}/>"
    return f"<CharacterStyleRange{style}>"


def _render_code(code: InlineCode, syntax: TagSyntax, unsupported_tags: UnsupportedTagPolicy) -> str:
    native = code.native
    if syntax is TagSyntax.HTML:
        return _render_html(code, unsupported_tags)
    if native.syntax is syntax and native.payload is not None:
        return native.payload
    if syntax is TagSyntax.TMX_14:
        return _render_tmx(code)
    if syntax is TagSyntax.XLIFF_12:
        return _render_xliff_12(code)
    if syntax is TagSyntax.XLIFF_20 or syntax is TagSyntax.XLIFF_21:
        return _render_xliff_2(code)
    if syntax is TagSyntax.IDML:
        return _render_idml(code)
    return _unsupported(code, syntax, unsupported_tags)


def _check_render_args(segment: object, syntax: object, native_syntax: object, policy: object) -> None:
    if type(segment) is not Segment:
        raise expected_type_error("tesra.types.content.Segment", segment)
    if type(syntax) is not TagSyntax:
        raise expected_type_error("tesra.types.content.TagSyntax", syntax)
    if type(native_syntax) is not TagSyntax:
        raise expected_type_error("tesra.types.content.TagSyntax", native_syntax)
    if type(policy) is not UnsupportedTagPolicy:
        raise expected_type_error("tesra.types.content.UnsupportedTagPolicy", policy)


def _iter_pieces(
    segment: Segment,
    syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
) -> Iterator[str]:
    segment.validate()
    destination = native_syntax if syntax is TagSyntax.NATIVE else syntax
    codes = segment.codes
    for part in segment.parts:
        if type(part) is TextPart:
            yield _escape_text(part.value, destination)
        else:
            yield _render_code(codes[part.ref], destination, unsupported_tags)


def iter_rendered(
    segment: Segment,
    syntax: TagSyntax,
    *,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
) -> Iterator[str]:
    """One rendered piece per part of ``segment``, lazily; validates first."""
    _check_render_args(segment, syntax, native_syntax, unsupported_tags)
    return _iter_pieces(segment, syntax, native_syntax, unsupported_tags)


def render_segment(
    segment: Segment,
    syntax: TagSyntax,
    *,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
) -> str:
    """``segment`` written in ``syntax`` (``native_syntax`` when NATIVE)."""
    _check_render_args(segment, syntax, native_syntax, unsupported_tags)
    return "".join(_iter_pieces(segment, syntax, native_syntax, unsupported_tags))
