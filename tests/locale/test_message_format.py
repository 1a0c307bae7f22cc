import decimal
from decimal import Decimal

import pytest

from tesra.messages import message_format
from tesra.messages.message_format import (
    ArgumentNode,
    MessageFormatError,
    MessageOption,
    MessageParser,
    PoundNode,
    SelectNode,
    SelectorKind,
    TextNode,
    format_message,
    parse_message,
)

T = TextNode
P = PoundNode()


def select(name, kind, *options, offset=0):
    return SelectNode(name, kind, Decimal(offset), tuple(MessageOption(s, m) for s, m in options))


def nested(levels):
    """Selector arguments nested one in the other option of the next."""
    return "{a, select, other {" * levels + "x" + "}}" * levels


# --- parsing -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("pattern", "message"),
    [
        ("", ()),
        ("  plain text  ", (T("  plain text  "),)),
        ("a {n} b", (T("a "), ArgumentNode("n"), T(" b"))),
        ("it''s", (T("it's"),)),
        ("'{x}'", (T("{x}"),)),
        ("a'{'b", (T("a{b"),)),
        ("'abc'", (T("'abc'"),)),
        ("'{abc", (T("{abc"),)),
        ("end'", (T("end'"),)),
        ("'{a''b}' c", (T("{a'b} c"),)),
        ("#", (T("#"),)),
        ("'#'", (T("'#'"),)),
        ("{n, plural, other {#}}", (select("n", SelectorKind.PLURAL, ("other", (P,))),)),
        ("{n, plural, other {'#'}}", (select("n", SelectorKind.PLURAL, ("other", (T("#"),))),)),
        ("{n, select, other {#}}", (select("n", SelectorKind.SELECT, ("other", (T("#"),))),)),
        (
            "{n, plural, other {{m, select, other {#}}}}",
            (select("n", SelectorKind.PLURAL, ("other", (select("m", SelectorKind.SELECT, ("other", (T("#"),))),))),),
        ),
        ("{n,}", (ArgumentNode("n", ""),)),
        ("{n, number,}", (ArgumentNode("n", "number", ""),)),
        ("{ n , date , short }", (ArgumentNode("n", "date", "short"),)),
        ("{n, number, {a} b}", (ArgumentNode("n", "number", "{a} b"),)),
        ("{n, number, 'x}", (ArgumentNode("n", "number", "'x"),)),
        ("{n, plural}", (ArgumentNode("n", "plural"),)),
        ("{n, Plural, one {a} other {b}}", (ArgumentNode("n", "Plural", "one {a} other {b}"),)),
        ("{a#'b c}", (ArgumentNode("a#'b c"),)),
        (
            "{n, plural, offset:1 one {#} other {# and #}}",
            (select("n", SelectorKind.PLURAL, ("one", (P,)), ("other", (P, T(" and "), P)), offset=1),),
        ),
        ("{n, plural, offset: 1 other {x}}", (select("n", SelectorKind.PLURAL, ("other", (T("x"),)), offset=1),)),
        (
            "{n, selectordinal, offset:2 other {#}}",
            (select("n", SelectorKind.SELECT_ORDINAL, ("other", (P,)), offset=2),),
        ),
        (
            "{n, plural, offset:1.5 other {x}}",
            (select("n", SelectorKind.PLURAL, ("other", (T("x"),)), offset=Decimal("1.5")),),
        ),
        (
            "{n, select, offset:1 {x} other {y}}",
            (select("n", SelectorKind.SELECT, ("offset:1", (T("x"),)), ("other", (T("y"),))),),
        ),
        ("{n, select, other{x}}", (select("n", SelectorKind.SELECT, ("other", (T("x"),))),)),
        (
            "{n, select, a} {x} other {y}}",
            (select("n", SelectorKind.SELECT, ("a}", (T("x"),)), ("other", (T("y"),))),),
        ),
        (
            "{n, select, a {1} a {2} other {3}}",
            (select("n", SelectorKind.SELECT, ("a", (T("1"),)), ("a", (T("2"),)), ("other", (T("3"),))),),
        ),
        ("{n, select,\u3000other\n{}}", (select("n", SelectorKind.SELECT, ("other", ())),)),
    ],
)
def test_parse(pattern, message):
    assert parse_message(pattern) == message


@pytest.mark.parametrize(
    ("pattern", "message"),
    [
        ("a}b", "Unmatched closing brace at character 1"),
        ("{}", "Empty argument name at character 1"),
        ("{ }", "Empty argument name at character 2"),
        ("{name", "Unterminated argument"),
        ("{n, date", "Unterminated argument"),
        ("{a{b}d}", "Unmatched closing brace at character 6"),
        ("{n, number, {a}", "Unterminated argument style"),
        ("{n, select, a {x}}", "select argument 'n' requires an 'other' option"),
        ("{n, plural,}", "plural argument 'n' requires an 'other' option"),
        ("{n, selectordinal, Other {x}}", "selectordinal argument 'n' requires an 'other' option"),
        ("{it's, select, a {x}}", "select argument \"it's\" requires an 'other' option"),
        ("{n, plural, offset:x other {x}}", "Invalid plural offset 'x' at character 19"),
        ("{n, plural, offset:1} ", "Invalid plural offset '1}' at character 19"),
        ("{n, plural, offset: NaN other {x}}", "Invalid plural offset 'NaN' at character 20"),
        ("{n, plural, offset:sNaN other {x}}", "Invalid plural offset 'sNaN' at character 19"),
        ("{n, selectordinal, offset:-Infinity other {x}}", "Invalid plural offset '-Infinity' at character 26"),
        ("{n, plural, offset:1e4300 other {x}}", "Invalid plural offset '1e4300' at character 19"),
        ("{n, plural, offset:1e-4301 other {x}}", "Invalid plural offset '1e-4301' at character 19"),
        ("{n, plural, offset:", "Expected token at character 19"),
        ("{n, select, other {x}", "Expected token at character 21"),
        ("{n, select, other {x", "Expected '}' at character 20"),
        ("{n, select, other x}}", "Expected '{' at character 18"),
        ("{n, plural, one {'{} other {x}}", "Expected '}' at character 31"),
        (nested(65), "Message nesting exceeds 64"),
    ],
)
def test_parse_errors(pattern, message):
    with pytest.raises(MessageFormatError) as raised:
        parse_message(pattern)
    assert str(raised.value) == message


def test_nesting_limit():
    assert parse_message(nested(64))
    assert parse_message("{a, select, other {x}}", maximum_nesting=1)
    assert parse_message("{a, select, other {{b}}}", maximum_nesting=1)
    with pytest.raises(MessageFormatError, match="^Message nesting exceeds 1$"):
        parse_message("{a, select, other {{b, select, other {x}}}}", maximum_nesting=1)
    # A raised limit admits nesting far deeper than the interpreter's stack.
    deep = parse_message(nested(5000), maximum_nesting=5000)
    assert format_message(deep, {"a": "z"}, locale="en") == "x"


def test_length_limit_and_limit_checks():
    assert parse_message("abc", maximum_length=3) == (T("abc"),)
    with pytest.raises(MessageFormatError, match="^Message pattern exceeds 2 characters$"):
        parse_message("abc", maximum_length=2)
    assert parse_message("", maximum_length=0) == ()
    with pytest.raises(MessageFormatError, match="^Message pattern exceeds -1 characters$"):
        parse_message("", maximum_length=-1)
    with pytest.raises(ValueError, match="^maximum_nesting must be at least 1$") as raised:
        parse_message("a", maximum_nesting=0)
    assert type(raised.value) is ValueError
    with pytest.raises(MessageFormatError, match="exceeds 0 characters"):
        parse_message("a", maximum_nesting=0, maximum_length=0)
    for arguments, keywords in [((1,), {}), (("a",), {"maximum_nesting": "2"}), (("a",), {"maximum_length": 1.0})]:
        with pytest.raises(TypeError):
            parse_message(*arguments, **keywords)


def test_second_parse_returns_the_empty_message():
    parser = MessageParser("a {b}")
    assert parser.parse() == (T("a "), ArgumentNode("b"))
    assert parser.parse() == ()


def test_records_are_immutable_values():
    node = ArgumentNode("n")
    with pytest.raises(AttributeError):
        node.name = "m"  # type: ignore[misc]
    with pytest.raises((AttributeError, TypeError)):
        node.extra = 1  # type: ignore[attr-defined]
    assert PoundNode() == PoundNode() and TextNode("x") != ArgumentNode("x")
    assert hash(parse_message("{n, plural, other {#}}")) == hash(parse_message("{n, plural, other {#}}"))
    assert ArgumentNode(name="n", format_type="t", style="s") == ArgumentNode("n", "t", "s")


def test_long_literal_text_parses_linearly():
    text = "x" * 500_000 + "'{" + "y" * 400_000
    assert parse_message(text) == (T("x" * 500_000 + "{" + "y" * 400_000),)


# --- formatting ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (True, "true"),
        (False, "false"),
        (-3, "-3"),
        (2.5, "2.5"),
        (1.0, "1.0"),
        (1e16, "1e+16"),
        (0.00001, "1e-05"),
        (0.0001, "0.0001"),
        (-0.0, "-0.0"),
        (float("nan"), "nan"),
        (Decimal("2.00"), "2"),
        (Decimal("1.50"), "1.50"),
        (Decimal("1E+3"), "1000"),
        (Decimal("-0"), "0"),
        (Decimal("1E-7"), "0.0000001"),
        (Decimal("-NaN"), "-NaN"),
        (Decimal("-Infinity"), "-Infinity"),
        (SelectorKind.PLURAL, "plural"),
    ],
)
def test_simple_argument_values(value, text):
    assert format_message("{n}", {"n": value}, locale="en") == text
    assert format_message("{n, number, percent}", {"n": value}, locale="en") == text
    assert format_message("{n, date, short}", {"n": value}, locale="en") == text


PLURAL = "{n, plural, =1 {exact} one {one #} other {other #}}"


@pytest.mark.parametrize(
    ("pattern", "value", "text"),
    [
        ("{v, select, True {T} true {t} other {o}}", True, "T"),
        ("{v, select, False {F} false {f} other {o}}", False, "F"),
        ("{v, select, 1 {int} 1.0 {float} other {o}}", 1.0, "float"),
        ("{v, select, 1E+3 {d} 1000 {i} other {o}}", Decimal("1E+3"), "d"),
        ("{v, select, a {A} other {o #}}", "b", "o #"),
        (PLURAL.replace("n", "v"), 1, "exact"),
        (PLURAL.replace("n", "v"), 1.0, "exact"),
        (PLURAL.replace("n", "v"), "1.000", "exact"),
        ("{v, plural, =1.50 {a} =1.5 {b} other {c #}}", Decimal("1.50"), "a"),
        ("{v, plural, =1.50 {a} =1.5 {b} other {c #}}", 1.5, "b"),
        ("{v, plural, =01 {a} one {b} other {c}}", 1, "b"),
        ("{v, plural, offset:1 =2 {two #} one {one #} other {other #}}", 2, "two 1"),
        ("{v, plural, offset:1 =1 {exact #} one {one #} other {other #}}", 2, "one 1"),
        ("{v, plural, offset:1 =1 {exact #} one {one #} other {other #}}", 1, "exact 0"),
        ("{v, plural, one {one} other {other #}}", " 3 ", "other 3"),
        ("{v, plural, one {one} other {other #}}", "1_000", "other 1000"),
        ("{v, plural, one {one #} other {other}}", "\u0661", "one 1"),
        ("{v, selectordinal, one {#st} two {#nd} few {#rd} other {#th}}", 23, "23rd"),
        ("{v, selectordinal, one {#st} two {#nd} few {#rd} other {#th}}", 11, "11th"),
        ("{v, plural, few {few} other {other}}", 23, "other"),
        ("{v, plural, other {#}}", 10**28 + 9, "10000000000000000000000000009"),
        ("{v, plural, other {#}}", 10**30 + 1, "1000000000000000000000000000001"),
        ("{v, plural, offset:0.5 other {#}}", 10**40, "9" * 40 + ".5"),
        ("{v, plural, offset:1e4299 other {#}}", "1e-4300", "-" + "9" * 4299 + "." + "9" * 4300),
        (
            "{v, plural, other {a# {w, plural, other {b#}} c# {w, select, other {d#}}}}",
            5,
            "a5 b7 c5 d#",
        ),
    ],
)
def test_select_and_plural(pattern, value, text):
    assert format_message(pattern, {"v": value, "w": 7}, locale="en") == text


def test_plural_uses_the_locale():
    pattern = "{n, plural, one {one} few {few} many {many} other {other}}"
    assert [format_message(pattern, {"n": n}, locale="ru") for n in (1, 3, 5, 1.5)] == ["one", "few", "many", "other"]
    assert format_message(pattern, {"n": 1000000}, locale="fr_FR") == "many"
    # Far past the default 28 digits, with an offset, in any decimal context.
    with decimal.localcontext(prec=3):
        assert format_message("{n, plural, offset:1 few {few #} other {x}}", {"n": 10**29 + 3}, locale="ru") == (
            f"few {10**29 + 2}"
        )
    with pytest.raises(TypeError):
        format_message("x", {})  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        format_message("x", {}, locale=None)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("pattern", "arguments", "error", "message"),
    [
        ("{n}", {}, MessageFormatError, "Missing message argument 'n'"),
        ("{count, plural, other {x}}", {}, MessageFormatError, "Missing message argument 'count'"),
        ("{v, select, a {{n}} other {x}}", {"v": "a"}, MessageFormatError, "Missing message argument 'n'"),
        ("{n, plural, other {x}}", {"n": "three"}, MessageFormatError, "Plural argument 'n' must be numeric"),
        ("{n, plural, other {x}}", {"n": ""}, MessageFormatError, "Plural argument 'n' must be numeric"),
        ("{n, plural, other {x}}", {"n": True}, MessageFormatError, "Plural argument 'n' must be numeric"),
        ("{n, plural, other {x}}", {"n": [1]}, MessageFormatError, "Plural argument 'n' must be numeric"),
        ("{n}", {"n": None}, TypeError, None),
        ("{n}", {"n": [1]}, TypeError, None),
        ("{n, plural, other {#}}", {"n": "Infinity"}, MessageFormatError, "Plural argument 'n' must be finite"),
        ("{n, plural, other {#}}", {"n": "sNaN"}, MessageFormatError, "Plural argument 'n' must be finite"),
        ("{n, plural, other {#}}", {"n": float("nan")}, MessageFormatError, "Plural argument 'n' must be finite"),
        pytest.param(
            "{n, plural, other {#}}", {"n": 10**4300}, MessageFormatError, "Plural argument 'n' exceeds 4300 digits",
            id="huge-int",
        ),
        ("{n, plural, other {#}}", {"n": "1e-99999999"}, MessageFormatError, "Plural argument 'n' exceeds 4300 digits"),
        ("{n}", {"n": Decimal("1e-99999999")}, ValueError, "Decimal number exceeds 4300 fraction digits"),
        ("{a, select, other {x}", {}, MessageFormatError, "Expected token at character 21"),
    ],
)
def test_format_errors(pattern, arguments, error, message):
    with pytest.raises(error) as raised:
        format_message(pattern, arguments, locale="en")
    if message is not None:
        assert str(raised.value) == message


def test_arguments_are_only_read_when_needed():
    assert format_message("plain", None, locale="en") == "plain"  # type: ignore[arg-type]
    assert format_message("{v, select, a {x} other {{n}}}", {"v": "a"}, locale="en") == "x"

    class Failing(dict):
        def __getitem__(self, key):
            raise LookupError("broken")

    with pytest.raises(LookupError, match="broken"):
        format_message("{n}", Failing(), locale="en")


def test_node_tuples_are_formatted_directly():
    assert format_message((), {}, locale="en") == "" == format_message("", {}, locale="en")
    assert format_message((P, T("x")), {}, locale="en") == "#x"
    assert format_message((select("n", SelectorKind.SELECT, ("a", (P,)), ("other", ())),), {"n": "a"}, locale="en") == "#"
    with pytest.raises(KeyError):
        format_message((select("n", SelectorKind.SELECT, ("a", (T("x"),))),), {"n": "a"}, locale="en")
    with pytest.raises(TypeError):
        format_message(("x",), {}, locale="en")
    with pytest.raises(TypeError):
        format_message([T("x")], {}, locale="en")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        format_message((SelectNode("n", SelectorKind.SELECT, Decimal(0), ("other",)),), {"n": 1}, locale="en")


def test_pattern_cache_parses_once_and_skips_huge_patterns():
    cached = message_format._parse_default_message
    pattern = "{cache_probe} unique"
    assert cached(pattern) is cached(pattern)
    with pytest.raises(MessageFormatError):
        format_message("{cache_probe", {}, locale="en")
    with pytest.raises(MessageFormatError):
        format_message("{cache_probe", {}, locale="en")
    huge = "x" * 1_000_000
    before = cached.cache_info().currsize
    assert format_message(huge, {}, locale="en") == huge
    assert cached(huge) is not cached(huge)
    assert cached.cache_info().currsize == before
