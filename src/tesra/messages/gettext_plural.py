"""gettext ``Plural-Forms`` headers: parsing and evaluation of plural expressions.

A header such as ``nplurals=2; plural=(n != 1);`` becomes an immutable
:class:`GettextPluralRule` holding the form count, the expression text and its
syntax tree; :meth:`GettextPluralRule.index` gives the plural form of a count.

Headers come from catalogues, that is from outside, so every step is linear in
the header's length and nothing recurses per nesting level: the header is
matched without backtracking over whitespace runs, and both the parser and the
evaluator keep their pending work on explicit stacks.  Any expression within
the token limit parses and evaluates whatever its depth.
"""

from __future__ import annotations

import re
import unicodedata
from bisect import bisect_left
from dataclasses import dataclass
from typing import Union

from tesra.core.checks import expected_type_error, shown_int
from tesra.messages._tree import iterative_tree_methods
from tesra.messages._cache import text_lru_cache

__all__ = ["GettextPluralError", "GettextPluralRule", "parse_gettext_plural_forms"]


class GettextPluralError(ValueError):
    """A Plural-Forms header or expression that cannot be used."""


@dataclass(frozen=True, slots=True)
class _Number:
    value: int


@dataclass(frozen=True, slots=True)
class _Variable:
    pass


@dataclass(frozen=True, slots=True)
class _Unary:
    operator: str
    operand: _Expression


@dataclass(frozen=True, slots=True)
class _Binary:
    operator: str
    left: _Expression
    right: _Expression


@dataclass(frozen=True, slots=True)
class _Conditional:
    condition: _Expression
    when_true: _Expression
    when_false: _Expression


_Expression = Union[_Number, _Variable, _Unary, _Binary, _Conditional]
_NODE_TYPES = (_Number, _Variable, _Unary, _Binary, _Conditional)
iterative_tree_methods(*_NODE_TYPES)

_TOKEN = re.compile(r"\s*(\d+|n|\|\||&&|==|!=|<=|>=|[?:()!%*/+\-<>])")

_PRECEDENCE = {
    "||": 1,
    "&&": 2,
    "==": 3,
    "!=": 3,
    "<": 4,
    "<=": 4,
    ">": 4,
    ">=": 4,
    "+": 5,
    "-": 5,
    "*": 6,
    "/": 6,
    "%": 6,
}

_UNARY_OPERATORS = frozenset({"!", "-", "+"})

# The nplurals assignment: at the start or after a ";", ASCII digits (the
# header is read by other tools, which know no other digits), and a ";".
# Python's engine matches this in linear time: each attempt starts at a ";"
# and fails before the next one, so no character is rescanned.
_NPLURALS = re.compile(r"(?:^|;)\s*nplurals\s*=\s*([0-9]+)\s*;")

# The plural assignment is "(?:^|;)\s*plural\s*=\s*(.+?)\s*;\s*(?:$|\n)":
# the expression runs up to the first ";" that only whitespace up to a line
# feed (or the end) follows.  Run through a backtracking engine that pattern
# costs quadratic time on a long whitespace run inside the expression, so
# _find_plural_expression computes the same leftmost match directly.
_PLURAL_PREFIX = re.compile(r"\s*plural\s*=")
_SPACES = re.compile(r"\s*")
_SPACE_RUN = re.compile(r"\s+")

_DEFAULT_MAXIMUM_TOKENS = 512

# Numerals are read exactly, but a numeral of more significant digits than
# this is refused: converting a longer digit run costs quadratic time, and no
# plural expression needs one.  Leading zeros do not count.
_MAXIMUM_NUMERAL_DIGITS = 4300


def _significant_digits(digits: str) -> str:
    """The digits without leading zeros of any script (one digit at least)."""
    start = 0
    last = len(digits) - 1
    while start < last and unicodedata.decimal(digits[start]) == 0:
        start += 1
    return digits[start:]


def _read_numeral(digits: str) -> int:
    significant = _significant_digits(digits)
    if len(significant) > _MAXIMUM_NUMERAL_DIGITS:
        raise GettextPluralError(f"Plural expression number exceeds {_MAXIMUM_NUMERAL_DIGITS} digits")
    return int(significant)


class _Terminators:
    """Where a plural expression may end within one header.

    A terminating ";" is one that only whitespace up to a line feed, or up to
    the end of the header, follows.  The expression proper ends where the
    whitespace before that ";" begins, and it may not hold a line feed.
    """

    __slots__ = ("_header", "_valid", "_newlines", "_run_start")

    def __init__(self, header: str) -> None:
        self._header = header
        length = len(header)
        valid = []
        position = header.find(";")
        while position != -1:
            after = _SPACES.match(header, position + 1).end()
            if after == length or header.find("\n", position + 1, after) != -1:
                valid.append(position)
            position = header.find(";", position + 1)
        self._valid = valid
        newlines = []
        position = header.find("\n")
        while position != -1:
            newlines.append(position)
            position = header.find("\n", position + 1)
        self._newlines = newlines
        self._run_start = {run.end(): run.start() for run in _SPACE_RUN.finditer(header)}

    def is_valid(self, position: int) -> bool:
        index = bisect_left(self._valid, position)
        return index < len(self._valid) and self._valid[index] == position

    def expression_end(self, start: int) -> int | None:
        """The end of the shortest expression of at least one character from start."""
        index = bisect_left(self._valid, start + 1)
        if index == len(self._valid):
            return None
        semicolon = self._valid[index]
        end = max(start + 1, self._run_start.get(semicolon, semicolon))
        line = bisect_left(self._newlines, start)
        if line < len(self._newlines) and self._newlines[line] < end:
            return None
        return end


def _find_plural_expression(header: str) -> str | None:
    """The untrimmed expression text of the plural assignment, or None."""
    if "plural" not in header:
        return None
    terminators: _Terminators | None = None
    candidates = [0]
    position = header.find(";")
    while position != -1:
        candidates.append(position + 1)
        position = header.find(";", position + 1)
    for candidate in candidates:
        prefix = _PLURAL_PREFIX.match(header, candidate)
        if prefix is None:
            continue
        if terminators is None:
            terminators = _Terminators(header)
        after_sign = prefix.end()
        start = _SPACES.match(header, after_sign).end()
        end = terminators.expression_end(start)
        if end is not None:
            return header[start:end]
        # With the expression starting inside the whitespace after "=", only
        # a single blank directly before a terminating ";" can still match.
        if start > after_sign and start < len(header) and terminators.is_valid(start):
            for blank in range(start - 1, after_sign - 1, -1):
                if header[blank] != "\n":
                    return header[blank]
    return None


def _tokenize(expression: str, maximum_tokens: int) -> tuple[str, ...]:
    if not isinstance(expression, str):
        raise expected_type_error("str", expression)
    if not isinstance(maximum_tokens, int):
        raise expected_type_error("int", maximum_tokens)
    tokens: list[str] = []
    position = 0
    length = len(expression)
    while position < length:
        match = _TOKEN.match(expression, position)
        if match is None:
            raise GettextPluralError(f"Unsupported token at character {position}")
        tokens.append(match.group(1))
        if len(tokens) > maximum_tokens:
            raise GettextPluralError(f"Plural expression exceeds {maximum_tokens} tokens")
        position = match.end()
    return tuple(tokens)


# Continuations of the parser's explicit stack.  Each stands for the rest of
# one grammar function after the sub-parse it waits for has returned.
_AFTER_CONDITION = 0  # (kind,)
_AFTER_WHEN_TRUE = 1  # (kind, condition)
_AFTER_WHEN_FALSE = 2  # (kind, condition, when_true)
_AFTER_OPERAND = 3  # (kind, minimum_precedence): binary loop with a new left
_AFTER_RIGHT = 4  # (kind, minimum_precedence, operator, left)
_AFTER_UNARY = 5  # (kind, operator)
_AFTER_PARENTHESIS = 6  # (kind,)

# What to parse next.
_CONDITIONAL = 0
_BINARY = 1
_UNARY = 2


def _shown_token(token: str) -> str:
    """A token in quotes for a message; a long numeral is clipped."""
    if len(token) <= 200:
        return f"'{token}'"
    return f"'{token[:200]}'... ({len(token)} characters)"


class _Parser:
    """Precedence-climbing parser over the tokens of one expression.

    The grammar is the usual one (conditional, binary levels, unary prefix,
    primary), run on an explicit stack so that nesting depth costs memory
    rather than interpreter frames.
    """

    __slots__ = ("_tokens", "_position")

    def __init__(self, expression: str, maximum_tokens: int) -> None:
        self._tokens = _tokenize(expression, maximum_tokens)
        self._position = 0

    def parse(self) -> _Expression:
        node = self._conditional()
        token = self._peek()
        if token is not None:
            raise GettextPluralError(f"Unexpected token {_shown_token(token)}")
        return node

    def _conditional(self) -> _Expression:
        return self._run(_CONDITIONAL, 0)

    def _binary(self, minimum_precedence: int) -> _Expression:
        if not isinstance(minimum_precedence, int):
            raise expected_type_error("int", minimum_precedence)
        return self._run(_BINARY, minimum_precedence)

    def _unary(self) -> _Expression:
        return self._run(_UNARY, 0)

    def _primary(self) -> _Expression:
        node, opened = self._primary_token()
        if not opened:
            return node  # type: ignore[return-value]
        node = self._run(_CONDITIONAL, 0)
        self._expect(")")
        return node

    def _primary_token(self) -> tuple[_Expression | None, bool]:
        """Read a primary's token: (node, False), or (None, True) after "("."""
        token = self._peek()
        if token is None:
            raise GettextPluralError("Unexpected end of plural expression")
        self._position += 1
        if token == "n":
            return _Variable(), False
        if token[0].isdecimal():
            return _Number(_read_numeral(token)), False
        if token == "(":
            return None, True
        raise GettextPluralError(f"Expected number, n, or parenthesis; got {_shown_token(token)}")

    def _expect(self, expected: str) -> None:
        if not isinstance(expected, str):
            raise expected_type_error("str", expected)
        token = self._peek()
        if token != expected:
            shown = "None" if token is None else _shown_token(token)
            raise GettextPluralError(f"Expected '{expected}', got {shown}")
        self._position += 1

    def _peek(self) -> str | None:
        if self._position < len(self._tokens):
            return self._tokens[self._position]
        return None

    def _run(self, goal: int, argument: int) -> _Expression:
        stack: list[tuple] = []
        tokens = self._tokens
        # Either a parse is pending (want is set) or a node was just
        # produced (result is set) and is handed to the top continuation.
        want: int | None = goal
        want_argument = argument
        result: _Expression | None = None
        while True:
            if want is not None:
                if want == _CONDITIONAL:
                    stack.append((_AFTER_CONDITION,))
                    want, want_argument = _BINARY, 1
                    continue
                if want == _BINARY:
                    stack.append((_AFTER_OPERAND, want_argument))
                    want = _UNARY
                    continue
                # _UNARY: a chain of prefix operators, then a primary.
                token = self._peek()
                if token in _UNARY_OPERATORS:
                    self._position += 1
                    stack.append((_AFTER_UNARY, token))
                    continue
                node, opened = self._primary_token()
                if opened:
                    stack.append((_AFTER_PARENTHESIS,))
                    want = _CONDITIONAL
                    continue
                want, result = None, node
            if not stack:
                return result  # type: ignore[return-value]
            frame = stack.pop()
            kind = frame[0]
            if kind == _AFTER_OPERAND or kind == _AFTER_RIGHT:
                if kind == _AFTER_RIGHT:
                    result = _Binary(frame[2], frame[3], result)  # type: ignore[arg-type]
                minimum_precedence = frame[1]
                operator = tokens[self._position] if self._position < len(tokens) else None
                precedence = _PRECEDENCE.get(operator) if operator is not None else None
                if precedence is None or precedence < minimum_precedence:
                    continue
                self._position += 1
                stack.append((_AFTER_RIGHT, minimum_precedence, operator, result))
                want, want_argument = _BINARY, precedence + 1
            elif kind == _AFTER_CONDITION:
                if self._peek() != "?":
                    continue
                self._position += 1
                stack.append((_AFTER_WHEN_TRUE, result))
                want = _CONDITIONAL
            elif kind == _AFTER_WHEN_TRUE:
                self._expect(":")
                stack.append((_AFTER_WHEN_FALSE, frame[1], result))
                want = _CONDITIONAL
            elif kind == _AFTER_WHEN_FALSE:
                result = _Conditional(frame[1], frame[2], result)  # type: ignore[arg-type]
            elif kind == _AFTER_UNARY:
                result = _Unary(frame[1], result)  # type: ignore[arg-type]
            else:  # _AFTER_PARENTHESIS
                self._expect(")")


def _evaluate(expression: _Expression, n: int) -> int:
    """The integer value of a plural expression for the count n.

    Walks the tree on an explicit stack; a branch not taken and the right side
    of a decided "&&" or "||" are never evaluated, so their failures do not
    count.
    """
    if type(expression) not in _NODE_TYPES:
        raise TypeError(f"plural expression node expected; got {type(expression).__name__}")
    if not isinstance(n, int):
        raise expected_type_error("int", n)
    # Pending work: (node, None) evaluates node; (node, left) applies a
    # binary node whose left value is known; (node, ...) for unary and
    # conditional nodes waits for their first operand.
    stack: list[tuple[object, object]] = []
    node: object = expression
    while True:
        node_type = type(node)
        if node_type is _Number:
            value = node.value  # type: ignore[attr-defined]
        elif node_type is _Variable:
            value = n
        elif node_type is _Binary:
            stack.append((node, _LEFT))
            node = node.left  # type: ignore[attr-defined]
            continue
        elif node_type is _Conditional:
            stack.append((node, _CONDITION))
            node = node.condition  # type: ignore[attr-defined]
            continue
        elif node_type is _Unary:
            stack.append((node, _OPERAND))
            node = node.operand  # type: ignore[attr-defined]
            continue
        else:
            raise TypeError(f"plural expression node expected; got {node_type.__name__}")
        # value is complete: hand it to the waiting nodes until one needs more.
        while True:
            if not stack:
                return value
            parent, state = stack.pop()
            if state is _OPERAND:
                operator = parent.operator  # type: ignore[attr-defined]
                if operator == "!":
                    value = 1 if value == 0 else 0
                elif operator == "-":
                    value = -value
                continue
            if state is _CONDITION:
                node = parent.when_true if value != 0 else parent.when_false  # type: ignore[attr-defined]
                break
            operator = parent.operator  # type: ignore[attr-defined]
            if state is _LEFT:
                if operator == "&&" and value == 0:
                    value = 0
                    continue
                if operator == "||" and value != 0:
                    value = 1
                    continue
                stack.append((parent, _Left(value)))
                node = parent.right  # type: ignore[attr-defined]
                break
            value = _apply(operator, state.value, value)  # type: ignore[attr-defined]


class _Left:
    """The known left value of a binary node whose right side is pending."""

    __slots__ = ("value",)

    def __init__(self, value: int) -> None:
        self.value = value


_LEFT = object()
_CONDITION = object()
_OPERAND = object()


def _apply(operator: str, left: int, right: int) -> int:
    if operator == "||" or operator == "&&":
        return 1 if right != 0 else 0
    if operator == "==":
        return 1 if left == right else 0
    if operator == "!=":
        return 1 if left != right else 0
    if operator == "<":
        return 1 if left < right else 0
    if operator == "<=":
        return 1 if left <= right else 0
    if operator == ">":
        return 1 if left > right else 0
    if operator == ">=":
        return 1 if left >= right else 0
    if operator == "+":
        return left + right
    if operator == "-":
        return left - right
    if operator == "*":
        return left * right
    if operator == "/":
        if right == 0:
            raise GettextPluralError("Division by zero in plural expression")
        return left // right
    if operator == "%":
        if right == 0:
            raise GettextPluralError("Modulo by zero in plural expression")
        return left % right
    raise GettextPluralError(f"Unsupported operator {operator!r}")


@dataclass(frozen=True, slots=True, kw_only=True)
class GettextPluralRule:
    """A parsed Plural-Forms header: form count, expression text and tree."""

    nplurals: int
    expression: str
    _root: _Expression

    def index(self, value: int) -> int:
        """The plural form index for the count value (its absolute value)."""
        if not isinstance(value, int):
            raise expected_type_error("int", value)
        n = abs(value)
        result = _evaluate(self._root, n)
        if 0 <= result < self.nplurals:
            return result
        raise GettextPluralError(
            f"Plural expression returned {shown_int(result)}, outside 0..{self.nplurals - 1} for n={shown_int(n)}"
        )


def parse_gettext_plural_forms(header: str, *, maximum_tokens: int = _DEFAULT_MAXIMUM_TOKENS) -> GettextPluralRule:
    """Parse the value of a Plural-Forms header; results are cached."""
    if not isinstance(header, str):
        raise expected_type_error("str", header)
    if not isinstance(maximum_tokens, int):
        raise expected_type_error("int", maximum_tokens)
    return _parse_gettext_plural_forms_cached(header, maximum_tokens)


# Long headers are parsed every time rather than pinned in the cache.
@text_lru_cache(maxsize=256, max_chars=4096)
def _parse_gettext_plural_forms_cached(header: str, maximum_tokens: int) -> GettextPluralRule:
    nplurals_match = _NPLURALS.search(header)
    expression = _find_plural_expression(header)
    if nplurals_match is None or expression is None:
        raise GettextPluralError("Plural-Forms must contain nplurals and a terminated plural expression")
    count = _significant_digits(nplurals_match.group(1))
    nplurals = int(count) if len(count) <= 2 else 33
    if nplurals < 1 or nplurals > 32:
        raise GettextPluralError("nplurals must be between 1 and 32")
    expression = expression.strip()
    root = _Parser(expression, maximum_tokens).parse()
    return GettextPluralRule(nplurals=nplurals, expression=expression, _root=root)
