"""Whatever the parsers admit prints, compares, hashes, pickles and copies,
however deep: the tree records' methods never recurse."""

from __future__ import annotations

import copy
import pickle
from decimal import Decimal

import pytest

from tesra.messages.gettext_plural import _Binary, _Number, _Unary, _Variable, parse_gettext_plural_forms
from tesra.messages.message_format import (
    MessageOption,
    PoundNode,
    SelectNode,
    SelectorKind,
    TextNode,
    parse_message,
)

DEPTH = 3000  # far past the interpreter's frame limit


def deep_gettext_rule():
    # 400 "!" fit the default limit of 512 tokens.
    return parse_gettext_plural_forms("nplurals=2; plural=" + "!" * 400 + "n;")


def deep_gettext_tree():
    return parse_gettext_plural_forms(
        "nplurals=2; plural=" + "(" * DEPTH + "n" + ")" * DEPTH + " + " + "-" * DEPTH + "1;",
        maximum_tokens=4 * DEPTH,
    )._root


def deep_message():
    pattern = "{a, plural, one {#" * DEPTH + "y" + "} other {x}}" * DEPTH
    return parse_message(pattern, maximum_nesting=DEPTH + 1)


OPERATIONS = {
    "repr": lambda tree: repr(tree) == repr(copy.copy(tree)),
    "eq": lambda tree: tree == pickle.loads(pickle.dumps(tree)),
    "hash": lambda tree: hash(tree) == hash(pickle.loads(pickle.dumps(tree))),
    "deepcopy": lambda tree: copy.deepcopy(tree) == tree,
}


@pytest.mark.parametrize("make", [deep_gettext_rule, deep_gettext_tree, deep_message])
@pytest.mark.parametrize("operation", OPERATIONS)
def test_deep_trees(make, operation):
    assert OPERATIONS[operation](make())


def test_repr_is_the_dataclass_form():
    assert repr(parse_gettext_plural_forms("nplurals=2; plural=!(n % 10);")._root) == (
        "_Unary(operator='!', operand=_Binary(operator='%', left=_Variable(), right=_Number(value=10)))"
    )
    assert repr(parse_message("{n, plural, offset:1 one {#} other {x}}")) == (
        "(SelectNode(name='n', kind=<SelectorKind.PLURAL: 'plural'>, offset=Decimal('1'), options=("
        "MessageOption(selector='one', message=(PoundNode(),)), "
        "MessageOption(selector='other', message=(TextNode(value='x'),)))),)"
    )


@pytest.mark.parametrize(
    ("left", "right", "equal"),
    [
        (_Binary("+", _Variable(), _Number(1)), _Binary("+", _Variable(), _Number(1)), True),
        (_Binary("+", _Variable(), _Number(1)), _Binary("+", _Variable(), _Number(2)), False),
        (_Binary("+", _Variable(), _Number(1)), _Binary("+", _Number(1), _Variable()), False),
        (_Unary("-", _Variable()), _Unary("!", _Variable()), False),
        (
            SelectNode("n", SelectorKind.PLURAL, Decimal("1.0"), (MessageOption("other", (PoundNode(),)),)),
            SelectNode("n", SelectorKind.PLURAL, Decimal(1), (MessageOption("other", (PoundNode(),)),)),
            True,
        ),
        (
            SelectNode("n", SelectorKind.PLURAL, Decimal(0), (MessageOption("other", (PoundNode(),)),)),
            SelectNode("n", SelectorKind.PLURAL, Decimal(0), (MessageOption("other", (TextNode("#"),)),)),
            False,
        ),
        (
            SelectNode("n", SelectorKind.PLURAL, Decimal(0), (MessageOption("other", ()),)),
            SelectNode("n", SelectorKind.PLURAL, Decimal(0), (MessageOption("other", ()), MessageOption("one", ()))),
            False,
        ),
    ],
)
def test_equality_and_hash_follow_the_fields(left, right, equal):
    assert (left == right) is equal and (left != right) is not equal
    if equal:
        assert hash(left) == hash(right)
    assert (left == "other") is False
