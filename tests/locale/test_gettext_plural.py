import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tesra.messages.gettext_plural import (
    GettextPluralError,
    GettextPluralRule,
    _Binary,
    _Conditional,
    _evaluate,
    _find_plural_expression,
    _Number,
    _Parser,
    _tokenize,
    _Unary,
    _Variable,
    parse_gettext_plural_forms,
)

N = _Variable()


def num(value):
    return _Number(value)


def tree(expression, maximum_tokens=512):
    return _Parser(expression, maximum_tokens).parse()


@pytest.mark.parametrize(
    ("header", "nplurals", "expression"),
    [
        ("nplurals=2; plural=n != 1;", 2, "n != 1"),
        ("nplurals=1; plural=0;", 1, "0"),
        (" nplurals = 2 ; plural = ( n != 1 ) ; ", 2, "( n != 1 )"),
        ("nplurals=2;plural=n!=1;", 2, "n!=1"),
        ("nplurals=2;\nplural=n != 1;\n", 2, "n != 1"),
        ("plural=n != 1;\nnplurals=2;", 2, "n != 1"),
        ("nplurals=32; plural=0;", 32, "0"),
        ("nplurals=02; plural=0;", 2, "0"),
        ("nplurals=2; plural=n == \u0661\u0660;", 2, "n == \u0661\u0660"),
        ("charset=x; nplurals=3; nplurals=9; plural=n%3;", 3, "n%3"),
    ],
)
def test_header_is_read(header, nplurals, expression):
    rule = parse_gettext_plural_forms(header)
    assert (rule.nplurals, rule.expression) == (nplurals, expression)


def test_whitespace_does_not_change_the_tree():
    spaced = parse_gettext_plural_forms(" nplurals = 2 ; plural = ( n != 1 ) ; ")
    assert spaced._root == tree("(n != 1)") == _Binary("!=", N, num(1))


def test_arabic_indic_digits_are_numbers_in_the_expression_only():
    rule = parse_gettext_plural_forms("nplurals=2; plural=n == \u0661\u0660;")
    assert rule._root == _Binary("==", N, num(10))
    assert rule.index(10) == 1
    # The header's own grammar is ASCII: other tools read no other digits.
    with pytest.raises(GettextPluralError, match="^Plural-Forms must contain nplurals"):
        parse_gettext_plural_forms("nplurals=\u0662; plural=0;")


@pytest.mark.parametrize(
    ("numeral", "value"),
    [
        ("9" * 4300, int("9" * 4300)),
        ("0" * 10000 + "7" * 4300, int("7" * 4300)),
        ("9" * 4301, None),
        ("1" + "0" * 4300, None),
    ],
    ids=["4300-digits", "leading-zeros-do-not-count", "4301-digits", "4301-digits-power"],
)
def test_numerals_are_exact_up_to_4300_significant_digits(numeral, value):
    header = f"nplurals=2; plural=n > {numeral};"
    if value is None:
        with pytest.raises(GettextPluralError, match="^Plural expression number exceeds 4300 digits$"):
            parse_gettext_plural_forms(header)
    else:
        rule = parse_gettext_plural_forms(header)
        assert rule._root.right == num(value)
        assert (rule.index(value), rule.index(value + 1)) == (0, 1)


@pytest.mark.parametrize(
    ("expression", "count", "message"),
    [
        (
            "n * " + "9" * 300,
            1,
            "Plural expression returned an integer of 300 digits, outside 0..1 for n=1",
        ),
        (
            "0",
            10**5000,
            "",
        ),
        (
            "n",
            -(10**5000),
            "Plural expression returned an integer of 5001 digits, outside 0..1 "
            "for n=an integer of 5001 digits",
        ),
    ],
    ids=["300-digit-result", "huge-count-in-range", "huge-result-and-count"],
)
def test_out_of_range_results_are_plural_errors_whatever_their_size(expression, count, message):
    rule = parse_gettext_plural_forms(f"nplurals=2; plural={expression};")
    if not message:
        assert rule.index(count) == 0
        return
    with pytest.raises(GettextPluralError) as raised:
        rule.index(count)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("header", "message"),
    [
        ("nplurals=2; plural=n != 1", "Plural-Forms must contain nplurals and a terminated plural expression"),
        ("nplurals=2", "Plural-Forms must contain nplurals and a terminated plural expression"),
        ("NPLURALS=2; plural=n != 1;", "Plural-Forms must contain nplurals and a terminated plural expression"),
        ("nplurals=-1; plural=0;", "Plural-Forms must contain nplurals and a terminated plural expression"),
        ("nplurals=0; plural=0;", "nplurals must be between 1 and 32"),
        ("nplurals=33; plural=0;", "nplurals must be between 1 and 32"),
        ("nplurals=" + "0" * 6000 + "33; plural=0;", "nplurals must be between 1 and 32"),
        ("nplurals=0; plural=n ? ;", "nplurals must be between 1 and 32"),
        ("plural=n != 1; nplurals=2;", "Unsupported token at character 6"),
        ("nplurals=1; plural= ;", "Unexpected end of plural expression"),
        ("nplurals=2; plural=( n x;", "Unsupported token at character 3"),
    ],
)
def test_header_errors(header, message):
    with pytest.raises(GettextPluralError) as raised:
        parse_gettext_plural_forms(header)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("expression", "tokens"),
    [
        ("n%10==1", ("n", "%", "10", "==", "1")),
        ("n <= 1", ("n", "<=", "1")),
        ("nn007", ("n", "n", "007")),
        ("a" * 0, ()),
        ("!-+?:()*/<>&&||!=>=", ("!", "-", "+", "?", ":", "(", ")", "*", "/", "<", ">", "&&", "||", "!=", ">=")),
    ],
)
def test_tokens(expression, tokens):
    assert _tokenize(expression, 512) == tokens


@pytest.mark.parametrize(
    ("expression", "position"),
    [("n < = 1", 3), ("n = 1", 1), ("0x10", 1), ("n | 1", 1), ("n; 1", 1), ("1.5", 1), ("n,1", 1)],
)
def test_unsupported_token_position(expression, position):
    with pytest.raises(GettextPluralError, match=f"^Unsupported token at character {position}$"):
        _tokenize(expression, 512)


def test_token_limit_counts_tokens():
    assert parse_gettext_plural_forms("nplurals=2; plural=n%10==1;", maximum_tokens=5)
    with pytest.raises(GettextPluralError, match=r"^Plural expression exceeds 5 tokens$"):
        parse_gettext_plural_forms("nplurals=2; plural=(n%10)==1;", maximum_tokens=5)
    at_limit = "-n" + " + n" * 255  # 512 tokens
    assert parse_gettext_plural_forms(f"nplurals=1; plural={at_limit};").index(0) == 0
    with pytest.raises(GettextPluralError, match=r"^Plural expression exceeds 512 tokens$"):
        parse_gettext_plural_forms(f"nplurals=1; plural=-{at_limit};")
    with pytest.raises(GettextPluralError, match=r"^Plural expression exceeds 0 tokens$"):
        parse_gettext_plural_forms("nplurals=1; plural=0;", maximum_tokens=0)


def test_tokenizer_errors_come_before_grammar_errors():
    with pytest.raises(GettextPluralError, match="^Unsupported token at character 3$"):
        parse_gettext_plural_forms("nplurals=2; plural=) ) x;")
    with pytest.raises(GettextPluralError, match="^Plural expression exceeds 2 tokens$"):
        parse_gettext_plural_forms("nplurals=2; plural=) ) );", maximum_tokens=2)


@pytest.mark.parametrize(
    ("expression", "message"),
    [
        ("n ? 1", "Expected ':', got None"),
        ("n ? 1 2", "Expected ':', got '2'"),
        ("(n", "Expected ')', got None"),
        ("n)", "Unexpected token ')'"),
        ("n 1", "Unexpected token '1'"),
        (")", "Expected number, n, or parenthesis; got ')'"),
        ("* n", "Expected number, n, or parenthesis; got '*'"),
        ("n +", "Unexpected end of plural expression"),
        ("", "Unexpected end of plural expression"),
        ("(" * 300 + "n" + ")" * 299, "Expected ')', got None"),
    ],
)
def test_grammar_errors(expression, message):
    with pytest.raises(GettextPluralError) as raised:
        tree(expression, 100000)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("expression", "expected"),
    [
        ("-1", _Unary("-", num(1))),
        ("--n", _Unary("-", _Unary("-", N))),
        ("!!n", _Unary("!", _Unary("!", N))),
        ("-n % 3", _Binary("%", _Unary("-", N), num(3))),
        ("!n == 0", _Binary("==", _Unary("!", N), num(0))),
        ("1 - 2 - 3", _Binary("-", _Binary("-", num(1), num(2)), num(3))),
        ("1 < n < 5", _Binary("<", _Binary("<", num(1), N), num(5))),
        (
            "n % 10 == 1 && n % 100 != 11",
            _Binary(
                "&&",
                _Binary("==", _Binary("%", N, num(10)), num(1)),
                _Binary("!=", _Binary("%", N, num(100)), num(11)),
            ),
        ),
        (
            "n == 1 ? 0 : n == 2 ? 1 : 2",
            _Conditional(
                _Binary("==", N, num(1)), num(0), _Conditional(_Binary("==", N, num(2)), num(1), num(2))
            ),
        ),
        (
            "n > 1 ? n > 5 ? 2 : 1 : 0",
            _Conditional(
                _Binary(">", N, num(1)), _Conditional(_Binary(">", N, num(5)), num(2), num(1)), num(0)
            ),
        ),
        ("1 || 2 && 3 == 4 < 5 + 6 * 7", _Binary(
            "||", num(1), _Binary("&&", num(2), _Binary("==", num(3), _Binary(
                "<", num(4), _Binary("+", num(5), _Binary("*", num(6), num(7)))))))),
        ("((n))", N),
        ("007", num(7)),
    ],
)
def test_tree_shapes(expression, expected):
    assert tree(expression) == expected


def test_deep_nesting_parses_and_evaluates_without_recursion():
    # 255 parentheses fit the default limit; far deeper trees need a raised
    # limit and must still neither overflow the stack nor fail.
    nested = "(" * 255 + "n" + ")" * 255
    assert parse_gettext_plural_forms(f"nplurals=9; plural={nested};").index(7) == 7
    depth = 20000
    deep = "(" * depth + "n % 2 ? " + "-" * depth + "1 : 0" + ")" * depth
    root = tree(deep, 4 * depth)
    assert _evaluate(root, 3) == 1
    chain = " ? ".join(["n"] * depth) + " : 0" * (depth - 1)
    assert _evaluate(tree(chain, 4 * depth), 1) == 1


def test_cache_returns_the_same_rule_per_header_and_limit():
    header = "nplurals=3; plural=n%3 ;"
    first = parse_gettext_plural_forms(header)
    assert parse_gettext_plural_forms(header) is first
    other_limit = parse_gettext_plural_forms(header, maximum_tokens=100)
    assert other_limit == first and other_limit is not first


@pytest.mark.parametrize(
    ("arguments", "kwargs"),
    [((b"nplurals=1; plural=0;",), {}), (("nplurals=1; plural=0;",), {"maximum_tokens": "5"})],
)
def test_argument_types(arguments, kwargs):
    with pytest.raises(TypeError):
        parse_gettext_plural_forms(*arguments, **kwargs)


# --- the header pattern ------------------------------------------------------

# The plural assignment as a regular expression; the module matches it by
# hand, in linear time, and must find exactly what a search with it finds.
_PLURAL_REFERENCE = re.compile(r"(?:^|;)\s*plural\s*=\s*(.+?)\s*;\s*(?:$|\n)")

_PIECES = [" ", "  ", "\t", "\n", "\r", "\x85", "\u3000", ";", "plural", "=", "n", "x", "nplurals=2"]


@settings(max_examples=1000, deadline=None)
@given(st.lists(st.sampled_from(_PIECES), max_size=14))
def test_plural_assignment_matches_like_the_pattern(pieces):
    header = "".join(pieces)
    found = _PLURAL_REFERENCE.search(header)
    assert _find_plural_expression(header) == (found.group(1) if found else None)


@pytest.mark.parametrize(
    ("header", "expression"),
    [
        ("plural= ;;", ";"),
        ("plural= ;\n;", ";"),
        ("plural=\n n;", "n"),
        ("plural= \n ;", " "),
        ("plural=\n;", None),
        ("plural=n;x\nplural=1;", None),
        ("plural=n;x\n;plural=1;", "1"),
        (";plural=n ; ;\n", "n ;"),
    ],
)
def test_plural_assignment_corner_cases(header, expression):
    assert _find_plural_expression(header) == expression


def test_long_whitespace_runs_are_matched_correctly():
    run = " " * 1_000_000
    rule = parse_gettext_plural_forms(f"nplurals={run}2{run};{run}plural={run}n{run}!={run}1{run};{run}")
    assert rule.nplurals == 2 and rule.index(1) == 0 and rule.index(3) == 1
    assert rule.expression == f"n{run}!={run}1"
    with pytest.raises(GettextPluralError, match="^Plural-Forms must contain nplurals"):
        parse_gettext_plural_forms(f"nplurals=2; plural=n{run}x")
    with pytest.raises(GettextPluralError, match="^Plural-Forms must contain nplurals"):
        parse_gettext_plural_forms(f"nplurals=2; plural=n{run};x")
    repeated = ("plural=n;" + "\t" * 1000 + "x") * 1000
    assert _find_plural_expression(repeated) is None
    assert _find_plural_expression(repeated + "\n;plural=1;") == "1"


# --- evaluation --------------------------------------------------------------


@pytest.mark.parametrize(
    ("expression", "nplurals", "value", "index"),
    [
        ("n != 1", 2, 1, 0),
        ("n != 1", 2, 0, 1),
        ("n != 1", 2, -1, 0),
        ("n != 1", 2, 10**30, 1),
        ("n==1 ? 0 : n/0", 2, 1, 0),
        ("n>1 || n/0", 2, 5, 1),
        ("n==0 && n/0", 2, 1, 0),
        ("n && 7", 2, 3, 1),
        ("n || 0", 2, 0, 0),
        ("!n", 2, 0, 1),
        ("!n", 2, 7, 0),
        ("(n-5)/2", 3, 9, 2),
        ("n%10", 10, 10**30 + 1, 1),
        ("(0-7)/2 + 5", 9, 0, 1),
        ("(0-7)%2", 9, 0, 1),
        ("(0-7)%(0-2) + 1", 9, 0, 0),
        ("+n - 2", 3, 4, 2),
        ("n >= 2 && n <= 4 ? 1 : n < 2 ? 0 : n > 4 ? 2 : 3", 4, 3, 1),
        ("n", 2, True, 1),
    ],
)
def test_index(expression, nplurals, value, index):
    rule = parse_gettext_plural_forms(f"nplurals={nplurals}; plural={expression};")
    assert rule.index(value) == index


@pytest.mark.parametrize(
    ("expression", "nplurals", "value", "message"),
    [
        ("n==1 ? 0 : n/0", 2, 2, "Division by zero in plural expression"),
        ("n>1 || n/0", 2, 0, "Division by zero in plural expression"),
        ("n%0", 2, 4, "Modulo by zero in plural expression"),
        ("-n", 2, 3, "Plural expression returned -3, outside 0..1 for n=3"),
        ("(n-5)/2", 3, 0, "Plural expression returned -3, outside 0..2 for n=0"),
        ("n", 2, 2, "Plural expression returned 2, outside 0..1 for n=2"),
        ("n", 2, -5, "Plural expression returned 5, outside 0..1 for n=5"),
    ],
)
def test_index_errors(expression, nplurals, value, message):
    rule = parse_gettext_plural_forms(f"nplurals={nplurals}; plural={expression};")
    with pytest.raises(GettextPluralError) as raised:
        rule.index(value)
    assert str(raised.value) == message


def test_unsupported_operator_is_reported_after_both_operands():
    with pytest.raises(GettextPluralError, match=r"^Unsupported operator '\*\*'$"):
        _evaluate(_Binary("**", num(1), num(2)), 0)
    with pytest.raises(GettextPluralError, match="^Division by zero"):
        _evaluate(_Binary("**", num(1), _Binary("/", N, num(0))), 0)


@pytest.mark.parametrize(
    ("call"),
    [
        lambda: _evaluate("n", 1),
        lambda: _evaluate(N, "1"),
        lambda: _evaluate(_Unary("-", "n"), 1),
        lambda: parse_gettext_plural_forms("nplurals=2; plural=n;").index(1.0),
    ],
)
def test_evaluation_argument_types(call):
    with pytest.raises(TypeError):
        call()
